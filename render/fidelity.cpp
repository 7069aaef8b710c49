/*
 * Compares two images pixel by pixel, grades how far they part, judges from a document's layout
 * what its stored composite is worth as a reference, and draws the differences as a heat map with
 * a legend. The grade, the heat map and the blanking test all measure through DifferenceAt, so
 * they agree as long as they are given the same alpha flag. DrawDifference and DifferenceMemory
 * take their sizes from the same scale and legend helpers, which keeps the estimate in step with
 * the image. Nothing is kept between calls.
 */
#include "render/fidelity.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace psdcomp {
namespace {

using Values = std::array<int, 4>;

// A pixel's premultiplied 8-bit values, rounded (c * a / 255 never lies
// halfway between two whole numbers); laid over white, the colours of an
// opaque pixel.
Values Premultiplied(uint32_t pixel, bool overWhite) {
  const int alpha = static_cast<int>(pixel >> 24);
  Values v{};
  for (int c = 0; c < 3; ++c) {
    const int colour = static_cast<int>((pixel >> (8 * c)) & 0xFF) * alpha;
    // Adding 127 before the division rounds to nearest. Colour 200 at alpha 128 gives 25600, so
    // 100; over white 255 * 127 is added, giving 57985 and so 227. The sum before rounding never
    // passes 255 * 255, so the result needs no clamp.
    v[static_cast<size_t>(c)] = (colour + (overWhite ? 255 * (255 - alpha) : 0) + 127) / 255;
  }
  v[3] = overWhite ? 255 : alpha;
  return v;
}

// The largest channel difference of one pixel, and the sum of its four
// channels' differences (laid over white, both are opaque).
struct PixelDifference {
  int max = 0, sum = 0;
};

// Both pixels get the same treatment, chosen by the reference alone. With alpha, two fully
// transparent pixels are equal whatever colours they carry; without it, the alpha step is always
// 0.
PixelDifference DifferenceAt(uint32_t flatten, uint32_t reference, bool referenceHasAlpha) {
  const Values a = Premultiplied(flatten, !referenceHasAlpha), b = Premultiplied(reference, !referenceHasAlpha);
  PixelDifference d;
  for (size_t c = 0; c < 4; ++c) {
    const int step = std::abs(a[c] - b[c]);
    d.max = std::max(d.max, step);
    d.sum += step;
  }
  return d;
}

constexpr int kExactSteps = 2, kFarSteps = 8;
// Close: at most one pixel in 200 far off, a mean of at most 1/2 step
// (compared in whole numbers).
constexpr int64_t kCloseFarOneIn = 200, kCloseMeanHalves = 2;

// Colour modes of the header.
constexpr uint16_t kRgb = 3, kCmyk = 4, kMultichannel = 7, kDuotone = 8, kLab = 9;

int ColourChannels(uint16_t mode) {
  switch (mode) {
    case kRgb:
    case kLab:
      return 3;
    case kCmyk:
      return 4;
    // No channel count up to 65535 exceeds this, so such a document is never taken to have an
    // alpha.
    case kMultichannel:
      return 0xFFFF;  // every channel is a colour
    default:          // bitmap, grayscale, indexed, duotone
      return 1;
  }
}

const char* InDoubtMode(uint16_t mode) {
  switch (mode) {
    case kCmyk:
      return "CMYK colour mode";
    case kLab:
      return "Lab colour mode";
    case kDuotone:
      return "duotone colour mode";
    case kMultichannel:
      return "multichannel colour mode";
    default:
      return nullptr;
  }
}

// The heat map's classes: up to `most` steps, this colour (RGBA words).
struct Band {
  int most;
  uint32_t colour;
  std::string_view label;
};
// Red lies in the lowest byte and alpha in the highest, the order Premultiplied unpacks.
constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16 | 0xFF000000u; }
// The limits must rise, since HeatColour takes the first band that fits, and the last must reach
// 255, the largest step there is. The first two match kExactSteps and kFarSteps: a map with only
// gray and blue is an exact grade, and yellow or red marks the pixels counted as far.
constexpr Band kBands[] = {
    {2, Rgb(60, 120, 255), "1-2"},
    {8, Rgb(40, 200, 80), "3-8"},
    {32, Rgb(255, 210, 0), "9-32"},
    {255, Rgb(255, 40, 40), "33+"},
};

// The dimmed gray of an unchanged pixel: the reference's luma, laid over
// white, brought into the dark third of the range.
uint32_t Dimmed(uint32_t reference) {
  const Values v = Premultiplied(reference, true);
  // The weights add up to 256, so the shift keeps white at 255; the gray below then runs from 48
  // for black to 124 for white.
  const int luma = (77 * v[0] + 150 * v[1] + 29 * v[2] + 128) >> 8;
  const auto gray = static_cast<uint32_t>(48 + luma * 3 / 10);
  return Rgb(gray, gray, gray);
}

