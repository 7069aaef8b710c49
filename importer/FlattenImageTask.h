// Flatten job record: each job index lays a run of consecutive layers over
// its own output image.
#pragma once

#include <stddef.h>
#include <stdint.h>

// By its place from here, which the copy installed with the host keeps.
#include "../Runtime/Export/NativeArray/NativeArray.h"

namespace zinto {

struct FlattenImageInternalJob {
  NativeArray<IntPtr> layerBuffers;   // layer j: address of its pixels
  NativeArray<int4> layerRects;       // layer j: left, top, width, height
  int32_t layersPerOutput;
  uint8_t flipY;                      // nonzero: mirror the output's rows
  uint8_t unused[3];
  NativeArray<int2> outputSizes;      // output i: width, height
  NativeArray<IntPtr> outputBuffers;  // output i: address of its pixels

  // One job index, its rows blended Lanes::kCount pixels at a time.
  template <class Lanes>
  static void Execute(FlattenImageInternalJob* job, int32_t index);
};

static_assert(sizeof(FlattenImageInternalJob) == 200);
static_assert(offsetof(FlattenImageInternalJob, layerBuffers) == 0);
static_assert(offsetof(FlattenImageInternalJob, layerRects) == 48);
static_assert(offsetof(FlattenImageInternalJob, layersPerOutput) == 96);
static_assert(offsetof(FlattenImageInternalJob, flipY) == 100);
static_assert(offsetof(FlattenImageInternalJob, outputSizes) == 104);
static_assert(offsetof(FlattenImageInternalJob, outputBuffers) == 152);

}  // namespace zinto
