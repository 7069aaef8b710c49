// ParallelFor on the pool of workers: every step once, from nested calls
// too, and the exception a single thread would have met first.
#include "psd/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace psdcomp {
namespace {

TEST(ParallelFor, EveryStepOnceAcrossCallsAndNestedCalls) {
  // Many calls in a row (the workers kept between them), each step calling
  // ParallelFor again, as a renderer's pass does inside a document's.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::atomic<int>> seen(64 * 8);
    ParallelFor(64, 8, [&](size_t i) {
      ParallelFor(8, 4, [&](size_t k) { ++seen[i * 8 + k]; });
    });
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "round " << round << " step " << i;
  }
}

TEST(ParallelFor, ThrowsTheLowestFailingStep) {
  for (const int threads : {1, 3, 16}) {
    std::atomic<int> ran = 0;
    try {
      ParallelFor(1000, threads, [&](size_t i) {
        ++ran;
        if (i == 5 || i == 7 || i == 900) throw std::runtime_error(std::to_string(i));
        // Later steps take a while: all of them would take far longer than
        // the failure takes to stop the threads.
        if (i > 10) std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
      FAIL() << "nothing thrown on " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "5") << threads << " threads";
    }
    EXPECT_LT(ran.load(), 1000) << "steps kept starting after the failure, " << threads << " threads";
  }
}

}  // namespace
}  // namespace psdcomp
