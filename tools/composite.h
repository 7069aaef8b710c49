// The tool's two uses of the library, each run through the host runtime:
// flattening a document's layers into one image (the flatten job) and
// compositing ranges of layers into one image per group (the layer-group
// conversion job).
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

struct RunOptions {
  int threads = 1;                                // at most this many workers: small documents take fewer
  std::function<void(double fraction)> progress = {};  // called between runs of the job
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
};

// Every layer of `doc` over a transparent background of the document's size.
// The document is cut into bands of rows, one output per band, so that
// several workers share it; each pixel still sees every layer in order.
Flattened Flatten(const zinto::host::Runtime& runtime, const Document& doc, bool flipY, const RunOptions& options = {});

// Document layers first .. last (numbered from 0, the bottom layer).
struct GroupRange {
  int32_t first = 0, last = 0;
  bool operator==(const GroupRange&) const = default;
};

// Parses "FIRST-LAST" or "N"; throws Error (usage) otherwise.
GroupRange ParseGroupRange(const std::string& text);

// Every layer on its own, then one group of all layers.
std::vector<GroupRange> DefaultGroups(const Document& doc);
std::vector<GroupRange> DefaultGroups(size_t layerCount);

// Throws Error (usage) for a range outside layers 0 .. layerCount - 1;
// `name` names the document.
void CheckGroupRanges(const std::string& name, std::span<const GroupRange> groups, size_t layerCount);

// The bytes that Flatten and writing its PNG hold beside the document.
uint64_t FlattenMemory(int64_t width, int64_t height);

// The bytes that ConvertGroups and writing its PNGs hold beside the
// document, for layers of these rectangles (in the document's numbering);
// with `layerCopies` it copies the layers bottom row first.
uint64_t GroupsMemory(std::span<const zinto::host::Rect> layers, std::span<const GroupRange> groups,
                      bool layerCopies);

struct GroupImage {
  GroupRange range;
  zinto::host::Rect rect;  // the union of the group's layer rectangles
  Pixels pixels;           // rect.width x rect.height, top row first
};

struct Converted {
  std::vector<GroupImage> groups;
  RunStats stats;
};

// One output per group, covering the union of its layers' rectangles. Throws
// Error (usage) for a range outside the document's layers.
Converted ConvertGroups(const zinto::host::Runtime& runtime, const Document& doc, std::span<const GroupRange> groups,
                        const RunOptions& options = {});

}  // namespace psdcomp
