// The tool's decoder must give every RGB and grayscale layer exactly as
// ImageMagick's decoder gives it: on the samples, the fuzzer's seed
// documents, and written fixtures of every depth, compression, file
// version, opacity and layer mask it reads; in either row order and on any
// number of workers. The other colour modes, where ImageMagick goes wrong
// (8-bit CMYK black, indexed colour refused), decode to what their palettes,
// bits and profiles give, in layers and in the stored composite alike, and
// the editor's own documents of every mode agree with their composites. And
// it refuses damaged channel data with one clear line.
//
// Differences from ImageMagick are meant: outside its rectangle a layer
// mask has its default colour, where ImageMagick takes the luma of a red of
// that value (a default of 255 leaves 21 % of the layer showing instead of
// all of it); 32-bit floats are linear light, encoded with the sRGB curve
// where ImageMagick clamps them as they are (a mid grey of 0.5 would show
// as 128, not as the editor's 188); ImageMagick refuses 32-bit channels
// deflated with prediction, which the tool's decoder reads; and a stored
// composite laid over white has the white taken out exactly.

#include "psd/decode.h"

#include <lcms2.h>
#include <zlib.h>

#include <cmath>

#include "psd/color.h"
#include "psd/error.h"
#include "psd_writer.h"
#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

// A sample that changes from pixel to pixel, with runs for the run-length
// coder: every third row and every stretch of 8 in 32 columns is flat.
uint16_t Pattern(int id, int64_t x, int64_t y) {
  if (y % 3 == 0 || x % 32 < 8) return static_cast<uint16_t>(0x1234 * (id + 3));
  uint32_t h = static_cast<uint32_t>(x * 73856093 ^ y * 19349663 ^ (id + 7) * 83492791);
  h ^= h >> 13, h *= 0x5bd1e995, h ^= h >> 15;
  if (id == -1 && h % 5 == 0) return h % 2 ? 0 : 0xFFFF;  // fully clear and opaque pixels too
  return static_cast<uint16_t>(h);
}

struct Fixture {
  std::string name;
  int version = 1, depth = 8, mode = 3;
  uint16_t compression = 1;
  std::vector<PsdWriter::Layer> layers;
  uint32_t width = 40, height = 30;
};

void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.name; }

PsdWriter::Layer PatternLayer(int32_t top, int32_t left, int32_t bottom, int32_t right, const std::string& name) {
  PsdWriter::Layer layer{.top = top, .left = left, .bottom = bottom, .right = right, .name = name};
  layer.samples = Pattern;
  return layer;
}

// Two overlapping patterned layers, one partly outside a 40 x 30 document.
std::vector<PsdWriter::Layer> TwoLayers() {
  return {PatternLayer(0, 0, 30, 40, "ground"), PatternLayer(-5, 20, 20, 57, "over the edge")};
}

// A layer whose mask covers part of it: a gradient of mask values.
PsdWriter::Layer Masked(uint8_t flags, uint8_t defaultColor, bool alpha) {
  PsdWriter::Layer layer = PatternLayer(2, 3, 28, 37, "masked");
  layer.alpha = alpha;
  const int32_t origin = flags & 1 ? 0 : 1;  // relative to the layer, or the document's
  layer.mask = PsdWriter::Mask{.top = origin * 2 + 4, .left = origin * 3 + 5, .bottom = origin * 2 + 20,
                               .right = origin * 3 + 40, .defaultColor = defaultColor, .flags = flags,
                               .samples = [](int, int64_t x, int64_t y) { return uint16_t((x * 7 + y * 13) * 257 % 65536); }};
  return layer;
}

// A mask reaching past its layer on every side, its rows and columns there
// read and dropped.
PsdWriter::Layer MaskedBeyond() {
  PsdWriter::Layer layer = PatternLayer(2, 3, 28, 37, "masked beyond");
  layer.mask = PsdWriter::Mask{.top = -3, .left = -4, .bottom = 31, .right = 45, .defaultColor = 0, .flags = 0,
                               .samples = [](int, int64_t x, int64_t y) { return uint16_t((x * 11 + y * 5) * 257 % 65536); }};
  return layer;
}

// Every 8-bit transparency under every opacity: layer k has opacity k and a
// row of the 256 transparencies.
std::vector<PsdWriter::Layer> OpacitySweep() {
  std::vector<PsdWriter::Layer> layers;
  for (int k = 0; k < 256; ++k) {
    PsdWriter::Layer layer{.top = k, .left = 0, .bottom = k + 1, .right = 256, .name = "opacity " + std::to_string(k)};
    layer.samples = [](int id, int64_t x, int64_t) { return uint16_t(id == -1 ? x * 257 : 0x8000); };
    layer.opacity = static_cast<uint8_t>(k);
    layers.push_back(layer);
  }
  return layers;
}

