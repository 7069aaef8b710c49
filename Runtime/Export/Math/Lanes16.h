// Sixteen-lane types for the pixel arithmetic: Float16 and Int16, sixteen
// single-precision floats and sixteen 32-bit integers in one 512-bit
// register. Like Lanes.h, every arithmetic operation is one IEEE
// single-precision instruction under the default rounding mode, with two
// exceptions, each named for what it does: ToFloatRoundingUp, whose rounding
// is embedded in the instruction (the mode itself is never touched), and
// SubtractExactProduct, fused, for products that are exact.
//
// Only AVX-512F instructions: code that includes this header is compiled
// with -mavx512f and nothing of the later AVX-512 sets, so that the state
// bits the operating system sets in XCR0 are a sufficient test that it runs
// (see module/LaneChoice.h).
#pragma once

#if !defined(__AVX512F__) || defined(__AVX512BW__) || defined(__AVX512DQ__) || defined(__AVX512VL__)
#error "Lanes16.h belongs in translation units compiled with -mavx512f and no later AVX-512 set"
#endif

#include <immintrin.h>
#include <stdint.h>

#include "Runtime/Export/Math/Lanes.h"

namespace zinto {

struct Float16 {
  __m512 v;
};
struct Int16 {
  __m512i v;
};

ZINTO_INLINE Float16 operator+(Float16 a, Float16 b) { return {_mm512_add_ps(a.v, b.v)}; }
ZINTO_INLINE Float16 operator*(Float16 a, Float16 b) { return {_mm512_mul_ps(a.v, b.v)}; }

// c - a * b rounded once. Only where the product is exact, so that this is
// the subtraction alone.
ZINTO_INLINE Float16 SubtractExactProduct(Float16 c, Float16 a, Float16 b) {
  return {_mm512_fnmadd_ps(a.v, b.v, c.v)};
}

// Lane-wise `mask ? n / a : n`; lanes outside the mask divide nothing.
ZINTO_INLINE Float16 QuotientOr(__mmask16 mask, float n, Float16 a) {
  const __m512 numerator = _mm512_set1_ps(n);
  return {_mm512_mask_div_ps(numerator, mask, numerator, a.v)};
}

ZINTO_INLINE __mmask16 GreaterThanZero(Float16 a) { return _mm512_cmp_ps_mask(a.v, _mm512_setzero_ps(), _CMP_GT_OQ); }

template <>
ZINTO_INLINE Float16 Splat<Float16>(float value) {
  return {_mm512_set1_ps(value)};
}

ZINTO_INLINE Int16 Channel(Int16 words, int c) {
  const __m512i shifted = c == 0 ? words.v : _mm512_srli_epi32(words.v, 8 * c);
  return {c == 3 ? shifted : _mm512_and_si512(shifted, _mm512_set1_epi32(0xFF))};
}

// The low 32 bits of x * m for unsigned x and m.
ZINTO_INLINE Int16 MultiplyLow(Int16 x, uint32_t m) { return {_mm512_mullo_epi32(x.v, _mm512_set1_epi32(int32_t(m)))}; }

// Float of unsigned integers, rounded toward plus infinity.
ZINTO_INLINE Float16 ToFloatRoundingUp(Int16 x) {
  return {_mm512_cvt_roundepu32_ps(x.v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC)};
}

// Round to the nearest integer, ties to even (the default mode), and
// convert; NaN and out-of-range values give INT32_MIN.
ZINTO_INLINE Int16 RoundToInt32(Float16 v) { return {_mm512_cvtps_epi32(v.v)}; }

// r | g << 8 | b << 16 | a << 24 for channel values 0..255.
ZINTO_INLINE Int16 PackBytes(Int16 r, Int16 g, Int16 b, Int16 a) {
  const __m512i rgb = _mm512_ternarylogic_epi32(r.v, _mm512_slli_epi32(g.v, 8), _mm512_slli_epi32(b.v, 16), 0xFE);
  return {_mm512_or_si512(rgb, _mm512_slli_epi32(a.v, 24))};
}

// Pixel words, sixteen at a time. Masked forms touch no memory in lanes
// whose mask bit is clear; masked loads give 0 there.
ZINTO_INLINE Int16 Load16(const uint32_t* p) { return {_mm512_loadu_si512(p)}; }
ZINTO_INLINE void Store16(uint32_t* p, Int16 words) { _mm512_storeu_si512(p, words.v); }
ZINTO_INLINE Int16 LoadMasked(const uint32_t* p, __mmask16 mask) { return {_mm512_maskz_loadu_epi32(mask, p)}; }
ZINTO_INLINE void StoreMasked(uint32_t* p, __mmask16 mask, Int16 words) {
  _mm512_mask_storeu_epi32(p, mask, words.v);
}

}  // namespace zinto
