// Typed builders for the two job records. A builder owns the arrays behind
// the record's views; describe the document with addLayer/addOutput/addGroup,
// then run it:
//
//   zinto::host::FlattenJob job(/*layersPerOutput=*/3, /*flipY=*/false);
//   job.addLayer(layerPixels, {.x = -4, .y = 10, .width = 64, .height = 32});
//   ...
//   job.addOutput(outputPixels, 512, 512);
//   zinto::host::RunResult result = job.run(runtime, {.workers = 4});
//
// Pixels are row-major RGBA bytes (4 per pixel, no row padding). The builder
// keeps pointers to them; they must outlive the run. Keep the builder in
// place while a record made from it is in use.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "importer/ExtractLayerTask.h"
#include "importer/FlattenImageTask.h"
#include "zinto/host/runtime.h"

namespace zinto::host {

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// The host-owned array behind one view, with the view's safety handle and
// window. By default the handle permits reads and the window is whole.
template <class T>
struct HostArray {
  std::vector<T> elements;
  uint32_t safetyId = 0;
  uint32_t version = 0;      // the handle's version
  uint32_t versionWord = 0;  // the host's version word the handle points at
  std::optional<int32_t> length;    // the view's length, if not elements.size()
  std::optional<int32_t> minIndex;  // the window, if not whole
  std::optional<int32_t> maxIndex;

  NativeArray<T> view() const {
    NativeArray<T> v{};
    v.buffer = elements.data();
    v.length = length.value_or(static_cast<int32_t>(elements.size()));
    v.minIndex = minIndex.value_or(0);
    v.maxIndex = maxIndex.value_or(v.length - 1);
    v.safety = {&versionWord, version, safetyId};
    return v;
  }
};

inline uint64_t AddressOf(const void* pixels) { return reinterpret_cast<uint64_t>(pixels); }

class FlattenJob {
 public:
  FlattenJob(int32_t layersPerOutput, bool flipY) : layersPerOutput(layersPerOutput), flipY(flipY) {}

  // Layer j: width x height pixels placed with their first pixel at (x, y).
  int32_t addLayer(const void* pixels, Rect rect);
  // Output i: width x height pixels, composited in place.
  int32_t addOutput(void* pixels, int32_t width, int32_t height);

  // The record for this run; job indices are the outputs unless jobCount is set.
  JobRun jobRun();
  RunResult run(const Runtime& runtime, const RunOptions& options = {}) { return runtime.run(jobRun(), options); }

  int32_t layersPerOutput;
  bool flipY;
  std::optional<int32_t> jobCount;
  HostArray<IntPtr> layerBuffers;
  HostArray<int4> layerRects;
  HostArray<int2> outputSizes;
  HostArray<IntPtr> outputBuffers;

 private:
  FlattenImageInternalJob record_{};
};

class ConvertJob {
 public:
  // Layer j: width x height pixels whose last row lies at document row y and
  // whose first row at y + height - 1. A null `pixels` is a layer without
  // pixels.
  int32_t addLayer(const void* pixels, Rect rect);
  // Group i: layers firstLayer..lastLayer composited into `pixels`, which
  // cover the document rectangle `rect` (row 0 at rect.y).
  int32_t addGroup(int32_t firstLayer, int32_t lastLayer, void* pixels, Rect rect);

  JobRun jobRun();
  RunResult run(const Runtime& runtime, const RunOptions& options = {}) { return runtime.run(jobRun(), options); }

  std::optional<int32_t> jobCount;
  HostArray<IntPtr> layerBuffers;
  HostArray<int4> layerRects;
  HostArray<LayerGroupData> layerGroups;
  HostArray<int4> outputRects;
  HostArray<IntPtr> outputBuffers;

 private:
  ConvertBufferJob record_{};
};

}  // namespace zinto::host
