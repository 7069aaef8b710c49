// Type layers are laid with their colours mixed in gamma: the editor blends
// text colours with a gamma (fitted at 1.55 against the stored composites
// of five documents with anti-aliased and translucent text: the share of
// the text at a pixel mixes v^1.55 of the two colours, not v), so an edge
// or a type layer below full opacity looks heavier than a plain "over"
// gives. docs/effects.md says how close each document comes.
#pragma once

#include <cstdint>

namespace psdcomp {

inline constexpr double kTextGamma = 1.55;

// Lays `count` straight-alpha pixels of a type layer over `dst` at
// `opacity` (normal mode): alpha as "over", each colour channel
// ((as G(s) + ab (1 - as) G(d)) / a)^(1/gamma) with G(v) = v^gamma.
void TextOverRow(uint32_t* dst, const uint32_t* src, int32_t count, uint8_t opacity);

// The mix of one channel: backdrop `b` at weight `wb` and text `s` at `ws`
// (the weights summing to the result's alpha, 0..1), as TextOverRow mixes it.
double TextMix(uint32_t b, double wb, uint32_t s, double ws);

}  // namespace psdcomp
