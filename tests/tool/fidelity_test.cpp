// The grade against the stored composite, which composite is trusted, the
// heat map of the difference, and the tool's --diff and grade command.

#include <gtest/gtest.h>

#include <set>

#include "psd_writer.h"
#include "render/fidelity.h"
#include "support/pixels.h"
#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

using ::zinto::test::Rgba;

// `count` pixels of `base`, the first `changed` of them `other`.
Pixels Filled(size_t count, uint32_t base, size_t changed = 0, uint32_t other = 0) {
  // `changed` must not exceed `count`: fill_n checks no bounds and would write past the end of the
  // vector.
  Pixels pixels(count, base);
  std::fill_n(pixels.begin(), changed, other);
  return pixels;
}

// The rows sit on both sides of two limits: a largest difference of 2 steps is still exact and 3
// is only close, and of 1000 pixels 5 that are far off still pass as close where 6 make it off.
// The pixel count of 1000 is what makes these shares come out as 0.005 and 0.006.
TEST(Grade, OnPremultipliedValuesOverWhiteWithoutAlpha) {
  const uint32_t gray = Rgba(100, 100, 100, 255);
  const struct {
    const char* name;
    Pixels flatten, reference;
    // Whether the reference carries alpha. It decides how both sides are compared: the same
    // transparent pixels against opaque white are exact when this is false and off by 255 when it
    // is true.
    bool hasAlpha;
    GradeLevel level;
    // The largest difference of a single channel in 8-bit steps, taken after the alpha is applied.
    // Half-covered red gives 255 - 128 = 127.
    int max;
    // A fraction of the pixels, not a percentage. A pixel counts once its largest channel
    // difference is over 8 steps, so 9 steps count and 3 do not.
    double farShare;
  } cases[] = {
      {"the same", Filled(1000, gray), Filled(1000, gray), true, GradeLevel::kExact, 0, 0},
      {"2 steps in one channel", Filled(1000, gray, 1, Rgba(102, 100, 100, 255)), Filled(1000, gray), true,
       GradeLevel::kExact, 2, 0},
      {"3 steps", Filled(1000, gray, 1, Rgba(100, 97, 100, 255)), Filled(1000, gray), true, GradeLevel::kClose, 3, 0},
      {"0.5 % of the pixels 9 steps off", Filled(1000, gray, 5, Rgba(100, 100, 109, 255)), Filled(1000, gray), true,
       GradeLevel::kClose, 9, 0.005},
      {"0.6 % of them", Filled(1000, gray, 6, Rgba(100, 100, 109, 255)), Filled(1000, gray), true, GradeLevel::kOff, 9,
       0.006},
      // 3 steps in every colour channel of every pixel: a mean of 2.25.
      {"a mean over half a step", Filled(1000, Rgba(103, 103, 103, 255)), Filled(1000, gray), true, GradeLevel::kOff, 3,
       0},
      // Transparent is transparent, whatever colour it keeps.
      {"transparent pixels of other colours", Filled(4, Rgba(255, 0, 0, 0)), Filled(4, Rgba(0, 0, 255, 0)), true,
       GradeLevel::kExact, 0, 0},
      // Half-covered red: premultiplied 128, against 255 stored.
      {"alpha scales the colours", Filled(4, Rgba(255, 0, 0, 128)), Filled(4, Rgba(255, 0, 0, 255)), true,
       GradeLevel::kOff, 127, 1},
      // Without alpha the editor laid the picture over white.
      {"transparent over white is white", Filled(4, 0), Filled(4, Rgba(255, 255, 255, 255)), false, GradeLevel::kExact,
       0, 0},
      {"half black over white is mid gray", Filled(4, Rgba(0, 0, 0, 128)), Filled(4, Rgba(127, 127, 127, 255)), false,
       GradeLevel::kExact, 0, 0},
      {"transparent against stored white with alpha", Filled(4, 0), Filled(4, Rgba(255, 255, 255, 255)), true,
       GradeLevel::kOff, 255, 1},
      {"another size", Filled(4, gray), Filled(5, gray), true, GradeLevel::kOff, 0, 0},
  };
  for (const auto& c : cases) {
    const Grade grade = GradeAgainst(c.flatten, c.reference, c.hasAlpha);
    // The level needs its own check because the numbers do not imply it: images of different sizes
    // are off although their max and far share stay 0.
    EXPECT_EQ(grade.level, c.level) << c.name << ": " << Describe(grade);
    EXPECT_EQ(grade.max, c.max) << c.name;
    EXPECT_NEAR(grade.farShare, c.farShare, 1e-12) << c.name;
  }
  // The mean runs over all four channels, the equal alpha included: (3 + 3 + 3 + 0) / 4 = 2.25.
  EXPECT_NEAR(GradeAgainst(Filled(1000, Rgba(103, 103, 103, 255)), Filled(1000, gray), true).mean, 2.25, 1e-12);
  // Five pixels with 9 steps in one channel are 45 steps over 4000 samples, 0.01125, which prints
  // as 0.01. The far share of 0.005 prints as 0.50 %.
  EXPECT_EQ(Describe(GradeAgainst(Filled(1000, gray, 5, Rgba(100, 100, 109, 255)), Filled(1000, gray), true)),
            "close (max 9, mean 0.01, 0.50 % of pixels > 8 steps)");
}

