// The byte order of every number in a PSD file.
#pragma once

#include <cstdint>

namespace psdcomp {

// The `size`-byte big-endian number at `p` (size at most 8).
inline uint64_t ReadBigEndian(const uint8_t* p, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | p[i];
  return value;
}

}  // namespace psdcomp
