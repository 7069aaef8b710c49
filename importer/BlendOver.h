// Source over destination on straight alpha, in single precision, rounded
// back to bytes.
//
// The blend is one template over the lane type, instantiated for one pixel
// (float), for eight (Float8) and, in BlendOver16.h, for sixteen (Float16),
// so every form computes the same operations in the same order. The vector
// forms reach the same floats and bytes on the way in and out by shorter
// sequences, each exact for every input (the exhaustive sweep in the tests
// proves the whole).
#pragma once

#include "Runtime/Export/Math/Color32.h"

namespace zinto {

// 1 - a, the complement of an alpha.
template <class F>
ZINTO_INLINE F OneMinus(F a) {
  return Splat<F>(1.0f) - a;
}

// The normalising factor: 1 / A, or 1 when A is 0 (both alphas 0).
ZINTO_INLINE float Normaliser(float A) { return Select(A > 0.0f, 1.0f / A, 1.0f); }

// The eight-pixel form skips the guard: where A is 0 both products are 0 as
// well, so its channels come out as 0 * inf = NaN instead of 0, and the
// conversion back to bytes turns a NaN into the same byte 0.
ZINTO_INLINE Float8 Normaliser(Float8 A) { return Splat<Float8>(1.0f) / A; }

// Steps 2 to 6: weights, result alpha, the normaliser, the channels.
template <class F>
ZINTO_INLINE ColorOf<F> BlendOverColor(const ColorOf<F>& S, const ColorOf<F>& D) {
  const F t = D.a * OneMinus(S.a);  // the destination's weight, one factor
  const F A = S.a + t;              // result alpha
  const F k = Normaliser(A);
  return {((S.r * S.a) + (D.r * t)) * k, ((S.g * S.a) + (D.g * t)) * k, ((S.b * S.a) + (D.b * t)) * k, A};
}

// One pixel, exactly as the steps read: true divisions by 255; clamp, scale,
// round to nearest even and truncate back to bytes.
ZINTO_INLINE uint32_t BlendOver1(uint32_t source, uint32_t destination) {
  return ToColor32(BlendOverColor<float>(ToColor(source), ToColor(destination)));
}

// Back to bytes for eight pixels without the clamp and the separate round:
// every channel of a blend result is a sum of products of non-negative
// values, so never below 0, and one above 1 scales to 255 or more, which the
// conversion (round to nearest even, the default mode) keeps at 255 or more
// and the saturating pack turns into 255, as the clamp would. A NaN converts
// to INT32_MIN, which the pack turns into 0.
ZINTO_INLINE Int8 ToColor32Blended(const ColorOf<Float8>& c) {
  const Float8 scale = Splat<Float8>(255.0f);
  return PackChannels(Int8{_mm256_cvtps_epi32((c.r * scale).v)}, Int8{_mm256_cvtps_epi32((c.g * scale).v)},
                      Int8{_mm256_cvtps_epi32((c.b * scale).v)}, Int8{_mm256_cvtps_epi32((c.a * scale).v)});
}

// a / 255 for the alpha bytes a of eight words, correctly rounded, without a
// division (which leaves the divider to the colour channels). With y = 257 a,
// exact: a / 255 = y / 65535 = (y + y 2^-16 + y 2^-32 + ...) 2^-16, and
// RN(y + RN(y (2^-16 + 2^-32))) 2^-16 is the correctly rounded quotient for
// all 256 values of a: the omitted tail is far smaller than the distance of
// a / 255 from any rounding boundary.
ZINTO_INLINE Float8 AlphaDividedBy255(Int8 words) {
  const char z = -1;  // shuffle index that yields a zero byte
  const __m256i twice = _mm256_setr_epi8(3, 3, z, z, 7, 7, z, z, 11, 11, z, z, 15, 15, z, z,  //
                                         3, 3, z, z, 7, 7, z, z, 11, 11, z, z, 15, 15, z, z);
  const Float8 y = ToFloat(Int8{_mm256_shuffle_epi8(words.v, twice)});  // 257 a
  return (y + y * Splat<Float8>(0x1p-16f + 0x1p-32f)) * Splat<Float8>(0x1p-16f);
}

ZINTO_INLINE ColorOf<Float8> ToColor8(Int8 words) {
  const Float8 scale = Splat<Float8>(255.0f);
  return {ToFloat(Channel(words, 0)) / scale, ToFloat(Channel(words, 1)) / scale,
          ToFloat(Channel(words, 2)) / scale, AlphaDividedBy255(words)};
}

ZINTO_INLINE Int8 BlendOver8(Int8 source, Int8 destination) {
  return ToColor32Blended(BlendOverColor<Float8>(ToColor8(source), ToColor8(destination)));
}

// Eight pixel words in memory, read and written whole or, for a group that
// holds clipped columns, only in the lanes of a mask.
struct WholeGroup {
  ZINTO_INLINE Int8 Load(const uint32_t* p) const { return Load8(p); }
  ZINTO_INLINE void Store(uint32_t* p, Int8 words) const { Store8(p, words); }
};
struct MaskedGroup {
  __m256i mask;
  ZINTO_INLINE Int8 Load(const uint32_t* p) const { return LoadMasked(p, mask); }
  ZINTO_INLINE void Store(uint32_t* p, Int8 words) const { StoreMasked(p, mask, words); }
};

// Lays eight source pixels over eight destination pixels in place, taking
// the blend's identities where every lane allows: a source alpha of 0 gives
// the destination, or 0 when the destination's alpha is 0 too; otherwise a
// source alpha of 255 or a destination alpha of 0 gives the source. A group
// of transparent source pixels stores only when it clears a destination;
// one of opaque source pixels does not read the destination.
template <class Group>
ZINTO_INLINE void BlendOver8InPlace(const Group& group, const uint32_t* src, uint32_t* dst) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i alphaBits = _mm256_set1_epi32(int32_t(0xFF000000u));
  const Int8 source = group.Load(src);
  if (_mm256_testz_si256(source.v, alphaBits)) {
    // Destinations with alpha 0 but some colour become 0.
    const Int8 destination = group.Load(dst);
    const __m256i stale = _mm256_andnot_si256(_mm256_cmpeq_epi32(destination.v, zero),
                                              _mm256_cmpeq_epi32(_mm256_srli_epi32(destination.v, 24), zero));
    if (!_mm256_testz_si256(stale, stale)) group.Store(dst, Int8{_mm256_andnot_si256(stale, destination.v)});
    return;
  }
  if (_mm256_testc_si256(source.v, alphaBits)) {
    group.Store(dst, source);
    return;
  }
  const Int8 destination = group.Load(dst);
  // Lanes with source alpha 0 or 255 (exactly the words in [-2^24, 2^24)
  // taken as signed) or destination alpha 0 are trivial.
  const __m256i extreme = _mm256_srli_epi32(_mm256_add_epi32(source.v, _mm256_set1_epi32(1 << 24)), 25);
  const __m256i destinationAlpha = _mm256_srli_epi32(destination.v, 24);
  const __m256i notTrivial = _mm256_min_epu32(extreme, destinationAlpha);
  if (!_mm256_testz_si256(notTrivial, notTrivial)) {
    group.Store(dst, BlendOver8(source, destination));
    return;
  }
  const __m256i clear = _mm256_cmpeq_epi32(_mm256_srli_epi32(source.v, 24), zero);
  const __m256i kept = _mm256_andnot_si256(_mm256_cmpeq_epi32(destinationAlpha, zero), destination.v);
  group.Store(dst, Int8{_mm256_blendv_epi8(source.v, kept, clear)});
}

}  // namespace zinto
