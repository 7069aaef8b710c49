// 32-bit arithmetic that wraps like the machine's, without signed-overflow
// undefined behaviour.
#pragma once

#include <stdint.h>

#include "module/abi.h"

namespace zinto {

ZINTO_INLINE int32_t WrapAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
ZINTO_INLINE int32_t WrapSub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
ZINTO_INLINE int32_t WrapMul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

// Whether [a, a + count) and [b, b + count) share a pixel.
ZINTO_INLINE bool RowsOverlap(const uint32_t* a, const uint32_t* b, int32_t count) {
  const uint64_t bytes = uint64_t(uint32_t(count)) * 4;
  const uint64_t pa = uint64_t(reinterpret_cast<uintptr_t>(a));
  const uint64_t pb = uint64_t(reinterpret_cast<uintptr_t>(b));
  return pa < pb + bytes && pb < pa + bytes;
}

}  // namespace zinto