std::string VersionInfo(bool realComposite) {
  // The count is given to the constructor since the data is binary and full of zero bytes, which a
  // plain literal would end at.
  std::string data(13, '\0');
  // The low byte of a big-endian 32-bit 1. The flag follows directly in byte 4, and the remaining
  // bytes stay zero.
  data[3] = 1;
  data[4] = realComposite ? 1 : 0;
  return data;
}

// The missing composite outweighs the colour mode: CMYK alone is in doubt, but CMYK saved without
// its composite has no reference at all. Bitmap counts among the trusted modes.
TEST(Grade, TrustsTheStoredCompositeOfRgbAndGrayscaleOnly) {
  const struct {
    const char* name;
    // `channels` counts the alpha as well. A channel beyond the mode's own makes hasAlpha true
    // even when it is not marked as transparency; for RGB the missing mark only lowers the trust.
    uint16_t mode, channels;
    bool mergedTransparency;
    std::optional<bool> realComposite;  // the version info's flag, when the document has that resource
    Reference::Trust trust;
    bool hasAlpha;
  } cases[] = {
      {"RGB", 3, 3, false, {}, Reference::Trust::kTrusted, false},
      {"RGB, its transparency", 3, 4, true, true, Reference::Trust::kTrusted, true},
      {"RGB and an extra channel not marked as the transparency", 3, 4, false, {}, Reference::Trust::kInDoubt, true},
      {"grayscale, its transparency", 1, 2, true, {}, Reference::Trust::kTrusted, true},
      {"grayscale", 1, 1, false, {}, Reference::Trust::kTrusted, false},
      {"bitmap", 0, 1, false, {}, Reference::Trust::kTrusted, false},
      {"CMYK", 4, 4, false, {}, Reference::Trust::kInDoubt, false},
      {"CMYK, its transparency", 4, 5, true, {}, Reference::Trust::kInDoubt, true},
      {"Lab", 9, 3, false, {}, Reference::Trust::kInDoubt, false},
      {"duotone", 8, 1, false, {}, Reference::Trust::kInDoubt, false},
      {"multichannel", 7, 3, false, {}, Reference::Trust::kInDoubt, false},
      {"saved without its composite", 3, 3, false, false, Reference::Trust::kNone, false},
      {"CMYK saved without its composite", 4, 4, false, false, Reference::Trust::kNone, false},
  };
  for (const auto& c : cases) {
    PsdLayout layout;
    layout.colorMode = c.mode;
    layout.channels = c.channels;
    layout.mergedTransparency = c.mergedTransparency;
    // A resource with another id comes first in every case, so the version info has to be found by
    // its id and not by its position.
    layout.resources.push_back({"1005", std::vector<uint8_t>(16)});
    // This tests whether the optional holds a value, not the value itself: a flag of false still
    // adds the resource, and that is the case which yields kNone.
    if (c.realComposite) {
      const std::string data = VersionInfo(*c.realComposite);
      layout.resources.push_back({"1057", std::vector<uint8_t>(data.begin(), data.end())});
    }
    const Reference reference = ReferenceOf(layout);
    EXPECT_EQ(reference.trust, c.trust) << c.name;
    EXPECT_EQ(reference.hasAlpha, c.hasAlpha) << c.name;
    // A reason is given exactly when the reference is not fully trusted, so callers can print
    // `why` for both kInDoubt and kNone.
    EXPECT_EQ(reference.why.empty(), c.trust == Reference::Trust::kTrusted) << c.name;
  }
}

