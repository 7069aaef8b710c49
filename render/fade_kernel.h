// The body of FadeRow (render/fade.h), compiled once for each form: without
// branches, each step the same float operation in the same order as one
// pixel at a time, so that the compiler lays it over vector lanes of either
// width and the bytes stay the same (no FMA, no contraction).
#pragma once

#include <algorithm>
#include <cstdint>

namespace psdcomp {
namespace {

void FadeRowOf(uint32_t* a, const uint32_t* b, const uint8_t* k, int32_t count) {
  for (int32_t x = 0; x < count; ++x) {
    const uint32_t now = a[x], was = b[x];
    const float t = static_cast<float>(k[x]) / 255.0f;
    const float aa = static_cast<float>(static_cast<int32_t>(now >> 24)) / 255.0f;
    const float ba = static_cast<float>(static_cast<int32_t>(was >> 24)) / 255.0f;
    const float alpha = ba + (aa - ba) * t;
    const float divisor = alpha > 0 ? alpha : 1.0f;
    uint32_t out = static_cast<uint32_t>(static_cast<int32_t>(alpha * 255.0f + 0.5f)) << 24;
    for (int c = 0; c < 3; ++c) {
      const float ac = static_cast<float>(static_cast<int32_t>(now >> (8 * c) & 255)) * aa;
      const float bc = static_cast<float>(static_cast<int32_t>(was >> (8 * c) & 255)) * ba;
      const float v = (bc + (ac - bc) * t) / divisor;
      out |= static_cast<uint32_t>(static_cast<int32_t>(std::min(std::max(v + 0.5f, 0.0f), 255.0f))) << (8 * c);
    }
    a[x] = now == was || k[x] == 255 ? now : alpha <= 0 ? 0 : out;
  }
}

}  // namespace
}  // namespace psdcomp
