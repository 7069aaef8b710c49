// Color32: one pixel as four bytes r, g, b, a in memory order, straight
// alpha; handled as the little-endian word r | g << 8 | b << 16 | a << 24.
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

// Color32 to Color: each channel x becomes float(x) / 255, a true division.
ZINTO_INLINE Color ToColor(uint32_t word) {
  return {ToFloat(Channel(word, 0)) / 255.0f, ToFloat(Channel(word, 1)) / 255.0f, ToFloat(Channel(word, 2)) / 255.0f,
          ToFloat(Channel(word, 3)) / 255.0f};
}

// One channel of Color to Color32: clamp to [0, 1], scale by 255, round to
// nearest even, truncate to a 32-bit integer (of which the low 8 bits count).
ZINTO_INLINE int32_t ToByte(float v) { return TruncateToInt32(Mathf::Round(Mathf::Clamp01(v) * 255.0f)); }

ZINTO_INLINE uint32_t ToColor32(const Color& c) {
  return PackChannels(ToByte(c.r), ToByte(c.g), ToByte(c.b), ToByte(c.a));
}

}  // namespace zinto
