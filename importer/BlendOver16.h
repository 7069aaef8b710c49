// The sixteen-pixel form of the blend: BlendOverColor of BlendOver.h
// instantiated for Float16, so it computes the one-pixel form's operations
// in the same order; only the conversions from and to bytes are other
// sequences, each exact for every input (the unit tests prove the
// conversion over all 256 bytes, the exhaustive sweep the whole). Over
// opaque destinations the steps that are then exact identities are left
// out (BlendOver16OverOpaque says why).
#pragma once

#include "Runtime/Export/Math/Lanes16.h"
#include "importer/BlendOver.h"

namespace zinto {

// 2^32 x / 255 for bytes x, correctly rounded, without a division. In
// binary x / 255 is the byte x repeated forever, 0.xxxxxxxx xxxxxxxx ...;
// rounded to 24 significant bits it drops a tail that begins with the
// leading bit of x again (24 is a multiple of 8), which is 1, followed by
// more nonzero bits: the correctly rounded quotient is the one rounded up.
// And x * 0x01010101 = 2^32 x / 255 * (1 - 2^-32) lies below 2^32 x / 255 by
// less than the spacing of floats there, with no float between the two (it
// spans 25 bits or more, so it is no float itself): converted to a float
// rounding up, it gives the same float. x = 0 gives 0, x = 255 gives 2^32.
ZINTO_INLINE Float16 DivideBy255Scaled(Int16 bytes) { return ToFloatRoundingUp(MultiplyLow(bytes, 0x01010101u)); }

// The sixteen-lane Color carries every channel at 2^32 times its value, so
// that converting a byte takes no multiplication. The blend's products and
// sums then come out scaled by powers of two, which changes no rounding
// (every scaled value lies between 2^-64 and 2^65, far from overflow and
// from subnormal numbers), so each step rounds as the one-pixel form does;
// three steps take the scale into account, each exactly: 1 - S.a, k, and
// the scaling of R.a back to bytes. The colour channels of the result come
// out unscaled: ((2^64 S.c S.a) + (2^64 D.c t)) times k at 2^-64 its value.
ZINTO_INLINE ColorOf<Float16> ToColor16(Int16 words) {
  return {DivideBy255Scaled(Channel(words, 0)), DivideBy255Scaled(Channel(words, 1)),
          DivideBy255Scaled(Channel(words, 2)), DivideBy255Scaled(Channel(words, 3))};
}

// 1 - S.a from 2^32 S.a: the product with 2^-32 is exact, so the fused form
// rounds once, as the subtraction does; unscaled, so that t comes out at
// 2^32 times its value like D.a.
template <>
ZINTO_INLINE Float16 OneMinus(Float16 a) {
  return SubtractExactProduct(Splat<Float16>(1.0f), a, Splat<Float16>(0x1p-32f));
}

// The lane-wise choice of step 4, 1 / A where A > 0 and else 1, from
// 2^32 A and at 2^-64 times its value: 2^-32 / (2^32 A) rounds as 1 / A.
ZINTO_INLINE Float16 Normaliser(Float16 A) { return QuotientOr(GreaterThanZero(A), 0x1p-32f, A); }

// Back to bytes without the clamp and the separate round. Every channel of
// a blend result lies in [0, 1], so the clamp changes nothing: with every
// factor at most 1 and rounding monotonic, p = RN(S.c S.a) <= S.a and
// q = RN(D.c t) <= t, so RN(p + q) <= RN(S.a + t) = A, and A RN(1 / A) <=
// 1 + 2^-24, which rounds to 1; and A <= RN(S.a + RN(1 - S.a)) <= 1. Scaled
// by 255, each channel rounds (to nearest even, the default mode) to an
// integer 0..255, and the guarded normaliser leaves no NaN. R.a comes at
// 2^32 times its value: 255 * 2^-32 gives the product 255 gives R.a.
ZINTO_INLINE Int16 ToColor32Blended(const ColorOf<Float16>& c) {
  const Float16 scale = Splat<Float16>(255.0f);
  return PackBytes(RoundToInt32(c.r * scale), RoundToInt32(c.g * scale), RoundToInt32(c.b * scale),
                   RoundToInt32(c.a * Splat<Float16>(255 * 0x1p-32f)));
}

ZINTO_INLINE Int16 BlendOver16(Int16 source, Int16 destination) {
  return ToColor32Blended(BlendOverColor<Float16>(ToColor16(source), ToColor16(destination)));
}

// The same over sixteen opaque destinations (D.a = 1 in every lane), with
// the steps that then change nothing left out. t = RN(1 - S.a) and
// A = RN(S.a + t) = 1 for every S.a: from 1/2 on the subtraction is exact;
// below, RN(1 - S.a) = 1 - S.a + e with |e| <= 2^-25, and the exact sum
// 1 + e rounds to 1 (a tie, e = -2^-25, to the even 1). So k = 1 and R.a = 1;
// at the scale carried, k = 2^-64 exactly, and the product of a channel with
// k and then with 255 rounds once, as its product with 255 * 2^-64 does.
ZINTO_INLINE Int16 BlendOver16OverOpaque(Int16 source, Int16 destination) {
  const ColorOf<Float16> S = ToColor16(source), D = ToColor16(destination);
  const Float16 t = D.a * OneMinus(S.a);
  const Float16 scale = Splat<Float16>(255 * 0x1p-64f);
  return PackBytes(RoundToInt32(((S.r * S.a) + (D.r * t)) * scale), RoundToInt32(((S.g * S.a) + (D.g * t)) * scale),
                   RoundToInt32(((S.b * S.a) + (D.b * t)) * scale), Int16{_mm512_set1_epi32(255)});
}

// The full arithmetic for sixteen lanes, in the shorter form where every
// destination in `lanes` is opaque (a group's other lanes are not stored).
ZINTO_INLINE Int16 BlendOver16Full(__mmask16 lanes, Int16 source, Int16 destination) {
  const __m512i alphaBits = _mm512_set1_epi32(int32_t(0xFF000000u));
  if (_mm512_mask_cmplt_epu32_mask(lanes, destination.v, alphaBits) == 0)
    return BlendOver16OverOpaque(source, destination);
  return BlendOver16(source, destination);
}

// The lanes whose source alpha is 0 or 255: exactly the words in
// [-2^24, 2^24) taken as signed.
ZINTO_INLINE __mmask16 ExtremeAlpha(Int16 source) {
  return _mm512_cmplt_epu32_mask(_mm512_add_epi32(source.v, _mm512_set1_epi32(1 << 24)), _mm512_set1_epi32(1 << 25));
}

// Sixteen pixel words in memory, read and written whole or, for a group that
// holds clipped columns, only in the lanes of a mask.
struct WholeGroup16 {
  static constexpr __mmask16 lanes = 0xFFFF;
  ZINTO_INLINE Int16 Load(const uint32_t* p) const { return Load16(p); }
  ZINTO_INLINE void Store(uint32_t* p, Int16 words) const { Store16(p, words); }
};
struct MaskedGroup16 {
  __mmask16 lanes;
  ZINTO_INLINE Int16 Load(const uint32_t* p) const { return LoadMasked(p, lanes); }
  ZINTO_INLINE void Store(uint32_t* p, Int16 words) const { StoreMasked(p, lanes, words); }
};

// Lays sixteen source pixels over sixteen destination pixels in place, with
// the identities of BlendOver8InPlace, tested over the group's lanes only: a
// source alpha of 0 gives the destination, or 0 when the destination's alpha
// is 0 too; otherwise a source alpha of 255 or a destination alpha of 0
// gives the source. A group of transparent source pixels stores only the
// destinations it clears; one of opaque source pixels does not read the
// destination. With `pair` set the next sixteen pixels are a whole group
// too: when this group needs the full arithmetic and the next one's source
// is not all transparent or opaque, both take it as one block (it gives
// every lane's bytes), so that the core finds the second group's
// independent work beside the first's long chain of dependent steps.
// Returns the number of groups laid, 1 or 2.
template <class Group>
ZINTO_INLINE int32_t BlendOver16InPlace(const Group& group, const uint32_t* src, uint32_t* dst, bool pair) {
  const __m512i alphaBits = _mm512_set1_epi32(int32_t(0xFF000000u));
  const Int16 source = group.Load(src);
  if (_mm512_mask_test_epi32_mask(group.lanes, source.v, alphaBits) == 0) {
    // Destinations with alpha 0 but some colour become 0.
    const Int16 destination = group.Load(dst);
    const __mmask16 stale = _mm512_mask_testn_epi32_mask(
        _mm512_mask_test_epi32_mask(group.lanes, destination.v, destination.v), destination.v, alphaBits);
    if (stale != 0) StoreMasked(dst, stale, Int16{_mm512_setzero_si512()});
    return 1;
  }
  if (_mm512_mask_cmplt_epu32_mask(group.lanes, source.v, alphaBits) == 0) {
    group.Store(dst, source);
    return 1;
  }
  const Int16 destination = group.Load(dst);
  const __mmask16 overClear = _mm512_testn_epi32_mask(destination.v, alphaBits);
  if ((group.lanes & ~(ExtremeAlpha(source) | overClear)) != 0) {
    if (pair) {
      const Int16 nextSource = Load16(src + 16);
      if (ExtremeAlpha(nextSource) != 0xFFFF) {
        const Int16 first = BlendOver16Full(0xFFFF, source, destination);
        const Int16 second = BlendOver16Full(0xFFFF, nextSource, Load16(dst + 16));
        Store16(dst, first);
        Store16(dst + 16, second);
        return 2;
      }
    }
    group.Store(dst, BlendOver16Full(group.lanes, source, destination));
    return 1;
  }
  const __mmask16 clear = _mm512_testn_epi32_mask(source.v, alphaBits);
  const __m512i kept = _mm512_maskz_mov_epi32(__mmask16(~overClear), destination.v);
  group.Store(dst, Int16{_mm512_mask_mov_epi32(source.v, clear, kept)});
  return 1;
}

}  // namespace zinto
