// FadeRow's AVX2 form: compiled with -mavx2 -mno-fma (render/CMakeLists.txt).
#include "render/fade.h"

#include "render/fade_kernel.h"

namespace psdcomp {

void FadeRowAvx2(uint32_t* a, const uint32_t* b, const uint8_t* k, int32_t count) { FadeRowOf(a, b, k, count); }

}  // namespace psdcomp
