#include "render/text_blend.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>

#include "psd/descriptor.h"

namespace psdcomp {
namespace {

double DecodeSrgb(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double EncodeSrgb(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

}  // namespace

double TextGamma(const std::vector<PsdBlock>& blocks) {
  constexpr double kEditor = 1.45, kPlatform = 1.10;
  const PsdBlock* block = FindBlock(blocks, "TySh");
  if (block == nullptr) block = FindBlock(blocks, "tySh");
  // Version (2), transform (6 doubles), text version (2), then the
  // versioned text descriptor.
  constexpr size_t kTextDescriptor = 2 + 6 * 8 + 2;
  if (block == nullptr || block->data.size() <= kTextDescriptor) return kEditor;
  const Descriptor text = ReadVersionedDescriptor(std::span(block->data).subspan(kTextDescriptor));
  const std::string_view method = text.root.Text("AntA");
  return method == "antiAliasPlatformLCD" || method == "antiAliasPlatformGray" ? kPlatform : kEditor;
}

TextBlend::TextBlend(double gamma) : gamma_(gamma) {
  for (size_t v = 0; v < mixing_.size(); ++v) {
    mixing_[v] = std::pow(DecodeSrgb(static_cast<double>(v) / 255), 1 / gamma);
  }
}

double TextBlend::Unmix(double mixed) const { return EncodeSrgb(std::pow(std::max(mixed, 0.0), gamma_)) * 255; }

void TextBlend::LayRow(uint32_t* dst, const uint32_t* src, int32_t count) const {
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t s = src[i], d = dst[i];
    const double as = (s >> 24) / 255.0, ab = (d >> 24) / 255.0;
    if (as == 0) continue;
    const double below = ab * (1 - as), alpha = as + below;
    uint32_t out = static_cast<uint32_t>(std::lround(alpha * 255)) << 24;
    for (int shift = 0; shift < 24; shift += 8) {
      const double w = (as * mixing_[s >> shift & 255] + below * mixing_[d >> shift & 255]) / alpha;
      out |= static_cast<uint32_t>(std::lround(std::clamp(Unmix(w), 0.0, 255.0))) << shift;
    }
    dst[i] = out;
  }
}

}  // namespace psdcomp
