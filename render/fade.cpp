/*
 * Fades one row through the AVX2 or the baseline build of a shared kernel.
 */
#include "render/fade.h"

#include "render/fade_kernel.h"

namespace psdcomp {

void FadeRowBaseline(uint32_t* a, const uint32_t* b, const uint8_t* k, int32_t count) { FadeRowOf(a, b, k, count); }

void FadeRow(uint32_t* a, const uint32_t* b, const uint8_t* k, int32_t count) {
  // Set once, on the first call, even with several threads.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  (avx2 ? FadeRowAvx2 : FadeRowBaseline)(a, b, k, count);
}

}  // namespace psdcomp
