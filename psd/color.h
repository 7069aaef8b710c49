// The colours of a document's channels as the sRGB that the tool lays: for
// every colour mode the decoder reads, from the samples of its colour
// channels to 16-bit sRGB.
//
// - RGB and grayscale of 8 and 16 bits are laid as stored, with no profile
//   applied (as ImageMagick reads them); their 32-bit floats are linear
//   light, encoded with the sRGB curve as the editor does when it makes an
//   8-bit image of them.
// - Bitmap: a set bit is black. Indexed: the palette of the colour mode data
//   (256 reds, 256 greens, 256 blues), the transparent index (image resource
//   1047) clear. Duotone: the grey its channel holds (the inks are not
//   mixed). Multichannel: the grey of its first channel.
// - CMYK (stored inverted: 0 is full ink) and Lab through LittleCMS to sRGB,
//   CMYK with the document's embedded profile (image resource 1039) or else
//   a standard SWOP profile, Lab as CIE Lab under D50, both with the
//   relative colorimetric intent and black point compensation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "psd/scan.h"

namespace psdcomp {

inline constexpr uint16_t kModeBitmap = 0, kModeGrayscale = 1, kModeIndexed = 2, kModeRgb = 3, kModeCmyk = 4,
                          kModeMultichannel = 7, kModeDuotone = 8, kModeLab = 9;

// The standard CMYK profile for documents that embed none.
inline constexpr const char* kStandardCmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// Whether the tool's decoder reads documents of this colour mode and depth.
bool ReadsColorMode(uint16_t mode, uint16_t depth);

// The channels that hold colour in a layer or the merged image of the mode:
// ids 0 .. ColorChannels(mode) - 1.
int ColorChannels(uint16_t mode);

// The conversion of one document's colours, made once and used from any
// number of threads at a time.
class ColorConversion {
 public:
  // Throws Error (bad input) "<name>: cannot decode: ..." when the document
  // lacks what its mode needs (an indexed document without its palette, a
  // CMYK one without a profile and no standard profile at hand).
  ColorConversion(const PsdLayout& layout, const std::string& name);
  ~ColorConversion();
  ColorConversion(const ColorConversion&) = delete;
  ColorConversion& operator=(const ColorConversion&) = delete;

  int channels() const { return channels_; }  // ColorChannels of the mode
  // Whether the samples are laid as stored (RGB and grayscale of 8 and 16
  // bits): the decoder's own path, and Convert is not called.
  bool direct() const { return direct_; }

  // Converts `count` pixels: `samples` holds channels() 16-bit samples per
  // pixel, interleaved (8-bit samples times 257, floats clamped to 0 .. 1
  // and scaled to 65535, bits 65535 where set); `rgba` receives red, green,
  // blue and 65535, or 0 for a pixel that the mode makes clear.
  void Convert(const uint16_t* samples, size_t count, uint16_t* rgba) const;

 private:
  struct Transform;
  uint16_t mode_, depth_;
  int channels_ = 1;
  bool direct_ = false;
  uint16_t palette_[256][3] = {};
  int transparentIndex_ = -1;
  std::unique_ptr<Transform> transform_;  // CMYK and Lab
};

// A CMYK document's colours between the sRGB its layers are drawn in and
// its CMYK samples as stored (0 is full ink), through the same profile and
// intent the decoder converts with: what adjustments that act on the CMYK
// channels are applied through. Made once, used from any number of threads.
class CmykRoundTrip {
 public:
  // Null when the document has no CMYK profile and the standard one cannot
  // be read.
  static std::shared_ptr<const CmykRoundTrip> For(const PsdLayout& layout);
  explicit CmykRoundTrip(const PsdLayout& layout);
  ~CmykRoundTrip();
  CmykRoundTrip(const CmykRoundTrip&) = delete;
  CmykRoundTrip& operator=(const CmykRoundTrip&) = delete;

  // `count` pixels of 3 bytes (red, green, blue) to 4 (C, M, Y, K as stored).
  void ToCmyk(const uint8_t* rgb, uint8_t* cmyk, size_t count) const;
  // `count` pixels of 4 bytes back to 3.
  void ToRgb(const uint8_t* cmyk, uint8_t* rgb, size_t count) const;

 private:
  struct Transforms;
  std::unique_ptr<Transforms> transforms_;
};

// A colour lookup's profile (an abstract profile, Lab to Lab, or an RGB to
// RGB device link) sampled on an n x n x n grid of sRGB colours, red
// changing fastest: n^3 triples of red, green and blue (0..1) of what it
// makes of each. Empty when the bytes are no such profile.
std::vector<float> SampleProfileLookup(std::span<const uint8_t> icc, int n);

}  // namespace psdcomp
