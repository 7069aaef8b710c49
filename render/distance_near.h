// The distance transform within a reach (render/effects.cpp, Distances):
// for each pixel the nearest lit pixel no farther than `reach`, in whole
// rows of small integers. Down the columns: the rows to the nearest lit
// pixel above and below (the one above on a tie), counted up to reach + 1;
// across: the least dx * dx + dy * dy over the columns within the reach
// (the leftmost on a tie), squared distances of whole pixels, exact in
// the floats the caller gets.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace psdcomp {
namespace {

// The rows of one band of the plane, as the workers go through them.
struct NearBand {
  std::vector<uint16_t> above;  // rows top .. bottom - 1: rows up to the nearest lit, at most reach + 1
  std::vector<uint16_t> below;  // one row, the same downwards
  std::vector<int32_t> f, dy, count;
  std::vector<float> distance;  // one row's, as the caller hands them on
  std::vector<int32_t> nearest;
};

// One row of the band: the rows up to the nearest lit pixel, from those of
// the row above (none: the band's first row), lit(x) telling whether x is.
template <class Lit>
void NearAbove(const Lit& lit, const uint16_t* previous, uint16_t* above, int32_t from, int32_t to, uint16_t none) {
  for (int32_t x = from; x < to; ++x) {
    const uint16_t up = previous ? static_cast<uint16_t>(std::min<int32_t>(previous[x] + 1, none)) : none;
    above[x] = lit(x) ? 0 : up;
  }
}

// The column's nearest for one row: `below` moved up by the row, then the
// nearer of the two as rows down (dy > 0) or up (dy <= 0), and its squared
// distance in f (`far` when neither lies within the reach).
inline void NearColumns(const uint16_t* __restrict above, uint16_t* __restrict below, int32_t* __restrict f,
                        int32_t* __restrict dy, int32_t w, uint16_t none, int32_t far) {
  for (int32_t x = 0; x < w; ++x) {
    const int32_t up = above[x];
    const int32_t next = std::min<int32_t>(below[x] + 1, none);
    const int32_t down = up == 0 ? 0 : next;
    below[x] = static_cast<uint16_t>(down);
    const int32_t d = down < up ? down : -up;
    dy[x] = d;
    f[x] = std::min(down, up) >= none ? far : d * d;
  }
}

// Across one row: for each pixel of the row (x from `from` to `to`) the
// least (x - p)^2 + f[p] over the columns p within the reach, the leftmost
// on a tie, handed to out(x, squared, p) where it is no more than
// reach^2, out(x, -1, -1) elsewhere. `count` (w + 1) counts the columns
// with a nearest in the reach, to skip pixels with none.
template <class Out>
void NearAcross(const int32_t* f, int32_t* count, int32_t w, int32_t from, int32_t to, int32_t reach,
                const Out& out) {
  const int32_t limit = reach * reach;
  count[0] = 0;
  for (int32_t x = 0; x < w; ++x) count[x + 1] = count[x] + (f[x] <= limit ? 1 : 0);
  for (int32_t x = from; x < to; ++x) {
    if (f[x] == 0) {
      out(x, 0, x);
      continue;
    }
    const int32_t p0 = std::max(0, x - reach), p1 = std::min(w - 1, x + reach);
    if (count[p1 + 1] == count[p0]) {
      out(x, -1, -1);
      continue;
    }
    int32_t best = limit + 1, at = -1;
    for (int32_t p = p0; p <= p1; ++p) {
      const int32_t c = (x - p) * (x - p) + f[p];
      if (c < best) best = c, at = p;
    }
    if (at < 0) {
      out(x, -1, -1);
    } else {
      out(x, best, at);
    }
  }
}

}  // namespace
}  // namespace psdcomp