// Every 8-bit transparency under every mask value: column x has
// transparency x, row y mask value y.
PsdWriter::Layer MaskSweep() {
  PsdWriter::Layer layer{.top = 0, .left = 0, .bottom = 256, .right = 256, .name = "mask sweep"};
  layer.samples = [](int id, int64_t x, int64_t) { return uint16_t(id == -1 ? x * 257 : 0x4000); };
  layer.mask = PsdWriter::Mask{.top = 0, .left = 0, .bottom = 256, .right = 256, .defaultColor = 0, .flags = 0,
                               .samples = [](int, int64_t, int64_t y) { return uint16_t(y * 257); }};
  return layer;
}

std::vector<Fixture> Fixtures() {
  std::vector<Fixture> fixtures;
  for (const int depth : {8, 16, 32}) {
    for (const uint16_t compression : {0, 1, 2, 3}) {
      for (const int mode : {3, 1}) {
        fixtures.push_back({(mode == 3 ? "rgb" : "gray") + std::to_string(depth) + "_compression" +
                                std::to_string(compression),
                            1, depth, mode, compression, TwoLayers()});
      }
    }
    fixtures.push_back({"psb" + std::to_string(depth) + "_rle", 2, depth, 3, 1, TwoLayers()});
    fixtures.push_back({"psb" + std::to_string(depth) + "_zip", 2, depth, 3, 3, TwoLayers()});
  }
  for (const int depth : {8, 16, 32}) {
    const std::string bits = std::to_string(depth);
    std::vector<PsdWriter::Layer> opacity = TwoLayers();
    opacity[0].opacity = 77, opacity[1].opacity = 200, opacity[1].alpha = false;
    fixtures.push_back({"opacity" + bits, 1, depth, 3, 1, opacity});
    fixtures.push_back({"mask" + bits, 1, depth, 3, 1, {TwoLayers()[0], Masked(0, 255, true)}});
    fixtures.push_back({"mask_default_clear" + bits, 1, depth, 3, 2, {Masked(0, 0, true)}});
    fixtures.push_back({"mask_relative" + bits, 1, depth, 3, 1, {Masked(1, 0, true)}});
    fixtures.push_back({"mask_disabled" + bits, 1, depth, 3, 1, {Masked(2, 0, true)}});
    for (const uint16_t compression : {0, 1, 3}) {
      fixtures.push_back({"mask_beyond_the_layer" + bits + "_compression" + std::to_string(compression), 1, depth, 3,
                          compression, {MaskedBeyond()}});
    }
    fixtures.push_back({"mask_without_transparency" + bits, 1, depth, 3, 0, {Masked(0, 0, false)}});
    std::vector<PsdWriter::Layer> hidden = TwoLayers();
    hidden[0].flags = 2;
    fixtures.push_back({"hidden" + bits, 1, depth, 3, 1, hidden});
  }
  fixtures.push_back({"opacity_sweep", 1, 8, 3, 1, OpacitySweep(), 256, 256});
  fixtures.push_back({"mask_sweep", 1, 8, 3, 1, {MaskSweep()}, 256, 256});
  return fixtures;
}

// Linear light (a 16-bit sample) encoded with the sRGB curve.
uint16_t SrgbEncoded(uint16_t linear) {
  const double v = linear / 65535.0;
  return static_cast<uint16_t>(std::lround((v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055) * 65535));
}

// What ImageMagick reads to give a fixture's expected pixels: 32-bit floats
// are linear light, so the same layers written at 16 bits with their
// colours sRGB-encoded stand in for them (ImageMagick reads predicted
// 16-bit channels too, where it refuses predicted floats).
Fixture Reference(Fixture fixture) {
  if (fixture.depth != 32) return fixture;
  fixture.depth = 16;
  for (PsdWriter::Layer& layer : fixture.layers) {
    PsdWriter::Samples samples = layer.samples;
    if (!samples) samples = [argb = layer.argb](int id, int64_t, int64_t) { return argb[static_cast<size_t>(id + 1)]; };
    layer.samples = [samples](int id, int64_t x, int64_t y) {
      return id >= 0 ? SrgbEncoded(samples(id, x, y)) : samples(id, x, y);
    };
  }
  return fixture;
}

std::string Write(const Fixture& fixture) {
  PsdWriter psd(fixture.version, fixture.depth, fixture.mode);
  psd.Header(fixture.width, fixture.height);
  std::vector<PsdWriter::Layer> layers = fixture.layers;
  for (PsdWriter::Layer& layer : layers) layer.compression = fixture.compression;
  psd.Layers(layers);
  psd.Merged(fixture.width, fixture.height);
  return psd.bytes();
}

