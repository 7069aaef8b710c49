// Each adjustment on a few pixels, against values worked out by hand from
// its rule; and the blocks it cannot read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/adjustment.h"

namespace psdcomp {
namespace {

uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16 | 0x80000000u; }

// Big-endian 16-bit values, then raw bytes.
std::vector<uint8_t> Shorts(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (const int v : values) {
    bytes.push_back(static_cast<uint8_t>(v >> 8 & 255));
    bytes.push_back(static_cast<uint8_t>(v & 255));
  }
  return bytes;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
  for (const uint8_t b : bytes) to.push_back(b);
}

std::vector<uint8_t> Floats(std::initializer_list<float> values) {
  std::vector<uint8_t> bytes = Shorts({1});
  for (const float v : values) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
  }
  return bytes;
}

// A levels block: the composite record, then the three channels' as given.
std::vector<uint8_t> Levels(std::initializer_list<int> composite, std::initializer_list<int> red = {0, 255, 0, 255, 100}) {
  std::vector<uint8_t> bytes = Shorts({2});
  for (const auto& record : {composite, red, {0, 255, 0, 255, 100}, {0, 255, 0, 255, 100}}) {
    Append(bytes, Shorts(record));
  }
  return bytes;
}

// A curves block with only the composite curve through `points` (input, output).
std::vector<uint8_t> Curve(std::initializer_list<std::pair<int, int>> points) {
  std::vector<uint8_t> bytes = {0, 0, 1, 0, 0, 0, 1};  // version 1, channel 0 only
  Append(bytes, Shorts({static_cast<int>(points.size())}));
  for (const auto& [in, out] : points) Append(bytes, Shorts({out, in}));
  return bytes;
}

struct Case {
  std::string what, key;
  std::vector<uint8_t> data;
  uint32_t in, out;
};

TEST(Adjustments, EachOnPixelsWorkedOutByHand) {
  const Case cases[] = {
      {"invert", "nvrt", {}, Rgb(10, 20, 30), Rgb(245, 235, 225)},
      {"posterize 4: floor(v 4 / 256) 255 / 3", "post", Shorts({4, 0}), Rgb(100, 63, 255), Rgb(85, 0, 255)},
      {"threshold: 128 reached", "thrs", Shorts({128, 0}), Rgb(128, 128, 128), Rgb(255, 255, 255)},
      // 30 x 255 + 59 x 81 + 11 x 165 = 14844: luminosity 148.44.
      {"threshold: below the level", "thrs", Shorts({149, 0}), Rgb(255, 81, 165), Rgb(0, 0, 0)},
      // 30 x 255 + 59 x 43 + 11 x 233 = 12750: an exact half, 127.5, rounds down.
      {"threshold: an exact half rounds down", "thrs", Shorts({128, 0}), Rgb(255, 43, 233), Rgb(0, 0, 0)},
      {"levels: input 50..200 stretched", "levl", Levels({50, 200, 0, 255, 100}), Rgb(50, 200, 125), Rgb(0, 255, 128)},
      {"levels: output 20..220", "levl", Levels({0, 255, 20, 220, 100}), Rgb(0, 255, 128), Rgb(20, 220, 120)},
      {"levels: the channel's record, then the composite's", "levl",
       Levels({0, 255, 0, 128, 100}, {0, 128, 0, 255, 100}), Rgb(64, 64, 64), Rgb(64, 32, 32)},
      // The power curve's slope t^-0.5 / 2 falls to 1.4 at t0 = 2.8^-2; the
      // quadratic through 0 meeting it there in value and slope is
      // 4.197 t - 10.96 t^2: 4.15 at t = 1/255 (the power curve: 15.97).
      {"levels: gamma 2, near black the quadratic, above it the power curve", "levl", Levels({0, 255, 0, 255, 200}),
       Rgb(255, 64, 1), Rgb(255, 128, 4)},
      {"curves: through a middle point", "curv", Curve({{0, 0}, {128, 192}, {255, 255}}), Rgb(0, 128, 255),
       Rgb(0, 192, 255)},
      {"curves: flat beyond the end points", "curv", Curve({{50, 30}, {200, 230}}), Rgb(10, 220, 255), Rgb(30, 230, 230)},
      {"brightness +20 (legacy)", "brit", Shorts({20, 0, 127, 0}), Rgb(100, 0, 250), Rgb(120, 20, 255)},
      {"contrast +50 (legacy): (x - 127) / 0.5 + 127", "brit", Shorts({0, 50, 127, 0}), Rgb(177, 127, 100),
       Rgb(227, 127, 73)},
      {"contrast -50 (legacy): (x - 127) x 0.5 + 127", "brit", Shorts({0, -50, 127, 0}), Rgb(227, 127, 27),
       Rgb(177, 127, 77)},
      // (128 / 255)^2.2 x 2, encoded: 128 x 2^(1 / 2.2) = 175.4.
      {"exposure +1", "expA", Floats({1.0f, 0.0f, 1.0f}), Rgb(128, 0, 255), Rgb(175, 0, 255)},
      // Grey of lightness 128/255 coloured at hue 0, saturation 100 %: q = 1, p = 2l - 1.
      {"colorize red", "hue2", [] {
         std::vector<uint8_t> d = Shorts({2});
         Append(d, {1, 0});
         Append(d, Shorts({0, 100, 0, 0, 0, 0}));
         d.resize(16 + 6 * 14, 0);
         return d;
       }(), Rgb(128, 128, 128), Rgb(255, 1, 1)},
      {"channel mixer: red from green", "mixr",
       Shorts({1, 0, 0, 100, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 100, 0}), Rgb(10, 200, 30),
       Rgb(200, 200, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PsdLayerRecord record;
    record.kind = PsdKind::kAdjustment;
    record.blocks.push_back({c.key, c.data});
    const std::unique_ptr<Adjustment> adjustment = ReadAdjustment(record, PsdLayout{});
    ASSERT_NE(adjustment, nullptr);
    uint32_t pixel = c.in;
    adjustment->Apply(&pixel, 1);
    EXPECT_EQ(pixel & 255, c.out & 255);
    EXPECT_EQ(pixel >> 8 & 255, c.out >> 8 & 255);
    EXPECT_EQ(pixel >> 16 & 255, c.out >> 16 & 255);
    EXPECT_EQ(pixel >> 24, c.in >> 24) << "alpha stays";
  }
}

TEST(Adjustments, BlocksCutShortOrLyingReadSafely) {
  for (const std::string key : {"post", "thrs", "levl", "curv", "expA", "hue2", "brit", "blnc", "mixr", "selc", "phfl", "grdm"}) {
    for (const std::vector<uint8_t>& data : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 3, 0xFF, 0xFF, 0xFF},
                                             std::vector<uint8_t>(40, 0xFF)}) {
      PsdLayerRecord record;
      record.blocks.push_back({key, data});
      if (const std::unique_ptr<Adjustment> adjustment = ReadAdjustment(record, PsdLayout{})) {
        uint32_t pixels[3] = {0, 0xFFFFFFFFu, 0x80402010u};
        adjustment->Apply(pixels, 3);
        EXPECT_EQ(pixels[1] >> 24, 255u) << key;
      }
    }
  }
}

}  // namespace
}  // namespace psdcomp
