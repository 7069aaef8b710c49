// Layer-group conversion job: group i composites its layers, from the
// highest index down, into its own output, which covers the group's
// rectangle of the document. Layer rows run bottom-up, in groups of the lane
// type's width (importer/Jobs.h).
#pragma once

#include "importer/ExtractLayerTask.h"

#include "Runtime/Export/NativeArray/NativeArrayRead.h"
#include "importer/BlendRow.h"
#include "importer/Wrap.h"

namespace zinto {

template <class Lanes>
void ConvertBufferJob::Execute(ConvertBufferJob* job, int32_t index) {
  uint32_t* const out = reinterpret_cast<uint32_t*>(get_Item(job->outputBuffers, index));
  const int32_t firstLayer = get_Item(job->layerGroups, index).firstLayer;
  const int32_t lastLayer = get_Item(job->layerGroups, index).lastLayer;
  const int32_t ox = get_Item(job->outputRects, index).x;
  const int32_t oy = get_Item(job->outputRects, index).y;
  const int32_t ow = get_Item(job->outputRects, index).z;
  const int32_t oh = get_Item(job->outputRects, index).w;
  if (lastLayer < firstLayer) return;

  for (int32_t j = lastLayer;; --j) {
    if (get_Item(job->layerBuffers, j) != 0) {
      const uint32_t* const src = reinterpret_cast<const uint32_t*>(get_Item(job->layerBuffers, j));
      const int32_t lx = get_Item(job->layerRects, j).x;
      const int32_t ly = get_Item(job->layerRects, j).y;
      const int32_t lw = get_Item(job->layerRects, j).z;
      const int32_t lh = get_Item(job->layerRects, j).w;
      if (lh > 0 && lw > 0) {
        const int32_t dy = WrapSub(ly, oy);
        const int32_t dx = WrapSub(lx, ox);
        // Columns x in [begin, end) land inside the output.
        const int64_t begin64 = int64_t{0} > -int64_t{dx} ? 0 : -int64_t{dx};
        const int64_t end64 = int64_t{ow} - dx < lw ? int64_t{ow} - dx : int64_t{lw};
        if (begin64 < end64) {
          for (int32_t y = 0; y < lh; ++y) {
            const int32_t r = WrapAdd(dy, y);
            if (r < 0 || r >= oh) continue;
            const int32_t s = lh - 1 - y;
            const int32_t srcStart = WrapMul(s, lw);
            const int32_t outStart = WrapAdd(WrapMul(r, ow), dx);
            const uint32_t* const srcRow = src + srcStart;
            // Whole rows whose indices would leave 32 bits, or whose source
            // and output pixels overlap, go one pixel at a time.
            const bool vector = uint64_t{uint32_t(outStart)} + uint32_t(lw - 1) <= UINT32_MAX &&
                                int64_t{srcStart} + (lw - 1) <= INT32_MAX &&
                                !RowsOverlap(srcRow, out + int64_t{outStart}, lw);
            const uint32_t* const nextRow = y + 1 < lh ? srcRow - lw : srcRow;
            BlendRow<Lanes>(srcRow, out, int64_t{WrapMul(r, ow)} + dx, lw, int32_t(begin64), int32_t(end64), vector, nextRow);
          }
        }
      }
    }
    if (j == firstLayer) break;
  }
}

}  // namespace zinto