// The tool's decode of `path`, in both row orders and on 1 and 3 workers,
// equals `magick`, layer by layer.
void ExpectSameAs(const Document& magick, const std::string& path) {
  for (const bool bottomUp : {false, true}) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::string(bottomUp ? "bottom up" : "top down") + ", " + std::to_string(threads) + " threads");
      const Document tool = LoadDocument(path, {.bottomUp = bottomUp, .threads = threads});
      ASSERT_EQ(tool.layers.size(), magick.layers.size());
      EXPECT_EQ(tool.unreproduced, magick.unreproduced);
      for (size_t j = 0; j < tool.layers.size(); ++j) {
        const Layer &ours = tool.layers[j], &theirs = magick.layers[j];
        SCOPED_TRACE("layer " + std::to_string(j) + " '" + theirs.name() + "'");
        EXPECT_EQ(ours.name(), theirs.name());
        EXPECT_EQ(ours.rect.x, theirs.rect.x);
        EXPECT_EQ(ours.rect.y, theirs.rect.y);
        EXPECT_EQ(ours.rect.width, theirs.rect.width);
        EXPECT_EQ(ours.rect.height, theirs.rect.height);
        Pixels upright = ours.pixels;
        if (tool.bottomUp && !ours.pixels.empty()) {
          for (int32_t row = 0; row < ours.rect.height; ++row) {
            std::copy_n(ours.pixels.begin() + ptrdiff_t{ours.rect.height - 1 - row} * ours.rect.width,
                        ours.rect.width, upright.begin() + ptrdiff_t{row} * ours.rect.width);
          }
        }
        EXPECT_TRUE(SamePixels(upright, theirs.pixels));
      }
    }
  }
}

// And the stored composite as ImageMagick gives it, where it is opaque.
// Where it has transparency the editor stores its colours laid over white;
// the tool takes the white out exactly (StoredComposite tests), ImageMagick
// half a step low, and wraps round where a colour is darker than that
// allows (as in the documents ImageMagick writes, with straight colours).
void ExpectSameAsImageMagick(const std::string& path) {
  const Document magick = LoadDocument(path, {.storedComposite = true, .imageMagickLayers = true});
  ExpectSameAs(magick, path);
  const Document tool = LoadDocument(path, {.storedComposite = true});
  ASSERT_EQ(tool.composite.size(), magick.composite.size());
  size_t differ = 0;
  for (size_t i = 0; i < tool.composite.size(); ++i) {
    differ += magick.composite[i] >> 24 == 255 && tool.composite[i] != magick.composite[i];
  }
  EXPECT_EQ(differ, 0u);
}

TEST(DecodeLayers, GivesImageMagicksPixelsOnEverySampleFixtureAndSeedDocument) {
  std::vector<fs::path> paths;
  for (const std::string& name : SampleNames()) paths.push_back(SamplePath(name));
  for (const auto& entry : fs::directory_iterator(FIXTURES_DIR)) {
    if (entry.path().extension() == ".psd") paths.push_back(entry.path());
  }
  for (const char* seed : {"zip8.psd", "zip16.psd", "rle8.psd", "rle16.psd", "raw8.psd", "one.psd"}) {
    paths.push_back(fs::path(PSD_CORPUS_DIR) / seed);
  }
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.filename().string());
    ExpectSameAsImageMagick(path.string());
  }
}

class FixtureTest : public testing::TestWithParam<Fixture> {};

TEST_P(FixtureTest, GivesImageMagicksPixels) {
  TempFolder temp;
  WriteBytes(temp / "doc.psd", Write(GetParam()));
  const Fixture reference = Reference(GetParam());
  WriteBytes(temp / "magick.psd", Write(reference));
  Document magick = LoadDocument(temp / "magick.psd", {.imageMagickLayers = true});
  // Outside a mask of default colour 255 the layer shows as if unmasked:
  // as ImageMagick decodes it with the mask disabled.
  Fixture disabled = reference;
  for (size_t j = 0; j < disabled.layers.size(); ++j) {
    std::optional<PsdWriter::Mask>& mask = disabled.layers[j].mask;
    if (!mask || mask->defaultColor != 255 || mask->flags != 0) continue;
    mask->flags = 2;
    WriteBytes(temp / "unmasked.psd", Write(disabled));
    const Document unmasked = LoadDocument(temp / "unmasked.psd", {.imageMagickLayers = true});
    Layer& layer = magick.layers[j];
    for (int32_t y = 0; y < layer.rect.height; ++y) {
      for (int32_t x = 0; x < layer.rect.width; ++x) {
        const int32_t docX = layer.rect.x + x, docY = layer.rect.y + y;
        if (docX < mask->left || docX >= mask->right || docY < mask->top || docY >= mask->bottom) {
          const size_t i = size_t(y) * size_t(layer.rect.width) + size_t(x);
          layer.pixels[i] = unmasked.layers[j].pixels[i];
        }
      }
    }
  }
  ExpectSameAs(magick, temp / "doc.psd");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, testing::ValuesIn(Fixtures()),
                         [](const auto& info) { return info.param.name; });