uint32_t HeatColour(int steps, uint32_t reference) {
  if (steps == 0) return Dimmed(reference);
  for (const Band& band : kBands) {
    if (steps <= band.most) return band.colour;
  }
  return kBands[std::size(kBands) - 1].colour;
}

// Digits, '-' and '+' in three columns by five rows, bit 2 the left column.
constexpr std::string_view kGlyphs = "0123456789-+";
// The rows follow the order of kGlyphs, whose index picks the glyph; a new character needs an
// entry in both.
constexpr uint8_t kFont[][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 0, 7, 0, 0}, {0, 2, 7, 2, 0},
};

// The legend's geometry, in pixels: the glyphs at twice their size.
constexpr int kGlyphScale = 2, kAdvance = 4 * kGlyphScale, kPad = 4, kSwatch = 10, kSwatchGap = 4, kEntryGap = 10;
// 4 + 10 + 4 = 18 pixels; the swatch is as tall as a scaled glyph, so both fill the same rows.
constexpr int kLegendHeight = kPad + 5 * kGlyphScale + kPad;
constexpr uint32_t kLegendBackground = Rgb(24, 24, 24), kLegendInk = Rgb(235, 235, 235), kOutside = Rgb(0, 0, 0);

// The gap after the last glyph is left out: "9-32" takes 4 * 8 - 2 = 30 pixels.
int LabelWidth(std::string_view label) { return static_cast<int>(label.size()) * kAdvance - kGlyphScale; }

// The legend's entries: the unchanged gray ("0"), then each band.
struct Entry {
  uint32_t colour;
  std::string_view label;
};
std::array<Entry, std::size(kBands) + 1> Entries() {
  std::array<Entry, std::size(kBands) + 1> entries{};
  // Unchanged pixels vary in gray with the reference, so one shade from within their range stands
  // for them all.
  entries[0] = {Rgb(90, 90, 90), "0"};
  for (size_t i = 0; i < std::size(kBands); ++i) entries[i + 1] = {kBands[i].colour, kBands[i].label};
  return entries;
}

// With the present labels this comes to 226 pixels, the least width of a difference image.
int LegendWidth() {
  int width = kPad;
  for (const Entry& entry : Entries()) width += kSwatch + kSwatchGap + LabelWidth(entry.label) + kEntryGap;
  return width;
}

// Whole-factor enlargement that brings a small document's longer side to
// about 256 pixels.
int64_t ScaleOf(int64_t width, int64_t height) {
  // The division rounds down: a longer side of 100 is doubled, anything above 128 stays as it is,
  // and a single pixel stops at 64 times. The inner 1 keeps an empty size from dividing by zero.
  return std::clamp<int64_t>(256 / std::max({width, height, int64_t{1}}), 1, 64);
}

}  // namespace

Grade GradeAgainst(std::span<const uint32_t> flatten, std::span<const uint32_t> reference, bool referenceHasAlpha) {
  Grade grade;
  // The default level is kOff, so images that cannot be compared, empty ones included, come back
  // as off with zero figures.
  if (flatten.size() != reference.size() || flatten.empty()) return grade;
  int64_t sum = 0, far = 0;
  for (size_t i = 0; i < flatten.size(); ++i) {
    const PixelDifference d = DifferenceAt(flatten[i], reference[i], referenceHasAlpha);
    grade.max = std::max(grade.max, d.max);
    sum += d.sum;
    far += d.max > kFarSteps ? 1 : 0;
  }
  const auto pixels = static_cast<double>(flatten.size());
  grade.mean = static_cast<double>(sum) / (pixels * 4);
  grade.farShare = static_cast<double>(far) / pixels;
  if (grade.max <= kExactSteps) {
    grade.level = GradeLevel::kExact;
  } else if (far * kCloseFarOneIn <= static_cast<int64_t>(flatten.size()) &&
             sum * kCloseMeanHalves <= 4 * static_cast<int64_t>(flatten.size())) {
    grade.level = GradeLevel::kClose;
  }
  return grade;
}

const char* GradeName(GradeLevel level) {
  switch (level) {
    case GradeLevel::kExact:
      return "exact";
    case GradeLevel::kClose:
      return "close";
    case GradeLevel::kOff:
      break;
  }
  return "off";
}

std::string Describe(const Grade& grade) {
  char text[96];
  std::snprintf(text, sizeof text, "%s (max %d, mean %.2f, %.2f %% of pixels > %d steps)", GradeName(grade.level),
                grade.max, grade.mean, grade.farShare * 100, kFarSteps);
  return text;
}

