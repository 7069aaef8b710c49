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
#include <type_traits>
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
  std::vector<uint8_t> needs;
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

// Across one row, first: `count` (w + 1) counting the columns with a
// nearest within the reach (f <= reach^2), to find pixels with none.
inline void NearCount(const int32_t* f, int32_t* count, int32_t w, int32_t reach) {
  const int32_t limit = reach * reach;
  count[0] = 0;
  for (int32_t x = 0; x < w; ++x) count[x + 1] = count[x] + (f[x] <= limit ? 1 : 0);
}

// Then the pixels x from `from` to `to` (k = x - from) as they come: lit
// (distance 0, itself the nearest: index base + x), with no column within
// the reach (`far` and -1), or needing the columns compared (needs[k]).
inline void NearClasses(const int32_t* __restrict f, const int32_t* __restrict count, int32_t w, int32_t from,
                        int32_t to, int32_t reach, int32_t base, float far, float* __restrict distance,
                        int32_t* __restrict nearest, uint8_t* __restrict needs) {
  const auto span = [&](int32_t x0, int32_t x1, auto clamped) {
    for (int32_t x = x0; x < x1; ++x) {
      int32_t p0 = x - reach, p1 = x + reach;
      if constexpr (decltype(clamped)::value) p0 = std::max(0, p0), p1 = std::min(w - 1, p1);
      const bool lit = f[x] == 0, near = count[p1 + 1] != count[p0];
      const int32_t k = x - from;
      distance[k] = lit ? 0.0f : far;
      nearest[k] = lit ? base + x : -1;
      needs[k] = !lit && near ? 1 : 0;
    }
  };
  // Where the reach lies inside the row, its counts are read in runs.
  const int32_t in0 = std::clamp(reach, from, to), in1 = std::clamp(w - 1 - reach, in0, to);
  span(from, in0, std::true_type{});
  span(in0, in1, std::false_type{});
  span(in1, to, std::true_type{});
}

// For a pixel that needs them, the columns compared: the least
// (x - p)^2 + f[p] over those within the reach, the leftmost on a tie, in
// `at` (-1 where none is within reach^2).
inline int32_t NearColumn(const int32_t* f, int32_t w, int32_t x, int32_t reach, int32_t& at) {
  const int32_t p0 = std::max(0, x - reach), p1 = std::min(w - 1, x + reach);
  int32_t best = reach * reach + 1;
  at = -1;
  for (int32_t p = p0; p <= p1; ++p) {
    const int32_t c = (x - p) * (x - p) + f[p];
    if (c < best) best = c, at = p;
  }
  return best;
}

}  // namespace
}  // namespace psdcomp