// What the editor writes beside a mask: its density and feather, and the
// user's own mask of a layer whose vector mask it rendered into channel -2.
// A feathered mask stays out of the pixels, for the renderer to blur.
TEST(DecodeLayers, MaskDensityAndTheRealMaskBesideARenderedOne) {
  const auto leftHalf = [](int, int64_t x, int64_t) -> uint16_t { return x < 2 ? 0xFFFF : 0; };
  const auto none = [](int, int64_t, int64_t) -> uint16_t { return 0; };
  const std::string big("\0\0\0\0\0\0\0\0\0\0\0\4\0\0\0\4", 16);  // the real mask's rectangle: 0, 0, 4, 4
  struct Case {
    std::string what;
    PsdWriter::Mask mask;
    std::optional<PsdWriter::Mask> real;
    uint32_t left, right;  // the alpha in the left and right halves
    bool apart = false;    // the mask kept apart (Layer::featherApart, Layer::mask)
  };
  const Case cases[] = {
      {"a rendered mask is not applied; the real one is",
       {.bottom = 4, .right = 4, .flags = 8, .samples = none, .extra = std::string("\0\0", 2) + big},
       PsdWriter::Mask{.bottom = 4, .right = 4, .samples = leftHalf}, 255, 0},
      {"the real mask's own default colour, disabled flag and rectangle",
       {.bottom = 4, .right = 4, .flags = 8, .samples = none,
        .extra = std::string("\2\0", 2) + big},  // the real mask disabled
       PsdWriter::Mask{.bottom = 4, .right = 4, .samples = leftHalf}, 255, 255},
      {"a density of 128 hides half as much",
       {.bottom = 4, .right = 4, .flags = 0x10, .samples = leftHalf, .extra = std::string("\1\x80\0\0", 4)},
       std::nullopt, 255, 127},
      {"a feather of 2 pixels keeps the mask apart",
       {.bottom = 4, .right = 4, .flags = 0x10, .samples = leftHalf, .extra = std::string("\2\x40\0\0\0\0\0\0\0\0\0", 11)},
       std::nullopt, 255, 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    PsdWriter::Layer layer{.bottom = 4, .right = 4, .argb = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, .mask = c.mask,
                           .realMask = c.real};
    WriteBytes(temp / "doc.psd", Write({"mask", 1, 8, 3, 0, {layer}, 4, 4}));
    const Document doc = LoadDocument(temp / "doc.psd");
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(doc.layers[0].pixels[size_t(x)] >> 24, x < 2 ? c.left : c.right) << x;
    EXPECT_EQ(doc.layers[0].featherApart, c.apart);
    EXPECT_EQ(doc.layers[0].mask.size(), c.apart ? 16u : 0u);
    if (c.apart) {
      EXPECT_EQ(doc.layers[0].record.mask.feather, 2.0);
    }
  }
}

// A clipping base below 100 % opacity or fill keeps them apart from its
// pixels (its transparency without them clips the layers above it), and so
// does a layer in one of the eight modes whose fill is inside the formula;
// every other layer has them in its alpha.
TEST(DecodeLayers, AClippingBaseKeepsItsOpacityAndFillApart) {
  const std::string half = PsdWriter::FillOpacity(128);
  const auto layer = [&](uint8_t clipping, const char* blend = "norm") {
    return PsdWriter::Layer{.bottom = 4, .right = 4, .argb = {0xFFFF, 0xFFFF, 0, 0}, .opacity = 128, .blend = blend,
                            .clipping = clipping, .blocks = half};
  };
  struct Case {
    std::string what;
    std::vector<PsdWriter::Layer> layers;
    std::vector<uint32_t> alphas;  // of each layer's pixels, bottom first
    std::vector<bool> bare;
  };
  const Case cases[] = {
      {"a base and the layer clipped to it", {layer(0), layer(1)}, {255, 64}, {true, false}},
      {"layers clipped to nothing", {layer(0), layer(0)}, {64, 64}, {false, false}},
      // Its fill is applied inside the mode's formula.
      {"a linear dodge layer and a multiply one", {layer(0, "lddg"), layer(0, "mul ")}, {255, 64}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    WriteBytes(temp / "doc.psd", Write({"clip", 1, 8, 3, 0, c.layers, 4, 4}));
    const Document doc = LoadDocument(temp / "doc.psd");
    for (size_t j = 0; j < c.layers.size(); ++j) {
      EXPECT_EQ(doc.layers[j].pixels[0] >> 24, c.alphas[j]) << j;
      EXPECT_EQ(doc.layers[j].bare, c.bare[j]) << j;
    }
  }
}

// Colour modes beside RGB and grayscale. Each case writes one layer with a
// transparency channel and the same colour samples as the document's
// merged image, and gives every pixel's colour: the layer must decode to it
// with its transparency, the stored composite to it opaque.

// LittleCMS itself: from a profile (an ICC file's bytes, or made by
// LittleCMS) in `format` to 16-bit sRGB, reduced to 8 bits.
class ToSrgb {
 public:
  ToSrgb(cmsHPROFILE profile, cmsUInt32Number format) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    transform_ = cmsCreateTransform(profile, format, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC,
                                    cmsFLAGS_BLACKPOINTCOMPENSATION);
    cmsCloseProfile(srgb);
    cmsCloseProfile(profile);
  }
  ToSrgb(const std::string& icc, cmsUInt32Number format)
      : ToSrgb(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())), format) {}
  ~ToSrgb() { cmsDeleteTransform(transform_); }
  ToSrgb(const ToSrgb&) = delete;
  ToSrgb& operator=(const ToSrgb&) = delete;

  std::array<uint8_t, 3> operator()(const void* samples) const {
    uint16_t rgb[3];
    cmsDoTransform(transform_, samples, rgb, 1);
    return {static_cast<uint8_t>((rgb[0] + 128) / 257), static_cast<uint8_t>((rgb[1] + 128) / 257),
            static_cast<uint8_t>((rgb[2] + 128) / 257)};
  }

 private:
  cmsHTRANSFORM transform_;
};

