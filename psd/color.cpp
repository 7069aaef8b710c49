/*
 * Turns decoded 16-bit samples of each supported PSD colour mode into sRGB, and gives sRGB-to-CMYK
 * round trips and sampled lookup tables from ICC profiles. The ColorConversion constructor does
 * everything that can be refused: it checks mode and depth, reads the palette and builds the
 * LittleCMS transform, so that Convert only has to pick a path by mode. CMYK work prefers the
 * document's own profile and falls back to the standard one, whose bytes are read once and shared,
 * as is the sRGB curve table.
 */
#include "psd/color.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "psd/error.h"

namespace psdcomp {
namespace {

// As the editor shows a CMYK document on screen: of perceptual, relative
// colorimetric with and without black point compensation, this one comes
// closest to the editor's own thumbnails of the CMYK test documents.
constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;
constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION;

// Linear light (a 16-bit sample) encoded with the sRGB curve, rounded.
const std::array<uint16_t, 65536>& SrgbEncoding() {
  // Built on first use; initialising a local static is thread-safe, so several threads may ask for
  // it at once.
  static const std::array<uint16_t, 65536> table = [] {
    std::array<uint16_t, 65536> t{};
    for (size_t q = 0; q < t.size(); ++q) {
      const double linear = static_cast<double>(q) / 65535.0;
      // The sRGB curve is a straight line near black: q = 205 is 0.003128, below the threshold,
      // and gives 12.92 * 205 = 2649 rounded; from q = 206 on the power applies.
      const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
      t[q] = static_cast<uint16_t>(std::lround(std::clamp(encoded, 0.0, 1.0) * 65535.0));
    }
    return t;
  }();
  return table;
}

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// The standard CMYK profile, read once.
const std::vector<uint8_t>& StandardCmykProfile() {
  // A file that cannot be opened leaves the vector empty, and that result is kept for the rest of
  // the process; callers test for empty.
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> data;
    if (FILE* file = std::fopen(kStandardCmykProfile, "rb")) {
      uint8_t chunk[1 << 16];
      for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) data.insert(data.end(), chunk, chunk + n);
      std::fclose(file);
    }
    return data;
  }();
  return bytes;
}

// The embedded profile when it is one of `space`, else null.
Profile EmbeddedProfile(const PsdLayout& layout, cmsColorSpaceSignature space) {
  const PsdBlock* icc = FindBlock(layout.resources, "1039");
  if (!icc || icc->data.empty()) return nullptr;
  Profile profile(cmsOpenProfileFromMem(icc->data.data(), static_cast<cmsUInt32Number>(icc->data.size())));
  // A profile for another colour space would not match the sample format given to
  // cmsCreateTransform, so it counts as absent and the caller's fallback applies.
  if (profile && cmsGetColorSpace(profile.get()) != space) profile.reset();
  return profile;
}

}  // namespace

// Owns the LittleCMS handle alone: the profiles can be closed once a transform has been made from
// them.
struct ColorConversion::Transform {
  cmsHTRANSFORM handle = nullptr;
  ~Transform() {
    if (handle) cmsDeleteTransform(handle);
  }
};

