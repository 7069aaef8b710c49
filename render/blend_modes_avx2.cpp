// The blend kernels on eight pixels at a time; compiled with -mavx2 and
// called only where the processor has AVX2.
#include "render/blend_kernels.h"
#include "render/blend_lanes_avx2.h"

namespace psdcomp {

void BlendRowAvx2(BlendMode mode, const BlendRowArgs& row) { blend::BlendRowWith<lanes8::Lanes>(mode, row); }

}  // namespace psdcomp