TEST(Grade, BlankingCatchesOnlyACompositeThatShowsSomething) {
  EXPECT_FALSE(ChangesWhenBlanked(Filled(4, Rgba(255, 255, 255, 0)), true));  // transparent white: blank
  EXPECT_FALSE(ChangesWhenBlanked(Filled(4, Rgba(0, 0, 0, 255)), false));     // black without alpha: blank
  // The same pixels as in the line before, but with alpha: blanking would now also take away their
  // opacity, so the change shows.
  EXPECT_TRUE(ChangesWhenBlanked(Filled(4, Rgba(0, 0, 0, 255)), true));
  // One step of red in one pixel of four is enough; there is no tolerance here as there is in the
  // grade.
  EXPECT_TRUE(ChangesWhenBlanked(Filled(4, 0, 1, Rgba(1, 0, 0, 255)), false));
}

TEST(DifferenceImage, ColoursEachPixelByItsLargestChannelDifferenceAndShowsTheLegend) {
  // One row: pixel i differs by steps[i] in its green channel.
  const int steps[] = {0, 1, 2, 3, 8, 9, 32, 33, 255};
  const auto width = static_cast<int32_t>(std::size(steps));
  Pixels flatten, reference;
  for (const int s : steps) {
    // Both pixels are opaque, so premultiplying changes nothing, and green starts at 0, so the
    // difference is exactly s, up to 255 without wrapping.
    reference.push_back(Rgba(200, 0, 40, 255));
    flatten.push_back(Rgba(200, static_cast<uint8_t>(s), 40, 255));
  }
  const DifferenceImage image = DrawDifference(flatten, reference, true, width, 1);
  const int32_t scale = image.width / width;
  ASSERT_GE(scale, 2);  // a small document is enlarged
  // Rows must remain below the enlarged picture, or the legend's range further down would be
  // empty.
  ASSERT_GT(image.height, scale);
  std::vector<uint32_t> colours;
  for (int32_t i = 0; i < width; ++i) {
    // The top row at the middle of block i; with a scale of 4, pixel 2 is read at column 2 * 4 + 2
    // = 10. The check below compares it with the block's bottom left corner.
    const uint32_t colour = image.pixels[static_cast<size_t>(i * scale + scale / 2)];
    // The whole block of the pixel has its colour.
    EXPECT_EQ(image.pixels[static_cast<size_t>((scale - 1) * image.width + i * scale)], colour) << steps[i];
    colours.push_back(colour);
  }
  // Compares the three low bytes only, so the alpha in the top byte plays no part.
  const auto gray = [](uint32_t c) { return (c & 0xFF) == ((c >> 8) & 0xFF) && (c & 0xFF) == ((c >> 16) & 0xFF); };
  EXPECT_TRUE(gray(colours[0]));  // unchanged: the dimmed gray of the composite
  EXPECT_LT(colours[0] & 0xFF, 128u);
  // 1-2, 3-8, 9-32 and 33+ steps: four colours, none of them gray.
  EXPECT_EQ(colours[1], colours[2]);
  // Each pair holds the two ends of one band, here 3 and 8 steps. The next pair starts at 9, which
  // pins the limit between 8 and 9.
  EXPECT_EQ(colours[3], colours[4]);
  EXPECT_EQ(colours[5], colours[6]);
  EXPECT_EQ(colours[7], colours[8]);
  // The set drops duplicates, so a size of 4 proves that no two bands share a colour.
  const std::set<uint32_t> bands = {colours[1], colours[3], colours[5], colours[7]};
  EXPECT_EQ(bands.size(), 4u);
  for (const uint32_t band : bands) EXPECT_FALSE(gray(band));
  // The legend below the picture shows every band's colour and the digits
  // of its labels in a light ink.
  const std::set<uint32_t> legend(image.pixels.begin() + static_cast<ptrdiff_t>(scale) * image.width,
                                  image.pixels.end());
  // `legend` starts at row `scale`, just after the picture's only row of blocks, so the picture's
  // own colours cannot satisfy this.
  for (const uint32_t band : bands) EXPECT_TRUE(legend.contains(band));
  EXPECT_TRUE(std::ranges::any_of(legend, [&](uint32_t c) { return gray(c) && (c & 0xFF) > 200; }));
}

