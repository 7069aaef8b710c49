// The blend kernels, written once over a set of lanes: lanes1 (one pixel,
// render/blend_lanes_scalar.h) gives BlendRowScalar, lanes8 and lanes16
// (eight and sixteen pixels in AVX2 and AVX-512F registers,
// render/blend_lanes_avx2.h and _avx512.h) the vector forms. All run the
// same operations in the same order, so they give the same bytes.
//
// Arithmetic (matching the editor's stored composites): the running result
// is premultiplied 8-bit, rounded after each layer, and held straight as
// round(premultiplied x 255 / alpha) (halves up), from which the
// premultiplied value comes back exactly as round(colour x alpha / 255).
// The source alpha is round(round(alpha x coverage / 255) x opacity / 255).
// With a, b the source and backdrop alphas on 0..1 and B the mode's formula
// on the straight colours (whole values 0..255):
//   premultiplied = (1 - a) x backdrop premultiplied + a x ((1 - b) x Cs + b x B)
//   alpha         = a + b x (1 - a)
// (normal takes Cs for the bracket), each rounded to a whole value. A pixel
// whose source alpha is 0 is left as it is.
#pragma once

#include <cstdint>

#include "render/blend_modes.h"

namespace psdcomp::blend {
namespace {

constexpr float kInv255 = 1.0f / 255.0f;  // 255 x kInv255 is exactly 1

// x / 255 rounded, for 0 <= x <= 65535.
template <class I>
I Div255(I x) {
  const I t = x + I(128);
  return Shr(t + Shr(t, 8), 8);
}

// The luminosity the editor compares and sets, 0.3 R + 0.59 G + 0.11 B on
// whole values 0..255, rounded to a whole value (halves up). Exact: the sum
// is a whole number below 2^24, and a quotient by 100 that is not whole lies
// at least 1/100 from the next whole number.
template <class F>
F Lum(const F (&c)[3]) {
  return Floor((F(30.0f) * c[0] + F(59.0f) * c[1] + F(11.0f) * c[2] + F(50.0f)) / F(100.0f));
}

template <class F>
F Min3(const F (&c)[3]) {
  return Min(Min(c[0], c[1]), c[2]);
}
template <class F>
F Max3(const F (&c)[3]) {
  return Max(Max(c[0], c[1]), c[2]);
}

// W3C SetSat, its result rounded to whole values.
template <class F>
void SetSat(const F (&c)[3], F sat, F (&out)[3]) {
  const F lo = Min3(c), range = Max3(c) - lo;
  const auto flat = range == F(0.0f);
  const F scale = sat / Select(flat, F(1.0f), range);
  for (int k = 0; k < 3; ++k) out[k] = Select(flat, F(0.0f), Floor((c[k] - lo) * scale + F(0.5f)));
}

// W3C SetLum with ClipColor, for whole-valued colours and luminosity: the
// colour moved by the difference of luminosities, pulled towards grey
// where that leaves 0..255 (it cannot leave it on both sides, as its range
// is at most 255).
template <class F>
void SetLum(const F (&c)[3], F lum, F (&out)[3]) {
  const F d = lum - Lum(c);
  F moved[3];
  for (int k = 0; k < 3; ++k) moved[k] = c[k] + d;
  const F lo = Min3(moved), hi = Max3(moved);
  const auto under = lo < F(0.0f);
  const auto over = hi > F(255.0f);
  const F low = lum / Select(under, lum - lo, F(1.0f));
  const F high = (F(255.0f) - lum) / Select(over, hi - lum, F(1.0f));
  for (int k = 0; k < 3; ++k) {
    const F off = moved[k] - lum;
    const F clipped = Select(under, lum + off * low, Select(over, lum + off * high, moved[k]));
    out[k] = Min(Max(clipped, F(0.0f)), F(255.0f));
  }
}

// A separable mode's formula on one channel: backdrop b, source s, both
// whole values 0..255 held as floats; the result lies in 0..255.
template <BlendMode kMode, class F>
F Channel(F b, F s) {
  const F k0(0.0f), k255(255.0f);
  const auto lowS = s <= F(127.0f);  // s <= 1/2 on 0..1
  if constexpr (kMode == BlendMode::kDarken) {
    return Min(b, s);
  } else if constexpr (kMode == BlendMode::kMultiply) {
    return b * s * F(kInv255);
  } else if constexpr (kMode == BlendMode::kColorBurn) {
    const F burnt = k255 - Min(k255, (k255 - b) * k255 / Select(s == k0, F(1.0f), s));
    return Select(b == k255, k255, Select(s == k0, k0, burnt));
  } else if constexpr (kMode == BlendMode::kLinearBurn) {
    return Max(k0, b + s - k255);
  } else if constexpr (kMode == BlendMode::kLighten) {
    return Max(b, s);
  } else if constexpr (kMode == BlendMode::kScreen) {
    return b + s - b * s * F(kInv255);
  } else if constexpr (kMode == BlendMode::kColorDodge) {
    const F dodged = Min(k255, b * k255 / Select(s == k255, F(1.0f), k255 - s));
    return Select(b == k0, k0, Select(s == k255, k255, dodged));
  } else if constexpr (kMode == BlendMode::kLinearDodge) {
    return Min(k255, b + s);
  } else if constexpr (kMode == BlendMode::kOverlay) {
    // Hard light with the arguments swapped, but with 2b - 255 above the
    // middle.
    const F b2 = b + b, up = b2 - k255;
    return Select(b <= F(127.0f), s * b2 * F(kInv255), s + up - s * up * F(kInv255));
  } else if constexpr (kMode == BlendMode::kSoftLight) {
    const F bn = b * F(kInv255), sn = s * F(kInv255), one(1.0f);
    const F darker = bn - (one - F(2.0f) * sn) * bn * (one - bn);
    const F d = Select(b <= F(63.0f), ((F(16.0f) * bn - F(12.0f)) * bn + F(4.0f)) * bn, Sqrt(bn));
    const F lighter = bn + (F(2.0f) * sn - one) * (d - bn);
    return Select(lowS, darker, lighter) * k255;
  } else if constexpr (kMode == BlendMode::kHardLight) {
    // The upper half screens with 2s - 256 (not 2s - 255), as the editor's
    // composites show.
    const F s2 = s + s, up = s2 - F(256.0f);
    return Select(lowS, b * s2 * F(kInv255), b + up - b * up * F(kInv255));
  } else if constexpr (kMode == BlendMode::kVividLight) {
    // s is tested first: vivid(0, 255) = 255 and vivid(255, 0) = 0.
    const F s2 = s + s;
    const F burnt = k255 - Min(k255, (k255 - b) * k255 / Select(s == k0, F(1.0f), s2));
    const F dodged = Min(k255, b * k255 / Select(s == k255, F(1.0f), F(510.0f) - s2));
    return Select(lowS, Select(s == k0, k0, burnt), Select(s == k255, k255, dodged));
  } else if constexpr (kMode == BlendMode::kLinearLight) {
    return Min(k255, Max(k0, b + s + s - F(256.0f)));  // 2s - 256, as the editor's composites show
  } else if constexpr (kMode == BlendMode::kPinLight) {
    // 2s and 2s - 1 as the editor rounds them: 2s x 255/256 below the
    // middle, (2s - 256) x 255/254 above it, each to a whole value (both
    // exact: the first product is exact, the second quotient is never a half).
    const F low = Floor(s * F(510.0f / 256.0f) + F(0.5f));
    const F high = Floor((s + s - F(256.0f)) * k255 / F(254.0f) + F(0.5f));
    return Select(lowS, Min(b, low), Max(b, high));
  } else if constexpr (kMode == BlendMode::kHardMix) {
    const F sum = b + s;
    return Select((sum > k255) | ((sum == k255) & lowS), k255, k0);
  } else if constexpr (kMode == BlendMode::kDifference) {
    return Abs(b - s);
  } else if constexpr (kMode == BlendMode::kExclusion) {
    return b + s - F(2.0f) * b * s * F(kInv255);
  } else if constexpr (kMode == BlendMode::kSubtract) {
    return Max(k0, b - s);
  } else if constexpr (kMode == BlendMode::kDivide) {
    const F divided = Min(k255, b * k255 / Select(s == k0, F(1.0f), s));
    return Select(s == k0, Select(b > k0, k255, k0), divided);
  } else {
    return s;  // normal
  }
}

// The mode's formula on a whole colour.
template <BlendMode kMode, class F>
void Formula(const F (&b)[3], const F (&s)[3], F (&out)[3]) {
  if constexpr (kMode == BlendMode::kDarkerColor || kMode == BlendMode::kLighterColor) {
    const F lb = Lum(b), ls = Lum(s);
    const auto source = kMode == BlendMode::kDarkerColor ? ls < lb : ls > lb;  // ties keep the backdrop
    for (int k = 0; k < 3; ++k) out[k] = Select(source, s[k], b[k]);
  } else if constexpr (kMode == BlendMode::kHue || kMode == BlendMode::kSaturation) {
    F sat[3];
    if constexpr (kMode == BlendMode::kHue) {
      SetSat(s, Max3(b) - Min3(b), sat);
    } else {
      SetSat(b, Max3(s) - Min3(s), sat);
    }
    SetLum(sat, Lum(b), out);
  } else if constexpr (kMode == BlendMode::kColor) {
    SetLum(s, Lum(b), out);
  } else if constexpr (kMode == BlendMode::kLuminosity) {
    SetLum(b, Lum(s), out);
  } else {
    for (int k = 0; k < 3; ++k) out[k] = Channel<kMode>(b[k], s[k]);
  }
}

// x rounded to a whole value, for -0.5 < x.
template <class F>
F Round(F x) {
  return Floor(x + F(0.5f));
}

// Round, as a lane of whole values (the truncation is the floor there).
template <class F>
auto RoundToInt(F x) {
  return ToI(x + F(0.5f));
}

// A product of two whole values 0..255, divided by 255 and rounded: exact,
// as the quotient never lies within 1/510 of a half.
template <class F>
F Mul255(F a, F b) {
  return Round(a * b * F(kInv255));
}

// The group over a backdrop not opaque in every lane: out of line, so that
// the opaque paths (most of a document) keep their registers.
template <class L, BlendMode kMode>
[[gnu::noinline]] typename L::I OverTranslucent(const typename L::F (&sf)[3], const typename L::F (&bf)[3],
                                                const typename L::F (&blended)[3], typename L::I alpha,
                                                typename L::I backAlpha) {
  using I = typename L::I;
  using F = typename L::F;
  const F alphaF = ToF(alpha), fa = alphaF * F(kInv255), keep = F(1.0f) - fa;
  const F backF = ToF(backAlpha), fb = backF * F(kInv255), clear = F(1.0f) - fb;
  const F outAlpha = alphaF + Mul255(F(255.0f) - alphaF, backF);
  // The straight colour, round(premultiplied x 255 / alpha) with halves
  // up: exact with one quotient per pixel, since a quotient that is not a
  // half lies at least 1/510 from one.
  const F scale = F(255.0f) / Max(outAlpha, F(1.0f));  // 1 only in lanes left untouched
  I out = Shl(ToI(outAlpha), 24);
  for (int k = 0; k < 3; ++k) {
    // The source colour seen through the backdrop's transparency.
    const F mixed = kMode == BlendMode::kNormal ? sf[k] : sf[k] * clear + blended[k] * fb;
    const F premultiplied = Round(Mul255(bf[k], backF) * keep + mixed * fa);
    const I straight = Min(ToI(premultiplied * scale + F(0.5f + 1.0f / 1024.0f)), I(255));
    out = out | Shl(straight, 8 * k);
  }
  return out;
}

// One group of L::kWidth pixels. `coverage` may be null.
template <class L, BlendMode kMode>
[[gnu::always_inline]] inline void BlendGroup(const uint32_t* src, uint32_t* dst, const uint8_t* coverage,
                                              int32_t opacity) {
  using I = typename L::I;
  using F = typename L::F;
  const I s = L::Load(src), d = L::Load(dst);
  I alpha = Shr(s, 24);
  if (coverage) alpha = Div255(alpha * L::LoadBytes(coverage));
  if (opacity != 255) alpha = Div255(alpha * I(opacity));
  const auto untouched = alpha == I(0);
  if (L::All(untouched)) return;
  const I backAlpha = Shr(d, 24);
  F sf[3], bf[3], blended[3];
  for (int k = 0; k < 3; ++k) {
    sf[k] = ToF(Shr(s, 8 * k) & I(255));
    bf[k] = ToF(Shr(d, 8 * k) & I(255));
  }
  Formula<kMode>(bf, sf, blended);

  I out = I(255 << 24);
  if (!L::All(backAlpha == I(255))) {
    out = OverTranslucent<L, kMode>(sf, bf, blended, alpha, backAlpha);
  } else if (L::All(alpha == I(255))) {
    for (int k = 0; k < 3; ++k) out = out | Shl(RoundToInt(blended[k]), 8 * k);
  } else {
    // An opaque backdrop: b = 1 and the backdrop's premultiplied colour is
    // its colour, so that OverTranslucent comes to this.
    const F fa = ToF(alpha) * F(kInv255), keep = F(1.0f) - fa;
    for (int k = 0; k < 3; ++k) out = out | Shl(RoundToInt(bf[k] * keep + blended[k] * fa), 8 * k);
  }
  L::Store(dst, Select(untouched, d, out));
}

template <class L, BlendMode kMode>
void BlendRowOf(const BlendRowArgs& row) {
  constexpr int kWidth = L::kWidth;
  int32_t i = 0;
  for (; i + kWidth <= row.count; i += kWidth) {
    BlendGroup<L, kMode>(row.src + i, row.dst + i, row.coverage ? row.coverage + i : nullptr, row.opacity);
  }
  if (i < row.count) {
    // The last few pixels through a group of copies: untouched lanes of a
    // transparent source.
    uint32_t src[kWidth] = {}, dst[kWidth] = {};
    uint8_t coverage[kWidth] = {};
    const int32_t n = row.count - i;
    for (int32_t j = 0; j < n; ++j) {
      src[j] = row.src[i + j];
      dst[j] = row.dst[i + j];
      if (row.coverage) coverage[j] = row.coverage[i + j];
    }
    BlendGroup<L, kMode>(src, dst, row.coverage ? coverage : nullptr, row.opacity);
    for (int32_t j = 0; j < n; ++j) row.dst[i + j] = dst[j];
  }
}

// Every mode but dissolve, which draws one pixel at a time (BlendRowScalar).
template <class L>
void BlendRowWith(BlendMode mode, const BlendRowArgs& row) {
  switch (mode) {
#define PSDCOMP_BLEND_CASE(name) \
  case BlendMode::name:          \
    return BlendRowOf<L, BlendMode::name>(row);
    PSDCOMP_BLEND_CASE(kDarken)
    PSDCOMP_BLEND_CASE(kMultiply)
    PSDCOMP_BLEND_CASE(kColorBurn)
    PSDCOMP_BLEND_CASE(kLinearBurn)
    PSDCOMP_BLEND_CASE(kDarkerColor)
    PSDCOMP_BLEND_CASE(kLighten)
    PSDCOMP_BLEND_CASE(kScreen)
    PSDCOMP_BLEND_CASE(kColorDodge)
    PSDCOMP_BLEND_CASE(kLinearDodge)
    PSDCOMP_BLEND_CASE(kLighterColor)
    PSDCOMP_BLEND_CASE(kOverlay)
    PSDCOMP_BLEND_CASE(kSoftLight)
    PSDCOMP_BLEND_CASE(kHardLight)
    PSDCOMP_BLEND_CASE(kVividLight)
    PSDCOMP_BLEND_CASE(kLinearLight)
    PSDCOMP_BLEND_CASE(kPinLight)
    PSDCOMP_BLEND_CASE(kHardMix)
    PSDCOMP_BLEND_CASE(kDifference)
    PSDCOMP_BLEND_CASE(kExclusion)
    PSDCOMP_BLEND_CASE(kSubtract)
    PSDCOMP_BLEND_CASE(kDivide)
    PSDCOMP_BLEND_CASE(kHue)
    PSDCOMP_BLEND_CASE(kSaturation)
    PSDCOMP_BLEND_CASE(kColor)
    PSDCOMP_BLEND_CASE(kLuminosity)
#undef PSDCOMP_BLEND_CASE
    default:
      return BlendRowOf<L, BlendMode::kNormal>(row);
  }
}

}  // namespace
}  // namespace psdcomp::blend