std::string IccResource(const std::string& profile) { return PsdWriter::Resource(1039, profile); }

std::string SrgbProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(srgb, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(srgb, bytes.data(), &size);
  cmsCloseProfile(srgb);
  return bytes;
}

struct ModeCase {
  std::string name;
  int mode, depth;
  std::string colorModeData, resources;
  int mergedChannels;
  // Sample of colour channel c at a pixel (an 8-bit value times 257 unless
  // the case needs more), and the pixel's colour and whether the mode
  // makes it clear.
  std::function<uint16_t(int c, int64_t x, int64_t y)> sample;
  std::function<std::array<uint8_t, 3>(int64_t x, int64_t y)> color;
  std::function<bool(int64_t x, int64_t y)> clear = [](int64_t, int64_t) { return false; };
  int tolerance = 0;  // per channel, in 8-bit steps: LittleCMS's 16-bit and floating-point paths round apart
};

void PrintTo(const ModeCase& test, std::ostream* out) { *out << test.name; }

// An 8-bit value times 257 that changes from pixel to pixel and channel to
// channel.
uint16_t Value(int c, int64_t x, int64_t y) { return static_cast<uint16_t>((x * 41 + y * 23 + c * 61) % 256 * 257); }

std::vector<ModeCase> ModeCases() {
  std::vector<ModeCase> cases;
  const auto grey = [](int64_t x, int64_t y) {
    const auto v = static_cast<uint8_t>(Value(0, x, y) >> 8);
    return std::array<uint8_t, 3>{v, v, v};
  };
  cases.push_back({"bitmap", 0, 1, "", "", 1,
                   [](int, int64_t x, int64_t y) { return uint16_t((x * 3 + y) % 5 < 2 ? 0xFFFF : 0); },
                   [](int64_t x, int64_t y) {
                     const uint8_t v = (x * 3 + y) % 5 < 2 ? 0 : 255;  // a set bit is black
                     return std::array<uint8_t, 3>{v, v, v};
                   }});
  // A palette of 256 colours; index 5 clear where the document names it.
  std::string palette(768, '\0');
  for (int i = 0; i < 256; ++i) {
    palette[size_t(i)] = char(i), palette[size_t(256 + i)] = char(255 - i), palette[size_t(512 + i)] = char(i * 7);
  }
  const auto indexed = [](int64_t x, int64_t y) {
    const auto i = static_cast<uint8_t>(Value(0, x, y) >> 8);
    return std::array<uint8_t, 3>{i, uint8_t(255 - i), uint8_t(i * 7)};
  };
  cases.push_back({"indexed", 2, 8, palette, "", 1, Value, indexed});
  cases.push_back({"indexed_transparent_index", 2, 8, palette, PsdWriter::Resource(1047, std::string("\0\5", 2)), 1,
                   Value, indexed, [](int64_t x, int64_t y) { return Value(0, x, y) >> 8 == 5; }});
  for (const int depth : {8, 16}) {
    const std::string bits = std::to_string(depth);
    cases.push_back({"duotone" + bits, 8, depth, std::string(524, '\1'), "", 2, Value, grey});
    cases.push_back({"multichannel" + bits, 7, depth, "", "", 3, Value, grey});
    // 16-bit samples that are not 8-bit values times 257.
    const auto fine = [depth](int c, int64_t x, int64_t y) {
      return static_cast<uint16_t>(Value(c, x, y) + (depth == 16 ? (x * 97 + y * 13 + c) % 251 : 0));
    };
    // CMYK as stored, 0 full ink: inverted for LittleCMS.
    const std::string standard = ReadText(kStandardCmykProfile);
    const std::string other = ReadText("/usr/share/color/icc/ghostscript/ps_cmyk.icc");
    const auto cmyk = [fine](const std::string& profile) {
      return [fine, toSrgb = std::make_shared<ToSrgb>(profile, TYPE_CMYK_16)](int64_t x, int64_t y) {
        uint16_t ink[4];
        for (int c = 0; c < 4; ++c) ink[c] = static_cast<uint16_t>(65535 - fine(c, x, y));
        return (*toSrgb)(ink);
      };
    };
    // Lab as stored: L over 0 .. 100, a and b with zero at 128 (8 bits) or
    // 32768 (16 bits, 256 to a unit).
    const auto lab = [depth, fine, toSrgb = std::make_shared<ToSrgb>(cmsCreateLab4Profile(nullptr), TYPE_Lab_DBL)](
                         int64_t x, int64_t y) {
      const double max = depth == 8 ? 255 : 65535, zero = depth == 8 ? 128 : 32768, unit = depth == 8 ? 1 : 256;
      const auto stored = [&](int c) { return depth == 8 ? fine(c, x, y) >> 8 : fine(c, x, y); };
      const cmsCIELab value{stored(0) * 100 / max, (stored(1) - zero) / unit, (stored(2) - zero) / unit};
      return (*toSrgb)(&value);
    };
    cases.push_back({"cmyk" + bits + "_embedded_profile", 4, depth, "", IccResource(other), 4, fine, cmyk(other)});
    cases.push_back({"cmyk" + bits + "_without_profile", 4, depth, "", "", 4, fine, cmyk(standard)});
    cases.push_back({"cmyk" + bits + "_with_an_rgb_profile", 4, depth, "", IccResource(SrgbProfile()), 4, fine,
                     cmyk(standard)});
    cases.push_back({"lab" + bits, 9, depth, "", "", 3, fine, lab, [](int64_t, int64_t) { return false; }, 1});
  }
  return cases;
}