// An 8 x 8 document of one opaque layer of `layer` over a stored composite
// of every sample `stored` (three channels, no alpha), with or without the
// version info that says it was saved without its composite.
std::string Document8x8(uint8_t layer, uint8_t stored, bool savedWithout = false) {
  PsdWriter psd;
  psd.Header(8, 8);
  // Multiplying by 257 repeats the byte in both halves: 200 becomes 0xC8C8, whose high byte is 200
  // again. The largest value, 255, gives 0xFFFF and still fits.
  const auto sample = static_cast<uint16_t>(layer * 257);  // 16-bit samples: 8 bits keep the high byte
  psd.Layers({{.bottom = 8, .right = 8, .argb = {0xFFFF, sample, sample, sample}}});
  psd.Merged(8, 8, stored);
  std::string bytes = psd.bytes();
  if (savedWithout) {
    // The extra zero makes the data 14 bytes long, since resource data in a PSD takes up an even
    // number of bytes.
    const std::string data = VersionInfo(false) + '\0';
    // Signature, id 0x0421 (1057), an empty name padded to two bytes, then the 32-bit data length.
    // Explicit lengths keep the zero bytes in the literals.
    const std::string resource = std::string("8BIM\x04\x21\0\0", 8) + std::string("\0\0\0", 3) +
                                 static_cast<char>(data.size()) + data;
    // The header takes 26 bytes and the empty colour mode section only its 4-byte length.
    const size_t at = 26 + 4;  // the resources' length, after the colour mode data's
    // The length is replaced, not added to, so this relies on the writer leaving the resources
    // empty. Only the last byte is set, which is enough for this resource: 12 + 14 = 26 bytes.
    bytes.replace(at, 4, std::string("\0\0\0", 3) + static_cast<char>(resource.size()));
    bytes.insert(at + 4, resource);
  }
  return bytes;
}

TEST(DifferenceImage, FlattenAndGradeWriteItAndGradeAlike) {
  TempFolder temp;
  WriteBytes(temp / "near.psd", Document8x8(200, 202));
  WriteBytes(temp / "far.psd", Document8x8(200, 100));
  for (const std::string name : {"near", "far"}) {
    const std::string doc = temp / (name + ".psd");
    const ToolRun flatten = RunTool({"flatten", doc, "-o", temp / "flat.png", "--compare", "--diff", temp / "d1.png"});
    ASSERT_EQ(flatten.exitCode, 0) << flatten.err;
    // Three of four channels differ, so the means are 2 * 3 / 4 = 1.50 and 100 * 3 / 4 = 75. The
    // near document is exact in spite of its mean, because a max of 2 steps settles the level
    // first.
    const std::string expected = name == std::string("near")
                                     ? "exact (max 2, mean 1.50, 0.00 % of pixels > 8 steps)"
                                     : "off (max 100, mean 75.00, 100.00 % of pixels > 8 steps)";
    EXPECT_NE(flatten.out.find("grade against the stored composite: " + expected + "\n"), std::string::npos)
        << flatten.out;
    // Reads the flat.png that the run above wrote, so the order of the two runs matters.
    const ToolRun grade = RunTool({"grade", doc, temp / "flat.png", "--diff", temp / "d2.png"});
    // A poor grade is a result and not a failure: the far document also exits with 0.
    ASSERT_EQ(grade.exitCode, 0) << grade.err;
    EXPECT_NE(grade.out.find("grade against the stored composite: " + expected + "\n"), std::string::npos)
        << grade.out;
    const Image d1 = ReadPng(temp / "d1.png"), d2 = ReadPng(temp / "d2.png");
    // Eight pixels enlarged 32 times; the height exceeds 256 by the legend.
    EXPECT_EQ(d1.width, 256);
    EXPECT_GT(d1.height, 256);
    EXPECT_EQ(d1.pixels, d2.pixels) << name;
  }
}

