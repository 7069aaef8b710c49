// Blend-if (the layer style's blending ranges): a layer shows only where
// its own colour and the colour under it lie within ranges, per channel
// and for the grey (the luminosity). Each range has a black and a white
// slider, each of which may be split in two: values below the black low
// end (above the white high end) hide the pixel, values from the black
// high end to the white low end show it, and between the two halves of a
// split slider it fades linearly.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace psdcomp {

struct BlendRange {
  uint8_t blackLow = 0, blackHigh = 0, whiteLow = 255, whiteHigh = 255;
  bool identity() const { return blackLow == 0 && blackHigh == 0 && whiteLow == 255 && whiteHigh == 255; }
  // How much of a pixel with this value shows, 0..1.
  float weight(uint32_t value) const;
};

struct BlendingRanges {
  struct Pair {
    BlendRange source, backdrop;  // "this layer", "underlying layer"
    bool identity() const { return source.identity() && backdrop.identity(); }
  };
  Pair gray;                       // on the luminosity 0.3 R + 0.59 G + 0.11 B, rounded
  std::array<Pair, 3> channels{};  // red, green, blue; a grayscale document's channel is red
  int channelCount = 3;            // how many of `channels` the document has

  // All ranges the whole 0..255 (as nearly every layer stores them): the
  // layer shows everywhere.
  bool identity() const;
};

// The record's stored ranges (PsdLayerRecord::blendingRanges): the grey's
// source and destination ranges, then each channel's, four bytes each
// (black low, black high, white low, white high). Ranges the bytes do not
// reach are the whole 0..255; `colourChannels` is 3 in RGB, 1 in grayscale.
BlendingRanges ParseBlendingRanges(std::span<const uint8_t> bytes, int colourChannels = 3);

// Scales `coverage` (count values, 255 where there is none) by how much of
// each source pixel the ranges show over its backdrop pixel (straight RGBA
// words, r in the low byte): coverage x weight, rounded.
void BlendIfRow(const BlendingRanges& ranges, const uint32_t* src, const uint32_t* dst, uint8_t* coverage,
                int32_t count);

}  // namespace psdcomp
