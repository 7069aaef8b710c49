#include "zinto/host/jobs.h"

#include <cstddef>

namespace zinto::host {

int32_t FlattenJob::addLayer(const void* pixels, Rect rect) {
  layerBuffers.elements.push_back(AddressOf(pixels));
  layerRects.elements.push_back({rect.x, rect.y, rect.width, rect.height});
  return static_cast<int32_t>(layerBuffers.elements.size() - 1);
}

int32_t FlattenJob::addOutput(void* pixels, int32_t width, int32_t height) {
  outputBuffers.elements.push_back(AddressOf(pixels));
  outputSizes.elements.push_back({width, height});
  return static_cast<int32_t>(outputBuffers.elements.size() - 1);
}

JobRun FlattenJob::jobRun() {
  record_ = {};
  record_.layerBuffers = layerBuffers.view();
  record_.layerRects = layerRects.view();
  record_.layersPerOutput = layersPerOutput;
  record_.flipY = flipY ? 1 : 0;
  record_.outputSizes = outputSizes.view();
  record_.outputBuffers = outputBuffers.view();
  return {kFlattenModule, &record_, sizeof record_,
          jobCount.value_or(static_cast<int32_t>(outputBuffers.elements.size())),
          {offsetof(FlattenImageInternalJob, outputSizes), offsetof(FlattenImageInternalJob, outputBuffers)}};
}

int32_t ConvertJob::addLayer(const void* pixels, Rect rect) {
  layerBuffers.elements.push_back(AddressOf(pixels));
  layerRects.elements.push_back({rect.x, rect.y, rect.width, rect.height});
  return static_cast<int32_t>(layerBuffers.elements.size() - 1);
}

int32_t ConvertJob::addGroup(int32_t firstLayer, int32_t lastLayer, void* pixels, Rect rect) {
  LayerGroupData group{};
  group.firstLayer = firstLayer;
  group.lastLayer = lastLayer;
  layerGroups.elements.push_back(group);
  outputRects.elements.push_back({rect.x, rect.y, rect.width, rect.height});
  outputBuffers.elements.push_back(AddressOf(pixels));
  return static_cast<int32_t>(layerGroups.elements.size() - 1);
}

JobRun ConvertJob::jobRun() {
  record_ = {};
  record_.layerBuffers = layerBuffers.view();
  record_.layerRects = layerRects.view();
  record_.layerGroups = layerGroups.view();
  record_.outputRects = outputRects.view();
  record_.outputBuffers = outputBuffers.view();
  return {kConvertModule, &record_, sizeof record_,
          jobCount.value_or(static_cast<int32_t>(layerGroups.elements.size())),
          {offsetof(ConvertBufferJob, layerGroups), offsetof(ConvertBufferJob, outputRects),
           offsetof(ConvertBufferJob, outputBuffers)}};
}

}  // namespace zinto::host
