// Lane types for the pixel arithmetic: `float` for one pixel and Float8 /
// Int8 for eight (Lanes16.h adds sixteen). The blend steps are written once
// as templates over the lane type, so every form computes the same
// operations in the same order.
// Every operation is a single IEEE single-precision instruction: no fusing,
// no reassociation, no reciprocal estimates.
#pragma once

#include <immintrin.h>
#include <stdint.h>

#include "module/abi.h"

namespace zinto {

struct Float8 {
  __m256 v;
};
struct Int8 {
  __m256i v;
};

ZINTO_INLINE Float8 operator+(Float8 a, Float8 b) { return {_mm256_add_ps(a.v, b.v)}; }
ZINTO_INLINE Float8 operator-(Float8 a, Float8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
ZINTO_INLINE Float8 operator*(Float8 a, Float8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
ZINTO_INLINE Float8 operator/(Float8 a, Float8 b) { return {_mm256_div_ps(a.v, b.v)}; }

// Lane-wise `mask ? ifTrue : ifFalse`.
ZINTO_INLINE float Select(bool mask, float ifTrue, float ifFalse) { return mask ? ifTrue : ifFalse; }

template <class F>
ZINTO_INLINE F Splat(float value);
template <>
ZINTO_INLINE float Splat<float>(float value) {
  return value;
}
template <>
ZINTO_INLINE Float8 Splat<Float8>(float value) {
  return {_mm256_set1_ps(value)};
}

// Round to the nearest integer, ties to even.
ZINTO_INLINE float RoundToNearestEven(float v) {
  return _mm_cvtss_f32(_mm_round_ss(_mm_setzero_ps(), _mm_set_ss(v), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// Truncation toward zero; NaN and out-of-range values give INT32_MIN.
ZINTO_INLINE int32_t TruncateToInt32(float v) { return _mm_cvttss_si32(_mm_set_ss(v)); }

// Channel c (0 r, 1 g, 2 b, 3 a) of little-endian RGBA words, as an integer.
ZINTO_INLINE uint32_t Channel(uint32_t word, int c) { return (word >> (8 * c)) & 0xFFu; }
ZINTO_INLINE Int8 Channel(Int8 words, int c) {
  return {_mm256_and_si256(_mm256_srli_epi32(words.v, 8 * c), _mm256_set1_epi32(0xFF))};
}

ZINTO_INLINE float ToFloat(uint32_t x) { return static_cast<float>(static_cast<int32_t>(x)); }
ZINTO_INLINE Float8 ToFloat(Int8 x) { return {_mm256_cvtepi32_ps(x.v)}; }

// Rebuilds words from four channel values. The one-pixel form keeps the low
// 8 bits of each value; the eight-pixel form saturates to 0..255. Both leave
// 0..255 unchanged and turn INT32_MIN (a NaN channel) into 0.
ZINTO_INLINE uint32_t PackChannels(int32_t r, int32_t g, int32_t b, int32_t a) {
  return (uint32_t(r) & 0xFFu) | (uint32_t(g) & 0xFFu) << 8 | (uint32_t(b) & 0xFFu) << 16 | uint32_t(a) << 24;
}
ZINTO_INLINE Int8 PackChannels(Int8 r, Int8 g, Int8 b, Int8 a) {
  const __m256i rg = _mm256_packs_epi32(r.v, g.v);  // per 128-bit half: r0-3 g0-3 as int16
  const __m256i ba = _mm256_packs_epi32(b.v, a.v);
  const __m256i rgba = _mm256_packus_epi16(rg, ba);  // per half: r0-3 g0-3 b0-3 a0-3 as uint8
  // Transpose each half's 4x4 bytes from channel-major to pixel-major.
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                         0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return {_mm256_shuffle_epi8(rgba, order)};
}

// Pixel words, eight at a time. Masked forms touch no memory in lanes whose
// mask is clear.
ZINTO_INLINE Int8 Load8(const uint32_t* p) { return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))}; }
ZINTO_INLINE void Store8(uint32_t* p, Int8 words) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), words.v); }
ZINTO_INLINE Int8 LoadMasked(const uint32_t* p, __m256i mask) {
  return {_mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask)};
}
ZINTO_INLINE void StoreMasked(uint32_t* p, __m256i mask, Int8 words) {
  _mm256_maskstore_epi32(reinterpret_cast<int*>(p), mask, words.v);
}

}  // namespace zinto
