// Every input of the blend through the shipped library: each colour channel
// of the result depends only on (source channel, source alpha, destination
// channel, destination alpha), so 2^32 combinations cover every colour
// result, and alpha is covered along the way. CTest runs the sweep once
// through the shipped library, which takes sixteen lanes on a processor with
// AVX-512F (and is skipped on one without), and once through its eight-lane
// test copy.
//
// For each source alpha, one run lays 256 outputs (one per destination
// alpha) of wide rows that take the vector path, another lays the same
// pixels as 7-pixel layers that take the one-pixel path; the two must agree
// byte for byte, and a sample must agree with the plain model. The vector
// path picks its arithmetic per group, so the sweep runs three times: with
// every group holding one alpha pair (groups of transparent or opaque source
// pixels, or over transparent ones, take their shortcuts); with a mid-alpha
// pixel in lane 7 of every eight (so in every group of eight or sixteen), so
// every pair goes through the full arithmetic; and with an opaque pixel
// there, so every pair that the blend leaves trivial goes through the
// lane-wise choice. Over destination alpha 255 the sixteen-lane arithmetic
// takes its form for opaque destinations in the first and the third run
// (every destination in a group is opaque) and its general form in the
// second (the spoiler's is not). The channel sweeps' rows of 21 896 pixels
// end in a group of sixteen that lies half past the row: masked.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <thread>

#include "../support/models.h"
#include "../test_support.h"
#include "module/LaneChoice.h"
#include "zinto/host/jobs.h"

