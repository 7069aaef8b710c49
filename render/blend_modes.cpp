#include "render/blend_modes.h"

#include "render/blend_kernels.h"
#include "render/blend_lanes_scalar.h"

namespace psdcomp {

// render/blend_modes_avx2.cpp and _avx512.cpp, compiled for AVX2 and AVX-512F.
void BlendRowAvx2(BlendMode mode, const BlendRowArgs& row);
void BlendRowAvx512(BlendMode mode, const BlendRowArgs& row);

namespace {

// The dissolve pattern's value at a document position, 0..254: a pixel is
// drawn where it lies below the pixel's alpha, so an alpha of a/255 draws
// a share a/255 of the pixels, 255 all of them and 0 none.
uint32_t DissolveThreshold(uint32_t x, uint32_t y) {
  uint32_t h = x * 0x9E3779B1u ^ (y * 0x85EBCA77u + 0x165667B1u);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h % 255;
}

// Dissolve: each pixel drawn whole (normal, at the coverage) where the
// pattern lies below its alpha times the opacity, else left out.
void Dissolve(const BlendRowArgs& row) {
  for (int32_t i = 0; i < row.count; ++i) {
    const uint32_t alpha = blend::Div255(lanes1::I(static_cast<int32_t>((row.src[i] >> 24) * row.opacity))).v;
    const uint32_t x = static_cast<uint32_t>(row.x) + static_cast<uint32_t>(i);  // wraps, as the pattern may
    if (DissolveThreshold(x, static_cast<uint32_t>(row.y)) >= alpha) continue;
    const uint32_t drawn = row.src[i] | 0xFF000000u;
    blend::BlendGroup<lanes1::Lanes, BlendMode::kNormal>(&drawn, row.dst + i, row.coverage ? row.coverage + i : nullptr,
                                                         255);
  }
}

// The widest form the processor (and the system, which must save the
// vector registers) has.
BlendForm WidestForm() {
  static const BlendForm form = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return BlendForm::kAvx512;
    if (__builtin_cpu_supports("avx2")) return BlendForm::kAvx2;
    return BlendForm::kScalar;
  }();
  return form;
}

}  // namespace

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

void BlendRowScalar(BlendMode mode, const BlendRowArgs& row) {
  if (mode == BlendMode::kDissolve) return Dissolve(row);
  blend::BlendRowWith<lanes1::Lanes>(mode, row);
}

bool BlendFormAvailable(BlendForm form) { return form <= WidestForm(); }

void BlendRowIn(BlendForm form, BlendMode mode, const BlendRowArgs& row) {
  if (mode == BlendMode::kDissolve || form == BlendForm::kScalar) return BlendRowScalar(mode, row);
  if (form == BlendForm::kAvx512) return BlendRowAvx512(mode, row);
  BlendRowAvx2(mode, row);
}

void BlendRow(BlendMode mode, const BlendRowArgs& row) { BlendRowIn(WidestForm(), mode, row); }

}  // namespace psdcomp