// The mode and depth pairs the constructor accepts; Convert relies on this check and does not
// repeat it.
bool ReadsColorMode(uint16_t mode, uint16_t depth) {
  switch (mode) {
    case kModeBitmap:
      return depth == 1;
    case kModeIndexed:
      return depth == 8;
    case kModeGrayscale:
    case kModeRgb:
    case kModeMultichannel:
    case kModeDuotone:
      return depth == 8 || depth == 16 || depth == 32;
    case kModeCmyk:
    case kModeLab:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// Samples per pixel that Convert reads. Bitmap, indexed, duotone and multichannel documents count
// as one, like grayscale.
int ColorChannels(uint16_t mode) { return mode == kModeRgb || mode == kModeLab ? 3 : mode == kModeCmyk ? 4 : 1; }

ColorConversion::ColorConversion(const PsdLayout& layout, const std::string& name)
    : mode_(layout.colorMode), depth_(layout.depth) {
  const auto refuse = [&](const std::string& why) { throw Error(kExitBadInput, name + ": cannot decode: " + why); };
  if (!ReadsColorMode(mode_, depth_)) {
    refuse("colour mode " + std::to_string(mode_) + " at " + std::to_string(depth_) + " bits is not read");
  }
  channels_ = ColorChannels(mode_);
  // Convert's RGB path applies the linear-to-sRGB curve whatever the depth, so it suits only RGB
  // documents for which this is false.
  direct_ = (mode_ == kModeRgb || mode_ == kModeGrayscale) && depth_ != 32;
  if (mode_ == kModeIndexed) {
    const std::vector<uint8_t>& data = layout.colorModeData;
    if (data.size() < 768) {
      refuse("the indexed colour document has a palette of " + std::to_string(data.size()) +
             " bytes where 768 are needed");
    }
    for (size_t i = 0; i < 256; ++i) {
      // The palette is stored by plane: 256 reds, then the greens, then the blues, so entry 5 has
      // its green at byte 261. Times 257 stretches 8 bits to 16 exactly, 255 becoming 65535.
      for (size_t c = 0; c < 3; ++c) palette_[i][c] = static_cast<uint16_t>(data[c * 256 + i] * 257);
    }
    const PsdBlock* transparent = FindBlock(layout.resources, "1047");
    if (transparent && transparent->data.size() >= 2) {
      // A big-endian 16-bit index; one beyond the palette leaves transparentIndex_ as it was.
      const int index = transparent->data[0] << 8 | transparent->data[1];
      if (index < 256) transparentIndex_ = index;
    }
  }
  // The other modes need no profile and leave transform_ empty; Convert uses it for CMYK and Lab
  // alone.
  if (mode_ != kModeCmyk && mode_ != kModeLab) return;

  Profile source;
  cmsUInt32Number format = 0;
  if (mode_ == kModeCmyk) {
    source = EmbeddedProfile(layout, cmsSigCmykData);
    if (!source) {
      const std::vector<uint8_t>& standard = StandardCmykProfile();
      if (!standard.empty()) {
        source.reset(cmsOpenProfileFromMem(standard.data(), static_cast<cmsUInt32Number>(standard.size())));
      }
      if (!source) {
        refuse(std::string("the CMYK document embeds no profile and the standard one (") + kStandardCmykProfile +
               ", Debian package libgs-common) cannot be read");
      }
    }
    format = TYPE_CMYK_16_REV;  // 0 is full ink
  } else {
    source = EmbeddedProfile(layout, cmsSigLabData);
    // Without a usable embedded profile the samples are taken as plain Lab; the null white point
    // means D50.
    if (!source) source.reset(cmsCreateLab4Profile(nullptr));
    format = TYPE_Lab_16;
  }
  const Profile srgb(cmsCreate_sRGBProfile());
  transform_ = std::make_unique<Transform>();
  // Lab is converted exactly: LittleCMS's precalculated table, interpolated
  // across the edge of the sRGB gamut, is up to 48 steps off there. CMYK
  // goes through it (a mean of 0.2 steps off, five times faster).
  const cmsUInt32Number flags = kFlags | (mode_ == kModeLab ? cmsFLAGS_NOOPTIMIZE : 0);
  // The output format has a fourth channel that LittleCMS skips, so the result lands in RGBA
  // layout and Convert fills in the alpha.
  transform_->handle = cmsCreateTransform(source.get(), format, srgb.get(), TYPE_RGBA_16, kIntent, flags);
  if (!transform_->handle) refuse("LittleCMS cannot convert its colours to sRGB with the profile it embeds");
}

ColorConversion::~ColorConversion() = default;

// Reads count pixels of interleaved samples, ColorChannels(mode_) to each, and writes four values
// per pixel to rgba, which must have room for 4 * count.
void ColorConversion::Convert(const uint16_t* samples, size_t count, uint16_t* rgba) const {
  const auto put = [&](size_t x, uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
    rgba[4 * x] = r, rgba[4 * x + 1] = g, rgba[4 * x + 2] = b, rgba[4 * x + 3] = a;
  };
  switch (mode_) {
    case kModeBitmap:
      for (size_t x = 0; x < count; ++x) {
        // Bitmap samples count ink, so they are inverted: 0 becomes white and 65535 black.
        const auto grey = static_cast<uint16_t>(65535 - samples[x]);
        put(x, grey, grey, grey, 65535);
      }
      return;
    case kModeIndexed:
      for (size_t x = 0; x < count; ++x) {
        // The high byte is the palette index: 7 widened by 257 is 1799, and 1799 >> 8 is 7 again.
        const int index = samples[x] >> 8;
        put(x, palette_[index][0], palette_[index][1], palette_[index][2], index == transparentIndex_ ? 0 : 65535);
      }
      return;
    case kModeRgb: {  // 32 bits
      const std::array<uint16_t, 65536>& encode = SrgbEncoding();
      for (size_t x = 0; x < count; ++x) {
        put(x, encode[samples[3 * x]], encode[samples[3 * x + 1]], encode[samples[3 * x + 2]], 65535);
      }
      return;
    }
    case kModeCmyk:
    case kModeLab: {
      // The editor's 16-bit a and b have their zero at 32768, LittleCMS's
      // at 128 * 257; the 8-bit ones, times 257, are LittleCMS's already.
      std::vector<uint16_t> lab;
      if (mode_ == kModeLab && depth_ == 16) {
        lab.assign(samples, samples + 3 * count);
        for (size_t i = 0; i < lab.size(); ++i) {
          // Scales by 257/256, leaving out L at each third position: 32768 becomes 32896, which is
          // 128 * 257. The top value would come to 65791, hence the clamp.
          if (i % 3 != 0) lab[i] = static_cast<uint16_t>(std::min<uint32_t>(65535, (lab[i] * 257u + 128) / 256));
        }
        // The vector is declared outside this block because samples points into it until the
        // transform below has run.
        samples = lab.data();
      }
      cmsDoTransform(transform_->handle, samples, rgba, static_cast<cmsUInt32Number>(count));
      for (size_t x = 0; x < count; ++x) rgba[4 * x + 3] = 65535;
      return;
    }
    default: {  // a grey: grayscale at 32 bits, duotone, multichannel
      // Only 32-bit samples are linear light and need the curve; at the lower depths the grey is
      // copied as it is.
      const std::array<uint16_t, 65536>* encode = depth_ == 32 ? &SrgbEncoding() : nullptr;
      for (size_t x = 0; x < count; ++x) {
        const uint16_t grey = encode ? (*encode)[samples[x]] : samples[x];
        put(x, grey, grey, grey, 65535);
      }
    }
  }
}

namespace {

// The document's CMYK profile: its own, else the standard one; null when
// neither reads.
Profile CmykProfile(const PsdLayout& layout) {
  // The same choice of profile as in ColorConversion's constructor, but failure is returned as
  // null instead of thrown, so the caller can do without the round trip.
  Profile source = EmbeddedProfile(layout, cmsSigCmykData);
  if (!source) {
    const std::vector<uint8_t>& standard = StandardCmykProfile();
    if (!standard.empty()) {
      source.reset(cmsOpenProfileFromMem(standard.data(), static_cast<cmsUInt32Number>(standard.size())));
    }
  }
  return source;
}

}  // namespace

struct CmykRoundTrip::Transforms {
  cmsHTRANSFORM toCmyk = nullptr, toRgb = nullptr;
  ~Transforms() {
    if (toCmyk) cmsDeleteTransform(toCmyk);
    if (toRgb) cmsDeleteTransform(toRgb);
  }
};

// Does not throw for a missing profile: it leaves the handles null, which For checks before
// handing the object out.
CmykRoundTrip::CmykRoundTrip(const PsdLayout& layout) : transforms_(std::make_unique<Transforms>()) {
  const Profile cmyk = CmykProfile(layout);
  const Profile srgb(cmsCreate_sRGBProfile());
  if (!cmyk || !srgb) return;
  constexpr cmsUInt32Number flags = kFlags | cmsFLAGS_NOCACHE;  // used from several threads at once
  // Both transforms use the reversed CMYK layout, 0 for full ink, so what ToCmyk writes can go
  // straight into ToRgb.
  transforms_->toCmyk = cmsCreateTransform(srgb.get(), TYPE_RGB_8, cmyk.get(), TYPE_CMYK_8_REV, kIntent, flags);
  transforms_->toRgb = cmsCreateTransform(cmyk.get(), TYPE_CMYK_8_REV, srgb.get(), TYPE_RGB_8, kIntent, flags);
}

// Returns null unless both directions work, so a holder of the result can call ToCmyk and ToRgb
// without testing handles.
std::shared_ptr<const CmykRoundTrip> CmykRoundTrip::For(const PsdLayout& layout) {
  auto colours = std::make_shared<const CmykRoundTrip>(layout);
  if (!colours->transforms_->toCmyk || !colours->transforms_->toRgb) return nullptr;
  return colours;
}

CmykRoundTrip::~CmykRoundTrip() = default;

// The count is in pixels: 3 bytes each in rgb and 4 in cmyk.
void CmykRoundTrip::ToCmyk(const uint8_t* rgb, uint8_t* cmyk, size_t count) const {
  cmsDoTransform(transforms_->toCmyk, rgb, cmyk, static_cast<cmsUInt32Number>(count));
}

void CmykRoundTrip::ToRgb(const uint8_t* cmyk, uint8_t* rgb, size_t count) const {
  cmsDoTransform(transforms_->toRgb, cmyk, rgb, static_cast<cmsUInt32Number>(count));
}

// Samples a profile as an n x n x n RGB table by running a grid of colours through it. The result
// is empty when the profile does not open, is of an unsupported kind or gives no transform. The
// lower bound on n keeps n - 1 from being zero in the grid step; the upper one caps the grid at
// 274625 cells.
std::vector<float> SampleProfileLookup(std::span<const uint8_t> icc, int n) {
  if (icc.empty() || n < 2 || n > 65) return {};
  const Profile profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  if (!profile) return {};
  const Profile srgb(cmsCreate_sRGBProfile());
  cmsHTRANSFORM transform = nullptr;
  const cmsProfileClassSignature kind = cmsGetDeviceClass(profile.get());
  if (kind == cmsSigLinkClass && cmsGetColorSpace(profile.get()) == cmsSigRgbData &&
      cmsGetPCS(profile.get()) == cmsSigRgbData) {
    // A device link already holds the whole conversion from RGB to RGB, so it is used alone, with
    // no output profile.
    transform = cmsCreateTransform(profile.get(), TYPE_RGB_16, nullptr, TYPE_RGB_16, kIntent, 0);
  } else if (kind == cmsSigAbstractClass) {
    // An abstract profile maps the connection space to itself, so sRGB goes on both sides to bring
    // RGB in and out.
    cmsHPROFILE chain[3] = {srgb.get(), profile.get(), srgb.get()};
    transform = cmsCreateMultiprofileTransform(chain, 3, TYPE_RGB_16, TYPE_RGB_16, kIntent, 0);
  }
  if (!transform) return {};
  const auto cells = static_cast<size_t>(n) * static_cast<size_t>(n) * static_cast<size_t>(n);
  std::vector<uint16_t> in(cells * 3), out(cells * 3);
  for (size_t i = 0; i < cells; ++i) {
    size_t rest = i;
    for (size_t c = 0; c < 3; ++c, rest /= static_cast<size_t>(n)) {
      // Reads i as a number in base n with the first channel varying fastest: for n = 3, cell 5
      // has digits 2, 1, 0 and becomes 65535, 32767, 0.
      in[i * 3 + c] = static_cast<uint16_t>(rest % static_cast<size_t>(n) * 65535 / static_cast<size_t>(n - 1));
    }
  }
  cmsDoTransform(transform, in.data(), out.data(), static_cast<cmsUInt32Number>(cells));
  cmsDeleteTransform(transform);
  std::vector<float> table(out.size());
  // Scaled to 0..1, three floats per cell in the grid's order.
  for (size_t i = 0; i < out.size(); ++i) table[i] = static_cast<float>(out[i]) / 65535.0f;
  return table;
}

}  // namespace psdcomp
