// Pixel-buffer helpers for tests that run the jobs through the host.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace zinto::test {

using Pixels = std::vector<uint32_t>;

inline uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return r | g << 8 | b << 16 | uint32_t(a) << 24;
}

// Pixels of the kinds real layers have: transparent, opaque, soft edges,
// and anything else.
inline uint32_t RandomPixel(std::mt19937& rng) {
  const uint32_t bits = rng();
  switch (rng() % 4) {
    case 0: return bits & 0x00FFFFFFu;
    case 1: return bits | 0xFF000000u;
    default: return bits;
  }
}

inline Pixels RandomPixels(std::mt19937& rng, size_t count) {
  Pixels pixels(count);
  for (uint32_t& p : pixels) p = RandomPixel(rng);
  return pixels;
}

}  // namespace zinto::test
