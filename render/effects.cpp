#include "render/effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <utility>

#include "psd/error.h"
#include "psd/parallel.h"
#include "psd/pattern.h"
#include "psd/vector_mask.h"
#include "render/blend_modes.h"
#include "render/distance_near.h"
#include "render/effects_rows.h"
#include "render/fill.h"
#include "render/text_blend.h"
#include "render/rect.h"
#include "render/vector_mask.h"

namespace psdcomp {
namespace {

using zinto::host::Rect;

constexpr float kFar = 1e9f;

// The reach of a distance transform that needs distances up to `size` + 1
// alone (render/effects.h, DistanceTransform).
int32_t DistanceReach(double size) { return static_cast<int32_t>(std::min(std::ceil(size), 30000.0)) + 2; }

uint32_t Alpha(uint32_t pixel) { return pixel >> 24; }

// v / 255.0 for each byte v, for the composition's pixels.
const std::array<double, 256>& Units() {
  static const std::array<double, 256> units = [] {
    std::array<double, 256> u{};
    for (int v = 0; v < 256; ++v) u[static_cast<size_t>(v)] = v / 255.0;
    return u;
  }();
  return units;
}

Rect Grow(const Rect& r, int64_t by) {
  return {static_cast<int32_t>(r.x - by), static_cast<int32_t>(r.y - by), static_cast<int32_t>(r.width + 2 * by),
          static_cast<int32_t>(r.height + 2 * by)};
}

// Blur width of a size: none below a half pixel.
int32_t BlurWidth(double size) { return size < 0.5 ? 0 : std::max<int32_t>(2, static_cast<int32_t>(std::lround(size))); }

// One box pass of width w along `Rows` lines of n values, from in[r] to
// out[r]: out[r][i] = mean of in[r][i - before .. i + after], values
// beyond the line `outside`. The lines' running sums go side by side, each
// as it would alone.
template <int Rows>
void BoxLines(const float* const* in, float* const* out, int32_t n, int32_t w, int32_t before, float outside) {
  const int32_t after = w - 1 - before;
  const float scale = 1.0f / static_cast<float>(w);
  const auto at = [&](int r, int32_t k) { return (k < 0 || k >= n) ? outside : in[r][k]; };
  double sum[Rows];
  for (int r = 0; r < Rows; ++r) {
    sum[r] = 0;
    for (int32_t k = -before; k <= after; ++k) sum[r] += at(r, k);
  }
  // The pixels whose windows lie inside the line, between those that reach
  // beyond it.
  const int32_t inFrom = std::min(n, before), inTo = std::max(inFrom, n - after - 1);
  const auto step = [&](int32_t i) {
    for (int r = 0; r < Rows; ++r) {
      out[r][i] = static_cast<float>(sum[r]) * scale;
      sum[r] += at(r, i + after + 1) - at(r, i - before);
    }
  };
  for (int32_t i = 0; i < inFrom; ++i) step(i);
  if constexpr (Rows == 4) {
    BoxMiddle4({.in = in, .out = out, .sum = sum, .from = inFrom, .to = inTo, .before = before, .after = after,
                .scale = scale});
  } else {
    for (int32_t i = inFrom; i < inTo; ++i) {
      for (int r = 0; r < Rows; ++r) {
        out[r][i] = static_cast<float>(sum[r]) * scale;
        sum[r] += in[r][i + after + 1] - in[r][i - before];
      }
    }
  }
  for (int32_t i = inTo; i < n; ++i) step(i);
}

// A plane of values over a rectangle of the document.
struct Plane {
  int32_t width = 0, height = 0;
  std::vector<float> v;
  float& at(int32_t x, int32_t y) { return v[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
  float get(int32_t x, int32_t y, float outside) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return outside;
    return v[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// 1-D squared distance transform of f (kFar where nothing) into d, with the
// index of the nearest point in `arg` (Felzenszwalb and Huttenlocher's lower
// envelope of parabolas).
void Edt1D(const float* f, int32_t n, float* d, int32_t* arg, int32_t* v, float* z) {
  int32_t k = -1;
  for (int32_t q = 0; q < n; ++q) {
    if (f[q] >= kFar) continue;
    const float fq = f[q] + static_cast<float>(q) * static_cast<float>(q);
    float s = 0;
    while (k >= 0) {
      const int32_t p = v[k];
      s = (fq - (f[p] + static_cast<float>(p) * static_cast<float>(p))) / (2.0f * static_cast<float>(q - p));
      if (s > z[k]) break;
      --k;
    }
    ++k;
    v[k] = q;
    z[k] = k == 0 ? -std::numeric_limits<float>::infinity() : s;
    z[k + 1] = std::numeric_limits<float>::infinity();
  }
  if (k < 0) {
    for (int32_t q = 0; q < n; ++q) d[q] = kFar, arg[q] = -1;
    return;
  }
  int32_t j = 0;
  for (int32_t q = 0; q < n; ++q) {
    while (z[j + 1] < static_cast<float>(q)) ++j;
    const int32_t p = v[j];
    d[q] = static_cast<float>(q - p) * static_cast<float>(q - p) + f[p];
    arg[q] = p;
  }
}

// How many rows (or columns) one step of the workers takes.
int32_t Chunk(int32_t lines, int threads) { return std::max<int32_t>(1, lines / std::max(1, threads * 4)); }

template <class Body>
void ForLines(int32_t lines, int64_t work, int threads, const Body& body) {
  const int t = ThreadsFor(work, int64_t{1} << 15, threads);
  const int32_t chunk = Chunk(lines, t);
  const auto steps = static_cast<size_t>((lines + chunk - 1) / chunk);
  ParallelFor(steps, t, [&](size_t step) {
    const int32_t first = static_cast<int32_t>(step) * chunk;
    for (int32_t i = first; i < std::min(lines, first + chunk); ++i) body(i);
  });
}

// body(i) for i in 0 .. n - 1, in pieces on the workers.
template <class Body>
void ForEach(size_t n, int threads, const Body& body) {
  constexpr size_t kPiece = size_t{1} << 16;
  const size_t pieces = (n + kPiece - 1) / kPiece;
  ParallelFor(pieces, ThreadsFor(static_cast<int64_t>(n), int64_t{1} << 16, threads), [&](size_t piece) {
    for (size_t i = piece * kPiece; i < std::min(n, (piece + 1) * kPiece); ++i) body(i);
  });
}

// A deterministic value in 0..1 for a pixel of the document: the effects'
// noise.
float Hash(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<float>(h & 0xFFFFFF) / static_cast<float>(0xFFFFFF);
}

// A stroke's coverage (Stroke): clamp(size + 1 - D), D the least
// 1 - a(q) + c(p - q) over the pixels q that are on (a their alpha, or
// 1 - alpha inside; beyond the plane on at 1 inside, off outside) and c the
// chamfer distance of the moves (1, 0), (1, 1) and (2, 1), each as long as
// it is: c(u, v) = (u - 2v) + v sqrt 5 for u >= 2v >= 0, (2v - u) sqrt 2 +
// (u - v) sqrt 5 for 2v > u >= v (and by symmetry). Two raster passes, each
// over the half of the 5 x 5 neighbourhood already visited, by bands of
// rows that look `reach` rows beyond them both ways: a path of length up
// to size + 1 (beyond, the stroke covers nothing) stays within them.
//
// The passes change only pixels that are off (an on pixel's 1 - a is below
// the 1 that any move costs) and matter only for those within `reach` of an
// on pixel (farther, D exceeds size + 1 along every path, and so does every
// path through them): in each band they run on the columns of the chunks
// that hold an off pixel and have an on pixel within `reach`, the rest
// keeping what they start with.
//
// StrokeBand gives rows y0 .. y1 - 1 of the coverage, each to store(y, row)
// (row(y, values) gives the alpha), in a buffer of the worker's; the rows of
// a plane come in bands of StrokeBandRows(size).
int32_t StrokeBandRows(float size) { return std::max<int32_t>(64, 4 * DistanceReach(size)); }

template <class Rows, class Store>
void StrokeBand(const Rows& alphaRow, int32_t width, int32_t height, bool inside, float size, int32_t y0, int32_t y1,
                const Store& store) {
  constexpr int32_t kPad = 2, kChunk = 64;
  const int32_t reach = DistanceReach(size);
  const int32_t w = width + 2 * kPad;
  const int32_t chunks = (width + kChunk - 1) / kChunk, nearby = (reach + kChunk - 1) / kChunk;
  const float beyond = inside ? 0.0f : kFar;
  // The moves to (x, y) from the neighbours before it in raster order:
  // (-1, 0) at 1; (-2, -1), (2, -1), (-1, -2), (1, -2) at sqrt 5; (-1, -1),
  // (1, -1) at sqrt 2; (0, -1) at 1. The pass back takes them turned round.
  const float r2 = std::sqrt(2.0f), r5 = std::sqrt(5.0f);
  const int32_t top = std::max(0, y0 - reach), bottom = std::min(height, y1 + reach);
  const int32_t h = bottom - top + 2 * kPad;
  thread_local std::vector<float> plane;
  plane.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  const auto at = [&](int32_t x, int32_t r) -> float& {  // r: rows from top - kPad
    return plane[static_cast<size_t>(r) * static_cast<size_t>(w) + static_cast<size_t>(x)];
  };
  // Whether each chunk of columns holds an on pixel, an off one, over
  // the band's rows; beyond the plane counts as on inside.
  thread_local std::vector<uint8_t> hasOn, hasOff;
  hasOn.assign(static_cast<size_t>(chunks), inside && (top == 0 || bottom == height));
  hasOff.assign(static_cast<size_t>(chunks), 0);
  for (int32_t r = 0; r < h; ++r) {
    const int32_t y = top + r - kPad;
    if (y < top || y >= bottom) {  // beyond the plane, or rows the band does not need
      std::fill_n(&at(0, r), w, y < 0 || y >= height ? beyond : kFar);
      continue;
    }
    thread_local std::vector<float> alphas;
    alphas.resize(static_cast<size_t>(width));
    alphaRow(y, alphas.data());
    const float* const row = alphas.data();
    for (int32_t x = 0; x < kPad; ++x) at(x, r) = at(w - 1 - x, r) = beyond;
    float* const to = &at(kPad, r);
    for (int32_t c = 0; c < chunks; ++c) {
      const int32_t x0 = c * kChunk, x1 = std::min(width, x0 + kChunk);
      int on = 0, off = 0;
      for (int32_t x = x0; x < x1; ++x) {
        const float a = inside ? 1 - row[x] : row[x];
        const bool lit = a > 0;
        to[x] = lit ? 1 - a : kFar;
        on |= lit, off |= !lit;
      }
      hasOn[static_cast<size_t>(c)] |= static_cast<uint8_t>(on);
      hasOff[static_cast<size_t>(c)] |= static_cast<uint8_t>(off);
    }
  }
  // The runs of chunks the passes visit, as columns of the plane.
  thread_local std::vector<std::pair<int32_t, int32_t>> runs;
  runs.clear();
  for (int32_t c = 0; c < chunks; ++c) {
    bool lit = inside && (c < nearby || c >= chunks - nearby);
    for (int32_t k = std::max(0, c - nearby); k <= std::min(chunks - 1, c + nearby) && !lit; ++k) {
      lit = hasOn[static_cast<size_t>(k)];
    }
    if (!lit || !hasOff[static_cast<size_t>(c)]) continue;
    const int32_t x0 = kPad + c * kChunk, x1 = kPad + std::min(width, (c + 1) * kChunk);
    if (!runs.empty() && runs.back().second == x0) {
      runs.back().second = x1;
    } else {
      runs.emplace_back(x0, x1);
    }
  }
  // Each row in two steps: the moves from the rows already passed, for
  // the whole run at once (loops without a carried dependence, which the
  // compiler vectorises), then the move along the row, in order. The
  // least of the same sums either way.
  thread_local std::vector<float> fromRows;
  fromRows.resize(static_cast<size_t>(w));
  float* const least = fromRows.data();
  const auto pass = [&](int32_t r, int32_t step, int32_t from, int32_t to) {
    float* const row = &at(0, r);
    const float* const near = &at(0, r - step);
    const float* const far = &at(0, r - 2 * step);
    for (int32_t x = from; x < to; ++x) {
      float best = row[x];
      best = std::min(best, near[x - 2 * step] + r5);
      best = std::min(best, near[x - step] + r2);
      best = std::min(best, near[x] + 1);
      best = std::min(best, near[x + step] + r2);
      best = std::min(best, near[x + 2 * step] + r5);
      best = std::min(best, far[x - step] + r5);
      best = std::min(best, far[x + step] + r5);
      least[x] = best;
    }
    // Along the row a pixel changes only where the one before it gives it
    // less: most pixels read their neighbour and write nothing, which
    // leaves no chain of additions from pixel to pixel.
    std::copy(least + from, least + to, row + from);
    if (step > 0) {
      for (int32_t x = from; x < to; ++x) {
        if (const float along = row[x - 1] + 1; along < row[x]) row[x] = along;
      }
    } else {
      for (int32_t x = to - 1; x >= from; --x) {
        if (const float along = row[x + 1] + 1; along < row[x]) row[x] = along;
      }
    }
  };
  for (int32_t r = kPad; r < h - kPad; ++r) {
    for (const auto& [from, to] : runs) pass(r, 1, from, to);
  }
  for (int32_t r = h - kPad - 1; r >= kPad; --r) {
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) pass(r, -1, run->first, run->second);
  }
  for (int32_t y = y0; y < y1; ++y) {
    float* const row = fromRows.data();
    for (int32_t x = 0; x < width; ++x) row[x] = std::clamp(size + 1 - at(x + kPad, y - top + kPad), 0.0f, 1.0f);
    store(y, static_cast<const float*>(row));
  }
}

template <class Rows, class Store>
void StrokeCoverage(const Rows& alphaRow, int32_t width, int32_t height, bool inside, float size, int threads,
                    const Store& store) {
  const int32_t band = StrokeBandRows(size);
  const int64_t work = static_cast<int64_t>(width) * static_cast<int64_t>(height) * 16;
  ForLines((height + band - 1) / band, work, threads, [&](int32_t b) {
    StrokeBand(alphaRow, width, height, inside, size, b * band, std::min(height, (b + 1) * band), store);
  });
}

uint32_t Pack(double r, double g, double b, double a) {
  const auto byte = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return byte(r) | byte(g) << 8 | byte(b) << 16 | byte(a) << 24;
}

// A row of a part's alpha as the 8-bit sources Compose lays (PartRow's,
// its opacity applied, nothing else scaling it).
void SourceAlphas(const float* alpha, double opacity, size_t count, uint8_t* out) {
  thread_local std::vector<uint32_t> src;
  src.resize(count);
  PartRow({.src = src.data(), .alpha = alpha, .colors = nullptr, .color = 0, .opacity = opacity, .cover = nullptr,
           .count = count});
  const uint32_t* __restrict const in = src.data();
  uint8_t* __restrict const to = out;
  for (size_t i = 0; i < count; ++i) to[i] = static_cast<uint8_t>(in[i] >> 24);
}

// Row y of a part's alpha over the work area as it is made, handed on.
using RowSink = std::function<void(int32_t y, const float* values)>;

// One part of the drawing: an alpha plane over the work area (0..1) and a
// colour, solid or per pixel, laid in a blend mode at an opacity.
struct Part {
  BlendMode mode = BlendMode::kNormal;
  double opacity = 1;
  Plane alpha;               // empty: everywhere 1, unless it is made by rows
  // Else, where set: made a band of rows at a time as Compose lays them,
  // not kept whole. rows(y0, y1, sink) hands rows y0 .. y1 - 1 to the sink,
  // in a buffer of the worker's; they come in bands of bandRows.
  std::function<void(int32_t y0, int32_t y1, const RowSink& sink)> rows;
  int32_t bandRows = 0;
  uint32_t color = 0;        // rgb
  std::vector<uint32_t> colors;  // per pixel of the work area (rgb, alpha scales), when not solid
  bool below = false;        // laid under the layer
  bool knockedOut = true;    // below: hidden where the layer is
};

// The distance transform (DistanceTransform) of the pixels where
// on(index) holds, handed to sink(index, distance, nearest) pixel by pixel.
// With a reach (> 0) only distances up to it are exact: pixels farther from
// everything on get kFar and -1, or their true distance.
template <class On, class Sink>
void Distances(int32_t width, int32_t height, bool outsideOn, int threads, EffectsScratch& pool, const On& on,
               const Sink& sink, int32_t reach = 0) {
  // With the outside on, a frame of one pixel around the plane stands for it.
  const int32_t pad = outsideOn ? 1 : 0, w = width + 2 * pad, h = height + 2 * pad;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  const int64_t work = static_cast<int64_t>(n) * 4;
  // Across row py: the lower envelope of the columns' parabolas, from the
  // row of the nearest on down each column (`column`, padded).
  const auto across = [&, w, pad, width, height](int32_t py, const int32_t* column) {
    const int32_t y = py + pad;
    thread_local std::vector<float> fs, ds, zs;
    thread_local std::vector<int32_t> args, vs;
    fs.resize(static_cast<size_t>(w)), ds.resize(static_cast<size_t>(w)), zs.resize(static_cast<size_t>(w) + 1);
    args.resize(static_cast<size_t>(w)), vs.resize(static_cast<size_t>(w));
    float* const f = fs.data();
    float* const d = ds.data();
    int32_t* const arg = args.data();
    int32_t* const v = vs.data();
    for (int32_t x = 0; x < w; ++x) {
      const int32_t a = column[x];
      f[x] = a < 0 ? kFar : static_cast<float>(y - a) * static_cast<float>(y - a);
    }
    Edt1D(f, w, d, arg, v, zs.data());
    const size_t rowAt = static_cast<size_t>(py) * static_cast<size_t>(width);
    for (int32_t px = 0; px < width; ++px) {
      const int32_t x = px + pad;
      const int32_t ax = arg[x];
      if (ax < 0) {
        sink(rowAt + static_cast<size_t>(px), kFar, -1);
        continue;
      }
      if (d[x] == 0) {  // on itself
        sink(rowAt + static_cast<size_t>(px), 0.0f, static_cast<int32_t>(rowAt) + px);
        continue;
      }
      const int32_t nx = ax - pad, ny = column[ax] - pad;
      sink(rowAt + static_cast<size_t>(px), std::sqrt(d[x]),
           (nx < 0 || ny < 0 || nx >= width || ny >= height) ? -1 : ny * width + nx);
    }
  };
  if (reach > 0) {
    // Down the columns within the reach: bands of rows, each looking at
    // `reach` rows beyond it both ways, every row read whole, and each row
    // across as soon as it is known (render/distance_near.h).
    reach = std::min(reach, int32_t{0xFFFF} - 1);
    const int32_t band = std::max<int32_t>(64, 4 * reach);
    const auto none = static_cast<uint16_t>(reach + 1);
    const int32_t far = reach * reach + 1;
    ForLines((h + band - 1) / band, work, threads, [&](int32_t b) {
      const int32_t y0 = b * band, y1 = std::min(h, y0 + band);
      const int32_t top = std::max(0, y0 - reach), bottom = std::min(h, y1 + reach);
      thread_local NearBand rows;
      const auto size = static_cast<size_t>(w);
      rows.above.resize(static_cast<size_t>(bottom - top) * size);
      rows.below.assign(size, none), rows.f.resize(size), rows.dy.resize(size), rows.count.resize(size + 1);
      rows.distance.resize(size), rows.nearest.resize(size), rows.needs.resize(size);
      for (int32_t y = top; y < bottom; ++y) {
        uint16_t* above = rows.above.data() + static_cast<size_t>(y - top) * size;
        const int32_t py = y - pad;
        if (py < 0 || py >= height) {
          std::fill_n(above, w, uint16_t{0});
          continue;
        }
        const uint16_t* previous = y > top ? above - w : nullptr;
        const size_t rowAt = static_cast<size_t>(py) * static_cast<size_t>(width) - static_cast<size_t>(pad);
        if (pad) above[0] = above[w - 1] = 0;
        NearAbove([&](int32_t x) { return on(rowAt + static_cast<size_t>(x)); }, previous, above, pad, pad + width, none);
      }
      for (int32_t y = bottom - 1; y >= y0; --y) {
        NearColumnsRow({.above = rows.above.data() + static_cast<size_t>(y - top) * size, .below = rows.below.data(),
                        .f = rows.f.data(), .dy = rows.dy.data(), .count = w, .none = none, .far = far});
        const int32_t py = y - pad;
        if (y >= y1 || py < 0 || py >= height) continue;
        const size_t rowAt = static_cast<size_t>(py) * static_cast<size_t>(width);
        const int32_t* dy = rows.dy.data();
        // The row's distances and nearest pixels first, then handed on in a
        // loop of their own (the sink's reads made once for the row).
        float* const distance = rows.distance.data();
        int32_t* const nearest = rows.nearest.data();
        const int32_t* const f = rows.f.data();
        NearCountRow(f, rows.count.data(), w, reach);
        NearClassesRow({.f = f, .count = rows.count.data(), .w = w, .from = pad, .to = pad + width, .reach = reach,
                        .base = static_cast<int32_t>(rowAt) - pad, .far = kFar, .distance = distance,
                        .nearest = nearest, .needs = rows.needs.data()});
        const uint8_t* const needs = rows.needs.data();
        for (int32_t k = 0; k < width; ++k) {
          uint64_t eight;  // eight at a time where none needs them
          if (k + 8 <= width && (std::memcpy(&eight, needs + k, 8), eight == 0)) {
            k += 7;
            continue;
          }
          if (!needs[k]) continue;
          int32_t p;
          const int32_t d = NearColumn(f, w, k + pad, reach, p);
          if (p < 0) continue;
          const int32_t nx = p - pad, ny = py + dy[p];
          distance[k] = std::sqrt(static_cast<float>(d));
          nearest[k] = (nx < 0 || ny < 0 || nx >= width || ny >= height) ? -1 : ny * width + nx;
        }
        for (int32_t k = 0; k < width; ++k) sink(rowAt + static_cast<size_t>(k), distance[k], nearest[k]);
      }
    });
    return;
  }
  // Down the columns, the nearest pixel on above and below (the one above
  // on a tie), row by row over bands of columns: each row read whole; then
  // across the rows.
  std::vector<int32_t> columnArg = pool.Take<int32_t>(n);
  constexpr int32_t kBand = 256;
  ForLines((w + kBand - 1) / kBand, work, threads, [&](int32_t band) {
    const int32_t x0 = band * kBand, x1 = std::min(w, x0 + kBand);
    for (int32_t y = 0; y < h; ++y) {
      int32_t* arg = columnArg.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
      const int32_t* above = y > 0 ? arg - w : nullptr;
      const int32_t py = y - pad;
      const bool inRows = py >= 0 && py < height;
      const size_t rowAt = inRows ? static_cast<size_t>(py) * static_cast<size_t>(width) : 0;
      for (int32_t x = x0; x < x1; ++x) {
        const int32_t px = x - pad;
        const bool lit = (!inRows || px < 0 || px >= width) ? true : on(rowAt + static_cast<size_t>(px));
        arg[x] = lit ? y : (above ? above[x] : -1);
      }
    }
    for (int32_t y = h - 2; y >= 0; --y) {
      int32_t* arg = columnArg.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
      const int32_t* below = arg + w;
      for (int32_t x = x0; x < x1; ++x) {
        const int32_t a = arg[x], b = below[x];
        if (b >= 0 && (a < 0 || b - y < y - a)) arg[x] = b;
      }
    }
  });
  ForLines(height, work, threads, [&](int32_t py) {
    across(py, columnArg.data() + static_cast<size_t>(py + pad) * static_cast<size_t>(w));
  });
  pool.Give(std::move(columnArg));
}

// One box pass of width w over rows y0 .. y1 - 1 of a plane width x
// height: across the rows that the band sees (four at a time) into a
// buffer of the worker's, then down it, a running sum per column. Row k of
// its input is input(k, line) (which may fill `line`, of width values, and
// return it), for k within the plane, `outside` beyond it; row y of its
// output goes to output(y), then done(y, that row).
template <class Input, class Output, class Done>
void BoxPassBand(int32_t width, int32_t height, int32_t w, int32_t before, float outside, int32_t y0, int32_t y1,
                 const Input& input, const Output& output, const Done& done) {
  const int32_t after = w - 1 - before;
  const float scale = 1.0f / static_cast<float>(w);
  const int32_t top = y0 - before, count = y1 - y0 + w - 1;  // the rows seen: top .. top + count - 1
  const auto size = static_cast<size_t>(width);
  thread_local std::vector<float> buffer, lines;
  thread_local std::vector<double> sums;
  // The rows across go round a ring of w + 4 rows, each made as the pass
  // down first needs it (four at a time), so that it is read back while
  // still in the cache.
  const int32_t ring = w + 4;
  buffer.resize(static_cast<size_t>(ring) * size);
  lines.resize(4 * size);
  sums.assign(size, 0.0);
  const auto bufferRow = [&](int32_t k) { return buffer.data() + static_cast<size_t>((k - top) % ring) * size; };
  int32_t made = top;  // the rows across made: top .. made - 1
  const auto make = [&](int32_t upTo) {
    for (int32_t& k = made; k < upTo;) {
      if (k < 0 || k >= height) {
        std::fill_n(bufferRow(k), width, outside);
        ++k;
        continue;
      }
      const float* in[4];
      float* out[4];
      int rows = 0;
      for (; rows < 4 && k + rows < std::min(height, top + count); ++rows) {
        in[rows] = input(k + rows, lines.data() + static_cast<size_t>(rows) * size);
        out[rows] = bufferRow(k + rows);
      }
      if (rows == 4) {
        BoxLines<4>(in, out, width, w, before, outside);
      } else {
        for (int r = 0; r < rows; ++r) BoxLines<1>(in + r, out + r, width, w, before, outside);
      }
      k += rows;
    }
  };
  double* sum = sums.data();
  make(y0 + after + 1);
  for (int32_t k = top; k <= y0 + after; ++k) {
    const float* in = bufferRow(k);
    for (int32_t x = 0; x < width; ++x) sum[x] += in[x];
  }
  for (int32_t y = y0; y < y1; ++y) {
    const bool last = y + 1 == y1;
    if (!last) make(y + after + 2);
    const float* enter = last ? nullptr : bufferRow(y + after + 1);
    const float* leave = bufferRow(y - before);
    float* out = output(y);
    BlurDownRow({.sum = sum, .out = out, .enter = enter, .leave = leave, .scale = scale, .count = size});
    done(y, out);
  }
}

// Rows y0 .. y1 - 1 of BoxBlur2 (a blur of width w > 0) of a plane width x
// height whose row y is source(y, row) (which may fill `row`, of width
// values, and return it): each handed to store(y, values), in a buffer of
// the worker's that it may change. The two passes (an even width centring
// the pair by shifting the second) go one after the other over the band:
// the first over the rows the second sees (within the plane) into a buffer
// of the worker's, then the second from there, so that what lies between
// them stays in the cache. The rows of a plane come in bands of
// Blur2BandRows(w).
int32_t Blur2BandRows(int32_t w) { return std::max<int32_t>(64, 4 * w); }

template <class Source, class Store>
void Blur2Band(int32_t width, int32_t height, int32_t w, float outside, int32_t y0, int32_t y1, const Source& source,
               const Store& store) {
  const auto size = static_cast<size_t>(width);
  const int32_t first = w / 2, second = w - 1 - w / 2;
  const int32_t m0 = std::max(0, y0 - second), m1 = std::min(height, y1 + w - 1 - second);
  thread_local std::vector<float> middle, out;
  middle.resize(static_cast<size_t>(m1 - m0) * size), out.resize(size);
  const auto middleRow = [&](int32_t y) { return middle.data() + static_cast<size_t>(y - m0) * size; };
  BoxPassBand(width, height, w, first, outside, m0, m1, source, middleRow, [](int32_t, float*) {});
  const auto fromMiddle = [&](int32_t y, float*) { return static_cast<const float*>(middleRow(y)); };
  BoxPassBand(width, height, w, second, outside, y0, y1, fromMiddle, [&](int32_t) { return out.data(); }, store);
}

// Blur2Band over the whole plane, for a blur of width w > 0.
template <class Source, class Store>
void Blur2(int32_t width, int32_t height, int32_t w, float outside, int threads, const Source& source,
           const Store& store) {
  const int32_t band = Blur2BandRows(w);
  ForLines((height + band - 1) / band, int64_t{width} * height, threads, [&](int32_t b) {
    Blur2Band(width, height, w, outside, b * band, std::min(height, (b + 1) * band), source, store);
  });
}

// Styler::Finisher: a value of the work area's pixel i through the contour,
// inverted, with noise; Row does the same to a row of values at once.
struct Finishing {
  const std::vector<float>& contour;
  bool invert, noise;
  float n;
  size_t width;
  int32_t x0, y0;
  uint32_t seed;
  bool linear = contour == ContourTable({});  // the straight contour's table

  float operator()(float v, size_t i) const {
    float t = ApplyContour(contour, std::clamp(v, 0.0f, 1.0f));
    if (invert) t = 1 - t;
    if (noise) t *= 1 - n * Hash(static_cast<int32_t>(i % width) + x0, static_cast<int32_t>(i / width) + y0, seed);
    return t;
  }
  void Row(float* values, size_t i, size_t count) const {
    ContourRow(values, count, contour.data(), linear);
    for (size_t k = 0; k < count && (invert || noise); ++k, ++i) {
      float& t = values[k];
      if (invert) t = 1 - t;
      if (noise) t *= 1 - n * Hash(static_cast<int32_t>(i % width) + x0, static_cast<int32_t>(i / width) + y0, seed);
    }
  }
};

class Styler {
 public:
  Styler(const Document& doc, size_t j, const EffectsOptions& options)
      : doc_(doc), layer_(doc.layers[j]), fx_(layer_.effects), options_(options),
        scratch_(options.scratch ? *options.scratch : own_), path_(ShapePath()) {
    if (path_) content_ = Union(content_, PathArea());
    if (HasVectorStroke(layer_.record)) stroke_ = SplitShapeStroke(doc_, layer_, Patterns());
  }

  // The part of the document drawn: the layer grown by what its effects reach.
  Rect Drawn() const { return Intersect(Grow(content_, Reach()), {0, 0, doc_.width, doc_.height}); }

  // The work area: what is drawn with the margin the effects look at.
  Rect Area() const {
    const Rect drawn = Drawn();
    if (drawn.width == 0) return {};
    const int64_t margin = Margin();
    return Intersect(Grow(content_, Reach() + margin), Grow(drawn, margin));
  }

  void Draw(std::span<uint32_t> canvas, const EffectsClip* clip) {
    // Beyond the pixels with any alpha the layer is what lies beyond the
    // work area: the work shrinks to them, unless a contour lifts nothing
    // to something (then what is drawn spans the work area).
    const bool liftsNothing = std::any_of(fx_.effects.begin(), fx_.effects.end(), [](const LayerEffect& e) {
      return e.enabled && ContourTable(e.contour)[0] > 0;
    });
    if (!liftsNothing) {
      content_ = Content();
      if (path_) content_ = Union(content_, PathArea());
      if (content_.width == 0) return;
    }
    area_ = Area();
    if (area_.width == 0) return;
    covered_ = clip || (fx_.layerMaskHides && !layer_.mask.empty());
    Prepare(std::all_of(fx_.effects.begin(), fx_.effects.end(),
                        [&](const LayerEffect& e) { return !e.enabled || ReadsAlphaByRows(e); }));
    std::vector<Part> parts;
    // Bottom to top: drop shadows, outer glows, outside strokes and outer
    // bevels below the layer; overlays, satin, inner glows, inner shadows,
    // inside strokes and bevels above it.
    const auto each = [&](EffectKind kind, auto&& draw) {
      for (const LayerEffect& e : fx_.effects) {
        if (e.enabled && e.kind == kind) draw(e);
      }
    };
    each(EffectKind::kDropShadow, [&](const LayerEffect& e) { parts.push_back(Shadow(e, false)); });
    each(EffectKind::kOuterGlow, [&](const LayerEffect& e) { parts.push_back(Glow(e, false)); });
    each(EffectKind::kStroke, [&](const LayerEffect& e) {
      if (e.position != StrokePosition::kInside) parts.push_back(Stroke(e, false));
    });
    each(EffectKind::kBevel, [&](const LayerEffect& e) { Bevel(e, true, parts); });
    each(EffectKind::kPatternOverlay, [&](const LayerEffect& e) { parts.push_back(Overlay(e)); });
    each(EffectKind::kGradientOverlay, [&](const LayerEffect& e) { parts.push_back(Overlay(e)); });
    each(EffectKind::kColorOverlay, [&](const LayerEffect& e) { parts.push_back(Overlay(e)); });
    if (stroke_) parts.push_back(OwnStroke());
    each(EffectKind::kSatin, [&](const LayerEffect& e) { parts.push_back(Satin(e)); });
    each(EffectKind::kInnerGlow, [&](const LayerEffect& e) { parts.push_back(Glow(e, true)); });
    each(EffectKind::kInnerShadow, [&](const LayerEffect& e) { parts.push_back(Shadow(e, true)); });
    each(EffectKind::kStroke, [&](const LayerEffect& e) {
      if (e.position != StrokePosition::kOutside) parts.push_back(Stroke(e, true));
    });
    each(EffectKind::kBevel, [&](const LayerEffect& e) { Bevel(e, false, parts); });
    Compose(canvas, parts, clip);
    for (Part& part : parts) {
      scratch_.Give(std::move(part.alpha.v));
    }
    scratch_.Give(std::move(alpha_.v));
  }

 private:
  // A shape layer's effects take its shape from its vector mask, not from
  // its pixels: where its fill is transparent (a gradient to transparency)
  // the shape is still there, the backdrop showing through it. The mask,
  // when the layer is such a shape: a shape layer with a vector mask
  // whose pixels are the fill through it alone (no stroke of its own, no
  // layer mask in them) and lie within it. Pixels that lie outside the
  // path (a mask moved apart from them) are the shape instead.
  // Whether the layer is a shape whose fill is switched off.
  bool Unfilled() const { return layer_.record.kind == PsdKind::kShape && !ShapeFilled(layer_.record.blocks); }

  std::optional<VectorMask> ShapePath() const {
    const PsdMask& mask = layer_.record.mask;
    const bool maskInPixels = mask.present && (mask.flags & 2) == 0 && layer_.mask.empty();
    if (layer_.record.kind != PsdKind::kShape) return std::nullopt;
    std::optional<VectorMask> path = ReadVectorMask(layer_.record);
    if (!path || path->disabled) return std::nullopt;
    // A shape whose fill is off stores transparent pixels: its effects see
    // its path (explanations.psd), and nothing of its own colour shows.
    if (Unfilled()) return path;
    if (maskInPixels || HasVectorStroke(layer_.record)) return std::nullopt;
    const Rect& r = layer_.rect;
    const std::vector<uint8_t> coverage = RasterizeVectorMask(*path, doc_.width, doc_.height, r);
    size_t shown = 0, outside = 0;
    for (size_t i = 0; i < coverage.size() && i < layer_.pixels.size(); ++i) {
      const uint32_t a = Alpha(layer_.pixels[i]);
      shown += a > 0 || coverage[i] > 0;
      outside += a > coverage[i] + 32u;
    }
    if (outside * 100 > shown) return std::nullopt;
    return path;
  }

  // What the shape's path covers, grown by a pixel for its edge.
  Rect PathArea() const {
    const Rect r = VectorMaskBounds(*path_, doc_.width, doc_.height);
    if (r.width <= 0 || r.height <= 0) return {};
    return Intersect(Grow(r, 1), {0, 0, doc_.width, doc_.height});
  }

  static Rect Union(const Rect& a, const Rect& b) {
    if (a.width <= 0 || a.height <= 0) return b;
    if (b.width <= 0 || b.height <= 0) return a;
    const int32_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return {x, y, std::max(a.x + a.width, b.x + b.width) - x, std::max(a.y + a.height, b.y + b.height) - y};
  }

  // How far beyond the layer's pixels the effects draw: a blur of width w
  // spreads w - 1 pixels (two passes), a shadow moves by its distance.
  int64_t Reach() const {
    double reach = 0;
    for (const LayerEffect& e : fx_.effects) {
      if (!e.enabled) continue;
      const double blur = BlurWidth(e.size);
      double r = 0;
      switch (e.kind) {
        case EffectKind::kDropShadow: r = std::ceil(e.distance) + blur + 1; break;
        case EffectKind::kOuterGlow: r = std::max(blur, std::ceil(e.size)) + 1; break;
        case EffectKind::kStroke: r = e.position == StrokePosition::kInside ? 0 : std::ceil(e.size) + 1; break;
        case EffectKind::kBevel: r = e.style == BevelStyle::kInner ? 0 : blur + 1; break;
        default: break;
      }
      reach = std::max(reach, r);
    }
    return static_cast<int64_t>(std::min(reach, 30000.0));
  }

  // How far around what is drawn the effects look at the layer: the blurs
  // of height maps and shading, strokes and glows (a shape moved by a
  // distance reads transparency beyond the work area, needing none).
  int64_t Margin() const {
    double margin = 0;
    for (const LayerEffect& e : fx_.effects) {
      if (e.enabled) margin = std::max(margin, std::ceil(e.size + e.soften) + 2 * BlurWidth(e.size) + 2);
    }
    return static_cast<int64_t>(std::min(margin, 30000.0));
  }


  // The bounds of the layer's pixels with any alpha.
  Rect Content() const {
    const Rect& r = layer_.rect;
    std::vector<int32_t> left(static_cast<size_t>(std::max(0, r.height)), r.width), right(left.size(), -1);
    ForLines(r.height, static_cast<int64_t>(r.width) * r.height, options_.threads, [&](int32_t y) {
      const uint32_t* row = layer_.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(r.width);
      int32_t x = 0;
      while (x < r.width && Alpha(row[x]) == 0) ++x;
      if (x == r.width) return;
      int32_t last = r.width - 1;
      while (Alpha(row[last]) == 0) --last;
      left[static_cast<size_t>(y)] = x, right[static_cast<size_t>(y)] = last;
    });
    int32_t x0 = r.width, x1 = -1, y0 = r.height, y1 = -1;
    for (int32_t y = 0; y < r.height; ++y) {
      if (right[static_cast<size_t>(y)] < 0) continue;
      x0 = std::min(x0, left[static_cast<size_t>(y)]), x1 = std::max(x1, right[static_cast<size_t>(y)]);
      y0 = std::min(y0, y), y1 = y;
    }
    if (x1 < 0) return {};
    return {r.x + x0, r.y + y0, x1 - x0 + 1, y1 - y0 + 1};
  }

  size_t Index(int32_t x, int32_t y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(area_.width) + static_cast<size_t>(x);
  }

  // Whether Compose scales a part by the clip and the mask (covered_).
  bool Scaled(const Part& part) const { return part.below && covered_; }

  size_t AreaSize() const { return static_cast<size_t>(area_.width) * static_cast<size_t>(area_.height); }

  // Whether a shadow is cast by the shape as it is, moved and blurred (no
  // spread or choke to work out first).
  static bool Unspread(const LayerEffect& e) { return e.spread * e.size < 0.5; }

  // Whether an effect reads the layer's alpha a row at a time (AlphaSpan)
  // rather than as a plane.
  bool ReadsAlphaByRows(const LayerEffect& e) const {
    return !path_ && (e.kind == EffectKind::kStroke || (e.kind == EffectKind::kDropShadow && Unspread(e)));
  }

  // The layer's alpha (0..1) over the work area, cropped to the document
  // (its colour is read from its pixels as it is laid): as a plane, unless
  // every effect reads it by rows.
  void Prepare(bool byRows) {
    const size_t n = AreaSize();
    memory_ = Reserve(options_.budget, n * 24, Printable(doc_.path) + ": drawing the effects of layer '" +
                                                  Printable(layer_.name()) + "'");
    alpha_ = {area_.width, area_.height, {}};
    if (byRows) return;
    alpha_.v = scratch_.Take<float>(n);
    if (path_) {
      const std::vector<uint8_t> coverage = RasterizeVectorMask(*path_, doc_.width, doc_.height, area_);
      for (size_t i = 0; i < n; ++i) alpha_.v[i] = static_cast<float>(coverage[i]) / 255.0f;
      return;
    }
    const Rect inside = Intersect(layer_.rect, area_);
    ForLines(area_.height, static_cast<int64_t>(n), options_.threads, [&](int32_t row_) {
      float* const out = alpha_.v.data() + Index(0, row_);
      const int32_t y = area_.y + row_;
      if (y < inside.y || y >= inside.y + inside.height || inside.width == 0) {
        std::fill_n(out, area_.width, 0.0f);
        return;
      }
      // Transparent beside the layer's pixels.
      const int32_t from = inside.x - area_.x, to = from + inside.width;
      std::fill_n(out, from, 0.0f);
      std::fill_n(out + to, area_.width - to, 0.0f);
      const uint32_t* row = layer_.pixels.data() + static_cast<size_t>(y - layer_.rect.y) * static_cast<size_t>(layer_.rect.width) +
                            (inside.x - layer_.rect.x);
      for (int32_t x = 0; x < inside.width; ++x) out[from + x] = static_cast<float>(Alpha(row[x])) / 255.0f;
    });
  }

  // Columns x0 .. x1 - 1 of the work area's row y of the layer's alpha,
  // into out: from the plane where Prepare made one, else from the pixels
  // as it reads them.
  void AlphaSpan(int32_t y, int32_t x0, int32_t x1, float* out) const {
    if (!alpha_.v.empty()) {
      std::copy(alpha_.v.data() + Index(x0, y), alpha_.v.data() + Index(x1, y), out);
      return;
    }
    const Rect& r = layer_.rect;
    const int32_t ly = area_.y + y - r.y;
    const int32_t from = std::clamp(r.x - area_.x, x0, x1), to = std::clamp(r.x + r.width - area_.x, x0, x1);
    if (ly < 0 || ly >= r.height || from >= to) {
      std::fill(out, out + (x1 - x0), 0.0f);
      return;
    }
    std::fill(out, out + (from - x0), 0.0f);
    std::fill(out + (to - x0), out + (x1 - x0), 0.0f);
    const uint32_t* row =
        layer_.pixels.data() + static_cast<size_t>(ly) * static_cast<size_t>(r.width) + (area_.x + from - r.x);
    float* const at = out + (from - x0);
    for (int32_t x = 0; x < to - from; ++x) at[x] = static_cast<float>(Alpha(row[x])) / 255.0f;
  }

  // The alpha grown (spread > 0) or shrunk by `by` pixels, hard-edged, then
  // blurred: spread spends a share of the size growing the shape.
  Plane Spread(Plane p, double spread, double size, bool inverted) {
    if (inverted) ForEach(p.v.size(), options_.threads, [&](size_t i) { p.v[i] = 1 - p.v[i]; });
    const double grow = spread * size;
    if (grow >= 0.5) {
      std::vector<uint8_t> on = scratch_.Take<uint8_t>(p.v.size());
      ForEach(p.v.size(), options_.threads, [&](size_t i) { on[i] = p.v[i] > 0 ? 1 : 0; });
      std::vector<float> d = scratch_.Take<float>(0);
      std::vector<int32_t> nearest = scratch_.Take<int32_t>(0);
      // Beyond grow + 1 the grown shape covers nothing: distances that far
      // are not needed.
      DistanceTransform(on, p.width, p.height, inverted, d, nearest, options_.threads, &scratch_, DistanceReach(grow));
      scratch_.Give(std::move(on));
      std::vector<float> grown = scratch_.Take<float>(p.v.size());
      ForEach(p.v.size(), options_.threads, [&](size_t i) {
        const float a = nearest[i] >= 0 ? p.v[static_cast<size_t>(nearest[i])] : 1.0f;
        grown[i] = std::clamp(static_cast<float>(grow) + a - d[i], 0.0f, 1.0f);
      });
      scratch_.Give(std::move(d));
      scratch_.Give(std::move(nearest));
      scratch_.Give(std::move(p.v));
      p.v = std::move(grown);
    }
    BoxBlur2(p.v, p.width, p.height, size - grow, inverted ? 1.0f : 0.0f, options_.threads, &scratch_);
    return p;
  }

  // What Finish makes of a value of the work area's pixel i: through the
  // contour, inverted, with noise.
  Finishing Finisher(const LayerEffect& e, const std::vector<float>& contour, bool invert) const {
    return {contour, invert, e.noise > 0, static_cast<float>(e.noise), static_cast<size_t>(area_.width), area_.x, area_.y,
            static_cast<uint32_t>(e.kind)};
  }

  void Finish(Part& part, const LayerEffect& e, const std::vector<float>& contour, bool invert) const {
    const auto finish = Finisher(e, contour, invert);
    ForEach(part.alpha.v.size(), options_.threads, [&](size_t i) { part.alpha.v[i] = finish(part.alpha.v[i], i); });
  }

  uint32_t Rgb(const FillColor& c) const { return Pack(c.r, c.g, c.b, 0) & 0xFFFFFFu; }

  BlendMode Mode(const char* key) const { return BlendModeOfKey(std::string_view(key, 4)).value_or(BlendMode::kNormal); }

  // A part in the effect's mode, opacity and colour, laid under the layer
  // when `below`.
  Part PartOf(const LayerEffect& e, bool below = false) const {
    Part part;
    part.mode = Mode(e.mode);
    part.opacity = e.opacity;
    part.color = Rgb(e.color);
    part.below = below;
    return part;
  }

  // Drop shadow (below) and inner shadow: the alpha (inverted for the inner
  // one) moved by whole pixels along the light, spread or choked, blurred,
  // through the contour.
  Part Shadow(const LayerEffect& e, bool inner) {
    Part part = PartOf(e, !inner);
    part.knockedOut = e.knocksOut;
    const double angle = e.angle * std::numbers::pi / 180;
    const auto dx = static_cast<int32_t>(std::round(-e.distance * std::cos(angle)));
    const auto dy = static_cast<int32_t>(std::round(e.distance * std::sin(angle)));
    const std::vector<float> contour = ContourTable(e.contour);
    if (!inner && Unspread(e)) {
      // The shape moved, blurred and finished in one go, by rows.
      const int32_t w = BlurWidth(e.size - e.spread * e.size);
      part.bandRows = w > 0 ? Blur2BandRows(w) : 16;
      part.rows = [this, &e, w, dx, dy, contour](int32_t y0, int32_t y1, const RowSink& sink) {
        const int32_t width = area_.width;
        const auto moved = [&](int32_t y, float* row) {
          const int32_t sy = y - dy;
          int32_t from = std::clamp(dx, 0, width), to = std::clamp(width + dx, 0, width);
          if (sy < 0 || sy >= area_.height) from = to = width;
          std::fill(row, row + from, 0.0f);
          std::fill(row + to, row + width, 0.0f);
          if (from < to) AlphaSpan(sy, from - dx, to - dx, row + from);
          return static_cast<const float*>(row);
        };
        const Finishing finish = Finisher(e, contour, false);
        const auto finished = [&](int32_t y, float* values) {
          finish.Row(values, Index(0, y), static_cast<size_t>(width));
          sink(y, values);
        };
        if (w > 0) return Blur2Band(width, area_.height, w, 0.0f, y0, y1, moved, finished);
        thread_local std::vector<float> row;
        row.resize(static_cast<size_t>(width));
        for (int32_t y = y0; y < y1; ++y) moved(y, row.data()), finished(y, row.data());
      };
      return part;
    }
    // Both are cast by the shape moved along the light; the inner shadow by
    // what lies outside it.
    Plane moved{area_.width, area_.height, scratch_.Take<float>(AreaSize())};
    ForLines(area_.height, static_cast<int64_t>(AreaSize()), options_.threads, [&](int32_t y) {
      for (int32_t x = 0; x < area_.width; ++x) moved.at(x, y) = alpha_.get(x - dx, y - dy, 0.0f);
    });
    part.alpha = Spread(std::move(moved), e.spread, e.size, inner);
    Finish(part, e, contour, false);
    return part;
  }

  // Outer glow (below, from the shape outwards) and inner glow (from the
  // edge inwards, or from the centre outwards).
  Part Glow(const LayerEffect& e, bool inner) {
    Part part = PartOf(e, !inner);
    const bool invert = inner;
    if (e.technique == GlowTechnique::kPrecise) {
      // A distance field: full at the edge, falling to nothing at the size.
      Plane p = alpha_;
      std::vector<uint8_t> on(p.v.size());
      for (size_t i = 0; i < p.v.size(); ++i) on[i] = invert ? p.v[i] < 1 : p.v[i] > 0;
      std::vector<float> d;
      std::vector<int32_t> nearest;
      // Beyond the size (and half a pixel) the glow is nothing.
      DistanceTransform(on, p.width, p.height, invert, d, nearest, options_.threads, &scratch_, DistanceReach(e.size));
      const double grow = e.spread * e.size, rest = std::max(1e-3, e.size - grow);
      for (size_t i = 0; i < p.v.size(); ++i) {
        const float a = nearest[i] >= 0 ? (invert ? 1 - alpha_.v[static_cast<size_t>(nearest[i])] : alpha_.v[static_cast<size_t>(nearest[i])]) : 1.0f;
        const double reach = std::max(0.0, d[i] - a + 0.5 - grow);
        p.v[i] = static_cast<float>(std::clamp(1 - reach / rest, 0.0, 1.0));
      }
      part.alpha = std::move(p);
    } else {
      part.alpha = Spread(alpha_, e.spread, e.size, invert);
    }
    // The range stretches the glow's alpha before the contour.
    const float range = static_cast<float>(std::max(0.01, e.range));
    for (float& v : part.alpha.v) v = std::min(1.0f, v / range);
    const bool centre = inner && e.source == GlowSource::kCenter;
    Finish(part, e, ContourTable(e.contour), centre);
    if (e.paint == EffectPaint::kGradient) {
      // The gradient runs along the glow: its start at the glow's full
      // strength... its alpha through the gradient's colour at 1 - t.
      part.colors.resize(part.alpha.v.size());
      for (size_t i = 0; i < part.alpha.v.size(); ++i) {
        const GradientSample s = SampleGradient(e.gradient, 1 - part.alpha.v[i]);
        part.colors[i] = Pack(s.r, s.g, s.b, 0) & 0xFFFFFFu;
        part.alpha.v[i] = static_cast<float>(s.a) * (part.alpha.v[i] > 0 ? 1.0f : 0.0f);
      }
    }
    return part;
  }

  // Satin: the blurred shape, moved the whole distance each way along the
  // angle, differenced, through the contour.
  Part Satin(const LayerEffect& e) const {
    Part part = PartOf(e);
    Plane blurred = alpha_;
    BoxBlur2(blurred.v, blurred.width, blurred.height, e.size, 0, options_.threads);
    const double angle = e.angle * std::numbers::pi / 180;
    const auto dx = static_cast<int32_t>(std::round(e.distance * std::cos(angle)));
    const auto dy = static_cast<int32_t>(std::round(-e.distance * std::sin(angle)));
    part.alpha = {area_.width, area_.height, std::vector<float>(AreaSize())};
    for (int32_t y = 0; y < area_.height; ++y) {
      for (int32_t x = 0; x < area_.width; ++x) {
        part.alpha.at(x, y) = std::abs(blurred.get(x - dx, y - dy, 0) - blurred.get(x + dx, y + dy, 0));
      }
    }
    Finish(part, e, ContourTable(e.contour), e.invert);
    return part;
  }

  // The colours of a gradient over the layer's bounds, or a pattern, over
  // the work area.
  std::vector<uint32_t> Paint(const LayerEffect& e) {
    std::vector<uint32_t> colors(AreaSize());
    FillSettings fill;
    // Over the shape's path as it lies, not rounded to whole pixels (else
    // the layer's rectangle). A stroke's gradient spans the stroke: the
    // bounds grown by the part of it outside the shape.
    Box box = PathBox().value_or(Box{static_cast<double>(layer_.rect.x), static_cast<double>(layer_.rect.y),
                                     static_cast<double>(layer_.rect.width), static_cast<double>(layer_.rect.height)});
    if (e.kind == EffectKind::kStroke && e.position != StrokePosition::kInside) {
      const double grow = static_cast<double>(std::lround(e.position == StrokePosition::kCenter ? e.size / 2 : e.size));
      box = {box.x - grow, box.y - grow, box.width + 2 * grow, box.height + 2 * grow};
    }
    if (e.paint == EffectPaint::kGradient && e.gradient.align) {
      const Pixels drawn = DrawGradientOver(e.gradient, area_, box.x, box.y, box.width, box.height);
      std::copy_n(drawn.begin(), std::min(drawn.size(), colors.size()), colors.begin());
      return colors;
    }
    if (e.paint == EffectPaint::kGradient) {
      fill.kind = FillKind::kGradient;
      fill.gradient = e.gradient;
    } else {
      fill.kind = FillKind::kPattern;
      fill.pattern = e.pattern;
      if (e.pattern.align) {
        const auto [x, y] = ReferencePoint();
        fill.pattern.phaseX += x;
        fill.pattern.phaseY += y;
      }
    }
    const int32_t left = static_cast<int32_t>(std::floor(box.x)), top = static_cast<int32_t>(std::floor(box.y));
    const Rect bounds{left, top, static_cast<int32_t>(std::ceil(box.x + box.width)) - left,
                      static_cast<int32_t>(std::ceil(box.y + box.height)) - top};
    const Pixels drawn = DrawFill(fill, Patterns(), doc_.width, doc_.height, area_, bounds);
    for (size_t i = 0; i < colors.size() && i < drawn.size(); ++i) colors[i] = drawn[i];
    return colors;
  }

  // Where a pattern linked with the layer starts: the layer's reference
  // point for its effects ("fxrp", two doubles), which the editor keeps
  // as the layer moves; the layer's origin when it has none.
  std::pair<double, double> ReferencePoint() const {
    const PsdBlock* block = FindBlock(layer_.record.blocks, "fxrp");
    if (!block || block->data.size() < 16) return {layer_.rect.x, layer_.rect.y};
    const auto read = [&](size_t at) {
      uint64_t bits = 0;
      for (size_t i = 0; i < 8; ++i) bits = bits << 8 | block->data[at + i];
      double v;
      std::memcpy(&v, &bits, 8);
      return std::isfinite(v) ? std::clamp(v, -1e6, 1e6) : 0.0;
    };
    return {std::round(read(0)), std::round(read(8))};
  }

  const std::vector<Pattern>& Patterns() {
    if (!patternsRead_) {
      patterns_ = ReadPatterns(doc_.layout);
      patternsRead_ = true;
    }
    return patterns_;
  }

  // A shape's own stroke (SplitShapeStroke): over its fill, the layers
  // clipped to it and its overlays, under its stroke effects.
  Part OwnStroke() const {
    Part part;
    part.color = stroke_->color;
    part.alpha = {area_.width, area_.height, std::vector<float>(AreaSize(), 0.0f)};
    const Rect& r = layer_.rect;
    const Rect inside = Intersect(r, area_);
    for (int32_t y = inside.y; y < inside.y + inside.height; ++y) {
      for (int32_t x = inside.x; x < inside.x + inside.width; ++x) {
        part.alpha.v[Index(x - area_.x, y - area_.y)] =
            stroke_->share[static_cast<size_t>(y - r.y) * static_cast<size_t>(r.width) + static_cast<size_t>(x - r.x)] / 255.0f;
      }
    }
    return part;
  }

  // The bounds of a shape layer's path (its vector mask's anchor points),
  // which a gradient aligned with the layer spans.
  struct Box {
    double x, y, width, height;
  };
  std::optional<Box> PathBox() const {
    const PsdBlock* block = FindBlock(layer_.record.blocks, "vmsk");
    if (!block) block = FindBlock(layer_.record.blocks, "vsms");
    if (!block || block->data.size() < 8 + 26) return std::nullopt;
    const std::vector<uint8_t>& d = block->data;
    const auto fixed = [&](size_t at) {
      const auto v = static_cast<int32_t>(uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3]);
      return v / 16777216.0;
    };
    double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
    for (size_t at = 8; at + 26 <= d.size(); at += 26) {
      const int selector = d[at] << 8 | d[at + 1];
      if (selector != 1 && selector != 2 && selector != 4 && selector != 5) continue;
      const double y = fixed(at + 2 + 8) * doc_.height, x = fixed(at + 2 + 12) * doc_.width;
      left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
    if (right <= left || bottom <= top || right - left > 1e7 || bottom - top > 1e7) return std::nullopt;
    return Box{left, top, right - left, bottom - top};
  }

  // Colour, gradient and pattern overlays: everywhere on the shape.
  Part Overlay(const LayerEffect& e) {
    Part part = PartOf(e);
    if (e.kind != EffectKind::kColorOverlay) {
      part.colors = Paint(e);
      part.alpha = {area_.width, area_.height, std::vector<float>(AreaSize())};
      for (size_t i = 0; i < part.colors.size(); ++i) {
        part.alpha.v[i] = static_cast<float>(Alpha(part.colors[i])) / 255.0f;
        part.colors[i] &= 0xFFFFFFu;
      }
    }
    return part;
  }

  // Stroke: coverage = the largest clamp(size + a - c) over the shape's
  // pixels (c the chamfer distance to a pixel, a its alpha; StrokeCoverage),
  // from the shape outwards, and from the outside inwards on the inverted
  // alpha; a centre stroke is half of each. An anti-aliased edge strokes
  // as the pixels inside it, not as its faintest.
  Part Stroke(const LayerEffect& e, bool inside) {
    Part part = PartOf(e, !inside);
    const auto size = static_cast<float>(e.position == StrokePosition::kCenter ? e.size / 2 : e.size);
    const auto alphaRow = [this](int32_t y, float* row) { AlphaSpan(y, 0, area_.width, row); };
    if (e.paint == EffectPaint::kColor) {  // by rows
      part.bandRows = StrokeBandRows(size);
      part.rows = [this, alphaRow, inside, size](int32_t y0, int32_t y1, const RowSink& sink) {
        StrokeBand(alphaRow, area_.width, area_.height, inside, size, y0, y1, sink);
      };
      return part;
    }
    part.alpha = {area_.width, area_.height, scratch_.Take<float>(AreaSize())};
    StrokeCoverage(alphaRow, area_.width, area_.height, inside, size, options_.threads, [&](int32_t y, const float* row) {
      std::copy_n(row, area_.width, part.alpha.v.data() + Index(0, y));
    });
    part.colors = Paint(e);
    for (size_t i = 0; i < part.colors.size(); ++i) {
      part.alpha.v[i] *= static_cast<float>(Alpha(part.colors[i])) / 255.0f;
      part.colors[i] &= 0xFFFFFFu;
    }
    return part;
  }

  // Bevel and emboss: a height map (the alpha blurred), its Sobel slope
  // lit by the light; the highlight and the shadow painted on the layer
  // (inner bevel, the inner half of an emboss) or under it (outer bevel,
  // the outer half).
  void Bevel(const LayerEffect& e, bool below, std::vector<Part>& parts) const {
    const bool outer = e.style == BevelStyle::kOuter;
    const bool emboss = e.style == BevelStyle::kEmboss || e.style == BevelStyle::kPillow;
    if (below && !outer && !emboss) return;
    if (!below && outer) return;
    if (e.style == BevelStyle::kStrokeEmboss) return;  // needs a stroke: not drawn
    double size = e.size;
    if (emboss) size = std::ceil(size / 2);
    const int32_t w = BlurWidth(size);
    Plane height = alpha_;
    BoxBlur2(height.v, height.width, height.height, size, 0, options_.threads);
    std::vector<float> reached;  // the blurred alpha, where the shape contour remaps it
    if (e.useShapeContour) {
      // The shape contour spans the lower `range` of the height: the height
      // map is contour(min(1, height / range)) (sprites01's lift lines at
      // 50 %: 9 steps off on average without it, 0.6 with it).
      if (below) reached = height.v;
      const std::vector<float> shape = GlossTable(e.shapeContour);
      const float range = static_cast<float>(std::max(0.01, e.range));
      ForEach(height.v.size(), options_.threads,
              [&](size_t i) { height.v[i] = ApplyContour(shape, std::min(1.0f, height.v[i] / range)); });
    }
    // The slope's scale: blur width x depth, never below 1 (without a blur,
    // size 0, 1 whatever the depth): a depth of 1 % draws the same rim as
    // 100 % (sprites02's inner bevels at size 0, sprites05's emboss at size 1).
    const double k = std::max(1.0, w * e.depth) *
                     (e.down ? -1 : 1) * (e.style == BevelStyle::kPillow && below ? -1 : 1);
    const double angle = e.angle * std::numbers::pi / 180, altitude = e.altitude * std::numbers::pi / 180;
    const double lx = std::cos(altitude) * std::cos(angle), ly = -std::cos(altitude) * std::sin(angle),
                 lz = std::sin(altitude);
    const double flat = lz;
    Plane shade{area_.width, area_.height, std::vector<float>(AreaSize())};
    const bool glossy = !e.contour.linear();
    const std::vector<float> gloss = glossy ? GlossTable(e.contour) : std::vector<float>();
    ForLines(area_.height, static_cast<int64_t>(AreaSize()) * 8, options_.threads, [&](int32_t y) {
      for (int32_t x = 0; x < area_.width; ++x) {
        const auto h = [&](int32_t dx, int32_t dy) { return static_cast<double>(height.get(x + dx, y + dy, 0)); };
        const double gx = (h(1, -1) + 2 * h(1, 0) + h(1, 1) - h(-1, -1) - 2 * h(-1, 0) - h(-1, 1)) / 8;
        const double gy = (h(-1, 1) + 2 * h(0, 1) + h(1, 1) - h(-1, -1) - 2 * h(0, -1) - h(1, -1)) / 8;
        const double nx = -k * gx, ny = -k * gy;
        // The light on the surface, no darker than none (a slope facing away
        // from a low light: before the soften, fin2 and SolidShootableBlock);
        // the gloss contour maps it before the soften too.
        double s = std::max(0.0, (nx * lx + ny * ly + lz) / std::sqrt(nx * nx + ny * ny + 1));
        if (glossy) s = ApplyContour(gloss, static_cast<float>(s));
        shade.at(x, y) = static_cast<float>(s - flat);
      }
    });
    if (e.soften >= 0.5) BoxBlur2(shade.v, shade.width, shade.height, e.soften, 0, options_.threads);
    Part highlight, shadow;
    highlight.mode = Mode(e.highlightMode), shadow.mode = Mode(e.shadowMode);
    highlight.opacity = e.highlightOpacity, shadow.opacity = e.shadowOpacity;
    highlight.color = Rgb(e.highlightColor), shadow.color = Rgb(e.shadowColor);
    highlight.below = shadow.below = below;
    highlight.knockedOut = shadow.knockedOut = true;
    highlight.alpha = shadow.alpha = {area_.width, area_.height, std::vector<float>(AreaSize())};
    ForEach(shade.v.size(), options_.threads, [&](size_t i) {
      const double s = shade.v[i];
      const double hi = std::clamp(s / (1 - flat), 0.0, 1.0), lo = std::clamp(-s / flat, 0.0, 1.0);
      // Outside the shape only where the blurred alpha reaches: above what the
      // running sums leave where it does not (a few 1e-8; sprites05's High
      // Voltage lettering got a second ring, 28 steps off).
      const bool there = below ? ((reached.empty() ? height.v : reached)[i] > 1e-5f && alpha_.v[i] < 1) : true;
      highlight.alpha.v[i] = there ? static_cast<float>(hi) : 0;
      shadow.alpha.v[i] = there ? static_cast<float>(lo) : 0;
    });
    parts.push_back(std::move(shadow));
    parts.push_back(std::move(highlight));
  }

  // The parts over the canvas, row by row: the parts below onto the
  // canvas; then, within the shape, the backdrop without the parts knocked
  // out, the layer at its fill in its mode and the parts above it, laid
  // over the canvas at the layer's alpha times its opacity (and the clip's,
  // and the layer mask's when it hides the effects).
  void Compose(std::span<uint32_t> canvas, const std::vector<Part>& parts, const EffectsClip* clip) const {
    const BlendMode layerMode = BlendModeOfKey(std::string_view(layer_.record.blendMode, 4)).value_or(BlendMode::kNormal);
    const auto opacity = static_cast<uint8_t>(layer_.record.opacity);
    const double fill = Unfilled() ? 0 : layer_.record.fill / 255.0;
    const std::array<double, 256>& unit = Units();
    const Rect drawn = Drawn();
    if (drawn.width == 0) return;
    const bool group = fx_.interiorAsGroup;
    const bool hides = fx_.layerMaskHides && !layer_.mask.empty();
    const bool text = layer_.record.kind == PsdKind::kText && doc_.layout.colorMode == 3;
    std::optional<TextBlend> textBlend;
    if (text) textBlend.emplace(TextGamma(layer_.record.blocks));
    const uint32_t kept = KeptChannels();
    // By bands of the work area's rows, each band of the parts made by rows
    // made first (as bytes of sources where nothing scales them, Scaled),
    // so that it is laid while still in the cache.
    int32_t band = 16;
    for (const Part& part : parts) {
      if (part.rows) band = std::max(band, part.bandRows);
    }
    const auto width = static_cast<size_t>(area_.width);
    const int32_t firstRow = drawn.y - area_.y, endRow = firstRow + drawn.height;
    const int32_t firstBand = firstRow / band, bands = (endRow - 1) / band + 1 - firstBand;
    // What the layer is over the backdrop where its fill is whole: itself
    // (else it is blended over the backdrop); and whether parts lie on it.
    const bool itself = !path_ && layerMode == BlendMode::kNormal && layer_.record.fill == 255 && !group;
    const bool above = std::any_of(parts.begin(), parts.end(), [](const Part& p) { return !p.below; });
    thread_local std::vector<std::vector<float>> madeFloats;
    thread_local std::vector<std::vector<uint8_t>> madeBytes;
    const auto composeRow = [&](int32_t row, int32_t bandTop) {
      const int32_t y = drawn.y + row, ay = y - area_.y;
      const auto n = static_cast<size_t>(drawn.width);
      const size_t madeAt = static_cast<size_t>(ay - bandTop) * width + static_cast<size_t>(drawn.x - area_.x);
      thread_local std::vector<uint32_t> srcs, backdrops, groups;
      thread_local std::vector<uint8_t> covers;
      srcs.resize(n), backdrops.resize(n), groups.resize(n), covers.resize(n);
      uint32_t* const src = srcs.data();
      uint32_t* const backdrop = backdrops.data();
      uint32_t* const group_ = groups.data();
      uint8_t* const cover = covers.data();
      const bool covered = covered_;
      if (text && !covered) std::fill_n(covers.data(), n, 255);
      const size_t at = Index(drawn.x - area_.x, ay);  // the row's first pixel in the planes
      const float* alphaRow = path_ ? alpha_.v.data() + at : nullptr;  // a shape's; others' below
      uint32_t* line = canvas.data() + static_cast<size_t>(y) * static_cast<size_t>(doc_.width) + drawn.x;
      for (size_t i = 0; i < n && covered; ++i) {
        const int32_t x = drawn.x + static_cast<int32_t>(i);
        uint32_t c = 255;
        if (clip) {
          const int32_t cx = x - clip->rect.x, cy = y - clip->rect.y;
          c = (cx < 0 || cy < 0 || cx >= clip->rect.width || cy >= clip->rect.height)
                  ? 0
                  : clip->alpha[static_cast<size_t>(cy) * static_cast<size_t>(clip->rect.width) + static_cast<size_t>(cx)];
        }
        if (hides) c = c * MaskAt(x, y) / 255;
        cover[i] = static_cast<uint8_t>(c);
      }
      const auto partRow = [&](const Part& part, bool scaleByCover) {
        const auto k = static_cast<size_t>(&part - parts.data());
        if (part.rows && !Scaled(part)) {
          const uint8_t* const sources = madeBytes[k].data() + madeAt;
          for (size_t i = 0; i < n; ++i) src[i] = part.color | uint32_t{sources[i]} << 24;
          return;
        }
        const float* const pa = part.rows ? madeFloats[k].data() + madeAt
                                : part.alpha.v.empty() ? nullptr
                                                       : part.alpha.v.data() + at;
        const uint32_t* const pc = part.colors.empty() ? nullptr : part.colors.data() + at;
        const bool scaled = scaleByCover && covered;  // else times 1
        PartRow({.src = src, .alpha = pa, .colors = pc, .color = part.color, .opacity = part.opacity,
                 .cover = scaled ? cover : nullptr, .count = n});
      };
      const auto blend = [&](BlendMode mode, uint32_t* dst, uint8_t opacity_) {
        BlendRow(mode, {.dst = dst, .src = src, .count = static_cast<int32_t>(n), .opacity = opacity_,
                              .x = drawn.x, .y = y});
      };
      thread_local std::vector<uint32_t> befores;
      if (kept) befores.assign(line, line + n);
      // Below: parts not knocked out, then the backdrop the shape sees, then the rest.
      for (const Part& part : parts) {
        if (!part.below || part.knockedOut) continue;
        partRow(part, true);
        blend(part.mode, line, opacity);
      }
      if (!itself) std::copy_n(line, n, backdrop);
      for (const Part& part : parts) {
        if (!part.below || !part.knockedOut) continue;
        partRow(part, true);
        blend(part.mode, line, opacity);
      }
      // The layer and the parts above it.
      const uint32_t layerAlpha = static_cast<uint32_t>(std::lround(group ? 255 : fill * 255)) << 24;
      // The layer's colour where it has pixels; a shape's at its pixels'
      // share of the shape (RelativeAlpha). Its alpha, but for a shape's,
      // is read here from its pixels as Prepare read it, rather than back
      // from the plane.
      thread_local std::vector<float> ownAlphas;
      const int32_t from = std::max(drawn.x, layer_.rect.x), to = std::min(drawn.x + drawn.width, layer_.rect.x + layer_.rect.width);
      const bool hasPixels = y >= layer_.rect.y && y < layer_.rect.y + layer_.rect.height && from < to;
      // Beside the layer's pixels (all of the row where it has none).
      const size_t before = hasPixels ? static_cast<size_t>(from - drawn.x) : n;
      const size_t after = hasPixels ? static_cast<size_t>(to - drawn.x) : n;
      if (!path_) {
        ownAlphas.resize(n);
        std::fill(ownAlphas.begin(), ownAlphas.begin() + static_cast<ptrdiff_t>(before), 0.0f);
        std::fill(ownAlphas.begin() + static_cast<ptrdiff_t>(after), ownAlphas.end(), 0.0f);
        alphaRow = ownAlphas.data();
      }
      std::fill(src, src + before, path_ ? 0 : layerAlpha);
      std::fill(src + after, src + n, path_ ? 0 : layerAlpha);
      if (hasPixels) {
        const size_t row0 = static_cast<size_t>(y - layer_.rect.y) * static_cast<size_t>(layer_.rect.width);
        const uint32_t* pixels = layer_.pixels.data() + row0 + (from - layer_.rect.x);
        // Its colours: its fill's under a stroke of its own, or the content
        // that stands for them.
        const uint32_t* colors = (stroke_ ? stroke_->fill.data() + row0 : layer_.pixels.data() + row0) + (from - layer_.rect.x);
        const EffectsContent* content = options_.content;
        uint32_t* const out = src + (from - drawn.x);
        if (!path_ && !(content && y >= content->rect.y && y < content->rect.y + content->rect.height)) {
          float* const alphas = ownAlphas.data() + (from - drawn.x);
          for (int32_t i = 0; i < to - from; ++i) {
            out[i] = (colors[i] & 0xFFFFFFu) | layerAlpha;
            alphas[i] = static_cast<float>(Alpha(pixels[i])) / 255.0f;
          }
        } else {
          for (int32_t x = from; x < to; ++x) {
            const uint32_t p = pixels[x - from];
            uint32_t c = colors[x - from];
            if (content && x >= content->rect.x && y >= content->rect.y && x < content->rect.x + content->rect.width &&
                y < content->rect.y + content->rect.height) {
              c = content->pixels[static_cast<size_t>(y - content->rect.y) * static_cast<size_t>(content->rect.width) +
                                  static_cast<size_t>(x - content->rect.x)];
            }
            if (!path_) ownAlphas[static_cast<size_t>(x - drawn.x)] = static_cast<float>(Alpha(p)) / 255.0f;
            out[x - from] = (c & 0xFFFFFFu) | (path_ ? RelativeAlpha(p, alphaRow[x - drawn.x], layerAlpha) : layerAlpha);
          }
        }
      }
      uint32_t* g = group_;
      if (itself && !above) {
        g = src;  // opaque over the backdrop: the layer itself
      } else if (group || itself) {
        std::copy_n(src, n, group_);
      } else {
        std::copy_n(backdrop, n, group_);
        blend(layerMode, g, 255);
      }
      for (const Part& part : parts) {
        if (part.below) continue;
        partRow(part, false);
        blend(part.mode, g, 255);
      }
      if (group) {
        for (size_t i = 0; i < n; ++i) src[i] = (group_[i] & 0xFFFFFFu) | static_cast<uint32_t>(std::lround(fill * Alpha(group_[i]))) << 24;
        std::copy_n(backdrop, n, group_);
        blend(layerMode, g, 255);
      }
      // Over the canvas at the layer's alpha (a type layer's in its text
      // gamma, render/text_blend.h).
      if (text) {
        const double layerOpacity = unit[opacity];
        const TextBlend* const gamma = &*textBlend;
        for (size_t i = 0; i < n; ++i) {
          const double t = alphaRow[i] * layerOpacity * unit[cover[i]];
          if (t <= 0) continue;
          const uint32_t b = line[i], o = g[i];
          if (t >= 1) {  // the group itself
            line[i] = Alpha(o) == 0 ? 0 : o;
            continue;
          }
          const double ab = unit[Alpha(b)], ao = unit[Alpha(o)];
          const double a = ab + (ao - ab) * t;
          if (a <= 0) {
            line[i] = 0;
            continue;
          }
          uint32_t out = static_cast<uint32_t>(a * 255 + 0.5) << 24;
          const double inverse = 1 / a;
          for (int c = 0; c < 3; ++c) {
            const uint32_t vb = b >> (8 * c) & 255, vo = o >> (8 * c) & 255;
            const double cb = gamma->Mixing(vb) * ab, co = gamma->Mixing(vo) * ao;
            const double v = gamma->Unmix((cb + (co - cb) * t) * inverse);
            out |= static_cast<uint32_t>(std::clamp(v + 0.5, 0.0, 255.0)) << (8 * c);
          }
          line[i] = out;
        }
      } else {
        LayOverRow({.line = line, .group = g, .alpha = alphaRow, .opacity = unit[opacity],
                    .cover = covered ? cover : nullptr, .count = n});
      }
      // The channels the layer does not blend into keep what they held
      // (premultiplied: the layer and its effects add nothing to them).
      for (size_t i = 0; i < n && kept; ++i) {
        const uint32_t b = befores[i], o = line[i];
        if (o == b) continue;
        uint32_t out = o;
        for (int c = 0; c < 3; ++c) {
          if (!(kept >> c & 1)) continue;
          const uint32_t v = Alpha(o) == 0 ? 0 : std::min<uint32_t>(255, ((b >> (8 * c) & 255) * Alpha(b) + Alpha(o) / 2) / Alpha(o));
          out = (out & ~(0xFFu << (8 * c))) | v << (8 * c);
        }
        line[i] = out;
      }
    };
    ForLines(bands, int64_t{drawn.width} * drawn.height * static_cast<int64_t>(parts.size() + 1), options_.threads,
             [&](int32_t b) {
      const int32_t top = (firstBand + b) * band, bottom = std::min(area_.height, top + band);
      madeFloats.resize(parts.size()), madeBytes.resize(parts.size());
      for (size_t k = 0; k < parts.size(); ++k) {
        const Part& part = parts[k];
        if (!part.rows) continue;
        const size_t count = static_cast<size_t>(bottom - top) * width;
        const bool bytes = !Scaled(part);
        if (bytes) {
          madeBytes[k].resize(count);
        } else {
          madeFloats[k].resize(count);
        }
        part.rows(top, bottom, [&](int32_t y, const float* values) {
          const size_t at = static_cast<size_t>(y - top) * width;
          if (bytes) {
            SourceAlphas(values, part.opacity, width, madeBytes[k].data() + at);
          } else {
            std::copy_n(values, width, madeFloats[k].data() + at);
          }
        });
      }
      for (int32_t ay = std::max(top, firstRow); ay < std::min(bottom, endRow); ++ay) composeRow(ay - firstRow, top);
    });
  }

  // The alpha of a shape's pixel p within the shape (coverage `shape`),
  // times `full` (an alpha in the top byte).
  static uint32_t RelativeAlpha(uint32_t p, float shape, uint32_t full) {
    if (shape <= 0) return 0;
    const double share = std::min(1.0, Alpha(p) / (255.0 * shape));
    return static_cast<uint32_t>(std::lround(share * (full >> 24))) << 24;
  }

  // The colour channels (bit 0 red, 1 green, 2 blue) that the layer is kept
  // from blending into: its "brst" block, the channels' numbers.
  uint32_t KeptChannels() const {
    const PsdBlock* block = FindBlock(layer_.record.blocks, "brst");
    uint32_t kept = 0;
    if (block == nullptr) return kept;
    const std::vector<uint8_t>& d = block->data;
    for (size_t at = 0; at + 4 <= d.size(); at += 4) {
      const uint32_t channel = uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
      if (channel < 3) kept |= 1u << channel;
    }
    return kept;
  }

  uint32_t MaskAt(int32_t x, int32_t y) const {
    const Rect& m = layer_.maskRect;
    const int32_t mx = x - m.x, my = y - m.y;
    if (mx < 0 || my < 0 || mx >= m.width || my >= m.height) return layer_.maskDefault;
    return layer_.mask[static_cast<size_t>(my) * static_cast<size_t>(m.width) + static_cast<size_t>(mx)];
  }

  const Document& doc_;
  const Layer& layer_;
  const LayerEffects& fx_;
  const EffectsOptions& options_;
  Rect content_ = layer_.rect;  // what Draw works from: the pixels with any alpha
  Rect area_;
  bool covered_ = false;  // what is drawn is cut by a clip or by the layer's mask (Compose)
  Plane alpha_;
  std::vector<Pattern> patterns_;
  bool patternsRead_ = false;
  Reservation memory_;
  EffectsScratch own_;
  EffectsScratch& scratch_;
  std::optional<VectorMask> path_;  // a shape's: what its effects take as its shape (ShapePath)
  std::optional<ShapeStroke> stroke_;  // a shape's own stroke, taken apart from its pixels
};

}  // namespace

bool DrawsEffects(const Layer& layer) { return layer.bare && layer.effects.drawn() && !layer.pixels.empty(); }

Rect EffectsRect(const Document& doc, const Layer& layer) {
  if (!DrawsEffects(layer)) return Intersect(layer.rect, {0, 0, doc.width, doc.height});
  const EffectsOptions options;
  const auto j = static_cast<size_t>(&layer - doc.layers.data());
  return Styler(doc, j, options).Drawn();
}

void DrawLayerEffects(std::span<uint32_t> canvas, const Document& doc, size_t j, const EffectsClip* clip,
                      const EffectsOptions& options) {
  Styler styler(doc, j, options);
  styler.Draw(canvas, clip);
}

std::vector<uint8_t> BareCoverage(const Layer& layer) {
  std::vector<uint8_t> alpha(layer.pixels.size());
  const uint32_t k = layer.record.opacity * uint32_t{layer.record.fill};
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<uint8_t>((Alpha(layer.pixels[i]) * k + 32512) / 65025);
  return alpha;
}

void BoxBlur2(std::vector<float>& plane, int32_t width, int32_t height, double size, float outside, int threads,
              EffectsScratch* scratch) {
  const int32_t w = BlurWidth(size);
  if (w == 0 || width <= 0 || height <= 0) return;
  // The blur reads its source while it writes its plane: the source is
  // the plane as it was, moved aside.
  EffectsScratch own;
  EffectsScratch& pool = scratch ? *scratch : own;
  std::vector<float> source = pool.Take<float>(plane.size());
  std::swap(source, plane);
  const auto row = [&](std::vector<float>& v, int32_t y) { return v.data() + static_cast<size_t>(y) * static_cast<size_t>(width); };
  Blur2(
      width, height, w, outside, threads, [&](int32_t y, float*) { return static_cast<const float*>(row(source, y)); },
      [&](int32_t y, const float* values) { std::copy_n(values, width, row(plane, y)); });
  pool.Give(std::move(source));
}

void DistanceTransform(const std::vector<uint8_t>& on, int32_t width, int32_t height, bool outsideOn,
                       std::vector<float>& distance, std::vector<int32_t>& nearest, int threads,
                       EffectsScratch* scratch, int32_t reach) {
  EffectsScratch own;
  distance.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  nearest.resize(distance.size());
  Distances(
      width, height, outsideOn, threads, scratch ? *scratch : own, [&](size_t i) { return on[i] != 0; },
      [&](size_t i, float d, int32_t n) { distance[i] = d, nearest[i] = n; }, reach);
}

namespace {

// A contour's table of 257 entries (0..1) from its points (x and y 0..255,
// in order of x): the ends' values before the first point and after the
// last, between(x) in between.
template <class Between>
std::vector<float> Tabulate(const std::vector<ContourPoint>& p, const Between& between) {
  std::vector<float> table(257);
  for (int i = 0; i <= 256; ++i) {
    const double x = std::min(255, i);
    const double y = x <= p.front().x ? p.front().y : x >= p.back().x ? p.back().y : between(x);
    table[static_cast<size_t>(i)] = static_cast<float>(std::clamp(y / 255, 0.0, 1.0));
  }
  return table;
}

}  // namespace

std::vector<float> ContourTable(const Contour& contour) {
  if (contour.points.size() < 2) {
    std::vector<float> table(257);
    for (int i = 0; i <= 256; ++i) table[static_cast<size_t>(i)] = std::min(1.0f, static_cast<float>(i) / 255.0f);
    return table;
  }
  const std::vector<ContourPoint>& p = contour.points;
  return Tabulate(p, [&](double x) {
    size_t k = 0;
    while (k + 2 < p.size() && x >= p[k + 1].x) ++k;
    const double span = p[k + 1].x - p[k].x;
    return span > 0 ? p[k].y + (p[k + 1].y - p[k].y) * (x - p[k].x) / span : p[k + 1].y;
  });
}

std::vector<float> GlossTable(const Contour& contour) {
  std::vector<ContourPoint> p = contour.points;
  std::ranges::stable_sort(p, {}, &ContourPoint::x);
  p.erase(std::unique(p.begin(), p.end(), [](const ContourPoint& a, const ContourPoint& b) { return a.x == b.x; }),
          p.end());
  if (p.size() < 2) return ContourTable(contour);
  // Each run of points between corners (the ends count as corners): a
  // natural cubic spline through them, its second derivatives m zero at
  // the run's ends.
  const size_t n = p.size();
  std::vector<double> m(n, 0.0);
  for (size_t first = 0; first + 1 < n;) {
    size_t last = first + 1;
    while (last + 1 < n && !p[last].corner) ++last;
    std::vector<double> c(n, 0.0), d(n, 0.0);
    for (size_t i = first + 1; i < last; ++i) {
      const double h0 = p[i].x - p[i - 1].x, h1 = p[i + 1].x - p[i].x;
      const double a = h0 / 6, b = (h0 + h1) / 3, r = (p[i + 1].y - p[i].y) / h1 - (p[i].y - p[i - 1].y) / h0;
      const double denominator = b - a * c[i - 1];
      c[i] = (h1 / 6) / denominator;
      d[i] = (r - a * d[i - 1]) / denominator;
    }
    for (size_t i = last; i-- > first + 1;) m[i] = d[i] - c[i] * m[i + 1];
    m[first] = m[last] = 0;
    first = last;
  }
  return Tabulate(p, [&](double x) {
    size_t k = 1;
    while (p[k].x < x) ++k;
    // Within a run the spline; a corner's own second derivative is that of
    // the run it ends or starts (zero).
    const double h = p[k].x - p[k - 1].x, t1 = p[k].x - x, t0 = x - p[k - 1].x;
    const double m0 = p[k - 1].corner ? 0 : m[k - 1], m1 = p[k].corner ? 0 : m[k];
    return m0 * t1 * t1 * t1 / (6 * h) + m1 * t0 * t0 * t0 / (6 * h) + (p[k - 1].y / h - m0 * h / 6) * t1 +
           (p[k].y / h - m1 * h / 6) * t0;
  });
}

float ApplyContour(const std::vector<float>& table, float t) {
  const float x = std::clamp(t, 0.0f, 1.0f) * 255.0f;
  const auto i = static_cast<size_t>(x);
  const float f = x - static_cast<float>(i);
  return table[i] + (table[i + 1] - table[i]) * f;
}

}  // namespace psdcomp
