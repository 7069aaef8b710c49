// Blend-if (render/blend_if.h): the stored ranges read, the sliders'
// weights, and the coverage a row of pixels gets.
#include "render/blend_if.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace psdcomp {
namespace {

uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16 | 0xFF000000u; }

std::vector<uint8_t> IdentityBytes() {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 10; ++i) bytes.insert(bytes.end(), {0, 0, 255, 255});  // as the editor stores them
  return bytes;
}

TEST(BlendIf, ReadsTheStoredRanges) {
  std::vector<uint8_t> bytes = IdentityBytes();
  EXPECT_TRUE(ParseBlendingRanges(bytes).identity());
  EXPECT_TRUE(ParseBlendingRanges({}).identity());
  // Gray source, gray backdrop, red source, red backdrop, ... blue backdrop.
  for (size_t range = 0; range < 8; ++range) bytes[4 * range + 1] = static_cast<uint8_t>(10 + range);
  bytes[4 * 9 + 2] = 7;  // a tenth range is not a colour channel's
  const BlendingRanges ranges = ParseBlendingRanges(bytes);
  EXPECT_EQ(ranges.gray.source.blackHigh, 10);
  EXPECT_EQ(ranges.gray.backdrop.blackHigh, 11);
  EXPECT_EQ(ranges.channels[0].source.blackHigh, 12);
  EXPECT_EQ(ranges.channels[1].backdrop.blackHigh, 15);
  EXPECT_EQ(ranges.channels[2].backdrop.blackHigh, 17);
  EXPECT_FALSE(ranges.identity());
  // Cut short after the gray: the channels are whole.
  const BlendingRanges cut = ParseBlendingRanges(std::span(bytes).first(8));
  EXPECT_EQ(cut.gray.backdrop.blackHigh, 11);
  EXPECT_TRUE(cut.channels[0].identity());
  // Only red counts in a grayscale document.
  std::vector<uint8_t> gray = IdentityBytes();
  gray[4 * 4 + 1] = 50;  // green's source range
  EXPECT_TRUE(ParseBlendingRanges(gray, 1).identity());
  EXPECT_FALSE(ParseBlendingRanges(gray, 3).identity());
}

TEST(BlendIf, SliderWeights) {
  struct Case {
    BlendRange range;
    uint32_t value;
    float weight;
  };
  const Case cases[] = {
      {{0, 0, 255, 255}, 0, 1.0f},       {{0, 0, 255, 255}, 255, 1.0f},
      {{100, 100, 255, 255}, 99, 0.0f},                                    // black slider whole at 100: below it hidden
      {{100, 100, 255, 255}, 100, 1.0f}, {{50, 100, 255, 255}, 50, 0.0f},  // split 50 / 100: a ramp
      {{50, 100, 255, 255}, 75, 0.5f},   {{50, 100, 255, 255}, 100, 1.0f},
      {{0, 0, 200, 200}, 200, 1.0f},  // white slider whole at 200: above it hidden
      {{0, 0, 200, 200}, 201, 0.0f},     {{0, 0, 200, 250}, 225, 0.5f},
      {{0, 0, 200, 250}, 250, 0.0f},     {{50, 100, 150, 250}, 60, 0.2f},
      {{50, 100, 150, 250}, 175, 0.75f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(c.range.weight(c.value), c.weight)
        << int(c.range.blackLow) << " " << int(c.range.blackHigh) << " " << int(c.range.whiteLow) << " "
        << int(c.range.whiteHigh) << " at " << c.value;
  }
}

TEST(BlendIf, CoverageOfARow) {
  BlendingRanges ranges;
  // The layer shows where its luminosity is at least 77: pure red is
  // 0.3 x 255 = 76.5, rounded 77.
  ranges.gray.source = {77, 77, 255, 255};
  // And fades out where the green under it goes from 100 to 200.
  ranges.channels[1].backdrop = {0, 0, 100, 200};
  const std::vector<uint32_t> src = {Rgb(255, 0, 0), Rgb(254, 0, 0), Rgb(255, 0, 0), Rgb(255, 0, 0), Rgb(255, 0, 0)};
  const std::vector<uint32_t> dst = {Rgb(0, 0, 0), Rgb(0, 0, 0), Rgb(0, 150, 0), Rgb(0, 200, 0), Rgb(0, 150, 0)};
  std::vector<uint8_t> coverage = {255, 255, 255, 255, 201};
  BlendIfRow(ranges, src.data(), dst.data(), coverage.data(), 5);
  // 254 x 0.3 = 76.2 -> 76 hides; 150 is halfway; 201 x 0.5 = 100.5 -> 101.
  EXPECT_EQ(coverage, (std::vector<uint8_t>{255, 0, 128, 0, 101}));
}

}  // namespace
}  // namespace psdcomp
