// Plain models of the pixel arithmetic and of both jobs, written straight
// from their rules with scalar C++ and no shared code with the library.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Output i gets layers n*i .. n*(i+1)-1 (those that exist), placed at their
// rectangles, rows mirrored when flipY.
inline void Flatten(const std::vector<Layer>& layers, int32_t perOutput, bool flipY, int32_t index, int32_t outW,
                    int32_t outH, std::vector<uint32_t>& out) {
  const int64_t first = int64_t{perOutput} * index;
  const int64_t stop = int64_t{perOutput} * (index + 1);
  for (int64_t j = first; j < stop && j < int64_t(layers.size()); ++j) {
    const Layer& layer = layers[size_t(j)];
    for (int64_t y = 0; y < layer.rect.height; ++y) {
      const int64_t dstY = layer.rect.y + y;
      if (dstY < 0 || dstY >= outH) continue;
      const int64_t row = flipY ? outH - 1 - dstY : dstY;
      for (int64_t x = 0; x < layer.rect.width; ++x) {
        const int64_t dstX = layer.rect.x + x;
        if (dstX < 0 || dstX >= outW) continue;
        uint32_t& d = out[size_t(row * outW + dstX)];
        d = Blend(layer.pixels[size_t(y * layer.rect.width + x)], d);
      }
    }
  }
}

// Group output covering `rect` of the document gets layers lastLayer down to
// firstLayer; a layer's buffer row s lies at document row y + height-1-s.
inline void ConvertGroup(const std::vector<Layer>& layers, int32_t firstLayer, int32_t lastLayer, Rect rect,
                         std::vector<uint32_t>& out) {
  for (int64_t j = lastLayer; j >= firstLayer; --j) {
    const Layer& layer = layers[size_t(j)];
    if (!layer.present) continue;
    const Rect& l = layer.rect;
    for (int64_t s = 0; s < l.height; ++s) {
      const int64_t r = int64_t{l.y} + (l.height - 1 - s) - rect.y;
      if (r < 0 || r >= rect.height) continue;
      for (int64_t x = 0; x < l.width; ++x) {
        const int64_t c = int64_t{l.x} + x - rect.x;
        if (c < 0 || c >= rect.width) continue;
        uint32_t& d = out[size_t(r * rect.width + c)];
        d = Blend(layer.pixels[size_t(s * l.width + x)], d);
      }
    }
  }
}

}  // namespace zinto::model
