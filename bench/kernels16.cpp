// The sixteen-lane row kernel, compiled with the library's sixteen-lane
// flags; called only where SixteenLanesUsable().
#include "bench/kernels.h"
#include "importer/BlendRow16.h"

namespace zinto::bench {

void BlendRowsSixteenLanes(const RowBlend* rows, size_t count) {
  for (const RowBlend* r = rows; r != rows + count; ++r) {
    if (r->ahead) {
      zinto::BlendRow<zinto::SixteenLanes>(r->src, r->out, r->outFirst, r->width, r->begin, r->end, true, r->ahead);
    } else {
      zinto::BlendRow<zinto::SixteenLanes>(r->src, r->out, r->outFirst, r->width, r->begin, r->end, true);
    }
  }
}

}  // namespace zinto::bench
