// Eight pixels at a time in AVX2 registers: the lanes of the blend kernels
// (render/blend_kernels.h) on a processor that has AVX2. Each operation
// does in every lane exactly what its twin in render/blend_lanes_scalar.h
// does. Only for sources compiled with -mavx2.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace psdcomp::lanes8 {

struct M {
  __m256i v;
};
struct I {
  __m256i v;
  I() = default;
  I(__m256i x) : v(x) {}                     // NOLINT
  I(int32_t x) : v(_mm256_set1_epi32(x)) {}  // NOLINT: a constant in every lane
};
struct F {
  __m256 v;
  F() = default;
  F(__m256 x) : v(x) {}                 // NOLINT
  F(float x) : v(_mm256_set1_ps(x)) {}  // NOLINT: a constant in every lane
};

inline M FromFloatMask(__m256 m) { return {_mm256_castps_si256(m)}; }

inline M operator&(M a, M b) { return {_mm256_and_si256(a.v, b.v)}; }
inline M operator|(M a, M b) { return {_mm256_or_si256(a.v, b.v)}; }
inline M operator!(M a) { return {_mm256_xor_si256(a.v, _mm256_set1_epi32(-1))}; }

inline I operator+(I a, I b) { return _mm256_add_epi32(a.v, b.v); }
inline I operator-(I a, I b) { return _mm256_sub_epi32(a.v, b.v); }
inline I operator*(I a, I b) { return _mm256_mullo_epi32(a.v, b.v); }
inline I operator&(I a, I b) { return _mm256_and_si256(a.v, b.v); }
inline I operator|(I a, I b) { return _mm256_or_si256(a.v, b.v); }
inline I Shl(I a, int n) { return _mm256_slli_epi32(a.v, n); }
inline I Shr(I a, int n) { return _mm256_srli_epi32(a.v, n); }
inline M operator==(I a, I b) { return {_mm256_cmpeq_epi32(a.v, b.v)}; }
inline M operator>(I a, I b) { return {_mm256_cmpgt_epi32(a.v, b.v)}; }
inline I Min(I a, I b) { return _mm256_min_epi32(a.v, b.v); }
inline I Max(I a, I b) { return _mm256_max_epi32(a.v, b.v); }
inline I Select(M m, I a, I b) { return _mm256_blendv_epi8(b.v, a.v, m.v); }

inline F operator+(F a, F b) { return _mm256_add_ps(a.v, b.v); }
inline F operator-(F a, F b) { return _mm256_sub_ps(a.v, b.v); }
inline F operator*(F a, F b) { return _mm256_mul_ps(a.v, b.v); }
inline F operator/(F a, F b) { return _mm256_div_ps(a.v, b.v); }
inline M operator==(F a, F b) { return FromFloatMask(_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)); }
inline M operator<(F a, F b) { return FromFloatMask(_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)); }
inline M operator<=(F a, F b) { return FromFloatMask(_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)); }
inline M operator>(F a, F b) { return FromFloatMask(_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)); }
// minps and maxps return the second operand unless the first is strictly
// smaller (larger): the scalar twin's rule.
inline F Min(F a, F b) { return _mm256_min_ps(a.v, b.v); }
inline F Max(F a, F b) { return _mm256_max_ps(a.v, b.v); }
inline F Select(M m, F a, F b) { return _mm256_blendv_ps(b.v, a.v, _mm256_castsi256_ps(m.v)); }
inline F Abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v); }
inline F Floor(F a) { return _mm256_floor_ps(a.v); }
inline F Sqrt(F a) { return _mm256_sqrt_ps(a.v); }
inline F ToF(I a) { return _mm256_cvtepi32_ps(a.v); }
inline I ToI(F a) { return _mm256_cvttps_epi32(a.v); }

struct Lanes {
  using M = lanes8::M;
  using I = lanes8::I;
  using F = lanes8::F;
  static constexpr int kWidth = 8;
  static I Load(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static I LoadBytes(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static void Store(uint32_t* p, I a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a.v); }
  static bool All(M m) { return _mm256_movemask_epi8(m.v) == -1; }
};

}  // namespace psdcomp::lanes8
