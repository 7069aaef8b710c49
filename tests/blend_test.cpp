// The blend, through both jobs, on pairs whose results tell the exact
// arithmetic apart from near misses (reciprocal of 255, other groupings, FMA,
// ties away from zero), at every lane position of rows that take the
// one-pixel and the vector path (groups of eight or sixteen).
#include <gtest/gtest.h>

#include <random>

#include "support/models.h"
#include "support/pixels.h"
#include "test_support.h"
#include "zinto/host/jobs.h"

namespace {

using zinto::test::LibraryRuntime;
using zinto::test::Pixels;
using zinto::test::Rgba;

// One source-over-destination pair and the pixel it must give, each packed with alpha in the top
// byte. The table is checked against the model first, then through both jobs; the model in turn
// judges the random pairs of the last test.
struct Case {
  uint32_t source, destination, expected;
};

// Several rows land on a tie: alpha 102 over 34 gives 0.4 + 0.6 * 34/255 = 0.48, so red is 255 *
// 0.4 / 0.48 = 212.5, expected as the even 212, while 102 over 170 gives 127.5, expected as 128.
const Case kCases[] = {
    {Rgba(10, 20, 30, 255), Rgba(1, 2, 3, 4), Rgba(10, 20, 30, 255)},
    {Rgba(12, 34, 56, 0), Rgba(78, 90, 12, 200), Rgba(78, 90, 12, 200)},
    {Rgba(12, 34, 56, 0), Rgba(78, 90, 12, 0), Rgba(0, 0, 0, 0)},
    {Rgba(200, 100, 50, 64), Rgba(10, 20, 30, 0), Rgba(200, 100, 50, 64)},
    {Rgba(255, 0, 0, 128), Rgba(0, 0, 255, 255), Rgba(128, 0, 127, 255)},
    {Rgba(255, 0, 0, 128), Rgba(0, 0, 255, 128), Rgba(170, 0, 85, 192)},
    {Rgba(0, 255, 0, 1), Rgba(255, 0, 0, 255), Rgba(254, 1, 0, 255)},
    {Rgba(255, 0, 0, 30), Rgba(0, 0, 0, 26), Rgba(144, 0, 0, 53)},
    {Rgba(255, 0, 0, 102), Rgba(0, 0, 0, 34), Rgba(212, 0, 0, 122)},
    {Rgba(0, 0, 0, 102), Rgba(255, 0, 0, 170), Rgba(128, 0, 0, 204)},
    {Rgba(200, 0, 0, 30), Rgba(100, 0, 0, 46), Rgba(142, 0, 0, 71)},
    {Rgba(1, 0, 0, 30), Rgba(254, 0, 0, 10), Rgba(59, 0, 0, 39)},
    {Rgba(0, 0, 0, 30), Rgba(255, 0, 0, 26), Rgba(111, 0, 0, 53)},
    {Rgba(128, 0, 0, 30), Rgba(64, 0, 0, 222), Rgba(73, 0, 0, 226)},
    {Rgba(200, 0, 0, 102), Rgba(100, 0, 0, 102), Rgba(162, 0, 0, 163)},
    {Rgba(128, 0, 0, 126), Rgba(64, 0, 0, 126), Rgba(107, 0, 0, 190)},
    {Rgba(77, 0, 0, 204), Rgba(200, 0, 0, 204), Rgba(97, 0, 0, 245)},
};
constexpr size_t kCaseCount = std::size(kCases);

TEST(Blend, ModelGivesTheTable) {
  for (const Case& c : kCases) EXPECT_EQ(zinto::model::Blend(c.source, c.destination), c.expected);
}

// Row x holds case (x + shift) % count; every shift puts every case at
// every position.
TEST(Blend, BothJobsGiveTheTableAtEveryLanePosition) {
  // Widths below, at and just past multiples of 8 and 16 vary the leftover: 47 leaves 7 pixels
  // after five groups of eight, or 15 after two of sixteen.
  for (int32_t width : {1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47}) {
    for (size_t shift = 0; shift < kCaseCount; ++shift) {
      Pixels source(width), flattened(width), converted(width);
      for (int32_t x = 0; x < width; ++x) {
        const Case& c = kCases[(x + shift) % kCaseCount];
        source[x] = c.source;
        // Both jobs blend in place, so each needs its own copy of the destination.
        flattened[x] = converted[x] = c.destination;
      }
      zinto::host::FlattenJob flatten(1, false);
      flatten.addLayer(source, {0, 0, width, 1});
      flatten.addOutput(flattened, width, 1);
      ASSERT_TRUE(flatten.run(LibraryRuntime()));

      zinto::host::ConvertJob convert;
      // Layer and group share the origin (5, 9), so column x of the layer lands on column x of the
      // output.
      convert.addLayer(source, {5, 9, width, 1});
      convert.addGroup(0, 0, converted, {5, 9, width, 1});
      ASSERT_TRUE(convert.run(LibraryRuntime()));

      for (int32_t x = 0; x < width; ++x) {
        const Case& c = kCases[(x + shift) % kCaseCount];
        EXPECT_EQ(flattened[x], c.expected) << "flatten, width " << width << " column " << x;
        EXPECT_EQ(converted[x], c.expected) << "convert, width " << width << " column " << x;
      }
    }
  }
}

// The identities of the blend over every alpha pair, with random colours.
TEST(Blend, AlphaIdentitiesHoldForEveryAlphaPair) {
  std::mt19937 rng(7);
  constexpr int32_t kWidth = 256;
  for (int sa = 0; sa < 256; ++sa) {
    // The column doubles as the destination alpha, so one row of 256 covers every pair for this
    // source alpha.
    Pixels source(kWidth), out(kWidth), before;
    for (int da = 0; da < kWidth; ++da) {
      source[da] = (rng() & 0xFFFFFFu) | uint32_t(sa) << 24;
      out[da] = (rng() & 0xFFFFFFu) | uint32_t(da) << 24;
    }
    // The job overwrites out, so the destinations are kept for the checks.
    before = out;
    zinto::host::FlattenJob job(1, false);
    job.addLayer(source, {0, 0, kWidth, 1});
    job.addOutput(out, kWidth, 1);
    ASSERT_TRUE(job.run(LibraryRuntime()));
    for (int da = 0; da < kWidth; ++da) {
      const uint32_t s = source[da], d = before[da], r = out[da];
      ASSERT_EQ(r, zinto::model::Blend(s, d)) << sa << " over " << da;
      // The identities below compare with the inputs, not the model, so they would also catch an
      // error that the model and the job share.
      if (sa == 255) { EXPECT_EQ(r, s); }
      // Alpha 0 over alpha 0 is left out here because it gives 0 and drops the destination's
      // colour.
      if (sa == 0 && da > 0) { EXPECT_EQ(r, d); }
      if (sa == 0 && da == 0) { EXPECT_EQ(r, 0u); }
      if (sa > 0 && da == 0) { EXPECT_EQ(r, s); }
      if (da == 255) { EXPECT_EQ(r >> 24, 255u); }
    }
  }
}

}  // namespace
