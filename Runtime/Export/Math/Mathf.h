#pragma once

#include "Runtime/Export/Math/Lanes.h"

namespace zinto::Mathf {

// 0 below 0, 1 above 1, else v; a NaN passes through.
ZINTO_INLINE float Clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// The nearest integer; a tie goes to the even neighbour.
ZINTO_INLINE float Round(float v) { return RoundToNearestEven(v); }

}  // namespace zinto::Mathf
