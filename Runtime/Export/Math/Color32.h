// Color32: one pixel as four bytes r, g, b, a in memory order, straight
// alpha; handled as the little-endian word r | g << 8 | b << 16 | a << 24.
// The two conversions to and from Color are templates over the lane type.
#pragma once

#include <stdint.h>

#include "Runtime/Export/Math/Color.h"
#include "Runtime/Export/Math/Lanes.h"
#include "Runtime/Export/Math/Mathf.h"

namespace zinto {

struct Color32 {
  uint8_t r, g, b, a;
};
static_assert(sizeof(Color32) == 4);

template <class F>
struct LanesOf;
template <>
struct LanesOf<float> {
  using Word = uint32_t;
};
template <>
struct LanesOf<Float8> {
  using Word = Int8;
};

// Color32 to Color: each channel x becomes float(x) / 255, a true division.
template <class F, class W>
ZINTO_INLINE ColorOf<F> ToColor(W word) {
  const F scale = Splat<F>(255.0f);
  return {ToFloat(Channel(word, 0)) / scale, ToFloat(Channel(word, 1)) / scale, ToFloat(Channel(word, 2)) / scale,
          ToFloat(Channel(word, 3)) / scale};
}

// One channel of Color to Color32: clamp to [0, 1], scale by 255, round to
// nearest even, truncate to a 32-bit integer.
template <class F>
ZINTO_INLINE auto ToByte(F v) {
  return TruncateToInt32(Mathf::Round(Mathf::Clamp01(v) * Splat<F>(255.0f)));
}

template <class F>
ZINTO_INLINE typename LanesOf<F>::Word ToColor32(const ColorOf<F>& c) {
  return PackChannels(ToByte(c.r), ToByte(c.g), ToByte(c.b), ToByte(c.a));
}

}  // namespace zinto
