// Type layers are laid with their colours mixed in gamma: the editor blends
// text colours through a power curve, so that an anti-aliased edge or a
// type layer below full opacity looks heavier than a plain "over" gives.
// The curve, fitted against the stored composites of four documents with
// anti-aliased and translucent text (bench/effects/fit-text-gamma.py):
// G(v) = ((v + 0.1) / 1.1)^1.7 on 0..1, within 2 steps of every pixel
// (the best pure power, v^1.55, leaves up to 7). docs/rendering.md says more.
#pragma once

#include <cstdint>

namespace psdcomp {

inline constexpr double kTextGamma = 1.7, kTextOffset = 0.1;

// Lays `count` straight-alpha pixels of a type layer over `dst` at
// `opacity` (normal mode): alpha as "over", each colour channel
// G^-1((as G(s) + ab (1 - as) G(d)) / a).
void TextOverRow(uint32_t* dst, const uint32_t* src, int32_t count, uint8_t opacity);

// The mix of one channel: backdrop `b` at weight `wb` and text `s` at `ws`
// (the weights summing to the result's alpha, 0..1), as TextOverRow mixes it.
double TextMix(uint32_t b, double wb, uint32_t s, double ws);

}  // namespace psdcomp