// A document whose file ends inside its stored composite still draws its
// layers; what needs the composite says why there is none.
TEST(DifferenceImage, CompositeCutShortLeavesTheLayersDrawn) {
  TempFolder temp;
  const std::string whole = Document8x8(200, 200);
  // The composite is the last section of a PSD, so losing the final ten bytes leaves the header
  // and the layers whole.
  WriteBytes(temp / "cut.psd", whole.substr(0, whole.size() - 10));
  const std::string why = "its stored composite cannot be read: truncated PSD: the file ends inside the merged image data";
  const ToolRun compare = RunTool({"flatten", temp / "cut.psd", "-o", temp / "flat.png", "--compare"});
  // With --compare a missing reference is only reported, whereas --stored and --diff below cannot
  // do their work without the composite and exit with 1.
  ASSERT_EQ(compare.exitCode, 0) << compare.err;
  // All 64 pixels are the layer's opaque gray: 0xC8 is 200.
  EXPECT_EQ(ReadPng(temp / "flat.png").pixels, std::vector<uint32_t>(64, 0xFFC8C8C8u));
  EXPECT_NE(compare.out.find("grade against the stored composite: no reference (" + why + ")\n"), std::string::npos)
      << compare.out;
  const ToolRun stored = RunTool({"flatten", temp / "cut.psd", "-o", temp / "stored.png", "--stored"});
  EXPECT_EQ(stored.exitCode, 1);
  EXPECT_NE(stored.err.find("cut.psd: truncated PSD: the file ends inside the merged image data"), std::string::npos)
      << stored.err;
  EXPECT_FALSE(fs::exists(temp / "stored.png"));
  const ToolRun diff = RunTool({"flatten", temp / "cut.psd", "-o", temp / "x.png", "--diff", temp / "d.png"});
  EXPECT_EQ(diff.exitCode, 1);
  EXPECT_NE(diff.err.find("no stored composite to draw the difference from (" + why + ")"), std::string::npos)
      << diff.err;
}

TEST(DifferenceImage, RefusedWhereItCannotBeDrawn) {
  TempFolder temp;
  WriteBytes(temp / "without.psd", Document8x8(200, 255, /*savedWithout=*/true));
  WriteBytes(temp / "doc.psd", Document8x8(200, 200));
  const ToolRun without = RunTool({"flatten", temp / "without.psd", "-o", temp / "flat.png", "--diff", temp / "d.png"});
  EXPECT_EQ(without.exitCode, 1);
  EXPECT_NE(without.err.find("no stored composite to draw the difference from (saved without its composite)"),
            std::string::npos)
      << without.err;
  // The refusal comes before any output is written, so even the flattened picture, which could
  // have been drawn, is not there.
  EXPECT_FALSE(fs::exists(temp / "flat.png"));
  EXPECT_FALSE(fs::exists(temp / "d.png"));
  // Graded, it has no reference.
  const ToolRun compare = RunTool({"flatten", temp / "without.psd", "-o", temp / "flat.png", "--compare"});
  ASSERT_EQ(compare.exitCode, 0) << compare.err;
  EXPECT_NE(compare.out.find("grade against the stored composite: no reference (saved without its composite)\n"),
            std::string::npos)
      << compare.out;

  // The second path spells the same file differently, and x.png does not exist yet, so neither
  // comparing the text nor looking up an existing file would notice the clash.
  const ToolRun same = RunTool({"flatten", temp / "doc.psd", "-o", temp / "x.png", "--diff", temp / "./x.png"});
  // Contradictory arguments exit with 2, unlike the 1 of a run that fails on its input.
  EXPECT_EQ(same.exitCode, 2);
  EXPECT_NE(same.err.find("--diff and -o name the same file"), std::string::npos) << same.err;
  const ToolRun notPng = RunTool({"grade", temp / "doc.psd", temp / "doc.psd"});
  EXPECT_EQ(notPng.exitCode, 1);
  EXPECT_NE(notPng.err.find("cannot read the PNG"), std::string::npos) << notPng.err;
  // Makes a valid PNG of the wrong size for the next run: 8 * 32 = 256 wide and 256 + 18 legend
  // rows = 274 high.
  ASSERT_EQ(RunTool({"flatten", temp / "doc.psd", "-o", temp / "flat.png", "--diff", temp / "d.png"}).exitCode, 0);
  const ToolRun wrong = RunTool({"grade", temp / "doc.psd", temp / "d.png", "--diff", temp / "d2.png"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find("the image is 256x274, the document 8x8"), std::string::npos) << wrong.err;
  // The size is checked before the difference is written, so no file is left.
  EXPECT_FALSE(fs::exists(temp / "d2.png"));
}

}  // namespace
}  // namespace psdcomp::test
