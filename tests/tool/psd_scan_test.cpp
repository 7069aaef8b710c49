// The structural check of PSD files must read real layouts as the decoder
// does: the samples, PSB lengths, and the tagged block where Photoshop keeps
// the layers of 16-bit documents.

#include "psd/scan.h"

#include "psd_writer.h"
#include "support/pixels.h"
#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ScanPsd, FindsTheLayersOfEverySampleWhereTheDecoderPutsThem) {
  for (const std::string& name : SampleNames()) {
    SCOPED_TRACE(name);
    const PsdLayout layout = ScanPsd(Bytes(ReadText(SamplePath(name))), name);
    const Document doc = LoadDocument(SamplePath(name).string());
    EXPECT_EQ(layout.width, uint32_t(doc.width));
    EXPECT_EQ(layout.height, uint32_t(doc.height));
    ASSERT_EQ(layout.layers.size(), doc.layers.size());
    for (size_t j = 0; j < doc.layers.size(); ++j) {
      const PsdLayerRecord& record = layout.layers[j];
      const zinto::host::Rect& rect = doc.layers[j].rect;
      EXPECT_EQ(record.name, doc.layers[j].name());
      EXPECT_EQ(record.left, rect.x);
      EXPECT_EQ(record.top, rect.y);
      EXPECT_EQ(record.right - record.left, rect.width);
      EXPECT_EQ(record.bottom - record.top, rect.height);
    }
  }
}

struct Layout {
  std::string name;
  int version, depth;
  bool tagged;  // layers in an Lr16 block
};

class LayoutTest : public testing::TestWithParam<Layout> {};

// A 4x4 document with one opaque 2x2 layer at (1, 1): (255, 0, 128).
TEST_P(LayoutTest, IsScannedDecodedAndFlattened) {
  const Layout& layout = GetParam();
  PsdWriter psd(layout.version, layout.depth);
  psd.Header(4, 4);
  const std::vector<PsdWriter::Layer> layers = {{1, 1, 3, 3, "red", {0xFFFF, 0xFFFF, 0x0000, 0x8080}}};
  layout.tagged ? psd.TaggedLayers(layers) : psd.Layers(layers);
  psd.Merged(4, 4);

  const std::vector<uint8_t> bytes = Bytes(psd.bytes());
  const PsdLayout scanned = ScanPsd(bytes, "doc.psd");
  ASSERT_EQ(scanned.layers.size(), 1u);
  const PsdLayerRecord& record = scanned.layers[0];
  EXPECT_EQ(record.name, "red");
  EXPECT_STREQ(record.blendMode, "norm");
  EXPECT_EQ(record.opacity, 255);
  EXPECT_FALSE(record.mask.present);
  // Each channel: its id, then raw data (a zero compression field, then
  // 2 x 2 samples) where the scan says it lies.
  ASSERT_EQ(record.channels.size(), 4u);
  for (size_t c = 0; c < 4; ++c) {
    const PsdChannel& channel = record.channels[c];
    EXPECT_EQ(channel.id, int(c) - 1);
    ASSERT_EQ(channel.length, 2u + 4u * uint64_t(layout.depth / 8));
    ASSERT_LE(channel.offset + channel.length, bytes.size());
    EXPECT_EQ(bytes[channel.offset] << 8 | bytes[channel.offset + 1], 0);
    EXPECT_EQ(bytes[channel.offset + 2], c < 2 ? 0xFF : c == 2 ? 0 : 0x80);  // first byte of a, r, g, b
  }
  EXPECT_EQ(scanned.mergedCompression, PsdCompression::kRaw);
  EXPECT_EQ(scanned.mergedOffset + 3 * 16 * uint64_t(layout.depth / 8), bytes.size());

  TempFolder temp;
  WriteBytes(temp / "doc.psd", psd.bytes());
  const ToolRun run = RunTool({"flatten", temp / "doc.psd", "-o", temp / "flat.png"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Image png = ReadPng(temp / "flat.png");
  ASSERT_EQ(png.pixels.size(), 16u);
  const uint32_t red = zinto::test::Rgba(255, 0, 128, 255);
  EXPECT_TRUE(SamePixels(png.pixels, {0, 0, 0, 0, 0, red, red, 0, 0, red, red, 0, 0, 0, 0, 0}));
}

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest,
                         testing::Values(Layout{"psd_8_bits", 1, 8, false}, Layout{"psd_16_bits", 1, 16, false},
                                         Layout{"psd_16_bits_tagged", 1, 16, true}, Layout{"psb_8_bits", 2, 8, false},
                                         Layout{"psb_16_bits_tagged", 2, 16, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace psdcomp::test
