// The document's tree as text, or as one JSON document: the manifest that `psdcomp
// groups` writes beside its images, and what `psdcomp info --json` prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "psd/document.h"

namespace psdcomp {

// The files written, relative to the output folder.
struct ManifestFiles {
  struct Range {
    int32_t first = 0, last = 0;
    zinto::host::Rect rect;
    std::string file;
  };
  std::vector<std::optional<std::string>> records;  // per record: its image, if written
  std::optional<std::string> canvas;                // the image of all layers
  std::vector<Range> ranges;                        // the images of ranges asked for
};

// One record as `info --json` and the manifest describe it, and as the
// Python module's layers give it.
struct RecordInfo {
  int32_t index = 0;              // the record's, 0 the bottom one
  std::string name;               // as stored (UTF-8)
  std::vector<std::string> path;  // the folders above it, outermost first
  std::string kind;               // KindName
  bool visible = true;            // as the editor shows it
  uint8_t opacity = 255, fill = 255;
  std::string blend;              // BlendName
  Bounds rect;                    // Document::ImageBounds
  Bounds drawnRect;               // what it draws: `rect` grown by its effects
  std::vector<std::string> effects;       // the effects the editor draws
  int64_t clippingBase = -1;              // the record a clipped one is clipped to, -1 for none
  std::vector<std::string> masks;         // its masks' kinds: "layer", "vector"
  std::string adjustment;                 // what an adjustment layer does ("curves"), else empty
  std::string fillKind;                   // a fill or shape layer's content: "solid color", "gradient", "pattern"
  std::vector<std::string> unreproduced;  // Layer::unreproduced
};
RecordInfo DescribeRecord(const Document& doc, size_t index);

// {"document", "width", "height", "unreproduced", "layers": [one entry per
// record, by record index: "index", "name", "path", "kind", "visible",
// "opacity", "fill", "blend", "rect", "drawnRect", "effects", "unreproduced",
// "file"]}, and
// "canvas" and "ranges" with files. Without `files`, no file fields. The
// text is held in `memory` (if any) as it grows: a tree of many nested
// folders repeats their names on every record inside them.
std::string ManifestJson(const Document& doc, const ManifestFiles* files, Reservation* memory = nullptr);

// The tree as `psdcomp info` prints it: a line for the document, then one
// per record from the top down, indented by folder, with its index, kind,
// name, visibility, blend mode, opacities, rectangle and effects; every
// line Printable. Held in `memory` (if any) as it grows.
std::string InfoText(const Document& doc, Reservation* memory = nullptr);

// `text` as a JSON string, quotes included, valid JSON whatever its bytes:
// control characters as \u escapes, and each byte that is not UTF-8 as
// the text Printable gives for it (the four characters \xFF).
std::string JsonString(std::string_view text);

}  // namespace psdcomp