class ColorModeTest : public testing::TestWithParam<ModeCase> {};

TEST_P(ColorModeTest, LayerAndStoredCompositeDecodeToTheModesColours) {
  const ModeCase& test = GetParam();
  constexpr int32_t kWidth = 19, kHeight = 14;  // an odd width: bitmap rows end inside a byte
  const auto alpha = [&](int64_t x, int64_t y) -> uint8_t {
    return test.depth == 1 ? ((x + y) % 4 == 0 ? 0 : 255) : static_cast<uint8_t>(x * 13 + y * 7);
  };
  PsdWriter::Layer layer{.top = 0, .left = 0, .bottom = kHeight, .right = kWidth, .name = test.name};
  layer.samples = [&](int id, int64_t x, int64_t y) { return id < 0 ? uint16_t(alpha(x, y) * 257) : test.sample(id, x, y); };
  for (const uint16_t compression : {0, 1, 3}) {
    SCOPED_TRACE("compression " + std::to_string(compression));
    layer.compression = compression;
    PsdWriter psd(1, test.depth, test.mode);
    psd.Header(kWidth, kHeight, test.mergedChannels, test.colorModeData, test.resources);
    psd.Layers({layer});
    psd.MergedImage(kWidth, kHeight, test.mergedChannels,
                    [&](int c, int64_t x, int64_t y) { return test.sample(c, x, y); }, compression);
    TempFolder temp;
    WriteBytes(temp / "doc.psd", psd.bytes());
    const Document doc = LoadDocument(temp / "doc.psd", {.storedComposite = true, .threads = 2});
    ASSERT_TRUE(DecodesNatively(doc.layout));
    ASSERT_EQ(doc.layers.size(), 1u);
    const Pixels& pixels = doc.layers[0].pixels;
    ASSERT_EQ(pixels.size(), size_t{kWidth * kHeight});
    ASSERT_EQ(doc.composite.size(), size_t{kWidth * kHeight});
    int worst = 0, wrongAlpha = 0;
    for (int64_t y = 0; y < kHeight; ++y) {
      for (int64_t x = 0; x < kWidth; ++x) {
        const std::array<uint8_t, 3> color = test.color(x, y);
        const size_t i = size_t(y * kWidth + x);
        for (const uint32_t pixel : {pixels[i], doc.composite[i]}) {
          for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(pixel >> (8 * c) & 0xFF) - int(color[size_t(c)])));
        }
        const bool clear = test.clear(x, y);
        wrongAlpha += (pixels[i] >> 24) != (clear ? 0u : alpha(x, y));
        wrongAlpha += (doc.composite[i] >> 24) != (clear ? 0u : 255u);
      }
    }
    EXPECT_LE(worst, test.tolerance);
    EXPECT_EQ(wrongAlpha, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(ColorModes, ColorModeTest, testing::ValuesIn(ModeCases()),
                         [](const auto& info) { return info.param.name; });

// The stored composite of a document with transparency holds its colours
// laid over white: they decode as they were before (within the rounding of
// the stored 8-bit values).
TEST(StoredComposite, TakesTheWhiteOutOfColoursStoredOverIt) {
  constexpr int32_t kSize = 16;
  const auto alpha = [](int64_t x, int64_t y) { return (x + y) % 5 == 0 ? 0 : int(128 + (x * 16 + y) % 128); };
  const auto color = [](int c, int64_t x, int64_t y) { return int((x * 37 + y * 11 + c * 80) % 256); };
  PsdWriter psd(1, 8, 3);
  psd.Header(kSize, kSize, 4);
  psd.Layers({PsdWriter::Layer{.top = 0, .left = 0, .bottom = 1, .right = 1, .name = "a", .argb = {0xFFFF, 0, 0, 0}}},
             /*mergedTransparency=*/true);
  psd.MergedImage(kSize, kSize, 4, [&](int c, int64_t x, int64_t y) {
    const int a = alpha(x, y);
    const int stored = c == 3 ? a : (color(c, x, y) * a + 255 * (255 - a) + 127) / 255;
    return uint16_t(stored * 257);
  });
  TempFolder temp;
  WriteBytes(temp / "doc.psd", psd.bytes());
  const Document doc = LoadDocument(temp / "doc.psd", {.storedComposite = true});
  ASSERT_EQ(doc.composite.size(), size_t{kSize * kSize});
  int worst = 0;
  for (int64_t y = 0; y < kSize; ++y) {
    for (int64_t x = 0; x < kSize; ++x) {
      const uint32_t pixel = doc.composite[size_t(y * kSize + x)];
      ASSERT_EQ(int(pixel >> 24), alpha(x, y)) << x << "," << y;
      for (int c = 0; c < 3 && alpha(x, y) > 0; ++c) worst = std::max(worst, std::abs(int(pixel >> (8 * c) & 0xFF) - color(c, x, y)));
    }
  }
  EXPECT_LE(worst, 1);
}

TEST(StoredComposite, RefusesAnIndexedDocumentWithoutItsPalette) {
  PsdWriter psd(1, 8, 2);
  psd.Header(4, 4, 1);
  psd.NoLayers();
  psd.MergedImage(4, 4, 1, Value);
  TempFolder temp;
  WriteBytes(temp / "doc.psd", psd.bytes());
  try {
    LoadDocument(temp / "doc.psd");
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.code, kExitBadInput);
    EXPECT_EQ(std::string(error.what()), temp / "doc.psd" +
                                             ": cannot decode: the indexed colour document has a palette of 0 bytes "
                                             "where 768 are needed");
  }
}

