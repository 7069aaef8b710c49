// Layer-group conversion job record: each job index composites one group's
// range of layers into the group's own output.
#pragma once

#include <stddef.h>
#include <stdint.h>

// By its place from here, which the copy installed with the host keeps.
#include "../Runtime/Export/NativeArray/NativeArray.h"

namespace zinto {

struct LayerGroupData {
  int32_t firstLayer;  // lowest layer index of the group
  int32_t lastLayer;   // highest layer index, inclusive
  uint8_t host[16];    // host's; not read
};

static_assert(sizeof(LayerGroupData) == 24);
static_assert(offsetof(LayerGroupData, firstLayer) == 0 && offsetof(LayerGroupData, lastLayer) == 4);

struct ConvertBufferJob {
  uint8_t reserved[48];                // host's; not read
  NativeArray<IntPtr> layerBuffers;    // layer j: address of its pixels, 0 = none
  NativeArray<int4> layerRects;        // layer j: document x, y, width, height
  NativeArray<LayerGroupData> layerGroups;  // group i: its layer range
  NativeArray<int4> outputRects;       // group i: document x, y, width, height
  NativeArray<IntPtr> outputBuffers;   // group i: address of its pixels

  // One job index, its rows blended Lanes::kCount pixels at a time.
  template <class Lanes>
  static void Execute(ConvertBufferJob* job, int32_t index);
};

static_assert(sizeof(ConvertBufferJob) == 288);
static_assert(offsetof(ConvertBufferJob, layerBuffers) == 48);
static_assert(offsetof(ConvertBufferJob, layerRects) == 96);
static_assert(offsetof(ConvertBufferJob, layerGroups) == 144);
static_assert(offsetof(ConvertBufferJob, outputRects) == 192);
static_assert(offsetof(ConvertBufferJob, outputBuffers) == 240);

}  // namespace zinto
