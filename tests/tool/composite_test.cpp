// The tool's use of the jobs on made-up documents whose layers stick out of
// the canvas on every side: cutting the flatten into bands for the workers
// and numbering and flipping the layers for the group job must give what
// the plain models give; a failure the library reports must reach the user
// with its type name and message.

#include "render/composite.h"

#include <random>

#include "psd/error.h"
#include "output/output.h"
#include "support/pixels.h"
#include "test_support.h"
#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

// 37 rows: bands of 16 rows and a last one of 5 for most thread counts.
Document MadeUpDocument() {
  std::mt19937 rng(7);
  Document doc;
  doc.path = "made-up";
  doc.width = 29;
  doc.height = 37;
  const zinto::host::Rect rects[] = {{0, 0, 29, 37}, {-5, -7, 20, 12}, {10, 30, 25, 15}, {-3, 5, 40, 9},
                                     {4, 4, 0, 6},   {12, -20, 9, 70}, {30, 2, 5, 5},    {2, 16, 17, 1}};
  for (const zinto::host::Rect& rect : rects) {
    Layer& layer = doc.layers.emplace_back();
    layer.record.name = "layer " + std::to_string(doc.layers.size() - 1);
    layer.rect = rect;
    layer.pixels = zinto::test::RandomPixels(rng, size_t(std::max(rect.width, 0)) * std::max(rect.height, 0));
  }
  return doc;
}

TEST(Flatten, BandsForAnyThreadCountGiveTheOneOutputOfTheModel) {
  const Document doc = MadeUpDocument();
  for (const bool flipY : {false, true}) {
    Pixels expected(size_t(doc.width) * doc.height, 0);
    zinto::model::Flatten(ModelLayers(doc), static_cast<int32_t>(ModelLayers(doc).size()), flipY, 0, doc.width, doc.height,
                          expected);
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "flipY " << flipY << ", " << threads << " threads");
      const Flattened flat = Flatten(zinto::test::LibraryRuntime(), doc, flipY, {.threads = threads});
      EXPECT_TRUE(SamePixels(flat.pixels, expected));
      // With a progress bar the bands run in pieces; the pixels are the same.
      int calls = 0;
      const Flattened pieces = Flatten(zinto::test::LibraryRuntime(), doc, flipY,
                                       {.threads = threads, .progress = [&](double) { ++calls; }});
      EXPECT_TRUE(SamePixels(pieces.pixels, expected));
      EXPECT_GE(calls, 1);
    }
  }
}

TEST(ConvertGroups, EachGroupIsTheModelOverTheUnionOfItsLayers) {
  const Document doc = MadeUpDocument();
  const auto count = static_cast<int32_t>(doc.layers.size());
  const std::vector<zinto::model::Layer> jobLayers = JobLayers(doc);
  std::vector<GroupRequest> groups;
  for (const GroupRange range : {GroupRange{0, 7}, {1, 3}, {4, 4}, {3, 6}, {5, 5}, {0, 0}}) groups.push_back({range, {}});
  for (const int threads : {1, 4}) {
    const Converted converted = ConvertGroups(zinto::test::LibraryRuntime(), doc, groups, {.threads = threads});
    ASSERT_EQ(converted.groups.size(), groups.size());
    for (const GroupImage& image : converted.groups) {
      SCOPED_TRACE(testing::Message() << "group " << image.range.first << "-" << image.range.last << ", " << threads
                                      << " threads");
      if (image.range.first == 4) {  // the layer without pixels
        EXPECT_TRUE(image.pixels.empty());
        continue;
      }
      const zinto::model::Rect rect = UnionRect(doc, image.range.first, image.range.last);
      EXPECT_EQ(image.rect.x, rect.x);
      EXPECT_EQ(image.rect.y, rect.y);
      ASSERT_EQ(image.rect.width, rect.width);
      ASSERT_EQ(image.rect.height, rect.height);
      Pixels expected(image.pixels.size(), 0);
      zinto::model::ConvertGroup(jobLayers, count - 1 - image.range.last, count - 1 - image.range.first, rect,
                                 expected);
      EXPECT_TRUE(SamePixels(image.pixels, expected));
    }
  }
}

TEST(RunJob, ALibraryFailureCarriesItsTypeNameAndMessage) {
  uint32_t pixel = 0;
  zinto::host::raw::FlattenJob job(1, false);
  job.addLayer(&pixel, {0, 0, 1, 1});
  job.addOutput(&pixel, 1, 1);
  job.jobCount = 2;  // index 1 has no output
  const zinto::host::RunResult direct = job.run(zinto::test::LibraryRuntime());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.failure->type, "System.IndexOutOfRangeException");
  try {
    RunJob([&] { return job.run(zinto::test::LibraryRuntime(), {.workers = 2}); });
    FAIL() << "no failure reported";
  } catch (const Error& error) {
    EXPECT_EQ(error.code, kExitLibraryFailure);
    EXPECT_EQ(error.what(),
              "the library ended the job with System.IndexOutOfRangeException: " + direct.failure->message);
  }
}

TEST(ParseGroupRange, TakesOneLayerOrAnOrderedRange) {
  EXPECT_EQ(ParseGroupRange("4"), (GroupRange{4, 4}));
  EXPECT_EQ(ParseGroupRange("0-11"), (GroupRange{0, 11}));
  EXPECT_EQ(ParseGroupRange("7-7"), (GroupRange{7, 7}));
  for (const char* bad : {"", "-1", "3-1", "1-", "-", "a", "1-2-3", "1 -2", " 1", "1-x", "99999999999"}) {
    EXPECT_THROW(ParseGroupRange(bad), Error) << "'" << bad << "'";
  }
}

TEST(Compare, MeasuresPremultipliedDifferences) {
  using zinto::test::Rgba;
  struct Case {
    uint32_t a, b;
    double max;
  };
  const Case cases[] = {
      {Rgba(10, 20, 30, 40), Rgba(10, 20, 30, 40), 0},
      {Rgba(255, 0, 0, 0), Rgba(0, 255, 9, 0), 0},      // colours under zero alpha do not count
      {Rgba(255, 0, 0, 255), Rgba(250, 0, 0, 255), 5},  // opaque: plain colour steps
      {Rgba(200, 0, 0, 51), Rgba(100, 0, 0, 51), 20},   // a fifth of the colour step
      {Rgba(0, 0, 0, 100), Rgba(0, 0, 0, 97), 3},       // alpha itself
  };
  for (const Case& c : cases) {
    const Difference d = Compare({c.a, 0}, {c.b, 0});
    EXPECT_NEAR(d.max, c.max, 1e-9) << std::hex << c.a << " " << c.b;
  }
  EXPECT_NEAR(Compare({Rgba(0, 0, 0, 255)}, {Rgba(8, 0, 0, 255)}).mean, 2.0, 1e-9);  // one of four channels
}

}  // namespace
}  // namespace psdcomp::test