// A damaged merged image: one clear line naming it.
TEST(StoredComposite, RefusesDamagedDataWithOneClearLine) {
  struct Case {
    std::string name;
    uint16_t compression;
    size_t at;  // from the start of the merged image's data
    char value;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Past the 3 x 4 row lengths, a run of 4 made a run of 2.
      {"run-length row too short", 1, 24, '\xff', "the merged image: the data of channel 0 has a run-length row 0 that is too short"},
      {"deflate data damaged", 2, 0, '\x55', "the merged image is damaged deflate data"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PsdWriter psd(1, 8, 3);
    psd.Header(4, 4, 3);
    psd.NoLayers();
    psd.MergedImage(4, 4, 3, [](int, int64_t, int64_t) { return uint16_t(0x8080); }, test.compression);
    std::string bytes = psd.bytes();
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    bytes[ScanPsd(data, "doc.psd").mergedOffset + test.at] = test.value;
    TempFolder temp;
    WriteBytes(temp / "doc.psd", bytes);
    try {
      LoadDocument(temp / "doc.psd");
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.code, kExitBadInput);
      EXPECT_EQ(std::string(error.what()), temp / "doc.psd" + ": corrupt PSD: " + test.message);
    }
  }
}

// `flatten --compare` of a document that ImageMagick cannot read compares
// with the stored composite alone.
TEST(StoredComposite, FlattenComparesWithItWhereImageMagickCannotRead) {
  TempFolder temp;
  const ToolRun run = RunTool({"flatten", std::string(FIXTURES_DIR) + "/colormodes/colormodes_4x4_8bit_index_color.psd",
                               "-o", temp / "flat.png", "--compare"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("from the composite stored in the document        max      0  mean 0.0000"),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("from ImageMagick's flatten, its blend modes too  none: it cannot read the document: improper "
                         "image header"),
            std::string::npos) << run.out;
}

// The editor's own 4 x 4 gradient in every colour mode and depth
// (fixtures/colormodes): where a layer keeps its pixels they match the
// composite stored beside them, and the documents of one picture in other
// modes and depths match each other.
TEST(StoredComposite, AgreesWithTheLayersOfTheEditorsDocumentsInEveryMode) {
  const auto load = [](const std::string& name) {
    return LoadDocument(std::string(FIXTURES_DIR) + "/colormodes/colormodes_4x4_" + name + ".psd",
                        {.storedComposite = true});
  };
  const auto worst = [](const Pixels& a, const Pixels& b, const std::vector<size_t>& at) {
    int most = 0;
    for (const size_t i : at) {
      for (int c = 0; c < 32; c += 8) most = std::max(most, std::abs(int(a[i] >> c & 0xFF) - int(b[i] >> c & 0xFF)));
    }
    return most;
  };
  std::vector<size_t> all(16);
  for (size_t i = 0; i < 16; ++i) all[i] = i;
  for (const char* name : {"8bit_rgb", "8bit_rgba", "8bit_grayscale", "8bit_duotone", "8bit_cmyk", "8bit_lab"}) {
    SCOPED_TRACE(name);
    const Document doc = load(name);
    ASSERT_TRUE(DecodesNatively(doc.layout));
    ASSERT_EQ(doc.layers.size(), 2u);
    const Layer& fill = doc.layers[1];  // a gradient fill, its pixels kept
    ASSERT_EQ(fill.rect.width, 4);
    EXPECT_LE(worst(fill.pixels, doc.composite, all), 1);
  }
  // The same gradient at 16 bits and in the indexed document's palette
  // (made from the RGB one). At 16 bits Lab gives the RGB document's colours
  // at the gradient's stops: the diagonal, violet, and the ring beside it,
  // red (between them Lab and RGB run apart). At 32 bits the gradient runs
  // through linear light: its stops are the 8-bit ones as the editor shows
  // them, the grey ones through the 8-bit document's dot gain profile.
  const std::vector<size_t> stops = {0, 5, 10, 15, 2, 7, 8, 13};
  struct Pair {
    const char *name, *reference;
    std::vector<size_t> at;
    int tolerance;
  };
  for (const Pair& pair : std::vector<Pair>{{"16bit_rgb", "8bit_rgb", all, 1},
                                            {"16bit_grayscale", "8bit_grayscale", all, 1},
                                            {"16bit_cmyk", "8bit_cmyk", all, 3},
                                            {"16bit_lab", "8bit_rgb", stops, 1},
                                            {"8bit_index_color", "8bit_rgb", all, 1},
                                            {"32bit_rgb", "8bit_rgb", stops, 1}}) {
    SCOPED_TRACE(pair.name);
    EXPECT_LE(worst(load(pair.name).composite, load(pair.reference).composite, pair.at), pair.tolerance);
  }
  const Document grey = load("8bit_grayscale");
  const PsdBlock* icc = FindBlock(grey.layout.resources, "1039");
  ASSERT_TRUE(icc);
  const ToSrgb dotGain(std::string(icc->data.begin(), icc->data.end()), TYPE_GRAY_16);
  Pixels shown(16);
  for (const size_t i : stops) {
    const uint16_t value = static_cast<uint16_t>((grey.composite[i] & 0xFF) * 257);
    const std::array<uint8_t, 3> rgb = dotGain(&value);
    shown[i] = uint32_t{rgb[0]} | uint32_t{rgb[1]} << 8 | uint32_t{rgb[2]} << 16 | 0xFF000000u;
  }
  EXPECT_LE(worst(load("32bit_grayscale").composite, shown, stops), 2);
  // The modes without layers decode too.
  for (const char* name : {"1bit_bitmap", "16bit_multichannel"}) {
    SCOPED_TRACE(name);
    const Document doc = load(name);
    EXPECT_TRUE(DecodesNatively(doc.layout));
    EXPECT_EQ(doc.composite.size(), 16u);
  }
}

// Damaged channel data: each case patches the channel data of the first
// layer of a 16-bit run-length or deflated fixture.
TEST(DecodeLayers, RefusesDamagedChannelDataWithOneClearLine) {
  struct Case {
    std::string name;
    uint16_t compression;
    std::function<void(std::string&, const PsdChannel&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown compression", 1, [](std::string& b, const PsdChannel& c) { b[c.offset + 1] = 9; },
       "has an unknown compression 9"},
      {"row lengths past the channel", 1, [](std::string& b, const PsdChannel& c) { b[c.offset + 2] = '\x7f'; },
       "ends early"},
      {"run-length row too short", 1,
       [](std::string& b, const PsdChannel& c) {
         b[c.offset + 3] = 1;  // the first row: two bytes
       },
       "has a run-length row 0 that is too short"},
      {"deflate data damaged", 2, [](std::string& b, const PsdChannel& c) { b[c.offset + 2] ^= 0x55; },
       "is damaged deflate data at row 0"},
      {"deflate data cut short", 2,
       [](std::string& b, const PsdChannel& c) {
         // The stream of the first channel ends half way: the rest is the
         // next channel's, which inflates to nothing more.
         const std::string stream = b.substr(c.offset + 2, c.length - 2);
         std::string rows(2 * 40 * 15, '\0');
         std::string half(compressBound(rows.size()), '\0');
         uLongf size = half.size();
         compress(reinterpret_cast<Bytef*>(half.data()), &size, reinterpret_cast<const Bytef*>(rows.data()), rows.size());
         half.resize(std::min<size_t>(size, stream.size()));
         b.replace(c.offset + 2, half.size(), half);
       },
       "ends early"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Fixture fixture{"damaged", 1, 16, 3, test.compression, TwoLayers()};
    std::string bytes = Write(fixture);
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    const PsdLayout layout = ScanPsd(data, "doc.psd");
    test.damage(bytes, layout.layers[0].channels[0]);
    TempFolder temp;
    WriteBytes(temp / "doc.psd", bytes);
    try {
      LoadDocument(temp / "doc.psd", {.threads = 2});
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.code, kExitBadInput);
      EXPECT_EQ(std::string(error.what()),
                temp / "doc.psd" + ": corrupt PSD: layer 0 'ground': the data of channel -1 " + test.message);
    }
  }
}

}  // namespace
}  // namespace psdcomp::test
