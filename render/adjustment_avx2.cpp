// The eight-lane form of the adjustment kernels (compiled with AVX2 and
// without FMA; called only where the processor has AVX2).
#include <immintrin.h>

#include "render/adjustment_kernels.h"

namespace psdcomp {
namespace {

// A comparison's result: a lane is all one bits where it held and all zero bits where it did not,
// the form Select's blend expects.
struct Mask8 {
  __m256 m;
};
struct Lane8 {
  __m256 v;
  Lane8() : v(_mm256_setzero_ps()) {}
  explicit Lane8(__m256 x) : v(x) {}
  Lane8(float x) : v(_mm256_set1_ps(x)) {}  // NOLINT: broadcast, as a plain float converts
  friend Lane8 operator+(Lane8 a, Lane8 b) { return Lane8(_mm256_add_ps(a.v, b.v)); }
  friend Lane8 operator-(Lane8 a, Lane8 b) { return Lane8(_mm256_sub_ps(a.v, b.v)); }
  friend Lane8 operator*(Lane8 a, Lane8 b) { return Lane8(_mm256_mul_ps(a.v, b.v)); }
  friend Lane8 operator/(Lane8 a, Lane8 b) { return Lane8(_mm256_div_ps(a.v, b.v)); }
  // These comparisons are ordered and quiet: a NaN in either operand gives false, as the plain
  // float operators do, so both forms take the same branch.
  friend Mask8 operator<(Lane8 a, Lane8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
  friend Mask8 operator<=(Lane8 a, Lane8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
  friend Mask8 operator>(Lane8 a, Lane8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
  friend Mask8 operator>=(Lane8 a, Lane8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
  friend Mask8 operator==(Lane8 a, Lane8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
};

}  // namespace

namespace kernels {
template <>
struct Ops<Lane8, Mask8> {
  static Lane8 Min(Lane8 a, Lane8 b) { return Lane8(_mm256_min_ps(a.v, b.v)); }
  static Lane8 Max(Lane8 a, Lane8 b) { return Lane8(_mm256_max_ps(a.v, b.v)); }
  static Lane8 Floor(Lane8 a) { return Lane8(_mm256_floor_ps(a.v)); }
  // The blend takes its second operand where the mask is set, hence b before a. Both arguments are
  // already computed by then, so a Select cannot shield a division by zero; the kernel swaps the
  // divisor first.
  static Lane8 Select(Mask8 m, Lane8 a, Lane8 b) { return Lane8(_mm256_blendv_ps(b.v, a.v, m.m)); }
};
}  // namespace kernels

// Handles whole groups of eight only: with a count of 20 it writes 16 pixels and leaves the last 4
// as they were.
void HueSaturationRowAvx2(const HueSaturationKernel& settings, uint32_t* pixels, int32_t count) {
  const __m256i byte = _mm256_set1_epi32(255);
  const auto* table = reinterpret_cast<const int*>(settings.lightness);
  for (int32_t i = 0; i + 8 <= count; i += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + i));
    const auto channel = [&](int shift) {
      const __m256i v = _mm256_and_si256(_mm256_srli_epi32(p, shift), byte);
      // The mask keeps each index within 0..255, so the gather, stepping 4 bytes an entry, stays
      // inside the table. The lookup is made even when colorize is set, so the table must hold
      // usable values then too.
      return Lane8(_mm256_cvtepi32_ps(_mm256_i32gather_epi32(table, v, 4)));
    };
    Lane8 r = channel(0), g = channel(8), b = channel(16);
    kernels::HueSaturationLanes<Lane8, Mask8>(settings, r, g, b);
    // Channel255 leaves whole numbers in 0..255, so truncation loses nothing and no channel spills
    // into its neighbour once shifted: 1, 2, 3 pack to 0x030201 beneath the alpha bits kept from
    // p.
    const __m256i out = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(p, _mm256_set1_epi32(static_cast<int>(0xFF000000u))), _mm256_cvttps_epi32(r.v)),
        _mm256_or_si256(_mm256_slli_epi32(_mm256_cvttps_epi32(g.v), 8), _mm256_slli_epi32(_mm256_cvttps_epi32(b.v), 16)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + i), out);
  }
}

}  // namespace psdcomp
