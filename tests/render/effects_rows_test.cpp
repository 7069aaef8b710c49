// The effects' row kernels (render/effects_rows.h): each AVX2 form against
// its baseline form. Every pair of alphas at weights across 0..1 and the
// edges beyond, every cover, every way of leaving a row out, sums of every
// sign, the contour at every step of its table (and as ApplyContour).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "render/effects.h"
#include "render/effects_rows.h"

namespace psdcomp {
namespace {

// Each test fills its inputs, runs the baseline form, points the same arguments at a second set of
// outputs, runs the AVX2 form and compares the two. The comparisons use ==, without tolerance, so
// an AVX2 form that rounds or orders its sums differently fails (only 0.0f and -0.0f pass as
// equal). Where a kernel updates a buffer in place, each form needs its own copy made beforehand.
// The contour and count tests also check the baseline against an independent result, since two
// forms could agree on a wrong one. On a processor without AVX2 the whole suite skips.
class EffectsRows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
  }
  // The seed is fixed and gtest builds a new fixture for each test, so a test draws the same
  // numbers whether it runs alone or after others. Adding a draw shifts every later value in that
  // test.
  std::mt19937 random_{5};
  // The top byte stays clear so that a caller can OR an alpha into it.
  uint32_t Colour() { return static_cast<uint32_t>(random_()) & 0xFFFFFFu; }
  // Weights: the edges, just inside and beyond them, and values between.
  std::vector<float> Weights() {
    // Ten fixed weights, then forty drawn below: fifty in all.
    std::vector<float> w = {0.0f, -0.0f, 1.0f, -0.25f, 1.5f, 1e-7f, 0.9999999f, 0.5f, 1 / 255.0f, 254 / 255.0f};
    std::uniform_real_distribution<float> unit(0, 1);
    for (int k = 0; k < 40; ++k) w.push_back(unit(random_));
    return w;
  }
};

TEST_F(EffectsRows, LayOverAvx2GivesTheBaselineBytes) {
  // The index holds two alphas: its low byte is the line's and its high byte the group's. Index
  // 0x1234 puts a line pixel of alpha 0x34 under a group pixel of alpha 0x12.
  constexpr size_t kPairs = 256 * 256;
  std::vector<uint32_t> line(kPairs), group(kPairs), baseline, avx2;
  std::vector<float> alpha(kPairs);
  std::vector<uint8_t> cover(kPairs);
  for (const float weight : Weights()) {
    // The layer alphas go in blocks of 64 pixels that repeat every six: block 0 is all 0, block 1
    // is 1 except for the weight at multiples of 5, block 2 is all weight, block 3 is all 1. Long
    // uniform runs and mixed groups thus both occur.
    for (size_t i = 0; i < kPairs; ++i) {
      line[i] = Colour() | static_cast<uint32_t>(i & 255) << 24;
      // One pixel in 89 has the group equal to the line, alpha included, to reach the case where
      // laying over starts from identical pixels.
      group[i] = i % 89 == 0 ? line[i] : Colour() | static_cast<uint32_t>(i >> 8) << 24;
      // Blocks of the layer's transparent or opaque pixels among those mixed.
      alpha[i] = i / 64 % 3 == 0 ? static_cast<float>(i / 64 % 2) : i / 64 % 3 == 1 && i % 5 ? 1.0f : weight;
      cover[i] = static_cast<uint8_t>(random_());
    }
    for (const double opacity : {1.0, 0.4, 200 / 255.0}) {
      for (const bool covered : {false, true}) {
        // The rows are laid over in place, so both copies start afresh from `line` for each
        // combination; `line` itself stays as it was for the failure message.
        baseline = line, avx2 = line;
        LayOverArgs args{.line = baseline.data(), .group = group.data(), .alpha = alpha.data(), .opacity = opacity,
                         .cover = covered ? cover.data() : nullptr, .count = kPairs};
        LayOverRowBaseline(args);
        args.line = avx2.data();
        LayOverRowAvx2(args);
        for (size_t i = 0; i < kPairs; ++i) {
          ASSERT_EQ(avx2[i], baseline[i]) << "weight " << weight << " opacity " << opacity << " cover " << covered
                                          << ": " << std::hex << group[i] << " over " << line[i];
        }
      }
    }
  }
}

