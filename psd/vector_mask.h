// A layer's vector mask as the editor stores it in the record's "vmsk" (or,
// from newer editors, "vsms") block: its flags, then 26-byte path records.
// Every point of the path is a fraction of the document's size, so one mask
// stays where it is whatever the resolution it is drawn at; the renderer
// (render/vector_mask.h) turns it into coverage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "psd/scan.h"

namespace psdcomp {

// A point of the path: x a fraction of the document's width, y of its
// height (0..1 inside the canvas; a path may reach beyond it).
struct PathPoint {
  double x = 0, y = 0;
  bool operator==(const PathPoint&) const = default;
};

// A knot: the control point the curve arrives by, the anchor, the control
// point it leaves by. A corner has both control points on its anchor.
// `linked`: the two control points move together in the editor (no effect
// on the shape).
struct PathKnot {
  PathPoint before, anchor, after;
  bool linked = false;
};

// How a subpath's shape joins what the subpaths before it made. The values
// are those the length record stores; kContinue marks a subpath that
// belongs to the same shape as the one before it (its outline, a hole in it),
// filled with it as one path.
enum class PathOperation : int16_t {
  kContinue = -1,
  kExclude = 0,   // where exactly one of the two is
  kCombine = 1,   // union
  kSubtract = 2,  // what was there, less this shape
  kIntersect = 3,
};

struct Subpath {
  bool closed = true;  // an open one is filled as if its last knot joined its first by a line
  PathOperation operation = PathOperation::kCombine;
  std::vector<PathKnot> knots;
};

// The rectangle and resolution the editor noted for the clipboard, as stored
// (fractions of the document, resolution in dots per inch).
struct PathClipboard {
  double top = 0, left = 0, bottom = 0, right = 0, resolution = 0;
};

struct VectorMask {
  bool invert = false;     // what the path covers is hidden, the rest shown
  bool notLinked = false;  // moves apart from the layer's pixels in the editor (no effect when drawing)
  bool disabled = false;   // shows everything, as if there were no mask
  // Whether the fill starts from the whole canvas (a "reveal all" mask) rather
  // than from nothing; the subpaths then combine with it.
  bool startsFull = false;
  std::optional<PathClipboard> clipboard;
  std::vector<Subpath> subpaths;  // in the order they combine
};

// The mask in a "vmsk" or "vsms" block's bytes, or nullopt when they are not
// one (another version, a record of an unknown kind, knots that their
// length record does not count, an unknown operation). Never reads outside
// `bytes`.
std::optional<VectorMask> ParseVectorMask(std::span<const uint8_t> bytes);

// The record's vector mask: its "vmsk" block, else its "vsms" block; nullopt
// when it has none or cannot be read.
std::optional<VectorMask> ReadVectorMask(const PsdLayerRecord& record);

}  // namespace psdcomp
