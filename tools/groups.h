// What `psdcomp groups` writes: one image per shown pixel layer and per
// shown folder, placed in sub-folders that mirror the document's folders
// and named from the layers' names, the canvas-sized image of all layers,
// and the images of any record ranges asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "render/composite.h"
#include "output/output.h"
#include "psd/document.h"

namespace psdcomp {

// One --group: a range of records, or a folder by its name or its path
// ("Characters/Hero"). Text of digits and at most one '-' between them is a
// range (a wrong one is an Error, usage); anything else names a folder.
struct GroupChoice {
  std::optional<GroupRange> range;
  std::string folder;
  bool operator==(const GroupChoice&) const = default;
};
GroupChoice ParseGroupChoice(const std::string& text);

enum class GroupSelection { kAll, kLayersOnly, kGroupsOnly };

// One image to write.
struct PlannedImage {
  GroupRequest request;
  int32_t record = -1;  // the layer or folder it shows; -1 for a range or the canvas
  std::string file;     // relative to the output folder, parts separated by '/'
};

struct GroupsPlan {
  std::vector<PlannedImage> images;
  // Per record, the file its image has (or would have) in the folder: the
  // names of the folders above it, each a sub-folder, then its own name;
  // empty for a folder's closing divider.
  std::vector<std::string> files;
  std::optional<size_t> canvas;  // the image of all layers among `images`
};

// The file name for the canvas image, and the manifest's.
inline constexpr std::string_view kCanvasFile = "all-layers.png", kManifestFile = "manifest.json";

// How long a file's path relative to the output folder may be, and each
// name in it ("NAME.png" or a folder's), as the file system there takes
// them (OutputFolder::pathRoom and nameLimit).
struct PathRoom {
  size_t path = 4000, name = 255;
};

// Without choices: every shown layer with pixels, every shown folder and the
// canvas (only the layers, or only the folders and the canvas, when
// selected so). With choices: those ranges and folders (a folder's record
// number alone names the folder). Throws Error (usage) for a folder the
// document does not have, a name or path that several folders have (naming
// their record numbers), a range outside the records or two choices of one
// image; Error (bad input) for folders nested too deep for `room`, or a
// folder image too large to draw.
GroupsPlan PlanGroups(const Document& doc, std::span<const GroupChoice> choices, GroupSelection selection,
                      const PathRoom& room = {});

// The images of `plan`, in plan order: records and the canvas drawn by the
// renderer, ranges of records composited by the library's layer-group job.
// psdcomp groups and the Python module's export draw through it.
Converted DrawGroups(const zinto::host::Runtime& runtime, const Document& doc, const GroupsPlan& plan,
                     const RunOptions& options = {});

// What `plan`'s images ask to be drawn, in plan order.
std::vector<GroupRequest> Requests(const GroupsPlan& plan);

// A name as a file system takes it: characters a path cannot hold or that
// common file systems refuse replaced by '_', no leading dot, no trailing
// dots or spaces, at most 200 bytes of UTF-8; `fallback` when nothing is left.
std::string SafeFileName(const std::string& name, const std::string& fallback);

// How WriteGroups encodes: the PNG level, on how many workers, and a
// progress callback (if any) told the fraction of the pixels written.
struct PngWriting {
  int level = kDefaultPngLevel;
  int threads = 1;
  std::function<void(double)> progress = {};
  MemoryBudget* budget = nullptr;  // where the PNGs being encoded and the manifest are reserved
};

// Writes each image of `plan` that has pixels (`converted.groups` in plan
// order) and the manifest into `folder` under `prefix` (empty, or a
// sub-folder ending in '/'), the images encoded in parallel and written one
// at a time as each is ready; for a document without layers, its stored
// composite is the canvas image. Returns a line on each file written, in
// plan order, for after the folder's commit.
std::vector<std::string> WriteGroups(const Document& doc, const GroupsPlan& plan, const Converted& converted,
                                     OutputFolder& folder, const std::string& prefix, const PngWriting& png);

}  // namespace psdcomp
