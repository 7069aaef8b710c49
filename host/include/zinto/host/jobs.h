// Builders for the library's two jobs. Describe the document with
// addLayer/addOutput/addGroup, then run it:
//
//   zinto::host::FlattenJob job(/*layersPerOutput=*/3, /*flipY=*/false);
//   job.addLayer(layerPixels, {.x = -4, .y = 10, .width = 64, .height = 32});
//   ...
//   job.addOutput(outputPixels, 512, 512);
//   zinto::host::RunResult result = job.run(runtime, {.workers = 4});
//
// Pixels are row-major RGBA bytes, one uint32_t per pixel (no row padding),
// handed over as a std::span (a std::vector converts to one). The builder
// keeps pointers to them; they must outlive the runs.
//
// Each call checks what it is given before the library sees any of it and
// throws std::invalid_argument, leaving the builder as it was, for a negative
// size, a buffer with fewer pixels than its rectangle, or a rectangle of
// more than 2^31 - 1 pixels (the library indexes pixels with 32 bits). A
// layer range that names layers the job does not have is left to the
// library, which ends the run with its IndexOutOfRangeException.
//
// run() changes nothing in the builder: one builder may be run from several
// threads at once (their outputs are then written by each run).
#pragma once

#include <cstdint>
#include <span>

#include "zinto/host/raw.h"
#include "zinto/host/runtime.h"

namespace zinto::host {

class FlattenJob {
 public:
  // Output i receives layers layersPerOutput * i .. layersPerOutput * (i + 1) - 1;
  // layersPerOutput is at least 1.
  FlattenJob(int32_t layersPerOutput, bool flipY);

  // Layer j: rect.width x rect.height pixels placed with their first pixel at
  // (rect.x, rect.y) of its output, rows top first (mirrored with flipY).
  int32_t addLayer(std::span<const uint32_t> pixels, Rect rect);
  // Output i: width x height pixels, composited in place.
  int32_t addOutput(std::span<uint32_t> pixels, int32_t width, int32_t height);

  RunResult run(const Runtime& runtime, const RunOptions& options = {}) const { return record_.run(runtime, options); }

 private:
  raw::FlattenJob record_;
};

class ConvertJob {
 public:
  // Layer j: rect.width x rect.height pixels whose last row lies at document
  // row rect.y and whose first row at rect.y + rect.height - 1.
  int32_t addLayer(std::span<const uint32_t> pixels, Rect rect);
  // A layer that has a rectangle and no pixels: groups skip it.
  int32_t addLayerWithoutPixels(Rect rect);
  // Group i: layers firstLayer..lastLayer, the highest index first, composited
  // into `pixels`, which cover the document rectangle `rect` (row 0 at rect.y).
  int32_t addGroup(int32_t firstLayer, int32_t lastLayer, std::span<uint32_t> pixels, Rect rect);

  RunResult run(const Runtime& runtime, const RunOptions& options = {}) const { return record_.run(runtime, options); }

 private:
  raw::ConvertJob record_;
};

}  // namespace zinto::host
