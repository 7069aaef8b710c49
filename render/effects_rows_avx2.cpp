// The AVX2 form of render/effects_rows.h: compiled with -mavx2 -mno-fma
// (render/CMakeLists.txt).
#include "render/effects_rows.h"

#include "render/effects_rows_kernel.h"

namespace psdcomp {

void PartRowAvx2(const PartRowArgs& a) { PartRowAll(a); }
void LayOverRowAvx2(const LayOverArgs& a) { LayOverRowAll(a); }
void BlurDownRowAvx2(const BlurDownArgs& a) { BlurDownRowAll(a); }

}  // namespace psdcomp
