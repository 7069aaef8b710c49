// Packing rectangles into as few pages as will hold them, for `psdcomp
// atlas`: MaxRects (the free space kept as the maximal empty rectangles
// that it holds), each box, tallest first, at the free place nearest the
// top and then the left of the page. The packing depends only on the boxes
// and the limits: the same boxes give the same pages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace psdcomp {

struct PackLimits {
  int32_t maxSize = 2048;  // no page side passes it
  int32_t padding = 2;     // empty pixels at least between two boxes (none at the page's edges)
  bool pot = false;        // page sides powers of two
  bool square = false;     // square pages
  bool operator==(const PackLimits&) const = default;
};

// A box to place: its width and height, both at least 1.
struct Box {
  int32_t width = 0, height = 0;
};

// Where a box lies: its page and the column and row of its top left pixel.
struct Placement {
  int32_t page = 0, x = 0, y = 0;
  bool operator==(const Placement&) const = default;
};

struct PageSize {
  int32_t width = 0, height = 0;
  bool operator==(const PageSize&) const = default;
};

struct Packing {
  std::vector<Placement> places;  // per box, in the order given
  // Per page, the area its boxes use, rounded up to a power of two and made
  // square as asked. Every page holds at least one box.
  std::vector<PageSize> pages;
};

// The largest side a box may have: maxSize, or with pot the largest power
// of two that is at most maxSize.
int32_t LargestSide(const PackLimits& limits);

// Packs every box; the pages fill one after the other, each taking the
// boxes that still fit it, and the last is packed into the narrowest page
// that holds what is left in the least area. Throws std::invalid_argument
// for a box with a side below 1 or above LargestSide(limits).
Packing Pack(std::span<const Box> boxes, const PackLimits& limits);

}  // namespace psdcomp
