// The tool's two uses of the library, each run through the host runtime:
// flattening a document's layers into one image (the flatten job) and
// compositing ranges of layers into one image per group (the layer-group
// conversion job).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "psd/document.h"
#include "zinto/host/jobs.h"
#include "zinto/host/runtime.h"

namespace psdcomp {

struct RunOptions {
  int threads = 1;                                // at most this many workers: small documents take fewer
  std::function<void(double fraction)> progress = {};  // called between runs of the job
  MemoryBudget* budget = nullptr;                 // where the images and copies made are reserved
};

// How long the library's job runs took, how many layer pixels they laid over
// an output, and on how many workers.
struct RunStats {
  double seconds = 0;
  int64_t blendedPixels = 0;
  int workers = 1;
};

// Runs one job through `run` and returns how long it took; a failure the
// library reports becomes an Error (library failure) carrying its type name
// and message.
double RunJob(const std::function<zinto::host::RunResult()>& run);

struct Flattened {
  Pixels pixels;  // document width x height, rows mirrored when flipY
  RunStats stats;
  Reservation memory;  // what `pixels` hold
};

// A layer to lay: its pixels (rect.width x rect.height words), where they
// lie, and how it is named in messages.
struct LaidLayer {
  std::span<const uint32_t> pixels;
  zinto::host::Rect rect;
  std::string name;
};

// How the layers' rows and the output's are ordered: rows bottom row first
// in the layers, the output mirrored.
struct FlattenPlacement {
  bool flipY = false, bottomUp = false;
};

// Lays `layers` in order over `canvas` (width x height words, its rows in
// place) through the library's flatten job, in bands of rows on the
// workers.
RunStats FlattenOnto(const zinto::host::Runtime& runtime, std::span<uint32_t> canvas, int32_t width, int32_t height,
                     std::span<const LaidLayer> layers, const FlattenPlacement& placement, const RunOptions& options = {});

// Every layer of `doc` that has pixels over a transparent background of the
// document's size.
// The document is cut into bands of rows, one output per band, so that
// several workers share it; each pixel still sees every layer in order.
Flattened Flatten(const zinto::host::Runtime& runtime, const Document& doc, bool flipY, const RunOptions& options = {});

// Document records first .. last (numbered from 0, the bottom record).
struct GroupRange {
  int32_t first = 0, last = 0;
  bool operator==(const GroupRange&) const = default;
};

// A range and the rectangle its image covers: the union of its layers'
// rectangles unless given (the canvas, for all layers).
struct GroupRequest {
  GroupRange range;
  std::optional<zinto::host::Rect> rect;
};

// Parses "FIRST-LAST" or "N"; throws Error (usage) otherwise.
GroupRange ParseGroupRange(const std::string& text);

struct GroupImage {
  GroupRange range;
  zinto::host::Rect rect;  // as asked for, or the union of the rectangles of the group's layers with pixels
  Pixels pixels;           // rect.width x rect.height, top row first
  const Pixels* shared = nullptr;  // instead of `pixels`: a layer's own, not copied

  const Pixels& image() const { return shared ? *shared : pixels; }
};

struct Converted {
  std::vector<GroupImage> groups;
  RunStats stats;
  Reservation memory;  // what the groups' pixels hold
};

// What encoding one image holds: the PNG, at most about the size of its
// pixels. The encoder allocates where no budget sees; its callers reserve
// this for each image being encoded.
inline constexpr uint64_t kEncodeBytesPerPixel = 4;

// One output per group, covering its rectangle; a group with no pixels
// gets none. Throws Error (usage) for a range outside the document's records.
Converted ConvertGroups(const zinto::host::Runtime& runtime, const Document& doc, std::span<const GroupRequest> groups,
                        const RunOptions& options = {});

}  // namespace psdcomp
