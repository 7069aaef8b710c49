// psdcomp on every bundled sample document, run as a user runs it: its PNGs
// must be exactly what the plain models of the two jobs give for the decoded
// layers, and its flatten must agree with ImageMagick's own.

#include <cstdio>

#include "output/output.h"
#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

// ImageMagick composites at 16 bits per channel from the layers as stored;
// the library works on the 8-bit layers and rounds after every layer. The
// two agree to within this, per channel, on premultiplied values in 8-bit
// steps.
constexpr double kMaxDifference = 2.5;
constexpr double kMeanDifference = 0.1;

// ImageMagick's flatten of every layer of the file over a transparent canvas
// of the document's size, read here straight from the file.
Image ImageMagickFlatten(const fs::path& path) {
  std::vector<Magick::Image> images;
  Magick::readImages(&images, path.string());
  const Magick::Image composite = images.front();
  images.erase(images.begin());
  for (Magick::Image& layer : images) {
    layer.modifyImage();
    layer.image()->page.width = composite.columns();
    layer.image()->page.height = composite.rows();
  }
  images.front().backgroundColor(Magick::Color("none"));
  Magick::Image flat;
  Magick::flattenImages(&flat, images.begin(), images.end());
  return ExportImage(flat);
}

class SampleTest : public testing::TestWithParam<std::string> {
 protected:
  fs::path path() const { return SamplePath(GetParam()); }
  TempFolder temp;
};

TEST_P(SampleTest, FlattenIsTheModelExactlyAndImageMagickClosely) {
  const Document doc = LoadDocument(path().string());
  ASSERT_FALSE(doc.layers.empty());
  for (const bool flipY : {false, true}) {
    SCOPED_TRACE(flipY ? "--flip-y" : "upright");
    const std::string out = temp / "flat.png";
    std::vector<std::string> args = {"flatten", path().string(), "-o", out, "--threads", "3"};
    if (flipY) args.push_back("--flip-y");
    const ToolRun run = RunTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(FolderContents(temp.path()), std::vector<std::string>{"flat.png"});

    const Image png = ReadPng(out);
    ASSERT_EQ(png.width, doc.width);
    ASSERT_EQ(png.height, doc.height);
    Pixels expected(png.pixels.size(), 0);
    zinto::model::Flatten(ModelLayers(doc), static_cast<int32_t>(ModelLayers(doc).size()), flipY, 0, doc.width, doc.height,
                          expected);
    EXPECT_TRUE(SamePixels(png.pixels, expected));

    if (!flipY) {
      const Image magick = ImageMagickFlatten(path());
      ASSERT_EQ(magick.pixels.size(), png.pixels.size());
      const Difference difference = Compare(png.pixels, magick.pixels);
      EXPECT_LE(difference.max, kMaxDifference);
      EXPECT_LE(difference.mean, kMeanDifference);
    }
  }
}

// Every layer's own image, the canvas and ranges asked for: the model of the
// group job, at the size and place the manifest gives.
TEST_P(SampleTest, GroupsAreTheModelOfTheGroupJob) {
  const Document doc = LoadDocument(path().string());
  const auto count = static_cast<int32_t>(doc.layers.size());
  ASSERT_GE(count, 3);
  const std::vector<zinto::model::Layer> jobLayers = JobLayers(doc);
  const auto expectImage = [&](const fs::path& file, int32_t first, int32_t last, const zinto::model::Rect& rect) {
    const Image png = ReadPng(file);
    ASSERT_EQ(png.width, rect.width) << file;
    ASSERT_EQ(png.height, rect.height) << file;
    Pixels expected(png.pixels.size(), 0);
    zinto::model::ConvertGroup(jobLayers, count - 1 - last, count - 1 - first, rect, expected);
    EXPECT_TRUE(SamePixels(png.pixels, expected)) << file;
  };

  const ToolRun all = RunTool({"groups", path().string(), "-o", temp / "default", "--threads", "2"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(all.err, "");
  const nlohmann::json manifest = ReadManifest(temp.path() / "default");
  std::vector<std::string> files = {"all-layers.png", "manifest.json"};
  for (const nlohmann::json& entry : manifest["layers"]) {
    const int32_t j = entry["index"];
    const std::string file = entry["file"];
    files.push_back(file);
    const nlohmann::json& r = entry["rect"];
    expectImage(temp.path() / "default" / file, j, j, {r["x"], r["y"], r["width"], r["height"]});
  }
  expectImage(temp.path() / "default" / "all-layers.png", 0, count - 1, {0, 0, doc.width, doc.height});
  std::ranges::sort(files);
  EXPECT_EQ(FolderContents(temp.path() / "default"), files);

  const std::string last = std::to_string(count - 1), middle = std::to_string(count / 2);
  const ToolRun chosen = RunTool({"groups", path().string(), "-o", temp / "chosen", "--group", "1-" + middle, "--group",
                                  middle, "--group", "0-" + last});
  ASSERT_EQ(chosen.exitCode, 0) << chosen.err;
  for (const auto& [first, lastLayer] : {std::pair{1, count / 2}, {count / 2, count / 2}, {0, count - 1}}) {
    const std::string file = "records " + std::to_string(first) + "-" + std::to_string(lastLayer) + ".png";
    expectImage(temp.path() / "chosen" / file, first, lastLayer, UnionRect(doc, first, lastLayer));
  }
}

// The image of all layers is the canvas, and the flatten.
TEST_P(SampleTest, AllLayersImageIsTheFlatten) {
  ASSERT_EQ(RunTool({"flatten", path().string(), "-o", temp / "flat.png"}).exitCode, 0);
  const ToolRun groups = RunTool({"groups", path().string(), "-o", temp / "all", "--groups-only"});
  ASSERT_EQ(groups.exitCode, 0) << groups.err;
  EXPECT_EQ(FolderContents(temp.path() / "all"), (std::vector<std::string>{"all-layers.png", "manifest.json"}));
  const Image flat = ReadPng(temp / "flat.png"), all = ReadPng(temp.path() / "all" / "all-layers.png");
  EXPECT_EQ(all.width, flat.width);
  EXPECT_EQ(all.height, flat.height);
  EXPECT_TRUE(SamePixels(all.pixels, flat.pixels));
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleTest, testing::ValuesIn(SampleNames()),
                         [](const auto& info) { return fs::path(info.param).stem().string(); });

}  // namespace
}  // namespace psdcomp::test