TEST_F(EffectsRows, PartRowAvx2GivesTheBaselineBytes) {
  constexpr size_t kCount = 256 * 64;
  std::vector<float> alpha(kCount);
  std::vector<uint32_t> colors(kCount), baseline(kCount), avx2(kCount);
  std::vector<uint8_t> cover(kCount);
  const std::vector<float> weights = Weights();
  for (size_t i = 0; i < kCount; ++i) {
    // Fifty weights against 256 covers repeat after 6400 pixels, so the 16384 here run through the
    // whole pattern more than twice.
    alpha[i] = weights[i % weights.size()];
    colors[i] = Colour();
    cover[i] = static_cast<uint8_t>(i & 255);
  }
  // The bits of k choose which optional rows are given: 4 the alphas, 2 the colours, 1 the cover.
  // k = 5 gives alphas and cover, and a null `colors` beside the single `color`.
  for (int k = 0; k < 8; ++k) {
    for (const double opacity : {1.0, 0.75, 0.0}) {
      PartRowArgs args{.src = baseline.data(), .alpha = k & 4 ? alpha.data() : nullptr,
                       .colors = k & 2 ? colors.data() : nullptr, .color = 0x123456, .opacity = opacity,
                       .cover = k & 1 ? cover.data() : nullptr, .count = kCount};
      PartRowBaseline(args);
      args.src = avx2.data();
      PartRowAvx2(args);
      // The outputs are not cleared between combinations. They are equal on entry to each one
      // because this assertion ends the test at the first difference.
      ASSERT_EQ(avx2, baseline) << "rows given " << k << ", opacity " << opacity;
    }
  }
}

TEST_F(EffectsRows, BlurDownAvx2GivesTheBaselineValues) {
  constexpr size_t kCount = 1001;  // not a whole number of lanes
  std::uniform_real_distribution<float> value(-2, 2);
  std::vector<double> sums(kCount);
  std::vector<float> enter(kCount), leave(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    sums[i] = value(random_) * 1000.0 + value(random_) / 3.0;
    enter[i] = value(random_), leave[i] = value(random_);
  }
  // The last pass has no entering row, passed as null. Both passes start from the untouched
  // `sums`, as the kernel changes its sums in place.
  for (const bool last : {false, true}) {
    std::vector<double> sumBaseline = sums, sumAvx2 = sums;
    std::vector<float> outBaseline(kCount), outAvx2(kCount);
    BlurDownArgs args{.sum = sumBaseline.data(), .out = outBaseline.data(), .enter = last ? nullptr : enter.data(),
                      .leave = leave.data(), .scale = 1 / 17.0f, .count = kCount};
    BlurDownRowBaseline(args);
    args.sum = sumAvx2.data(), args.out = outAvx2.data();
    BlurDownRowAvx2(args);
    EXPECT_EQ(outAvx2, outBaseline);
    EXPECT_EQ(sumAvx2, sumBaseline);
  }
}

