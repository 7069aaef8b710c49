#include "pack.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace psdcomp {
namespace {

struct Area {
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t right() const { return x + width; }
  int32_t bottom() const { return y + height; }
  bool overlaps(const Area& o) const { return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom(); }
  bool inside(const Area& o) const { return x >= o.x && y >= o.y && right() <= o.right() && bottom() <= o.bottom(); }
};

// One page being filled: the empty space as the list of maximal empty
// rectangles, which may overlap one another.
class Page {
 public:
  Page(int32_t width, int32_t height) : free_{{0, 0, width, height}} {}

  // Places a width x height box at the free place with the lowest top, then
  // the lowest left; false when none holds it.
  bool place(int32_t width, int32_t height, Area& placed) {
    const Area* best = nullptr;
    for (const Area& area : free_) {
      if (area.width < width || area.height < height) continue;
      if (!best || area.y < best->y || (area.y == best->y && area.x < best->x)) best = &area;
    }
    if (!best) return false;
    placed = {best->x, best->y, width, height};
    take(placed);
    return true;
  }

 private:
  // Cuts `used` out of the free rectangles: each it overlaps gives way to
  // the up to four maximal pieces of it around `used`. A piece inside
  // another free rectangle is not maximal and is dropped; a rectangle that
  // `used` does not touch cannot be inside a piece, which lies inside the
  // rectangle it came from, so only the pieces are checked.
  void take(const Area& used) {
    std::vector<Area> kept, pieces;
    for (const Area& area : free_) {
      if (!area.overlaps(used)) {
        kept.push_back(area);
        continue;
      }
      if (used.x > area.x) pieces.push_back({area.x, area.y, used.x - area.x, area.height});
      if (used.right() < area.right()) pieces.push_back({used.right(), area.y, area.right() - used.right(), area.height});
      if (used.y > area.y) pieces.push_back({area.x, area.y, area.width, used.y - area.y});
      if (used.bottom() < area.bottom()) pieces.push_back({area.x, used.bottom(), area.width, area.bottom() - used.bottom()});
    }
    const size_t untouched = kept.size();
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Area& piece = pieces[i];
      const auto holds = [&](size_t j) {
        // Of two equal pieces the first stays.
        return j != i && piece.inside(pieces[j]) && (j < i || !pieces[j].inside(piece));
      };
      bool covered = std::any_of(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(untouched),
                                 [&](const Area& area) { return piece.inside(area); });
      for (size_t j = 0; j < pieces.size() && !covered; ++j) covered = holds(j);
      if (!covered) kept.push_back(piece);
    }
    free_ = std::move(kept);
  }

  std::vector<Area> free_;
};

struct Filled {
  std::vector<size_t> boxes;  // placed, in the order taken
  std::vector<Area> areas;    // where, padding included
  PageSize size;              // the area used, rounded as asked
};

int32_t PowerOfTwoAtLeast(int32_t side) {
  int32_t power = 1;
  while (power < side) power *= 2;
  return power;
}

// Fills one width x height page (the padding not counted) with the boxes of
// `order` that fit it, taken in that order; the rest go to `left`. Each box
// takes its padding to its right and below it, and so does the page: two
// boxes lie at least the padding apart, and a box may touch the page's far
// edges.
Filled Fill(std::span<const Box> boxes, std::span<const size_t> order, int32_t width, int32_t height,
            const PackLimits& limits, std::vector<size_t>* left) {
  Filled filled;
  Page page(width + limits.padding, height + limits.padding);
  int32_t usedWidth = 0, usedHeight = 0;
  for (const size_t i : order) {
    Area area;
    if (page.place(boxes[i].width + limits.padding, boxes[i].height + limits.padding, area)) {
      filled.boxes.push_back(i);
      filled.areas.push_back(area);
      usedWidth = std::max(usedWidth, area.x + boxes[i].width);
      usedHeight = std::max(usedHeight, area.y + boxes[i].height);
    } else if (left) {
      left->push_back(i);
    }
  }
  if (limits.square) usedWidth = usedHeight = std::max(usedWidth, usedHeight);
  if (limits.pot) usedWidth = PowerOfTwoAtLeast(usedWidth), usedHeight = PowerOfTwoAtLeast(usedHeight);
  filled.size = {usedWidth, usedHeight};
  return filled;
}

int64_t AreaOf(const PageSize& size) { return int64_t{size.width} * size.height; }

}  // namespace

int32_t LargestSide(const PackLimits& limits) {
  if (!limits.pot) return limits.maxSize;
  int32_t power = 1;
  while (power <= limits.maxSize / 2) power *= 2;
  return power;
}

Packing Pack(std::span<const Box> boxes, const PackLimits& limits) {
  const int32_t side = LargestSide(limits);
  if (limits.maxSize < 1 || limits.padding < 0 || limits.padding > INT32_MAX - side) {
    throw std::invalid_argument("pack: a page of at most " + std::to_string(limits.maxSize) + " pixels, padding " +
                                std::to_string(limits.padding));
  }
  for (const Box& box : boxes) {
    if (box.width < 1 || box.height < 1 || box.width > side || box.height > side) {
      throw std::invalid_argument("pack: a box of " + std::to_string(box.width) + "x" + std::to_string(box.height) +
                                  " in pages of at most " + std::to_string(side));
    }
  }
  // Tallest first, then widest; boxes of one size in the order given.
  std::vector<size_t> order(boxes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::ranges::stable_sort(order, [&](size_t a, size_t b) {
    return boxes[a].height != boxes[b].height ? boxes[a].height > boxes[b].height : boxes[a].width > boxes[b].width;
  });

  Packing packing;
  packing.places.resize(boxes.size());
  while (!order.empty()) {
    std::vector<size_t> left;
    Filled filled = Fill(boxes, order, side, side, limits, &left);
    if (left.empty()) {
      // The last page: its boxes lie in rows from the top across the whole
      // width, and a narrower page may hold them in less area (a square
      // page above all). Narrower pages are tried down to the width that
      // the boxes' area needs, until one no longer holds them all.
      int64_t widest = 0, area = 0;
      for (const size_t i : order) {
        widest = std::max<int64_t>(widest, boxes[i].width);
        area += (int64_t{boxes[i].width} + limits.padding) * (int64_t{boxes[i].height} + limits.padding);
      }
      const int64_t least = std::max(widest, area / (int64_t{side} + limits.padding) - limits.padding);
      std::vector<int32_t> widths;
      if (limits.pot) {
        for (int64_t width = side / 2; width >= least; width /= 2) widths.push_back(static_cast<int32_t>(width));
      } else {
        for (int64_t width = side * 9 / 10; width > least; width = width * 9 / 10) widths.push_back(static_cast<int32_t>(width));
        if (least < side) widths.push_back(static_cast<int32_t>(least));
      }
      for (const int32_t width : widths) {
        Filled narrower = Fill(boxes, order, width, side, limits, nullptr);
        if (narrower.boxes.size() < order.size()) break;
        if (AreaOf(narrower.size) < AreaOf(filled.size)) filled = std::move(narrower);
      }
    }
    const auto page = static_cast<int32_t>(packing.pages.size());
    for (size_t k = 0; k < filled.boxes.size(); ++k) {
      packing.places[filled.boxes[k]] = {page, filled.areas[k].x, filled.areas[k].y};
    }
    packing.pages.push_back(filled.size);
    order = std::move(left);
  }
  return packing;
}

}  // namespace psdcomp