Reference ReferenceOf(const PsdLayout& layout) {
  Reference reference;
  const int colours = ColourChannels(layout.colorMode);
  reference.hasAlpha = layout.channels > colours;
  // Version info: a version word, then whether the merged image is real.
  const PsdBlock* version = FindBlock(layout.resources, "1057");
  // The first matching reason wins, so a missing composite outranks an unreadable one, and both
  // outrank doubts about its meaning. A block shorter than five bytes decides nothing and falls
  // through to the later tests.
  if (version && version->data.size() >= 5 && version->data[4] == 0) {
    reference.trust = Reference::Trust::kNone;
    reference.why = "saved without its composite";
  } else if (!layout.mergedFault.empty()) {
    reference.trust = Reference::Trust::kNone;
    reference.why = "its stored composite cannot be read: " + layout.mergedFault;
  } else if (const char* mode = InDoubtMode(layout.colorMode)) {
    reference.trust = Reference::Trust::kInDoubt;
    reference.why = mode;
  } else if (reference.hasAlpha && !layout.mergedTransparency) {
    reference.trust = Reference::Trust::kInDoubt;
    reference.why = "its extra channel may be a saved selection rather than the transparency";
  }
  return reference;
}

bool ChangesWhenBlanked(std::span<const uint32_t> composite, bool hasAlpha) {
  // The blank must follow the alpha flag: with alpha, any pixel that is not fully transparent
  // differs from it; without, any that is not black.
  const uint32_t blank = hasAlpha ? 0 : 0xFF000000u;
  return std::ranges::any_of(composite, [&](uint32_t pixel) { return DifferenceAt(pixel, blank, hasAlpha).max > 0; });
}

DifferenceImage DrawDifference(std::span<const uint32_t> flatten, std::span<const uint32_t> reference,
                               bool referenceHasAlpha, int32_t width, int32_t height) {
  const int64_t scale = ScaleOf(width, height);
  const int64_t pictureWidth = int64_t{width} * scale, pictureHeight = int64_t{height} * scale;
  DifferenceImage image;
  image.width = static_cast<int32_t>(std::max<int64_t>(pictureWidth, LegendWidth()));
  image.height = static_cast<int32_t>(pictureHeight + kLegendHeight);
  const auto stride = static_cast<size_t>(image.width);
  image.pixels.assign(stride * static_cast<size_t>(image.height), kOutside);
  // When the sizes do not fit, the picture area stays in the outside colour and only the legend is
  // drawn.
  const bool sized = flatten.size() == reference.size() && flatten.size() == size_t(width) * size_t(height);
  for (int64_t y = 0; y < height && sized; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const auto at = static_cast<size_t>(y * width + x);
      const int steps = DifferenceAt(flatten[at], reference[at], referenceHasAlpha).max;
      const uint32_t colour = HeatColour(steps, reference[at]);
      for (int64_t row = y * scale; row < (y + 1) * scale; ++row) {
        const size_t first = static_cast<size_t>(row) * stride + static_cast<size_t>(x * scale);
        std::fill_n(image.pixels.begin() + static_cast<ptrdiff_t>(first), scale, colour);
      }
    }
  }

  // Here y counts from the top of the legend, below the picture. Only x is checked, so callers
  // must keep y below kLegendHeight.
  const auto put = [&](int64_t x, int64_t y, uint32_t colour) {
    if (x >= 0 && x < image.width) image.pixels[static_cast<size_t>(pictureHeight + y) * stride + size_t(x)] = colour;
  };
  for (int64_t y = 0; y < kLegendHeight; ++y) {
    for (int64_t x = 0; x < image.width; ++x) put(x, y, kLegendBackground);
  }
  int64_t left = kPad;
  for (const Entry& entry : Entries()) {
    for (int y = 0; y < kSwatch; ++y) {
      for (int x = 0; x < kSwatch; ++x) put(left + x, kPad + y, entry.colour);
    }
    left += kSwatch + kSwatchGap;
    for (const char c : entry.label) {
      // The lookup is unchecked, so labels may use only characters found in kGlyphs.
      const uint8_t* glyph = kFont[kGlyphs.find(c)];
      for (int y = 0; y < 5 * kGlyphScale; ++y) {
        for (int x = 0; x < 3 * kGlyphScale; ++x) {
          // Dividing by the scale turns each font bit into a 2 by 2 block; x of 0 and 1 read bit
          // 2, the left column.
          if ((glyph[y / kGlyphScale] >> (2 - x / kGlyphScale)) & 1) put(left + x, kPad + y, kLegendInk);
        }
      }
      left += kAdvance;
    }
    // Takes back the gap after the last glyph, so that entries advance exactly as LegendWidth
    // counts them.
    left += kEntryGap - kGlyphScale;
  }
  return image;
}

// Must follow any change to the image size in DrawDifference. A 100 by 60 document is drawn at 200
// by 120, widened to 226 and extended to 138 rows: 31188 pixels, 249504 bytes.
uint64_t DifferenceMemory(int64_t width, int64_t height) {
  const int64_t scale = ScaleOf(width, height);
  const auto pixels = static_cast<uint64_t>(std::max<int64_t>(width * scale, LegendWidth())) *
                      static_cast<uint64_t>(height * scale + kLegendHeight);
  return pixels * (4 + 4);  // the image and its PNG
}

}  // namespace psdcomp
