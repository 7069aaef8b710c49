// Plain models of the pixel arithmetic and of both jobs, written straight
// from their rules with scalar C++ and no shared code with the library.
#pragma once

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace zinto::model {

struct Pixel {
  uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

inline uint32_t Word(Pixel p) { return p.r | p.g << 8 | p.b << 16 | uint32_t(p.a) << 24; }
inline Pixel FromWord(uint32_t w) { return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}; }

inline uint8_t ToByte(float v) {
  float u = v;
  if (u < 0.0f) u = 0.0f;
  else if (u > 1.0f) u = 1.0f;
  if (std::isnan(u)) return 0;
  const float n = std::nearbyint(u * 255.0f);  // default rounding mode: nearest, ties to even
  return static_cast<uint8_t>(static_cast<int32_t>(n));
}

inline uint32_t Blend(uint32_t source, uint32_t destination) {
  const Pixel s = FromWord(source), d = FromWord(destination);
  const float sr = float(s.r) / 255.0f, sg = float(s.g) / 255.0f, sb = float(s.b) / 255.0f, sa = float(s.a) / 255.0f;
  const float dr = float(d.r) / 255.0f, dg = float(d.g) / 255.0f, db = float(d.b) / 255.0f, da = float(d.a) / 255.0f;
  const float oneMinus = 1.0f - sa;
  const float t = da * oneMinus;
  const float alpha = sa + t;
  const float k = alpha > 0.0f ? 1.0f / alpha : 1.0f;
  const float pr = sr * sa, pg = sg * sa, pb = sb * sa;
  const float qr = dr * t, qg = dg * t, qb = db * t;
  return Word({ToByte((pr + qr) * k), ToByte((pg + qg) * k), ToByte((pb + qb) * k), ToByte(alpha)});
}

struct Rect {
  int32_t x, y, width, height;
};

struct Layer {
  std::vector<uint32_t> pixels;  // width * height, row-major
  Rect rect;
  bool present = true;  // false: address 0 (layer-group job only)
};

// The signed 32-bit result of an exact sum or product, as the jobs' index
// arithmetic computes it (two's complement wrap-around).
inline int32_t Wrap32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Pixel `index` of the pixel buffer at `address` (a layer address as the job
// record holds it).
inline const uint32_t& PixelAt(uint64_t address, int64_t index) {
  return *reinterpret_cast<const uint32_t*>(address + static_cast<uint64_t>(index) * 4);
}

inline uint64_t AddressOf(const std::vector<uint32_t>& pixels) { return reinterpret_cast<uint64_t>(pixels.data()); }

// The offsets k in [0, count) with 0 <= first + k < size. The rules skip a
// pixel (or row) whose 32-bit position first + k lies outside [0, size). For
// a 32-bit first and 0 <= k < 2^31 that sum wraps only when the exact sum is
// 2^31 or more, and then to a negative value: skipped either way. So the
// exact range gives the pixels of the rules without visiting the skipped ones
// one by one (which matters for widths near 2^31).
struct Span {
  int64_t begin, end;
};
inline Span Landing(int32_t first, int32_t count, int32_t size) {
  const int64_t begin = std::max<int64_t>(0, -int64_t{first});
  const int64_t end = std::min<int64_t>(count, int64_t{size} - first);
  return {begin, std::max(begin, end)};
}

// One flatten layer, its pixels at `source`, laid over `out` (outW x outH):
// rows in increasing y, columns in increasing x, each pixel read, blended and
// stored before the next is read. `source` may alias `out`.
inline void FlattenLayer(uint64_t source, Rect rect, bool flipY, int32_t outW, int32_t outH, uint32_t* out) {
  if (rect.height <= 0 || rect.width <= 0) return;
  const Span rows = Landing(rect.y, rect.height, outH), columns = Landing(rect.x, rect.width, outW);
  for (int64_t y = rows.begin; y < rows.end; ++y) {
    const int64_t dstY = rect.y + y;
    const int64_t row = flipY ? outH - 1 - dstY : dstY;
    for (int64_t x = columns.begin; x < columns.end; ++x) {
      const uint32_t s = PixelAt(source, y * rect.width + x);
      uint32_t& d = out[row * outW + rect.x + x];
      d = Blend(s, d);
    }
  }
}

// Output i gets layers first = n*i up to stop = n*(i+1) (both products in
// 32-bit arithmetic) that exist, placed at their rectangles, rows mirrored when
// flipY. A negative layer index there is a range failure of the job, which this
// model does not follow: it throws instead.
inline void Flatten(const std::vector<Layer>& layers, int32_t perOutput, bool flipY, int32_t index, int32_t outW,
                    int32_t outH, uint32_t* out) {
  const int32_t first = Wrap32(int64_t{perOutput} * index);
  const int32_t stop = Wrap32(int64_t{perOutput} * (int64_t{index} + 1));
  for (int32_t j = first; j < stop && j < static_cast<int32_t>(layers.size()); ++j) {
    if (j < 0) throw std::out_of_range("flatten model: negative layer index (the job fails its read)");
    const Layer& layer = layers[size_t(j)];
    FlattenLayer(AddressOf(layer.pixels), layer.rect, flipY, outW, outH, out);
  }
}
inline void Flatten(const std::vector<Layer>& layers, int32_t perOutput, bool flipY, int32_t index, int32_t outW,
                    int32_t outH, std::vector<uint32_t>& out) {
  Flatten(layers, perOutput, flipY, index, outW, outH, out.data());
}

// One layer-group layer, its pixels at `source`, placed in document
// coordinates over the group output that covers `rect`: placement row y (in
// increasing order) lies at document row l.y + y and is the layer's buffer row
// height-1-y; columns in increasing x; each pixel stored before the next is
// read. `source` may alias `out`.
inline void ConvertLayer(uint64_t source, Rect l, Rect rect, uint32_t* out) {
  if (l.height <= 0 || l.width <= 0) return;
  const int32_t dy = Wrap32(int64_t{l.y} - rect.y), dx = Wrap32(int64_t{l.x} - rect.x);
  const Span rows = Landing(dy, l.height, rect.height), columns = Landing(dx, l.width, rect.width);
  for (int64_t y = rows.begin; y < rows.end; ++y) {
    const int64_t r = dy + y, s = l.height - 1 - y;
    for (int64_t x = columns.begin; x < columns.end; ++x) {
      const uint32_t p = PixelAt(source, s * l.width + x);
      uint32_t& d = out[r * rect.width + dx + x];
      d = Blend(p, d);
    }
  }
}

// Group output covering `rect` of the document gets layers lastLayer down to
// firstLayer, skipping those without pixels, so that the lowest index ends on
// top. A layer index outside `layers` is a range failure of the job, which
// this model does not follow: it throws instead.
inline void ConvertGroup(const std::vector<Layer>& layers, int32_t firstLayer, int32_t lastLayer, Rect rect,
                         uint32_t* out) {
  if (lastLayer < firstLayer) return;
  for (int32_t j = lastLayer;; --j) {
    if (j < 0 || j >= static_cast<int32_t>(layers.size())) {
      throw std::out_of_range("layer-group model: layer index outside the layers (the job fails its read)");
    }
    const Layer& layer = layers[size_t(j)];
    if (layer.present) ConvertLayer(AddressOf(layer.pixels), layer.rect, rect, out);
    if (j == firstLayer) break;
  }
}
inline void ConvertGroup(const std::vector<Layer>& layers, int32_t firstLayer, int32_t lastLayer, Rect rect,
                         std::vector<uint32_t>& out) {
  ConvertGroup(layers, firstLayer, lastLayer, rect, out.data());
}

}  // namespace zinto::model
