// The per-pixel adjustments that cost most, written once over a lane type:
// one pixel in plain floats (the scalar form), or eight in AVX2
// (adjustment_avx2.cpp). Both do the same IEEE operations in the same order
// (no FMA contraction, no fast-math), so they give the same bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

namespace psdcomp {

// Hue/saturation's settings as the kernel takes them.
struct HueSaturationKernel {
  bool colorize = false;
  // The master lightness applied to each 8-bit channel first (not colorized).
  uint32_t lightness[256] = {};
  // Not colorized: degrees added to the hue, the factor on saturation.
  float hueShift = 0, saturation = 1;
  // Colorized: the hue (0..1), the saturation (0..1), the lightness (-1..1).
  float colorHue = 0, colorSaturation = 0, colorLightness = 0;
  // The colour ranges: the hue where each begins (degrees), where it is
  // whole, stops being whole and ends (degrees past the beginning), and its
  // hue shift, lightness (percent) and saturation factor less 1.
  struct Range {
    float begin, rise, whole, fall, hue, lightness, saturation;
  };
  int32_t ranges = 0;
  Range range[6] = {};
};

// The settings of a hue/saturation block ("hue2") as its adjustment takes
// them; null when the block is too short to hold them.
std::optional<HueSaturationKernel> ReadHueSaturationKernel(std::span<const uint8_t> block);

// Adjusts `count` straight-alpha RGBA words in place.
void HueSaturationRow(const HueSaturationKernel& settings, uint32_t* pixels, int32_t count);
// The same, one pixel at a time in plain floats: the twin the fast form is
// tested against.
void HueSaturationRowScalar(const HueSaturationKernel& settings, uint32_t* pixels, int32_t count);
// The eight-lane form for whole groups of eight (count a multiple of 8);
// only where the processor has AVX2.
void HueSaturationRowAvx2(const HueSaturationKernel& settings, uint32_t* pixels, int32_t count);
bool HasAvx2();

namespace kernels {

// What a lane type gives: L (a float per lane) with + - * /, comparisons
// giving M, and Min, Max, Floor and Select(mask, then, otherwise). Min and
// Max take the second argument where the first is not strictly smaller /
// larger, as the processor's instructions do.
template <class L, class M>
struct Ops;

// One pixel.
template <>
struct Ops<float, bool> {
  static float Min(float a, float b) { return a < b ? a : b; }
  static float Max(float a, float b) { return a > b ? a : b; }
  static float Floor(float a) { return std::floor(a); }
  static float Select(bool m, float a, float b) { return m ? a : b; }
};

template <class L, class M, class O = Ops<L, M>>
inline L Around(L degrees, float begin) {
  // Degrees past `begin`, in 0 .. 360.
  L t = degrees - L(begin);
  t = t - L(360.0f) * O::Floor(t / L(360.0f));
  return O::Select(t >= L(360.0f), t - L(360.0f), t);
}

template <class L, class M, class O = Ops<L, M>>
inline L RangeWeight(const HueSaturationKernel::Range& range, L degrees) {
  const L t = Around<L, M, O>(degrees, range.begin);
  const L rising = range.rise > 0 ? t / L(range.rise) : L(1.0f);
  const L falling = range.fall > range.whole ? (L(range.fall) - t) / L(range.fall - range.whole) : L(0.0f);
  return O::Select(t <= L(range.rise), rising,
                   O::Select(t <= L(range.whole), L(1.0f), O::Select(t <= L(range.fall), falling, L(0.0f))));
}

// The HSL hue (0..1) of a colour whose largest and smallest channels are
// `hi` and `lo`.
template <class L, class M, class O = Ops<L, M>>
inline L Hue(L r, L g, L b, L hi, L lo) {
  const L d = hi - lo;
  const M grey = d == L(0.0f);
  const L safe = O::Select(grey, L(1.0f), d);
  const L h = O::Select(hi == r, (g - b) / safe + O::Select(g < b, L(6.0f), L(0.0f)),
                        O::Select(hi == g, (b - r) / safe + L(2.0f), (r - g) / safe + L(4.0f)));
  return O::Select(grey, L(0.0f), h) / L(6.0f);
}

template <class L, class M, class O = Ops<L, M>>
inline L FromHue(L p, L q, L t) {
  t = O::Select(t < L(0.0f), t + L(1.0f), t);
  t = O::Select(t > L(1.0f), t - L(1.0f), t);
  return O::Select(t < L(1.0f / 6), p + (q - p) * L(6.0f) * t,
                   O::Select(t < L(0.5f), q, O::Select(t < L(2.0f / 3), p + (q - p) * (L(2.0f / 3) - t) * L(6.0f), p)));
}

template <class L, class M, class O = Ops<L, M>>
inline L Channel255(L v) {
  return O::Min(O::Max(O::Floor(v * L(255.0f) + L(0.5f)), L(0.0f)), L(255.0f));
}

// One lane's colour (0..255 per channel, the master lightness applied)
// through hue/saturation, in place, as 0..255 whole numbers.
template <class L, class M, class O = Ops<L, M>>
inline void HueSaturationLanes(const HueSaturationKernel& s, L& r, L& g, L& b) {
  L hueShift(s.hueShift), factor(s.saturation);
  if (!s.colorize && s.ranges > 0) {
    L hi = O::Max(O::Max(r, g), b), lo = O::Min(O::Min(r, g), b);
    const L degrees = Hue<L, M, O>(r, g, b, hi, lo) * L(360.0f);
    L lightness(0.0f), saturation(1.0f);
    for (int32_t k = 0; k < s.ranges; ++k) {
      const L w = RangeWeight<L, M, O>(s.range[k], degrees);
      hueShift = hueShift + w * L(s.range[k].hue);
      lightness = lightness + w * L(s.range[k].lightness);
      saturation = saturation + w * L(s.range[k].saturation);
    }
    // Range lightness pulls each channel towards the pixel's own largest
    // channel (up) or smallest (down).
    lightness = O::Min(O::Max(lightness, L(-100.0f)), L(100.0f)) / L(100.0f);
    const M up = lightness > L(0.0f);
    r = r + O::Select(up, (hi - r) * lightness, (r - lo) * lightness);
    g = g + O::Select(up, (hi - g) * lightness, (g - lo) * lightness);
    b = b + O::Select(up, (hi - b) * lightness, (b - lo) * lightness);
    factor = factor * O::Max(saturation, L(0.0f));
  }
  const L rf = r / L(255.0f), gf = g / L(255.0f), bf = b / L(255.0f);
  const L hi = O::Max(O::Max(rf, gf), bf), lo = O::Min(O::Min(rf, gf), bf);
  L l = (hi + lo) / L(2.0f), h, sat;
  if (s.colorize) {
    h = L(s.colorHue), sat = L(s.colorSaturation);
    const L c(s.colorLightness);
    l = s.colorLightness < 0 ? l * (L(1.0f) + c) : l + (L(1.0f) - l) * c;
  } else {
    const L d = hi - lo;
    const M grey = d == L(0.0f);
    const L below = O::Select(grey, L(1.0f), hi + lo), above = O::Select(grey, L(1.0f), L(2.0f) - hi - lo);
    sat = O::Select(grey, L(0.0f), O::Select(l > L(0.5f), d / above, d / below));
    h = Hue<L, M, O>(rf, gf, bf, hi, lo) + hueShift / L(360.0f);
    h = h - O::Floor(h);
    sat = O::Min(O::Max(sat * factor, L(0.0f)), L(1.0f));
  }
  const L q = O::Select(l < L(0.5f), l * (L(1.0f) + sat), l + sat - l * sat), p = L(2.0f) * l - q;
  r = Channel255<L, M, O>(FromHue<L, M, O>(p, q, h + L(1.0f / 3)));
  g = Channel255<L, M, O>(FromHue<L, M, O>(p, q, h));
  b = Channel255<L, M, O>(FromHue<L, M, O>(p, q, h - L(1.0f / 3)));
}

}  // namespace kernels
}  // namespace psdcomp