namespace {

using zinto::test::LibraryRuntime;

class BlendSweep : public testing::Test {
 protected:
  void SetUp() override {
    if (zinto::test::TestedLanes() == 16 && !zinto::SixteenLanesUsable())
      GTEST_SKIP() << "no AVX-512F here: the library takes eight lanes, which the eight-lane sweep covers";
  }
};

constexpr int32_t kNarrow = 7;     // below 8: one pixel at a time
constexpr int32_t kPairs = 65536;  // (source channel, destination channel), three a pixel
struct Spoiler {
  uint32_t source, destination;
};
constexpr Spoiler kNone{0, 0}, kMidAlpha{0x801E140Au, 0x803C3228u}, kOpaque{0xFF1E140Au, 0xFF3C3228u};

int Workers() { return std::max(2u, std::thread::hardware_concurrency()); }

struct Row {
  std::vector<uint32_t> source, destination;  // colour channels; alphas are set per run
  std::vector<bool> spoiler;
};

// Lays (source colour, destination colour) pairs along a row, lane 7 of
// every group taken by the spoiler if there is one, padded to whole groups
// of narrow layers by repeating the pairs.
Row MakeRow(Spoiler lane7, const std::vector<std::pair<uint32_t, uint32_t>>& colours) {
  Row row;
  for (size_t next = 0; next < colours.size() || row.source.size() % (8 * kNarrow) != 0;) {
    const bool spoiler = lane7.source != 0 && row.source.size() % 8 == 7;
    const auto [s, d] = spoiler ? std::pair{lane7.source, lane7.destination} : colours[next++ % colours.size()];
    row.source.push_back(s);
    row.destination.push_back(d);
    row.spoiler.push_back(spoiler);
  }
  return row;
}

// Every (source channel, destination channel) pair, three to a pixel.
std::vector<std::pair<uint32_t, uint32_t>> ChannelPairs() {
  std::vector<std::pair<uint32_t, uint32_t>> colours;
  for (int32_t pair = 0; pair < kPairs; pair += 3) {
    uint32_t s = 0, d = 0;
    for (int c = 0; c < 3; ++c) {
      s |= uint32_t(((pair + c) % kPairs) >> 8) << (8 * c);
      d |= uint32_t((pair + c) % 0x100) << (8 * c);
    }
    colours.push_back({s, d});
  }
  return colours;
}

// Whole colours that the group shortcuts tell apart: black, single channels
// at 1 and 255, white, and a few others.
std::vector<std::pair<uint32_t, uint32_t>> WordPairs() {
  const uint32_t kColours[] = {0x000000, 0x000001, 0x000100, 0x010000, 0x0000FF, 0x00FF00, 0xFF0000,
                               0xFFFFFF, 0x010101, 0x808080, 0x7F0080, 0xFEFFFE, 0x123456, 0xFFFF00};
  std::vector<std::pair<uint32_t, uint32_t>> colours;
  for (uint32_t s : kColours) {
    for (uint32_t d : kColours) colours.push_back({s, d});
  }
  return colours;
}

void Sweep(const Row& row) {
  const int32_t width = int32_t(row.source.size());
  std::vector<uint32_t> source = row.source;
  std::vector<uint32_t> wide(size_t{256} * width), narrow(size_t{256} * width);
  for (int sa = 0; sa < 256; ++sa) {
    for (int32_t x = 0; x < width; ++x) {
      if (!row.spoiler[x]) source[x] = row.source[x] | uint32_t(sa) << 24;
    }
    for (int da = 0; da < 256; ++da) {
      for (int32_t x = 0; x < width; ++x) {
        const uint32_t d = row.spoiler[x] ? row.destination[x] : row.destination[x] | uint32_t(da) << 24;
        wide[size_t(da) * width + x] = narrow[size_t(da) * width + x] = d;
      }
    }

    zinto::host::FlattenJob wideJob(1, false);
    zinto::host::FlattenJob narrowJob(width / kNarrow, false);
    for (int da = 0; da < 256; ++da) {
      wideJob.addLayer(source, {0, 0, width, 1});
      wideJob.addOutput(std::span(wide).subspan(size_t(da) * width, size_t(width)), width, 1);
      for (int32_t x = 0; x < width; x += kNarrow) {
        narrowJob.addLayer(std::span(source).subspan(size_t(x), kNarrow), {x, 0, kNarrow, 1});
      }
      narrowJob.addOutput(std::span(narrow).subspan(size_t(da) * width, size_t(width)), width, 1);
    }
    ASSERT_TRUE(wideJob.run(LibraryRuntime(), {.workers = Workers(), .batchSize = 8}));
    ASSERT_TRUE(narrowJob.run(LibraryRuntime(), {.workers = Workers(), .batchSize = 8}));

    const auto mismatch = std::mismatch(wide.begin(), wide.end(), narrow.begin());
    if (mismatch.first != wide.end()) {
      const size_t at = size_t(mismatch.first - wide.begin());
      const int32_t x = int32_t(at % width);
      FAIL() << std::hex << "source " << source[x] << " over destination alpha " << std::dec << at / width
             << std::hex << ": vector path " << *mismatch.first << ", one-pixel " << *mismatch.second;
    }
    for (int da = 0; da < 256; ++da) {
      const int32_t x = (da * 7919 + sa * 104729) % width;
      const uint32_t d = row.spoiler[x] ? row.destination[x] : row.destination[x] | uint32_t(da) << 24;
      ASSERT_EQ(wide[size_t(da) * width + x], zinto::model::Blend(source[x], d));
    }
  }
}

TEST_F(BlendSweep, VectorShortcutsEqualOnePixelPathForEveryInput) { Sweep(MakeRow(kNone, ChannelPairs())); }

TEST_F(BlendSweep, VectorArithmeticEqualsOnePixelPathForEveryInput) { Sweep(MakeRow(kMidAlpha, ChannelPairs())); }

TEST_F(BlendSweep, VectorLaneChoiceEqualsOnePixelPathForEveryInput) { Sweep(MakeRow(kOpaque, ChannelPairs())); }

// The shortcuts look at whole words, not one channel at a time: sweep every
// alpha pair with whole colours as well.
TEST_F(BlendSweep, VectorPathsEqualOnePixelPathOnWholeWords) {
  for (const Spoiler& lane7 : {kNone, kMidAlpha, kOpaque}) Sweep(MakeRow(lane7, WordPairs()));
}

}  // namespace
