// Flatten job: output i receives layers n*i .. n*(i+1) - 1, each placed at
// its rectangle and clipped to the output, the higher index on top. Rows
// go in groups of the lane type's width (importer/Jobs.h).
#pragma once

#include "importer/FlattenImageTask.h"

#include "Runtime/Export/NativeArray/NativeArrayRead.h"
#include "importer/BlendRow.h"
#include "importer/Wrap.h"

namespace zinto {

template <class Lanes>
void FlattenImageInternalJob::Execute(FlattenImageInternalJob* job, int32_t index) {
  uint32_t* const out = reinterpret_cast<uint32_t*>(get_Item(job->outputBuffers, index));
  const int32_t perOutput = job->layersPerOutput;
  const int32_t first = WrapMul(perOutput, index);
  const int32_t stop = WrapMul(perOutput, WrapAdd(index, 1));
  if (first >= stop) return;

  for (int32_t j = first; j < stop && j < get_Length(job->layerBuffers); ++j) {
    const uint32_t* const src = reinterpret_cast<const uint32_t*>(get_Item(job->layerBuffers, j));
    const int32_t left = get_Item(job->layerRects, j).x;
    const int32_t top = get_Item(job->layerRects, j).y;
    const int32_t width = get_Item(job->layerRects, j).z;
    const int32_t height = get_Item(job->layerRects, j).w;
    const int32_t outW = get_Item(job->outputSizes, index).x;
    const int32_t outH = get_Item(job->outputSizes, index).y;
    if (height <= 0 || width <= 0) continue;

    // Columns x in [begin, end) land inside the output.
    const int64_t begin64 = int64_t{0} > -int64_t{left} ? 0 : -int64_t{left};
    const int64_t end64 = int64_t{outW} - left < width ? int64_t{outW} - left : int64_t{width};
    if (begin64 >= end64) continue;
    const int32_t begin = int32_t(begin64);
    const int32_t end = int32_t(end64);

    for (int32_t y = 0; y < height; ++y) {
      const int32_t dstY = WrapAdd(top, y);
      if (dstY < 0 || dstY >= outH) continue;
      const int32_t row = job->flipY ? outH - 1 - dstY : dstY;
      const int32_t rowStart = WrapMul(row, outW);
      const int32_t srcStart = WrapMul(y, width);
      const uint32_t* const srcRow = src + srcStart;
      // Whole rows whose indices would leave 32 bits, or whose source and
      // output pixels overlap, go one pixel at a time.
      const int64_t lastOut = int64_t{rowStart} + left + (width - 1);
      const bool vector = lastOut <= INT32_MAX && int64_t{srcStart} + (width - 1) <= INT32_MAX &&
                          !RowsOverlap(srcRow, out + (int64_t{rowStart} + left), width);
      BlendRow<Lanes>(srcRow, out, int64_t{rowStart} + left, width, begin, end, vector);
    }
  }
}

}  // namespace zinto
