// Sixteen pixels at a time in AVX-512F registers: the lanes of the blend
// kernels (render/blend_kernels.h) on a processor that has AVX-512F. Each
// operation does in every lane exactly what its twin in
// render/blend_lanes_scalar.h does. Only for sources compiled with
// -mavx512f.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace psdcomp::lanes16 {

struct M {
  __mmask16 v;
};
struct I {
  __m512i v;
  I() = default;
  I(__m512i x) : v(x) {}                     // NOLINT
  I(int32_t x) : v(_mm512_set1_epi32(x)) {}  // NOLINT: a constant in every lane
};
struct F {
  __m512 v;
  F() = default;
  F(__m512 x) : v(x) {}                 // NOLINT
  F(float x) : v(_mm512_set1_ps(x)) {}  // NOLINT: a constant in every lane
};

inline M operator&(M a, M b) { return {static_cast<__mmask16>(a.v & b.v)}; }
inline M operator|(M a, M b) { return {static_cast<__mmask16>(a.v | b.v)}; }
inline M operator!(M a) { return {static_cast<__mmask16>(~a.v)}; }

inline I operator+(I a, I b) { return _mm512_add_epi32(a.v, b.v); }
inline I operator-(I a, I b) { return _mm512_sub_epi32(a.v, b.v); }
inline I operator*(I a, I b) { return _mm512_mullo_epi32(a.v, b.v); }
inline I operator&(I a, I b) { return _mm512_and_si512(a.v, b.v); }
inline I operator|(I a, I b) { return _mm512_or_si512(a.v, b.v); }
inline I Shl(I a, int n) { return _mm512_slli_epi32(a.v, static_cast<unsigned>(n)); }
inline I Shr(I a, int n) { return _mm512_srli_epi32(a.v, static_cast<unsigned>(n)); }
inline M operator==(I a, I b) { return {_mm512_cmpeq_epi32_mask(a.v, b.v)}; }
inline M operator>(I a, I b) { return {_mm512_cmpgt_epi32_mask(a.v, b.v)}; }
inline I Min(I a, I b) { return _mm512_min_epi32(a.v, b.v); }
inline I Max(I a, I b) { return _mm512_max_epi32(a.v, b.v); }
inline I Select(M m, I a, I b) { return _mm512_mask_blend_epi32(m.v, b.v, a.v); }

inline F operator+(F a, F b) { return _mm512_add_ps(a.v, b.v); }
inline F operator-(F a, F b) { return _mm512_sub_ps(a.v, b.v); }
inline F operator*(F a, F b) { return _mm512_mul_ps(a.v, b.v); }
inline F operator/(F a, F b) { return _mm512_div_ps(a.v, b.v); }
inline M operator==(F a, F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_EQ_OQ)}; }
inline M operator<(F a, F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ)}; }
inline M operator<=(F a, F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LE_OQ)}; }
inline M operator>(F a, F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ)}; }
// vminps and vmaxps return the second operand unless the first is strictly
// smaller (larger): the scalar twin's rule.
inline F Min(F a, F b) { return _mm512_min_ps(a.v, b.v); }
inline F Max(F a, F b) { return _mm512_max_ps(a.v, b.v); }
inline F Select(M m, F a, F b) { return _mm512_mask_blend_ps(m.v, b.v, a.v); }
inline F Abs(F a) {
  return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a.v), _mm512_set1_epi32(0x7FFFFFFF)));
}
inline F Floor(F a) { return _mm512_roundscale_ps(a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
inline F Sqrt(F a) { return _mm512_sqrt_ps(a.v); }
inline F ToF(I a) { return _mm512_cvtepi32_ps(a.v); }
inline I ToI(F a) { return _mm512_cvttps_epi32(a.v); }

struct Lanes {
  using M = lanes16::M;
  using I = lanes16::I;
  using F = lanes16::F;
  static constexpr int kWidth = 16;
  static I Load(const uint32_t* p) { return _mm512_loadu_si512(p); }
  static I LoadBytes(const uint8_t* p) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static void Store(uint32_t* p, I a) { _mm512_storeu_si512(p, a.v); }
  static bool All(M m) { return m.v == 0xFFFF; }
};

}  // namespace psdcomp::lanes16
