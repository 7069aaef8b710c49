// The vector forms of the blend kernels (AVX2, AVX-512F where the processor
// has them) against the scalar one over
// whole input spaces. A separable mode's channel depends on the source and
// backdrop channels, the source alpha (after coverage and opacity) and the
// backdrop alpha: the sweep takes every source channel, backdrop channel
// and source alpha with a set of backdrop alphas, once with the backdrop
// alphas mixed within each group of pixels and once with every backdrop
// opaque (the vector forms' opaque paths). The source alpha itself is swept
// over every alpha, coverage and opacity; the modes that read the whole
// colour over a grid of colours and on random pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "render/blend_modes.h"

namespace psdcomp {
namespace {

// The scalar form and every vector form the processor has on copies of
// `dst`; the index of the first pixel where one differs, or -1.
int64_t FirstDifference(BlendMode mode, const std::vector<uint32_t>& src, const std::vector<uint32_t>& dst,
                        const uint8_t* coverage = nullptr, uint8_t opacity = 255) {
  std::vector<uint32_t> scalar = dst;
  BlendRowArgs row{.dst = scalar.data(),
                   .src = src.data(),
                   .coverage = coverage,
                   .count = static_cast<int32_t>(src.size()),
                   .opacity = opacity};
  BlendRowScalar(mode, row);
  int64_t first = -1;
  for (BlendForm form : {BlendForm::kAvx2, BlendForm::kAvx512}) {
    if (!BlendFormAvailable(form)) continue;
    std::vector<uint32_t> fast = dst;
    row.dst = fast.data();
    BlendRowIn(form, mode, row);
    const auto at = std::mismatch(fast.begin(), fast.end(), scalar.begin());
    if (at.first != fast.end() && (first < 0 || at.first - fast.begin() < first)) first = at.first - fast.begin();
  }
  return first;
}

// Runs check(i) for i in 0 .. count - 1 on a few threads.
template <class Check>
void OnThreads(int count, const Check& check) {
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) check(i);
    });
  }
  for (std::thread& worker : workers) worker.join();
}

constexpr BlendMode kSeparable[] = {
    BlendMode::kNormal,      BlendMode::kDarken,      BlendMode::kMultiply,  BlendMode::kColorBurn,
    BlendMode::kLinearBurn,  BlendMode::kLighten,     BlendMode::kScreen,    BlendMode::kColorDodge,
    BlendMode::kLinearDodge, BlendMode::kOverlay,     BlendMode::kSoftLight, BlendMode::kHardLight,
    BlendMode::kVividLight,  BlendMode::kLinearLight, BlendMode::kPinLight,  BlendMode::kHardMix,
    BlendMode::kDifference,  BlendMode::kExclusion,   BlendMode::kSubtract,  BlendMode::kDivide,
};

constexpr BlendMode kWholeColour[] = {BlendMode::kDarkerColor, BlendMode::kLighterColor, BlendMode::kHue,
                                      BlendMode::kSaturation,  BlendMode::kColor,        BlendMode::kLuminosity};

class BlendSweep : public testing::Test {
 protected:
  void SetUp() override {
    if (!BlendFormAvailable(BlendForm::kAvx2)) GTEST_SKIP() << "no vector form on this processor";
  }
};

