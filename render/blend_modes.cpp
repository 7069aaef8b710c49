#include "render/blend_modes.h"

#include <algorithm>
#include <cmath>
#include <vector>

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

bool FillInsideFormula(BlendMode mode) {
  switch (mode) {
    case BlendMode::kColorBurn:
    case BlendMode::kLinearBurn:
    case BlendMode::kColorDodge:
    case BlendMode::kLinearDodge:
    case BlendMode::kVividLight:
    case BlendMode::kLinearLight:
    case BlendMode::kHardMix:
    case BlendMode::kDifference:
      return true;
    default:
      return false;
  }
}

namespace {

// The mode's formula with the fill f (0..1) inside it, on whole values
// 0..255; the faded source is rounded to a whole value.
float FilledChannel(BlendMode mode, float b, float s, float f) {
  using lanes1::F;
  const auto towards = [&](float neutral, float v) { return std::floor(neutral + (v - neutral) * f + 0.5f); };
  switch (mode) {
    case BlendMode::kColorBurn: return blend::Channel<BlendMode::kColorBurn>(F(b), F(towards(255, s))).v;
    case BlendMode::kLinearBurn: return blend::Channel<BlendMode::kLinearBurn>(F(b), F(towards(255, s))).v;
    case BlendMode::kColorDodge: return blend::Channel<BlendMode::kColorDodge>(F(b), F(towards(0, s))).v;
    case BlendMode::kLinearDodge: return blend::Channel<BlendMode::kLinearDodge>(F(b), F(towards(0, s))).v;
    case BlendMode::kDifference: return blend::Channel<BlendMode::kDifference>(F(b), F(towards(0, s))).v;
    case BlendMode::kLinearLight: return std::clamp(b + std::floor((s + s - 256) * f + 0.5f), 0.0f, 255.0f);
    case BlendMode::kVividLight: {
      // Each half is a burn or a dodge by 2s or 2s - 255, faded as those.
      if (s <= 127) {
        const float t = towards(255, s + s);
        return t == 0 ? 0 : b == 255 ? 255 : 255 - std::min(255.0f, (255 - b) * 255 / t);
      }
      const float t = towards(0, s + s - 255);
      return t == 255 ? 255 : b == 0 ? 0 : std::min(255.0f, b * 255 / (255 - t));
    }
    case BlendMode::kHardMix:
      if (f >= 1) return blend::Channel<BlendMode::kHardMix>(F(b), F(s)).v;
      return std::clamp(std::floor((b - (255 - s) * f) / (1 - f) + 0.5f), 0.0f, 255.0f);
    default:
      return s;
  }
}

}  // namespace

void BlendRowFilled(BlendMode mode, const BlendRowArgs& row, uint8_t fill) {
  if (fill == 255) return BlendRowScalar(mode, row);
  if (!FillInsideFormula(mode)) {
    // The fill scales the alpha, as the decoder applies it.
    std::vector<uint32_t> src(row.src, row.src + row.count);
    for (uint32_t& p : src) p = (p & 0xFFFFFFu) | ((p >> 24) * fill + 127) / 255 << 24;
    BlendRowArgs scaled = row;
    scaled.src = src.data();
    return BlendRowScalar(mode, scaled);
  }
  // As the kernels round (render/blend_kernels.h), with the fill inside:
  //   premultiplied = (1 - a) x backdrop premultiplied + a x ((1 - b) x fill x Cs + b x B)
  //   alpha         = b + (1 - b) x a x fill
  const float f = static_cast<float>(fill) / 255.0f;
  const auto round = [](float v) { return std::floor(v + 0.5f); };
  for (int32_t i = 0; i < row.count; ++i) {
    const uint32_t s = row.src[i], d = row.dst[i];
    uint32_t alpha = s >> 24;
    if (row.coverage) alpha = blend::Div255(lanes1::I(static_cast<int32_t>(alpha * row.coverage[i]))).v;
    alpha = blend::Div255(lanes1::I(static_cast<int32_t>(alpha * row.opacity))).v;
    if (alpha == 0) continue;
    const float a = static_cast<float>(alpha) / 255.0f, back = static_cast<float>(d >> 24), bn = back / 255.0f;
    const float outAlpha = back + round((255.0f - back) * a * f);
    if (outAlpha <= 0) continue;
    uint32_t out = static_cast<uint32_t>(outAlpha) << 24;
    for (int k = 0; k < 3; ++k) {
      const float cs = static_cast<float>(s >> (8 * k) & 255), cb = static_cast<float>(d >> (8 * k) & 255);
      const float blended = FilledChannel(mode, cb, cs, f);
      const float premultiplied = round(round(cb * back / 255.0f) * (1 - a) + a * ((1 - bn) * f * cs + bn * blended));
      out |= std::min(static_cast<uint32_t>(premultiplied * 255.0f / outAlpha + 0.5f + 1.0f / 1024.0f), 255u)
             << (8 * k);
    }
    row.dst[i] = out;
  }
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
