// Rectangles of the document's coordinates: where two overlap.
#pragma once

#include <algorithm>
#include <cstdint>

#include "zinto/host/runtime.h"

namespace psdcomp {

// What `a` and `b` share; empty (all zero) when they do not overlap.
inline zinto::host::Rect Intersect(const zinto::host::Rect& a, const zinto::host::Rect& b) {
  const int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const int64_t right = std::min(int64_t{a.x} + a.width, int64_t{b.x} + b.width),
                bottom = std::min(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

// The part of `r` inside a width x height canvas.
inline zinto::host::Rect Inside(const zinto::host::Rect& r, int32_t width, int32_t height) {
  return Intersect(r, {0, 0, width, height});
}

}  // namespace psdcomp
