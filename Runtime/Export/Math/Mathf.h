#pragma once

#include "Runtime/Export/Math/Lanes.h"

namespace zinto::Mathf {

// 0 below 0, 1 above 1, else v; a NaN passes through.
template <class F>
ZINTO_INLINE F Clamp01(F v) {
  const F zero = Splat<F>(0.0f);
  const F one = Splat<F>(1.0f);
  return Select(v < zero, zero, Select(v > one, one, v));
}

// The nearest integer; a tie goes to the even neighbour.
template <class F>
ZINTO_INLINE F Round(F v) {
  return RoundToNearestEven(v);
}

}  // namespace zinto::Mathf
