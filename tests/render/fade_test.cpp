// The fade's AVX2 form against its baseline form: every pair of alphas at
// every weight, the colours drawn at random, and equal pixels, which the
// fade leaves as they are.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "render/fade.h"

namespace psdcomp {
namespace {

TEST(Fade, Avx2FormGivesTheBaselineBytes) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 random(7);
  constexpr int32_t kPairs = 256 * 256;
  std::vector<uint32_t> now(kPairs), was(kPairs), baseline, avx2;
  std::vector<uint8_t> weight(kPairs);
  for (int k = 0; k < 256; ++k) {
    for (int32_t i = 0; i < kPairs; ++i) {
      now[static_cast<size_t>(i)] = (random() & 0xFFFFFFu) | static_cast<uint32_t>(i & 255) << 24;
      was[static_cast<size_t>(i)] = i % 97 == 0 ? now[static_cast<size_t>(i)]
                                                : (random() & 0xFFFFFFu) | static_cast<uint32_t>(i >> 8) << 24;
      weight[static_cast<size_t>(i)] = static_cast<uint8_t>(k);
    }
    baseline = now;
    avx2 = now;
    FadeRowBaseline(baseline.data(), was.data(), weight.data(), kPairs);
    FadeRowAvx2(avx2.data(), was.data(), weight.data(), kPairs);
    for (int32_t i = 0; i < kPairs; ++i) {
      ASSERT_EQ(avx2[static_cast<size_t>(i)], baseline[static_cast<size_t>(i)])
          << "weight " << k << ", " << std::hex << now[static_cast<size_t>(i)] << " over " << was[static_cast<size_t>(i)];
    }
  }
}

}  // namespace
}  // namespace psdcomp
