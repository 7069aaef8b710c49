// Placeholder until the blend kernels land: every mode is laid as normal.
#include "render/blend_modes.h"

#include <cmath>

namespace psdcomp {

std::optional<BlendMode> BlendModeOfKey(std::string_view key) {
  struct Entry {
    std::string_view key;
    BlendMode mode;
  };
  static constexpr Entry kModes[] = {
      {"norm", BlendMode::kNormal},      {"diss", BlendMode::kDissolve},     {"dark", BlendMode::kDarken},
      {"mul ", BlendMode::kMultiply},    {"idiv", BlendMode::kColorBurn},    {"lbrn", BlendMode::kLinearBurn},
      {"dkCl", BlendMode::kDarkerColor}, {"lite", BlendMode::kLighten},      {"scrn", BlendMode::kScreen},
      {"div ", BlendMode::kColorDodge},  {"lddg", BlendMode::kLinearDodge},  {"lgCl", BlendMode::kLighterColor},
      {"over", BlendMode::kOverlay},     {"sLit", BlendMode::kSoftLight},    {"hLit", BlendMode::kHardLight},
      {"vLit", BlendMode::kVividLight},  {"lLit", BlendMode::kLinearLight},  {"pLit", BlendMode::kPinLight},
      {"hMix", BlendMode::kHardMix},     {"diff", BlendMode::kDifference},   {"smud", BlendMode::kExclusion},
      {"fsub", BlendMode::kSubtract},    {"fdiv", BlendMode::kDivide},       {"hue ", BlendMode::kHue},
      {"sat ", BlendMode::kSaturation},  {"colr", BlendMode::kColor},        {"lum ", BlendMode::kLuminosity},
      {"pass", BlendMode::kPassThrough},
  };
  for (const Entry& entry : kModes) {
    if (entry.key == key) return entry.mode;
  }
  return std::nullopt;
}

void BlendRowScalar(BlendMode, const BlendRowArgs& row) {
  for (int32_t i = 0; i < row.count; ++i) {
    const uint32_t s = row.src[i], d = row.dst[i];
    const float cover = (row.coverage ? row.coverage[i] : 255) / 255.0f * (row.opacity / 255.0f);
    const float sa = static_cast<float>(s >> 24) / 255.0f * cover, da = static_cast<float>(d >> 24) / 255.0f;
    const float a = sa + da * (1 - sa);
    if (a <= 0) {
      row.dst[i] = 0;
      continue;
    }
    uint32_t out = static_cast<uint32_t>(std::lround(a * 255)) << 24;
    for (int c = 0; c < 3; ++c) {
      const float sc = static_cast<float>(s >> (8 * c) & 255), dc = static_cast<float>(d >> (8 * c) & 255);
      out |= static_cast<uint32_t>(std::lround((sa * sc + (1 - sa) * da * dc) / a)) << (8 * c);
    }
    row.dst[i] = out;
  }
}

void BlendRow(BlendMode mode, const BlendRowArgs& row) { BlendRowScalar(mode, row); }

}  // namespace psdcomp
