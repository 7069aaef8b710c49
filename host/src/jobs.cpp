/*
 * Collects pixel addresses and rectangles in parallel arrays and turns them into the byte records
 * that the runtime runs. The work is split over two levels. The builders in the outer namespace
 * check sizes and counts, then forward to the raw job they hold, which appends what it is given
 * without a check. A run makes a fresh record from the raw job, so the arrays must already hold
 * the whole document by then.
 */
#include "zinto/host/jobs.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace zinto::host {
namespace raw {
namespace {

template <class T>
int32_t LastIndex(const HostArray<T>& array) {
  // Callers push first, so the array holds at least one element here and the new element's index
  // is returned.
  return static_cast<int32_t>(array.elements.size() - 1);
}

template <class T>
int32_t CountOf(const HostArray<T>& array) {
  return static_cast<int32_t>(array.elements.size());
}

}  // namespace

int32_t FlattenJob::addLayer(const void* pixels, Rect rect) {
  // Layer j is entry j of both arrays, so a buffer and its rectangle are pushed together.
  layerBuffers.elements.push_back(AddressOf(pixels));
  layerRects.elements.push_back({rect.x, rect.y, rect.width, rect.height});
  return LastIndex(layerBuffers);
}

int32_t FlattenJob::addOutput(void* pixels, int32_t width, int32_t height) {
  outputBuffers.elements.push_back(AddressOf(pixels));
  outputSizes.elements.push_back({width, height});
  return LastIndex(outputBuffers);
}

JobRun FlattenJob::jobRun() const {
  // The views hold the addresses of this job's vectors. A later add may reallocate them, so a
  // record made before it must not be run after it.
  FlattenImageInternalJob record{};
  record.layerBuffers = layerBuffers.view();
  record.layerRects = layerRects.view();
  record.layersPerOutput = layersPerOutput;
  record.flipY = flipY ? 1 : 0;
  record.outputSizes = outputSizes.view();
  record.outputBuffers = outputBuffers.view();
  // A job index is an output, so the two output views are listed for narrowing. The layer views
  // stay whole because an output reads a range of them: with 3 layers per output, output 1 reads
  // entries 3 to 5.
  return {kFlattenModule, JobRun::Bytes(record), jobCount.value_or(CountOf(outputBuffers)),
          {offsetof(FlattenImageInternalJob, outputSizes), offsetof(FlattenImageInternalJob, outputBuffers)}};
}

int32_t ConvertJob::addLayer(const void* pixels, Rect rect) {
  layerBuffers.elements.push_back(AddressOf(pixels));
  layerRects.elements.push_back({rect.x, rect.y, rect.width, rect.height});
  return LastIndex(layerBuffers);
}

int32_t ConvertJob::addGroup(int32_t firstLayer, int32_t lastLayer, void* pixels, Rect rect) {
  LayerGroupData group{};
  group.firstLayer = firstLayer;
  group.lastLayer = lastLayer;
  layerGroups.elements.push_back(group);
  outputRects.elements.push_back({rect.x, rect.y, rect.width, rect.height});
  outputBuffers.elements.push_back(AddressOf(pixels));
  return LastIndex(layerGroups);
}

JobRun ConvertJob::jobRun() const {
  ConvertBufferJob record{};
  record.layerBuffers = layerBuffers.view();
  record.layerRects = layerRects.view();
  record.layerGroups = layerGroups.view();
  record.outputRects = outputRects.view();
  record.outputBuffers = outputBuffers.view();
  // Groups name their layers by range and may share them, so the layer views are left out of this
  // list.
  return {kConvertModule, JobRun::Bytes(record), jobCount.value_or(CountOf(layerGroups)),
          {offsetof(ConvertBufferJob, layerGroups), offsetof(ConvertBufferJob, outputRects),
           offsetof(ConvertBufferJob, outputBuffers)}};
}

}  // namespace raw

