// The blend kernels on sixteen pixels at a time; compiled with -mavx512f
// and called only where the processor has AVX-512F.
#include "render/blend_kernels.h"
#include "render/blend_lanes_avx512.h"

namespace psdcomp {

void BlendRowAvx512(BlendMode mode, const BlendRowArgs& row) { blend::BlendRowWith<lanes16::Lanes>(mode, row); }

}  // namespace psdcomp
