// The record level of the host: the two job records laid out field by
// field, with every view's safety handle, version, window and length open to
// change and nothing checked. It is for code that drives the library's own
// checks (its tests and fuzzers). Code that composites images uses the
// builders of jobs.h, which refuse what the library cannot do safely.
//
// A raw job keeps pointers to the pixels it is given and hands the library
// the addresses as they are; a record made from it points into its arrays,
// so keep the job in place while a JobRun made from it is in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "importer/ExtractLayerTask.h"
#include "importer/FlattenImageTask.h"
#include "zinto/host/runtime.h"

namespace zinto::host::raw {

// One run of a module's job: the record's bytes (each worker takes a copy of
// its own), how many job indices it has, and the byte offsets of the views
// that are indexed by job index (their windows are narrowed to each batch in
// each worker's copy; the other views stay whole). A JobRun holds its record
// by value: runs made from it at the same time share nothing they change.
struct JobRun {
  std::string_view module;
  std::vector<std::byte> record;
  int32_t jobCount = 0;
  std::vector<std::size_t> jobIndexedViews;

  template <class Record>
  static std::vector<std::byte> Bytes(const Record& record) {
    std::vector<std::byte> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
  }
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

// The flatten job's record: layers and outputs as given, any layersPerOutput.
class FlattenJob {
 public:
  FlattenJob(int32_t layersPerOutput, bool flipY) : layersPerOutput(layersPerOutput), flipY(flipY) {}

  // Layer j: width x height pixels placed with their first pixel at (x, y).
  int32_t addLayer(const void* pixels, Rect rect);
  // Output i: width x height pixels, composited in place.
  int32_t addOutput(void* pixels, int32_t width, int32_t height);

  // The record for a run; job indices are the outputs unless jobCount is set.
  JobRun jobRun() const;
  RunResult run(const Runtime& runtime, const RunOptions& options = {}) const {
    return runtime.run(jobRun(), options);
  }

  int32_t layersPerOutput;
  bool flipY;
  std::optional<int32_t> jobCount;
  HostArray<IntPtr> layerBuffers;
  HostArray<int4> layerRects;
  HostArray<int2> outputSizes;
  HostArray<IntPtr> outputBuffers;
};

// The layer-group job's record: layers, groups and their outputs as given.
class ConvertJob {
 public:
  // Layer j: width x height pixels whose last row lies at document row y and
  // whose first row at y + height - 1. A null `pixels` is a layer without
  // pixels.
  int32_t addLayer(const void* pixels, Rect rect);
  // Group i: layers firstLayer..lastLayer composited into `pixels`, which
  // cover the document rectangle `rect` (row 0 at rect.y).
  int32_t addGroup(int32_t firstLayer, int32_t lastLayer, void* pixels, Rect rect);

  JobRun jobRun() const;
  RunResult run(const Runtime& runtime, const RunOptions& options = {}) const {
    return runtime.run(jobRun(), options);
  }

  std::optional<int32_t> jobCount;
  HostArray<IntPtr> layerBuffers;
  HostArray<int4> layerRects;
  HostArray<LayerGroupData> layerGroups;
  HostArray<int4> outputRects;
  HostArray<IntPtr> outputBuffers;
};

}  // namespace zinto::host::raw