namespace {

[[noreturn]] void Refuse(const char* call, const std::string& why) {
  throw std::invalid_argument(std::string("zinto::host::") + call + ": " + why);
}

std::string Size(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

// Refuses a rectangle the library cannot index with 32 bits, or one that
// `available` pixels do not cover.
void CheckPixels(const char* call, const char* what, int32_t width, int32_t height, std::size_t available) {
  // Tested before multiplying: -2 x -3 would otherwise pass as 6 pixels.
  if (width < 0 || height < 0) Refuse(call, std::string("the ") + what + " has a negative size, " + Size(width, height));
  // Widened first, since 65536 x 65536 is 2^32 and overflows 32 bits. A zero side gives 0 pixels,
  // which an empty buffer covers.
  const int64_t pixels = int64_t{width} * height;
  if (pixels > INT32_MAX) {
    Refuse(call, std::string("the ") + what + " of " + Size(width, height) +
                     " has more than 2^31 - 1 pixels, which the library's 32-bit pixel indices do not reach");
  }
  if (available < static_cast<uint64_t>(pixels)) {
    Refuse(call, std::string("the ") + what + "'s buffer holds " + std::to_string(available) + " pixels, fewer than the " +
                     std::to_string(pixels) + " of its " + Size(width, height) + " rectangle");
  }
}

// Indices of the views are 32-bit: one more element must still have one.
template <class T>
void CheckRoom(const char* call, const raw::HostArray<T>& array, const char* what) {
  // Stopping at 2^31 - 1 elements also keeps the count within the int32_t it is cast to for the
  // view's length and the job count.
  if (array.elements.size() >= static_cast<std::size_t>(INT32_MAX)) Refuse(call, std::string("too many ") + what);
}

}  // namespace

FlattenJob::FlattenJob(int32_t layersPerOutput, bool flipY) : record_(layersPerOutput, flipY) {
  if (layersPerOutput < 1) {
    Refuse("FlattenJob", "layersPerOutput is " + std::to_string(layersPerOutput) + ", not at least 1");
  }
}

int32_t FlattenJob::addLayer(std::span<const uint32_t> pixels, Rect rect) {
  CheckRoom("FlattenJob::addLayer", record_.layerBuffers, "layers");
  CheckPixels("FlattenJob::addLayer", "layer", rect.width, rect.height, pixels.size());
  return record_.addLayer(pixels.data(), rect);
}

int32_t FlattenJob::addOutput(std::span<uint32_t> pixels, int32_t width, int32_t height) {
  // Output i's layers run up to layersPerOutput * (i + 1), a 32-bit index.
  const auto outputs = static_cast<int64_t>(record_.outputBuffers.elements.size()) + 1;
  // With 1000000000 layers per output, the second output reaches 2000000000 and passes; the third
  // would reach 3000000000 and is refused as output 2. As layersPerOutput is at least 1, this also
  // limits the number of outputs, so no CheckRoom is needed.
  if (outputs * record_.layersPerOutput > INT32_MAX) {
    Refuse("FlattenJob::addOutput", "output " + std::to_string(outputs - 1) + " would take layers past index 2^31 - 1 (" +
                                        std::to_string(record_.layersPerOutput) + " per output)");
  }
  CheckPixels("FlattenJob::addOutput", "output", width, height, pixels.size());
  return record_.addOutput(pixels.data(), width, height);
}

int32_t ConvertJob::addLayer(std::span<const uint32_t> pixels, Rect rect) {
  CheckRoom("ConvertJob::addLayer", record_.layerBuffers, "layers");
  CheckPixels("ConvertJob::addLayer", "layer", rect.width, rect.height, pixels.size());
  return record_.addLayer(pixels.data(), rect);
}

int32_t ConvertJob::addLayerWithoutPixels(Rect rect) {
  CheckRoom("ConvertJob::addLayerWithoutPixels", record_.layerBuffers, "layers");
  // SIZE_MAX satisfies the buffer test, leaving the sign and 2^31 - 1 limits in force.
  CheckPixels("ConvertJob::addLayerWithoutPixels", "layer", rect.width, rect.height, SIZE_MAX);
  return record_.addLayer(nullptr, rect);
}

int32_t ConvertJob::addGroup(int32_t firstLayer, int32_t lastLayer, std::span<uint32_t> pixels, Rect rect) {
  // One check covers the group's three arrays, which grow together. The layer range is passed on
  // untested, so a group may be added before its layers.
  CheckRoom("ConvertJob::addGroup", record_.layerGroups, "groups");
  CheckPixels("ConvertJob::addGroup", "group", rect.width, rect.height, pixels.size());
  return record_.addGroup(firstLayer, lastLayer, pixels.data(), rect);
}

}  // namespace zinto::host
