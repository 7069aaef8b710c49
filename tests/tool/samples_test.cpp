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

std::string GroupFile(const std::string& first, const std::string& last, size_t layerCount) {
  const int digits = static_cast<int>(std::to_string(layerCount - 1).size());
  char name[64];
  if (first == last)
    std::snprintf(name, sizeof name, "layer-%0*d.png", digits, std::stoi(first));
  else
    std::snprintf(name, sizeof name, "layers-%0*d-%0*d.png", digits, std::stoi(first), digits, std::stoi(last));
  return name;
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
    zinto::model::Flatten(ModelLayers(doc), static_cast<int32_t>(doc.layers.size()), flipY, 0, doc.width, doc.height,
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

TEST_P(SampleTest, GroupsAreTheModelOfTheGroupJob) {
  const Document doc = LoadDocument(path().string());
  const auto count = static_cast<int32_t>(doc.layers.size());
  ASSERT_GE(count, 3);

  const std::vector<zinto::model::Layer> jobLayers = JobLayers(doc);

  const std::string last = std::to_string(count - 1), middle = std::to_string(count / 2);
  const std::vector<std::pair<std::string, std::string>> chosen = {{"1", middle}, {middle, middle}, {"0", last}};
  const auto run = [&](const std::string& folder, const std::vector<std::pair<std::string, std::string>>& groups,
                       bool all) {
    SCOPED_TRACE(folder);
    std::vector<std::string> args = {"groups", path().string(), "-o", temp / folder, "--threads", "2"};
    for (const auto& [first, lastLayer] : groups) {
      if (!all) args.insert(args.end(), {"--group", first + "-" + lastLayer});
    }
    const ToolRun result = RunTool(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");

    std::vector<std::string> expectedFiles;
    for (const auto& [first, lastLayer] : groups) {
      const int32_t a = std::stoi(first), b = std::stoi(lastLayer);
      const zinto::model::Rect rect = UnionRect(doc, a, b);
      const std::string file = GroupFile(first, lastLayer, doc.layers.size());
      expectedFiles.push_back(file);
      const Image png = ReadPng(temp.path() / folder / file);
      ASSERT_EQ(png.width, rect.width) << file;
      ASSERT_EQ(png.height, rect.height) << file;
      Pixels expected(png.pixels.size(), 0);
      zinto::model::ConvertGroup(jobLayers, count - 1 - b, count - 1 - a, rect, expected);
      EXPECT_TRUE(SamePixels(png.pixels, expected)) << file;
    }
    std::ranges::sort(expectedFiles);
    EXPECT_EQ(FolderContents(temp.path() / folder), expectedFiles);
  };

  std::vector<std::pair<std::string, std::string>> everyLayer;
  for (int32_t j = 0; j < count; ++j) everyLayer.emplace_back(std::to_string(j), std::to_string(j));
  everyLayer.emplace_back("0", last);
  run("default", everyLayer, true);
  run("chosen", chosen, false);
}

// The group of all layers, where it lies on the canvas, is the flatten.
TEST_P(SampleTest, GroupOfAllLayersIsTheFlattenOnTheCanvas) {
  const Document doc = LoadDocument(path().string());
  const std::string last = std::to_string(doc.layers.size() - 1);
  ASSERT_EQ(RunTool({"flatten", path().string(), "-o", temp / "flat.png"}).exitCode, 0);
  const ToolRun groups = RunTool({"groups", path().string(), "-o", temp / "all", "--group", "0-" + last});
  ASSERT_EQ(groups.exitCode, 0) << groups.err;

  const Image flat = ReadPng(temp / "flat.png");
  const Image all = ReadPng(temp.path() / "all" / GroupFile("0", last, doc.layers.size()));
  const zinto::model::Rect rect = UnionRect(doc, 0, static_cast<int32_t>(doc.layers.size()) - 1);
  ASSERT_EQ(all.width, rect.width);
  Pixels cropped, canvas;
  for (int32_t y = 0; y < doc.height; ++y) {
    for (int32_t x = 0; x < doc.width; ++x) {
      const int32_t gx = x - rect.x, gy = y - rect.y;
      if (gx < 0 || gy < 0 || gx >= all.width || gy >= all.height) continue;
      cropped.push_back(all.pixels[static_cast<size_t>(gy) * all.width + gx]);
      canvas.push_back(flat.pixels[static_cast<size_t>(y) * flat.width + x]);
    }
  }
  EXPECT_FALSE(canvas.empty());
  EXPECT_TRUE(SamePixels(cropped, canvas));
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleTest, testing::ValuesIn(SampleNames()),
                         [](const auto& info) { return fs::path(info.param).stem().string(); });

}  // namespace
}  // namespace psdcomp::test