TEST_F(BlendSweep, SeparableModesOverEveryChannelAndSourceAlpha) {
  // The 65536 (source, backdrop) channel pairs, three to a pixel.
  constexpr int kPairs = 65536, kPixels = (kPairs + 2) / 3;
  constexpr uint32_t kBackAlphas[] = {0, 1, 127, 128, 254, 255};
  constexpr int kShifts = std::size(kBackAlphas);
  std::vector<std::string> failures(std::size(kSeparable));
  OnThreads(static_cast<int>(std::size(kSeparable)), [&](int m) {
    std::vector<uint32_t> src(kPixels), dst(kPixels);
    // Rounds 0 .. kShifts - 1 mix the backdrop alphas along the row (pixel
    // i takes kBackAlphas[(i + round) % kShifts], so that each pair meets
    // each); the last has every backdrop opaque.
    for (uint32_t alpha = 0; alpha < 256 && failures[m].empty(); ++alpha) {
      for (int round = 0; round <= kShifts; ++round) {
        for (int i = 0; i < kPixels; ++i) {
          uint32_t s = alpha << 24, d = (round == kShifts ? 255 : kBackAlphas[(i + round) % kShifts]) << 24;
          for (int k = 0; k < 3; ++k) {
            const int pair = std::min(3 * i + k, kPairs - 1);
            s |= static_cast<uint32_t>(pair >> 8) << (8 * k);
            d |= static_cast<uint32_t>(pair & 255) << (8 * k);
          }
          src[i] = s;
          dst[i] = d;
        }
        const int64_t at = FirstDifference(kSeparable[m], src, dst);
        if (at >= 0) {
          failures[m] = "mode " + std::to_string(int(kSeparable[m])) + ": source " + std::to_string(src[at]) +
                        " over " + std::to_string(dst[at]);
          break;
        }
      }
    }
  });
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

// Every source alpha, coverage and opacity over a translucent and an
// opaque backdrop.
TEST_F(BlendSweep, SourceAlphaOverEveryCoverageAndOpacity) {
  std::vector<uint32_t> src(65536), translucent(65536), opaque(65536);
  std::vector<uint8_t> coverage(65536);
  for (uint32_t i = 0; i < 65536; ++i) {
    src[i] = (i >> 8) << 24 | 0x3080C0u;
    coverage[i] = static_cast<uint8_t>(i);
    translucent[i] = 0x80402010u;
    opaque[i] = 0xFF402010u;
  }
  for (int opacity = 0; opacity < 256; ++opacity) {
    for (const auto* dst : {&translucent, &opaque}) {
      ASSERT_EQ(FirstDifference(BlendMode::kMultiply, src, *dst, coverage.data(), static_cast<uint8_t>(opacity)), -1)
          << "opacity " << opacity;
    }
  }
}

TEST_F(BlendSweep, WholeColourModesOverAGridAndRandomPixels) {
  constexpr uint32_t kValues[] = {0, 1, 2, 63, 64, 127, 128, 129, 192, 253, 254, 255};
  std::vector<uint32_t> colours;
  for (uint32_t r : kValues) {
    for (uint32_t g : kValues) {
      for (uint32_t b : kValues) colours.push_back(r | g << 8 | b << 16);
    }
  }
  constexpr uint32_t kAlphas[][2] = {{255, 255}, {128, 255}, {255, 128}, {200, 60}};
  std::vector<std::string> failures(std::size(kWholeColour));
  OnThreads(static_cast<int>(std::size(kWholeColour)), [&](int m) {
    std::vector<uint32_t> src, dst;
    for (const auto& alphas : kAlphas) {
      src.clear();
      dst.clear();
      for (uint32_t s : colours) {
        for (uint32_t d : colours) {
          src.push_back(s | alphas[0] << 24);
          dst.push_back(d | alphas[1] << 24);
        }
      }
      if (const int64_t at = FirstDifference(kWholeColour[m], src, dst); at >= 0) {
        failures[m] = "mode " + std::to_string(int(kWholeColour[m])) + ": source " + std::to_string(src[at]) +
                      " over " + std::to_string(dst[at]);
        return;
      }
    }
    std::mt19937 random(static_cast<uint32_t>(m));
    for (size_t i = 0; i < src.size(); ++i) {
      src[i] = static_cast<uint32_t>(random());
      dst[i] = random() % 2 ? static_cast<uint32_t>(random()) | 0xFF000000u : static_cast<uint32_t>(random());
    }
    if (const int64_t at = FirstDifference(kWholeColour[m], src, dst); at >= 0) {
      failures[m] = "mode " + std::to_string(int(kWholeColour[m])) + ": random source " + std::to_string(src[at]) +
                    " over " + std::to_string(dst[at]);
    }
  });
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace psdcomp
