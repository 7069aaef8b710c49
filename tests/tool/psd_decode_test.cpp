// The tool's decoder must give every layer exactly as ImageMagick's decoder
// gives it: on the samples, the fuzzer's seed documents, and written
// fixtures of every colour mode, depth, compression, file version, opacity
// and layer mask it reads; in either row order and on any number of
// workers. And it refuses damaged channel data with one clear line.
//
// One difference is meant: outside its rectangle a layer mask has its
// default colour, where ImageMagick takes the luma of a red of that value
// (a default of 255 leaves 21 % of the layer showing instead of all of it).
// And ImageMagick refuses 32-bit channels deflated with prediction, which
// the tool's decoder reads.

#include "psd/decode.h"

#include <zlib.h>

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

void ExpectSameAsImageMagick(const std::string& path) {
  ExpectSameAs(LoadDocument(path, {.imageMagickLayers = true}), path);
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
  // ImageMagick does not read predicted floats: the same layers deflated
  // without prediction stand in for them.
  Fixture unpredicted = GetParam();
  if (unpredicted.depth == 32 && unpredicted.compression == 3) unpredicted.compression = 2;
  WriteBytes(temp / "magick.psd", Write(unpredicted));
  Document magick = LoadDocument(temp / "magick.psd", {.imageMagickLayers = true});
  // Outside a mask of default colour 255 the layer shows as if unmasked:
  // as ImageMagick decodes it with the mask disabled.
  Fixture disabled = unpredicted;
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

// What the editor writes beside a mask: its density, and the user's own
// mask of a layer whose vector mask it rendered into channel -2.
TEST(DecodeLayers, MaskDensityAndTheRealMaskBesideARenderedOne) {
  const auto leftHalf = [](int, int64_t x, int64_t) -> uint16_t { return x < 2 ? 0xFFFF : 0; };
  const auto none = [](int, int64_t, int64_t) -> uint16_t { return 0; };
  const std::string big("\0\0\0\0\0\0\0\0\0\0\0\4\0\0\0\4", 16);  // the real mask's rectangle: 0, 0, 4, 4
  struct Case {
    std::string what;
    PsdWriter::Mask mask;
    std::optional<PsdWriter::Mask> real;
    uint32_t left, right;  // the alpha in the left and right halves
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    PsdWriter::Layer layer{.bottom = 4, .right = 4, .argb = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, .mask = c.mask,
                           .realMask = c.real};
    WriteBytes(temp / "doc.psd", Write({"mask", 1, 8, 3, 0, {layer}, 4, 4}));
    const Document doc = LoadDocument(temp / "doc.psd");
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(doc.layers[0].pixels[size_t(x)] >> 24, x < 2 ? c.left : c.right) << x;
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
