// Each adjustment on a few pixels, against values worked out by hand from
// its rule; the blocks it cannot read; and the hue/saturation kernel's
// eight-lane form against its scalar twin over every colour.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "psd/color.h"
#include "render/adjustment.h"
#include "render/adjustment_kernels.h"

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

// Big-endian descriptor bytes as the editor writes them in tagged blocks.
class Descriptor {
 public:
  // Version 16 and the root object's head; items follow.
  explicit Descriptor(uint32_t items) { U32(16).Head("null", items); }
  Descriptor& Long(std::string_view key, int32_t v) { return Key(key, "long").U32(static_cast<uint32_t>(v)); }
  Descriptor& Bool(std::string_view key, bool v) {
    Key(key, "bool");
    bytes.push_back(v ? 1 : 0);
    return *this;
  }
  Descriptor& Double(std::string_view key, double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    return Key(key, "doub").U32(static_cast<uint32_t>(bits >> 32)).U32(static_cast<uint32_t>(bits));
  }
  Descriptor& Data(std::string_view key, std::string_view text) {
    Key(key, "tdta").U32(static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  // An object item: its head here, its items next.
  Descriptor& Object(std::string_view key, std::string_view classId, uint32_t items) {
    return Key(key, "Objc").Head(classId, items);
  }

  std::vector<uint8_t> bytes;

 private:
  Descriptor& U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
  }
  Descriptor& Raw(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Descriptor& Id(std::string_view id) { return (id.size() == 4 ? U32(0) : U32(static_cast<uint32_t>(id.size()))).Raw(id); }
  // An empty Unicode class name (a length of 1, the terminating NUL), the
  // class id and the item count.
  Descriptor& Head(std::string_view classId, uint32_t items) {
    U32(1);
    bytes.insert(bytes.end(), {0, 0});
    return Id(classId).U32(items);
  }
  Descriptor& Key(std::string_view key, std::string_view type) { return Id(key).Raw(type); }
};

// A colour lookup block: version 1, then a descriptor holding a table file.
std::vector<uint8_t> LookupTable(std::string_view text) {
  std::vector<uint8_t> bytes = Shorts({1});
  Append(bytes, Descriptor(1).Data("LUT3DFileData", text).bytes);
  return bytes;
}

// A gradient map block (version 1) from black-free red to blue, mixed
// linearly (smoothness 0).
std::vector<uint8_t> RedToBlue() {
  std::vector<uint8_t> bytes = Shorts({1, 0, 0, 0});  // version, not reversed, no dither, an empty name
  Append(bytes, Shorts({2}));
  for (const auto& [location, r, b] : {std::tuple{0, 65535, 0}, {4096, 0, 65535}}) {
    Append(bytes, Shorts({0, location, 0, 50, 0, r, 0, b, 0, 0}));  // location, midpoint, RGB colour, padding
  }
  Append(bytes, Shorts({2, 0, 0, 0, 50, 255, 0, 4096, 0, 50, 255}));  // two opaque stops
  Append(bytes, Shorts({2, 0}));  // smoothness 0
  return bytes;
}

std::vector<uint8_t> HueSaturation(int hue, int saturation, int lightness) {
  std::vector<uint8_t> d = Shorts({2, 0, 0, 0, 0, hue, saturation, lightness});
  d.resize(16 + 6 * 14, 0);
  return d;
}

// Brightness/contrast as the editor writes it since the newer form: a
// zeroed legacy block beside the settings descriptor.
std::vector<uint8_t> NewerBrightness(int brightness, int contrast, bool legacy) {
  return Descriptor(4).Long("Brgh", brightness).Long("Cntr", contrast).Long("means", 127).Bool("useLegacy", legacy).bytes;
}

struct Case {
  std::string what, key;
  std::vector<uint8_t> data;
  uint32_t in, out;
  uint16_t depth = 8, mode = kModeRgb;
  std::string otherKey = {};  // a second block the record holds
  std::vector<uint8_t> other = {};
};

constexpr char kInvertCube[] =
    "# inverts\nLUT_3D_SIZE 2\n1 1 1\n0 1 1\n1 0 1\n0 0 1\n1 1 0\n0 1 0\n1 0 0\n0 0 0\n";
// The same table in the .3dl form: 10-bit inputs, 12-bit outputs, blue fastest.
constexpr char kInvert3dl[] =
    "0 1023\n4095 4095 4095\n4095 4095 0\n4095 0 4095\n4095 0 0\n0 4095 4095\n0 4095 0\n0 0 4095\n0 0 0\n";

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
      {"posterize 5 in 8 bits: 51 x 5 / 256 is still level 0", "post", Shorts({5, 0}), Rgb(51, 0, 255),
       Rgb(0, 0, 255)},
      // 51 is 6554 of 32768 (rounded), 6554 x 5 / 32768 = 1.00006: level 1,
      // 8192 of 32768, 63.75 rounded back to 8 bits.
      {"posterize 5 in 16 bits: on the 15-bit scale 51 reaches level 1", "post", Shorts({5, 0}), Rgb(51, 0, 255),
       Rgb(64, 0, 255), 16},
      // m = 255 x 10 / 100 rounded down = 25: 5 + 250 x 25 / 255 = 29.5, 4 +
      // 251 x 25 / 255 = 28.6, 0 + 24.5; no hue or saturation change.
      {"hue/saturation: master lightness +10 moves 25 steps of 255 towards white", "hue2", HueSaturation(0, 0, 10),
       Rgb(5, 4, 0), Rgb(30, 29, 25)},
      // Saturation 0.00787 x 0.5 (master -50) x 128 (a whole range at +100,
      // its factor stopped at 128) = 0.504 at lightness 0.502: q = 0.753, p = 0.251.
      {"hue/saturation: a range at +100 multiplies saturation by 128", "hue2",
       [] {
         std::vector<uint8_t> d = HueSaturation(0, -50, 0);
         const std::vector<uint8_t> reds = Shorts({300, 330, 30, 60, 0, 100, 0});
         std::copy(reds.begin(), reds.end(), d.begin() + 16);
         return d;
       }(),
       Rgb(129, 127, 127), Rgb(192, 64, 64)},
      // HSL (0, 0.476, 0.588): saturation x (1 + 0.5 x (1 - 0.476)) = 0.601,
      // q = l + s - l s = 0.836, p = 2 l - q = 0.341.
      {"vibrance +50: a dull red gains a quarter of its saturation", "vibA",
       Descriptor(2).Long("vibrance", 50).Long("Strt", 0).bytes, Rgb(200, 100, 100), Rgb(213, 87, 87)},
      {"vibrance: a grey stays", "vibA", Descriptor(2).Long("vibrance", 100).Long("Strt", 50).bytes, Rgb(90, 90, 90),
       Rgb(90, 90, 90)},
      {"black & white: red at its weight, 40 %", "blwh", Descriptor(1).Long("Rd  ", 40).bytes, Rgb(255, 0, 0),
       Rgb(102, 102, 102)},
      // 100 + (150 - 100) x cyan 60 % + (200 - 150) x blue 20 %.
      {"black & white: the smallest channel, then the secondary's and the primary's shares", "blwh",
       Descriptor(2).Long("Cyn ", 60).Long("Bl  ", 20).bytes, Rgb(100, 150, 200), Rgb(140, 140, 140)},
      {"black & white, tinted: the tint's colour at the grey's luminosity", "blwh",
       [] {
         Descriptor d(2);
         d.Bool("useTint", true).Object("tintColor", "RGBC", 3).Double("Rd  ", 255).Double("Grn ", 255).Double("Bl  ", 255);
         return d.bytes;
       }(),
       Rgb(255, 255, 0), Rgb(153, 153, 153)},
      {"colour lookup: a .cube table, interpolated", "clrL", LookupTable(kInvertCube), Rgb(10, 20, 30),
       Rgb(245, 235, 225)},
      {"colour lookup: a .3dl table", "clrL", LookupTable(kInvert3dl), Rgb(10, 20, 30), Rgb(245, 235, 225)},
      // Luminosity 128: 128/255 of the way from red to blue.
      {"gradient map: the luminosity's place on the gradient", "grdm", RedToBlue(), Rgb(128, 128, 128),
       Rgb(127, 0, 128)},
      // tanh(2.91 x) / tanh(2.91), 2.91 = 3.285 x 1.5 - 0.895 x 1.5^2, at 128/255.
      {"brightness +150: a knee keeping black and white", "brit", Shorts({0, 0, 0, 0}), Rgb(0, 128, 255),
       Rgb(0, 230, 255), 8, kModeRgb, "CgEd", NewerBrightness(150, 0, false)},
      // A sigmoid of slope 7.987 x 0.5 through 127/255, scaled to keep 0 and 1.
      {"contrast +50: a sigmoid through the pivot", "brit", Shorts({0, 0, 0, 0}), Rgb(64, 192, 255),
       Rgb(51, 206, 255), 8, kModeRgb, "CgEd", NewerBrightness(0, 50, false)},
      {"brightness +20 with \"useLegacy\": the legacy formula", "brit", Shorts({0, 0, 0, 0}), Rgb(100, 0, 250),
       Rgb(120, 20, 255), 8, kModeRgb, "CgEd", NewerBrightness(20, 0, true)},
      // White is no ink; inverted, every ink in full, which the profile
      // shows as black (black point compensation).
      {"invert in a CMYK document inverts the inks", "nvrt", {}, Rgb(255, 255, 255), Rgb(0, 0, 0), 8, kModeCmyk},
      // The round trip through the profile is not exact; only the change is
      // added, so a curve that changes nothing changes no colour.
      {"curves in a CMYK document: a straight black curve leaves every colour as it was", "curv",
       [] {
         std::vector<uint8_t> d = {0, 0, 1, 0, 0, 0, 0x10};  // the black channel's curve only
         Append(d, Shorts({2, 0, 0, 255, 255}));
         return d;
       }(),
       Rgb(10, 200, 30), Rgb(10, 200, 30), 8, kModeCmyk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PsdLayerRecord record;
    record.kind = PsdKind::kAdjustment;
    record.blocks.push_back({c.key, c.data});
    if (!c.otherKey.empty()) record.blocks.push_back({c.otherKey, c.other});
    PsdLayout layout;
    layout.colorMode = c.mode, layout.depth = c.depth;
    const std::unique_ptr<Adjustment> adjustment = ReadAdjustment(record, layout);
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
  for (const std::string key : {"post", "thrs", "levl", "curv", "expA", "hue2", "brit", "blnc", "mixr", "selc", "phfl",
                                "grdm", "vibA", "blwh", "clrL", "CgEd"}) {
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

TEST(Adjustments, CmykThresholdDarkensToTheBlackInkAlone) {
  PsdLayerRecord record;
  record.blocks.push_back({"thrs", Shorts({128, 0})});
  PsdLayout layout;
  layout.colorMode = kModeCmyk;
  const std::unique_ptr<Adjustment> threshold = ReadAdjustment(record, layout);
  ASSERT_NE(threshold, nullptr);
  const std::shared_ptr<const CmykRoundTrip> colours = CmykRoundTrip::For(layout);
  ASSERT_NE(colours, nullptr);
  const uint8_t blackInk[4] = {255, 255, 255, 0};  // as stored: 0 is full ink
  uint8_t black[3];
  colours->ToRgb(blackInk, black, 1);
  uint32_t pixels[2] = {Rgb(255, 255, 255), Rgb(0, 0, 0)};
  threshold->Apply(pixels, 2);
  EXPECT_EQ(pixels[0], Rgb(255, 255, 255));
  EXPECT_EQ(pixels[1], Rgb(black[0], black[1], black[2]));
  EXPECT_GT(black[0], 0) << "the black ink alone is not the inks' deepest black";
}

TEST(Adjustments, DescribeTheirMainSettings) {
  const std::pair<std::string, std::vector<uint8_t>> blocks[] = {
      {"vibA", Descriptor(2).Long("vibrance", 30).Long("Strt", -10).bytes},
      {"blwh", Descriptor(1).Long("Rd  ", 55).bytes},
      {"clrL", LookupTable(kInvertCube)},
      {"grdm", RedToBlue()},
      {"hue2", HueSaturation(30, 20, -5)},
      {"post", Shorts({6, 0})},
  };
  const char* expected[] = {"vibrance 30, saturation -10",
                            "black & white, red 55, yellow 60, green 40, cyan 60, blue 20, magenta 80",
                            "color lookup",
                            "gradient map, 2 stops, classic",
                            "hue/saturation hue 30, saturation 20, lightness -5",
                            "posterize 6 levels"};
  for (size_t i = 0; i < std::size(blocks); ++i) {
    PsdLayerRecord record;
    record.blocks.push_back({blocks[i].first, blocks[i].second});
    const std::unique_ptr<Adjustment> adjustment = ReadAdjustment(record, PsdLayout{});
    ASSERT_NE(adjustment, nullptr) << blocks[i].first;
    EXPECT_EQ(adjustment->Describe(), expected[i]);
  }
  PsdLayerRecord newer;
  newer.blocks = {{"brit", Shorts({0, 0, 0, 0})}, {"CgEd", NewerBrightness(-40, 25, false)}};
  EXPECT_EQ(ReadAdjustment(newer, PsdLayout{})->Describe(), "brightness -40, contrast 25");
}

// Every colour through the kernel, eight lanes against the scalar twin:
// colorized, the master alone, and colour ranges that wrap past 360.
TEST(Adjustments, HueSaturationLanesMatchTheScalarTwinOnEveryColour) {
  if (!HasAvx2()) GTEST_SKIP() << "no AVX2 here";
  std::vector<uint8_t> withRanges = HueSaturation(-27, 0, 10);
  const int ranges[][7] = {{315, 345, 15, 90, 19, 14, 26}, {330, 359, 29, 59, -38, 93, 27},
                           {222, 260, 353, 23, 38, -78, 43}, {135, 165, 195, 225, -17, 20, -91}};
  for (size_t r = 0; r < std::size(ranges); ++r) {
    const std::vector<uint8_t> range =
        Shorts({ranges[r][0], ranges[r][1], ranges[r][2], ranges[r][3], ranges[r][4], ranges[r][5], ranges[r][6]});
    std::copy(range.begin(), range.end(), withRanges.begin() + 16 + static_cast<ptrdiff_t>(r) * 14);
  }
  // Colorized at hue 200, saturation 60, lightness -30.
  std::vector<uint8_t> colorize = Shorts({2, 256, 200, 60, -30, 0, 0, 0});
  colorize.resize(16 + 6 * 14, 0);
  for (const std::vector<uint8_t>& block : {HueSaturation(66, -40, -28), withRanges, colorize}) {
    const std::optional<HueSaturationKernel> kernel = ReadHueSaturationKernel(block);
    ASSERT_TRUE(kernel.has_value());
    constexpr int32_t kRow = 4096;
    std::vector<uint32_t> fast(kRow), slow(kRow);
    for (uint32_t start = 0; start < (1u << 24); start += kRow) {
      for (size_t i = 0; i < kRow; ++i) fast[i] = slow[i] = (start + static_cast<uint32_t>(i)) | 0xFF000000u;
      HueSaturationRowAvx2(*kernel, fast.data(), kRow);
      HueSaturationRowScalar(*kernel, slow.data(), kRow);
      ASSERT_EQ(fast, slow) << "from colour " << start;
    }
  }
}

}  // namespace
}  // namespace psdcomp
