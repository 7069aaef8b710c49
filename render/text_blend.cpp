/*
 * Mixes translucent text over a backdrop by taking both colours through a 256-entry power table,
 * averaging them there by weight and returning through the inverse power. TextOverRow settles each
 * pixel's alpha and weights, then calls TextMix once per colour channel.
 */
#include "render/text_blend.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace psdcomp {
namespace {

// G(v) for each byte v (on 0..1).
const std::array<double, 256>& Linear() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int v = 0; v < 256; ++v) t[static_cast<size_t>(v)] = std::pow((v / 255.0 + kTextOffset) / (1 + kTextOffset), kTextGamma);
    return t;
  }();
  return table;
}

}  // namespace

// Only the low byte of `b` and `s` counts, so TextOverRow can pass a shifted pixel unmasked.
double TextMix(uint32_t b, double wb, uint32_t s, double ws) {
  const std::array<double, 256>& linear = Linear();
  const double a = wb + ws;
  // With no weight at all the division below would be by zero.
  if (a <= 0) return 0;
  const double v = std::pow((wb * linear[b & 255] + ws * linear[s & 255]) / a, 1 / kTextGamma) * (1 + kTextOffset) - kTextOffset;
  return std::clamp(v, 0.0, 1.0) * 255;
}

void TextOverRow(uint32_t* dst, const uint32_t* src, int32_t count, uint8_t opacity) {
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t s = src[i], d = dst[i];
    // Integer rounding: alpha 128 at opacity 128 gives (16384 + 127) / 255 = 64.
    const uint32_t sa = ((s >> 24) * opacity + 127) / 255;
    if (sa == 0) continue;
    if (sa == 255 || (d >> 24) == 0) {  // nothing of the backdrop's colour shows
      dst[i] = (s & 0xFFFFFFu) | sa << 24;
      continue;
    }
    const double as = sa / 255.0, ab = (d >> 24) / 255.0 * (1 - as);
    const double a = as + ab;
    uint32_t out = static_cast<uint32_t>(std::lround(a * 255)) << 24;
    for (int c = 0; c < 3; ++c) {
      const double v = TextMix(d >> (8 * c), ab, s >> (8 * c), as);
      out |= static_cast<uint32_t>(std::clamp(std::lround(v), 0L, 255L)) << (8 * c);
    }
    dst[i] = out;
  }
}

}  // namespace psdcomp
