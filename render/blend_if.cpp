/*
 * Turns stored slider bytes into ranges and scales a row's coverage by them. Each pixel's weight
 * is the product of the grey's and the channels' weights, for source and backdrop alike, so a
 * single zero hides it. Parsing fixes channelCount, which both the identity test and the row loop
 * then follow.
 */
#include "render/blend_if.h"

#include <cmath>

namespace psdcomp {
namespace {

uint32_t Channel(uint32_t pixel, int k) { return pixel >> (8 * k) & 255; }

// The luminosity blend modes compare and set, rounded (halves up).
uint32_t Gray(uint32_t pixel) {
  // The weights add up to 100, so white gives 25550 / 100 = 255 and the result never leaves the
  // byte range.
  return (30 * Channel(pixel, 0) + 59 * Channel(pixel, 1) + 11 * Channel(pixel, 2) + 50) / 100;
}

}  // namespace

float BlendRange::weight(uint32_t value) const {
  float w = 1.0f;
  if (value < blackHigh) {
    // The division is reached only with blackLow < value < blackHigh, so the divisor is never
    // zero. With a slider split at 50 and 100, 75 gives 0.5; unsplit at 50, 49 hides and 50 shows.
    w = value <= blackLow ? 0.0f : static_cast<float>(value - blackLow) / static_cast<float>(blackHigh - blackLow);
  }
  if (value > whiteLow) {
    w *= value >= whiteHigh ? 0.0f : static_cast<float>(whiteHigh - value) / static_cast<float>(whiteHigh - whiteLow);
  }
  return w;
}

bool BlendingRanges::identity() const {
  if (!gray.identity()) return false;
  for (int k = 0; k < channelCount; ++k) {
    if (!channels[static_cast<size_t>(k)].identity()) return false;
  }
  return true;
}

BlendingRanges ParseBlendingRanges(std::span<const uint8_t> bytes, int colourChannels) {
  BlendingRanges ranges;
  ranges.channelCount = colourChannels < 1 ? 1 : colourChannels > 3 ? 3 : colourChannels;
  const auto range = [&](size_t index, BlendRange& out) {
    // A range cut short keeps its defaults whole: the second needs 8 bytes, so 7 leave it at
    // 0..255.
    if (bytes.size() < 4 * (index + 1)) return;
    const uint8_t* b = bytes.data() + 4 * index;
    out = {b[0], b[1], b[2], b[3]};
  };
  range(0, ranges.gray.source);
  range(1, ranges.gray.backdrop);
  for (size_t k = 0; k < 3; ++k) {
    // Source and backdrop alternate after the grey's pair, so green (k = 1) takes ranges 4 and 5,
    // bytes 16 to 23.
    range(2 + 2 * k, ranges.channels[k].source);
    range(3 + 2 * k, ranges.channels[k].backdrop);
  }
  return ranges;
}

void BlendIfRow(const BlendingRanges& ranges, const uint32_t* src, const uint32_t* dst, uint8_t* coverage,
                int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    float w = ranges.gray.source.weight(Gray(src[i])) * ranges.gray.backdrop.weight(Gray(dst[i]));
    for (int k = 0; k < ranges.channelCount; ++k) {
      const BlendingRanges::Pair& pair = ranges.channels[static_cast<size_t>(k)];
      w *= pair.source.weight(Channel(src[i], k)) * pair.backdrop.weight(Channel(dst[i], k));
    }
    // The weight lies in 0..1, so the sum fits a byte; 255 at 0.5 becomes 128.
    coverage[i] = static_cast<uint8_t>(std::floor(static_cast<float>(coverage[i]) * w + 0.5f));
  }
}

}  // namespace psdcomp