TEST_F(EffectsRows, BoxMiddleAvx2GivesTheBaselineValues) {
  // Rows of values of every kind a plane holds (0..1 and beyond), windows
  // of several widths, spans of every length the four-column steps leave.
  constexpr int32_t kWidth = 300;
  std::uniform_real_distribution<float> value(-0.5f, 1.5f);
  std::vector<std::vector<float>> rows(4, std::vector<float>(kWidth));
  for (std::vector<float>& row : rows) {
    for (float& v : row) v = random_() % 3 == 0 ? static_cast<float>(random_() % 256) / 255.0f : value(random_);
  }
  const float* in[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
  for (const int32_t w : {2, 3, 16, 31}) {
    // An even width reaches one column further back than forward: 16 gives 8 before and 7 after,
    // 31 gives 15 each way.
    const int32_t before = w / 2, after = w - 1 - before;
    // Spans grow by 7 from a length of 1 (1, 8, 15, 22), which leaves every remainder by four. The
    // bound keeps the window inside the row: at width 16, `to` is at most 292, so the last column,
    // 291, reaches 298 of 299.
    for (int32_t to = before + 1; to <= kWidth - after - 1; to += 7) {
      // No input is as low as -7, and whole rows are compared, so a column written outside the
      // span by one form alone shows up.
      std::vector<std::vector<float>> outs(8, std::vector<float>(kWidth, -7.0f));
      float* baseline[4] = {outs[0].data(), outs[1].data(), outs[2].data(), outs[3].data()};
      float* avx2[4] = {outs[4].data(), outs[5].data(), outs[6].data(), outs[7].data()};
      // The starting sums are arbitrary, not those of the real windows: only agreement between the
      // forms is tested, on the sums left at the end as well.
      double sumBaseline[4] = {0.25, 1.5, 3.0 + 1 / 3.0, 1e-3}, sumAvx2[4];
      std::copy_n(sumBaseline, 4, sumAvx2);
      BoxMiddleArgs args{.in = in, .out = baseline, .sum = sumBaseline, .from = before, .to = to, .before = before,
                         .after = after, .scale = 1.0f / static_cast<float>(w)};
      BoxMiddle4Baseline(args);
      args.out = avx2, args.sum = sumAvx2;
      BoxMiddle4Avx2(args);
      for (int r = 0; r < 4; ++r) {
        ASSERT_EQ(outs[static_cast<size_t>(r + 4)], outs[static_cast<size_t>(r)]) << "width " << w << " to " << to;
        ASSERT_EQ(sumAvx2[r], sumBaseline[r]) << "width " << w << " to " << to;
      }
    }
  }
}

TEST_F(EffectsRows, ContourAvx2GivesTheBaselineValues) {
  // Every multiple of 2^-20 over 0..1 (every step of the table and the
  // fractions between), values beyond both ends, and rows of every length
  // of the tail the AVX2 form leaves to the other.
  std::vector<float> table(257);
  std::uniform_real_distribution<float> unit(0, 1);
  for (float& v : table) v = unit(random_);
  std::vector<float> values;
  // A float holds each of these 1048577 multiples exactly, so no two of them merge.
  for (int32_t k = 0; k <= 1 << 20; ++k) values.push_back(static_cast<float>(k) / static_cast<float>(1 << 20));
  for (const float v : {-0.0f, -1.0f, -1e-30f, 1.0000001f, 2.0f, 1e30f, 254.5f / 255.0f, 0.99999994f}) values.push_back(v);
  // A table drawn at random, and the straight contour's, whose entries the
  // linear forms work out.
  const std::vector<float> straight = ContourTable({});
  // The lengths run from 1048576 to 1048585. Taken eight at a time they leave tails of 0 to 7 and
  // then 0 and 1 again; those last two lengths bring 1.0 and the first seven odd values into a
  // full group, where shorter rows would leave them to the tail.
  for (size_t count = values.size() - 9; count <= values.size(); ++count) {
    std::vector<float> baseline(values.begin(), values.begin() + static_cast<ptrdiff_t>(count)), avx2 = baseline;
    std::vector<float> linear = baseline, linearAvx2 = baseline;
    ContourRowBaseline(baseline.data(), count, table.data());
    ContourRowAvx2(avx2.data(), count, table.data());
    ContourLinearRowBaseline(linear.data(), count);
    ContourLinearRowAvx2(linearAvx2.data(), count);
    for (size_t i = 0; i < count; ++i) {
      // The rows are mapped in place, so the reference is worked out from the untouched `values`.
      ASSERT_EQ(baseline[i], ApplyContour(table, values[i])) << "at " << values[i];
      ASSERT_EQ(avx2[i], baseline[i]) << "at " << values[i];
      ASSERT_EQ(linear[i], ApplyContour(straight, values[i])) << "at " << values[i];
      ASSERT_EQ(linearAvx2[i], linear[i]) << "at " << values[i];
    }
  }
}

TEST_F(EffectsRows, NearColumnsAvx2GivesTheBaselineValues) {
  // Every pair of counts above and below up to `none`, for a few reaches.
  for (const uint16_t none : {uint16_t{2}, uint16_t{7}, uint16_t{253}}) {
    // Counts above run fastest: with `none` 2, index 5 is 2 above and 1 below. The nine pairs then
    // wrap for five more columns, giving 14, which is not a multiple of four.
    const int32_t count = (none + 1) * (none + 1) + 5;
    std::vector<uint16_t> above(static_cast<size_t>(count)), below(above.size());
    for (int32_t i = 0; i < count; ++i) {
      above[static_cast<size_t>(i)] = static_cast<uint16_t>(i % (none + 1));
      below[static_cast<size_t>(i)] = static_cast<uint16_t>(i / (none + 1) % (none + 1));
    }
    // `below` is compared after the calls as an output too, so the copy has to be taken before the
    // baseline form runs.
    std::vector<uint16_t> belowAvx2 = below;
    std::vector<int32_t> f(above.size()), dy(above.size()), fAvx2(above.size()), dyAvx2(above.size());
    // One more than the square of the reach: `none` 7 is a reach of 6 and gives 37.
    const int32_t far = (none - 1) * (none - 1) + 1;
    NearColumnsRowBaseline({above.data(), below.data(), f.data(), dy.data(), count, none, far});
    NearColumnsRowAvx2({above.data(), belowAvx2.data(), fAvx2.data(), dyAvx2.data(), count, none, far});
    EXPECT_EQ(belowAvx2, below) << "reach " << none - 1;
    EXPECT_EQ(fAvx2, f) << "reach " << none - 1;
    EXPECT_EQ(dyAvx2, dy) << "reach " << none - 1;
  }
}

TEST_F(EffectsRows, NearCountAndClassesAvx2GiveTheBaselineValues) {
  // Rows of lit, near and far columns in runs and alone, over spans that
  // start and end within the reach of the row's ends.
  for (const int32_t reach : {1, 6, 40}) {
    const int32_t w = 700, limit = reach * reach;
    std::vector<int32_t> f(static_cast<size_t>(w)), count(static_cast<size_t>(w) + 1);
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t r = static_cast<uint32_t>(random_());
      // A column is near when its value is at most `limit`. Odd blocks of 50 hold only 0 or limit
      // + 1; even blocks hold anything from 0 to limit + 1, so both sides of the boundary occur
      // (36 and 37 at reach 6).
      f[static_cast<size_t>(x)] = x / 50 % 2 ? (r % 4 == 0 ? 0 : limit + 1) : static_cast<int32_t>(r % (limit + 2));
    }
    const int32_t* fs = f.data();
    int32_t* counts = count.data();
    // The full row must stay last, because the class rows below read the counts it leaves.
    for (const int32_t n : {5, w - 7, w - 1, w}) {  // tails of several lengths, the whole row last
      std::vector<int32_t> countAvx2(count.size(), -1);
      // Refilling with -1 makes entries that a short row should not touch comparable. The size
      // does not change, so `counts` stays valid.
      count.assign(count.size(), -1);
      NearCountRowBaseline(fs, counts, n, reach);
      NearCountRowAvx2(fs, countAvx2.data(), n, reach);
      ASSERT_EQ(countAvx2, count) << "reach " << reach << ", " << n << " columns";
    }
    // The last entry must be the number of near columns in the whole row, counted here
    // independently.
    EXPECT_EQ(count.back(), std::count_if(f.begin(), f.end(), [&](int32_t v) { return v <= limit; }));
    // From 0 or 1 the reach runs past both ends of the row; from reach + 3 it stays inside (at
    // reach 40, columns 43 to 656 look no further than 3 and 696).
    for (const int32_t from : {0, 1, reach + 3}) {
      const int32_t to = w - from;
      const auto n = static_cast<size_t>(to - from);
      std::vector<float> distance(n), distanceAvx2(n);
      std::vector<int32_t> nearest(n), nearestAvx2(n);
      std::vector<uint8_t> needs(n), needsAvx2(n);
      NearClassesArgs args{.f = fs, .count = counts, .w = w, .from = from, .to = to, .reach = reach, .base = 1000,
                           .far = 1e9f, .distance = distance.data(), .nearest = nearest.data(), .needs = needs.data()};
      NearClassesRowBaseline(args);
      args.distance = distanceAvx2.data(), args.nearest = nearestAvx2.data(), args.needs = needsAvx2.data();
      NearClassesRowAvx2(args);
      EXPECT_EQ(distanceAvx2, distance) << "reach " << reach << " from " << from;
      EXPECT_EQ(nearestAvx2, nearest) << "reach " << reach << " from " << from;
      EXPECT_EQ(needsAvx2, needs) << "reach " << reach << " from " << from;
    }
  }
}

}  // namespace
}  // namespace psdcomp
