// Every input of the blend through the shipped library: each colour channel
// of the result depends only on (source channel, source alpha, destination
// channel, destination alpha), so 2^32 combinations cover every colour
// result, and alpha is covered along the way.
//
// For each source alpha, one run lays 256 outputs (one per destination
// alpha) of wide rows that take the eight-pixel path, another lays the same
// pixels as 7-pixel layers that take the one-pixel path; the two must agree
// byte for byte, and a sample of them must agree with the plain model.
#include <gtest/gtest.h>

#include <thread>

#include "../support/models.h"
#include "../test_support.h"
#include "zinto/host/jobs.h"

namespace {

using zinto::test::LibraryRuntime;

constexpr int32_t kNarrow = 7;                          // below 8: one pixel at a time
constexpr int32_t kPairs = 65536;                       // (source channel, destination channel)
constexpr int32_t kWidth = (kPairs / 3 + kNarrow) / kNarrow * kNarrow;  // three pairs a pixel: r, g, b

int Workers() { return std::max(2u, std::thread::hardware_concurrency()); }

TEST(BlendSweep, EightPixelPathEqualsOnePixelPathForEveryInput) {
  std::vector<uint32_t> source(kWidth);
  std::vector<uint32_t> destination(kWidth);
  for (int32_t x = 0; x < kWidth; ++x) {
    uint32_t s = 0, d = 0;
    for (int c = 0; c < 3; ++c) {
      const int32_t pair = (3 * x + c) % kPairs;
      s |= uint32_t(pair >> 8) << (8 * c);
      d |= uint32_t(pair & 0xFF) << (8 * c);
    }
    source[x] = s;
    destination[x] = d;
  }

  std::vector<uint32_t> wide(size_t{256} * kWidth), narrow(size_t{256} * kWidth);
  for (int sa = 0; sa < 256; ++sa) {
    for (uint32_t& s : source) s = (s & 0xFFFFFFu) | uint32_t(sa) << 24;
    for (int da = 0; da < 256; ++da) {
      for (int32_t x = 0; x < kWidth; ++x) {
        wide[size_t(da) * kWidth + x] = narrow[size_t(da) * kWidth + x] = destination[x] | uint32_t(da) << 24;
      }
    }

    zinto::host::FlattenJob wideJob(1, false);
    zinto::host::FlattenJob narrowJob(kWidth / kNarrow, false);
    for (int da = 0; da < 256; ++da) {
      wideJob.addLayer(source.data(), {0, 0, kWidth, 1});
      wideJob.addOutput(&wide[size_t(da) * kWidth], kWidth, 1);
      for (int32_t x = 0; x < kWidth; x += kNarrow) narrowJob.addLayer(&source[x], {x, 0, kNarrow, 1});
      narrowJob.addOutput(&narrow[size_t(da) * kWidth], kWidth, 1);
    }
    ASSERT_TRUE(wideJob.run(LibraryRuntime(), {.workers = Workers(), .batchSize = 8}));
    ASSERT_TRUE(narrowJob.run(LibraryRuntime(), {.workers = Workers(), .batchSize = 8}));

    for (int da = 0; da < 256; ++da) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const size_t at = size_t(da) * kWidth + x;
        if (wide[at] != narrow[at]) {
          FAIL() << std::hex << "source " << source[x] << " over " << (destination[x] | uint32_t(da) << 24)
                 << ": eight-pixel " << wide[at] << ", one-pixel " << narrow[at];
        }
      }
      const int32_t x = (da * 7919 + sa * 104729) % kWidth;
      ASSERT_EQ(wide[size_t(da) * kWidth + x], zinto::model::Blend(source[x], destination[x] | uint32_t(da) << 24));
    }
  }
}

}  // namespace
