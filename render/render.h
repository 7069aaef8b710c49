// The document renderer: draws a document as the editor shows it, on the
// layer tree the reader gives, with blend modes, isolated and pass-through
// folders, clipping, masks, fill layers and blend-if. Every run of plain
// normal layers (no mask, no clipping, full fill) is laid by the library's
// flatten job, exactly; everything else by the renderer's own kernels, by
// rows on the workers. `psdcomp flatten`, `groups`, `atlas` and the Python
// module all draw through it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "psd/document.h"
#include "zinto/host/jobs.h"
#include "zinto/host/runtime.h"

namespace psdcomp {

struct RenderOptions {
  int threads = 1;                                     // workers for the kernels and the library's jobs
  std::function<void(double fraction)> progress = {};  // from the calling thread, between steps
  MemoryBudget* budget = nullptr;                      // where the images and copies it makes are reserved
};

// How long the library's jobs took and on how many workers, and how many
// layer pixels went through them and through the renderer's own kernels.
struct RenderStats {
  double librarySeconds = 0;
  int64_t libraryPixels = 0, kernelPixels = 0;
  int workers = 1;
};

struct Rendered {
  zinto::host::Rect rect;  // where the image lies in the document
  Pixels pixels;           // rect.width x rect.height, straight alpha, top row first
  RenderStats stats;
  const Pixels* shared = nullptr;  // instead of `pixels`: a layer's own, not copied
  Reservation memory;              // what `pixels` hold

  const Pixels& image() const { return shared ? *shared : pixels; }
};

// The whole document at its size.
Rendered RenderDocument(const zinto::host::Runtime& runtime, const Document& doc, const RenderOptions& options = {});

// One record as `groups` draws it on its own: a layer's pixels with its
// masks, clipped to its base when clipped; a folder's composite. The
// rectangle is the visible part (empty when nothing shows).
Rendered RenderRecord(const zinto::host::Runtime& runtime, const Document& doc, size_t index,
                      const RenderOptions& options = {});

// The images `groups` writes, in the order asked for: for each entry a
// record (layer or folder) drawn on its own, or with -1 the whole document.
// A layer that needs nothing drawn shares its pixels with the document.
std::vector<Rendered> RenderRecords(const zinto::host::Runtime& runtime, const Document& doc,
                                    std::span<const int32_t> records, const RenderOptions& options = {});

}  // namespace psdcomp
