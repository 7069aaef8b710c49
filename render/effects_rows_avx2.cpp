// The AVX2 form of render/effects_rows.h: compiled with -mavx2 -mno-fma
// (render/CMakeLists.txt).
#include "render/effects_rows.h"

#include <immintrin.h>

#include "render/distance_near.h"
#include "render/effects_rows_kernel.h"

namespace psdcomp {

void PartRowAvx2(const PartRowArgs& a) { PartRowAll(a); }
void LayOverRowAvx2(const LayOverArgs& a) { LayOverRowAll(a); }
void BlurDownRowAvx2(const BlurDownArgs& a) { BlurDownRowAll(a); }

// BoxMiddle4All four columns at a time: the four rows' differences for
// four columns, turned so that each column's four rows share a vector, the
// four sums one vector of doubles stepped column by column, the outputs
// turned back into rows.
void BoxMiddle4Avx2(const BoxMiddleArgs& a) {
  __m256d sum = _mm256_loadu_pd(a.sum);
  const __m128 scale = _mm_set1_ps(a.scale);
  int32_t i = a.from;
  for (; i + 4 <= a.to; i += 4) {
    __m128 d[4], o[4];
    for (int r = 0; r < 4; ++r) {
      d[r] = _mm_sub_ps(_mm_loadu_ps(a.in[r] + i + a.after + 1), _mm_loadu_ps(a.in[r] + i - a.before));
    }
    _MM_TRANSPOSE4_PS(d[0], d[1], d[2], d[3]);
    for (int c = 0; c < 4; ++c) {
      o[c] = _mm_mul_ps(_mm256_cvtpd_ps(sum), scale);
      sum = _mm256_add_pd(sum, _mm256_cvtps_pd(d[c]));
    }
    _MM_TRANSPOSE4_PS(o[0], o[1], o[2], o[3]);
    for (int r = 0; r < 4; ++r) _mm_storeu_ps(a.out[r] + i, o[r]);
  }
  _mm256_storeu_pd(a.sum, sum);
  BoxMiddleArgs rest = a;
  rest.from = i;
  BoxMiddle4All(rest);
}
void NearColumnsRowAvx2(const NearColumnsArgs& a) { NearColumns(a.above, a.below, a.f, a.dy, a.count, a.none, a.far); }

// NearCount eight columns at a time: the eight counts summed within the
// vector in three steps (by one, two and four lanes), the total so far added.
void NearCountRowAvx2(const int32_t* f, int32_t* count, int32_t w, int32_t reach) {
  const __m256i limit = _mm256_set1_epi32(reach * reach), last = _mm256_set1_epi32(7);
  __m256i total = _mm256_setzero_si256();
  count[0] = 0;
  int32_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + x));
    __m256i c = _mm256_andnot_si256(_mm256_cmpgt_epi32(v, limit), _mm256_set1_epi32(1));  // f <= limit
    c = _mm256_add_epi32(c, _mm256_slli_si256(c, 4));
    c = _mm256_add_epi32(c, _mm256_slli_si256(c, 8));
    c = _mm256_add_epi32(c, _mm256_permute2x128_si256(_mm256_shuffle_epi32(c, 0xFF), c, 0x08));
    c = _mm256_add_epi32(c, total);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(count + x + 1), c);
    total = _mm256_permutevar8x32_epi32(c, last);
  }
  const int32_t limit1 = reach * reach;
  for (; x < w; ++x) count[x + 1] = count[x] + (f[x] <= limit1 ? 1 : 0);
}
void NearClassesRowAvx2(const NearClassesArgs& a) {
  NearClasses(a.f, a.count, a.w, a.from, a.to, a.reach, a.base, a.far, a.distance, a.nearest, a.needs);
}
// The compiler lays no gathers of its own: ContourRowAll's steps written
// out eight lanes at a time (max and min with the bound first, so that they
// pick as std::max and std::min do), the rest through it.
void ContourRowAvx2(float* values, size_t count, const float* table) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), scale = _mm256_set1_ps(255.0f);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 x = _mm256_mul_ps(_mm256_min_ps(one, _mm256_max_ps(zero, _mm256_loadu_ps(values + i))), scale);
    const __m256i k = _mm256_cvttps_epi32(x);
    const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(k));
    const __m256 low = _mm256_i32gather_ps(table, k, 4), high = _mm256_i32gather_ps(table + 1, k, 4);
    _mm256_storeu_ps(values + i, _mm256_add_ps(low, _mm256_mul_ps(_mm256_sub_ps(high, low), f)));
  }
  ContourRowAll(values + i, count - i, table);
}

void ContourLinearRowAvx2(float* values, size_t count) { ContourLinearRowAll(values, count); }

}  // namespace psdcomp
