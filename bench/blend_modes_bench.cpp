// zinto_blend_modes_bench: the renderer's blend-mode row kernels
// (render/blend_modes.h), in Mpx/s per mode (the items_per_second column),
// in each form the processor has (avx512, avx2, scalar), on three inputs:
//   R   uniformly random pixels over random pixels (the general path);
//   L1  typical layers (soft-edged discs, about two thirds transparent) over
//       an opaque backdrop, as most of a flattened document;
//   L0  the same layers over a translucent backdrop (a layer over the
//       first layers of a document).
// Rows of 2048 pixels, 512 of them, every iteration from the same backdrop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "render/blend_modes.h"

namespace {

using psdcomp::BlendMode;

// One iteration blends 1,048,576 pixels, so each buffer takes 4 MiB.
constexpr int32_t kWidth = 2048, kHeight = 512;

// A fixed seed gives the same pixels on every run, which keeps results comparable. Alpha is random
// along with the colour.
std::vector<uint32_t> Random(uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> pixels(size_t{kWidth} * kHeight);
  for (uint32_t& p : pixels) p = static_cast<uint32_t>(random());
  return pixels;
}

// Soft-edged discs of random colours over transparency.
std::vector<uint32_t> Typical(uint32_t seed) {
  // The draws below are separate declarators, evaluated in order; reordering them would change the
  // picture a seed gives.
  std::mt19937 random(seed);
  std::vector<uint32_t> pixels(size_t{kWidth} * kHeight, 0);
  for (int disc = 0; disc < 12; ++disc) {
    const float cx = static_cast<float>(random() % kWidth), cy = static_cast<float>(random() % kHeight);
    // Radius runs from 40 to 199 pixels and the soft edge from 4 to 27, so the edge is narrower
    // than the disc and every disc has a solid core.
    const float radius = 40.0f + static_cast<float>(random() % 160), edge = 4.0f + static_cast<float>(random() % 24);
    const uint32_t colour = static_cast<uint32_t>(random()) & 0xFFFFFFu;
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const float d = std::hypot(static_cast<float>(x) - cx, static_cast<float>(y) - cy);
        // Coverage falls linearly over the last edge pixels. With radius 100 and edge 10 it is 1
        // up to distance 90, 0.5 at 95 and 0 from 100 on.
        const float cover = std::fmin(1.0f, std::fmax(0.0f, (radius - d) / edge));
        if (cover <= 0) continue;
        uint32_t& p = pixels[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)];
        // Where discs overlap, the later colour wins but the larger alpha stays, so a soft edge
        // cuts no hole into a disc beneath it. Coverage 0.5 gives alpha 128.
        const uint32_t alpha = std::max(p >> 24, static_cast<uint32_t>(std::lround(cover * 255)));
        p = colour | alpha << 24;
      }
    }
  }
  return pixels;
}

// Keeps the random alpha bits in alphaMask, then sets those in alphaSet. Mask 0 with set 255 makes
// every pixel opaque; mask 0x3F with set 0x80 turns a random alpha of 0xFF into 0xBF, or 191.
std::vector<uint32_t> Backdrop(uint32_t seed, uint32_t alphaMask, uint32_t alphaSet) {
  std::vector<uint32_t> pixels = Random(seed);
  for (uint32_t& p : pixels) p = (p & (0xFFFFFFu | alphaMask << 24)) | alphaSet << 24;
  return pixels;
}

struct Input {
  std::vector<uint32_t> src, dst;
};

// The static inputs are built on the first call and shared by all benchmarks, so callers must not
// change them. Any name other than R or L1 selects L0.
const Input& InputOf(const std::string& name) {
  static const Input r{Random(1), Random(2)};
  static const Input l1{Typical(3), Backdrop(4, 0, 255)};
  static const Input l0{Typical(3), Backdrop(5, 0x3F, 0x80)};  // alpha 128 .. 191
  return name == "R" ? r : name == "L1" ? l1 : l0;
}

// Blends into a private copy of the backdrop. The kernels write over dst, so each iteration
// restores it first, with the timer stopped; otherwise later iterations would blend over earlier
// results.
void Blend(benchmark::State& state, psdcomp::BlendForm form, BlendMode mode, const std::string& inputName) {
  const Input& input = InputOf(inputName);
  std::vector<uint32_t> dst = input.dst;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(dst.data(), input.dst.data(), dst.size() * 4);
    state.ResumeTiming();
    for (int32_t y = 0; y < kHeight; ++y) {
      const size_t at = static_cast<size_t>(y) * kWidth;
      const psdcomp::BlendRowArgs row{.dst = dst.data() + at, .src = input.src.data() + at, .count = kWidth, .y = y};
      psdcomp::BlendRowIn(form, mode, row);
    }
    // Makes the blended pixels count as used, so the compiler cannot drop the work.
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

const struct {
  const char* name;
  BlendMode mode;
} kModes[] = {
    {"normal", BlendMode::kNormal},
    {"dissolve", BlendMode::kDissolve},
    {"darken", BlendMode::kDarken},
    {"multiply", BlendMode::kMultiply},
    {"color_burn", BlendMode::kColorBurn},
    {"linear_burn", BlendMode::kLinearBurn},
    {"darker_color", BlendMode::kDarkerColor},
    {"lighten", BlendMode::kLighten},
    {"screen", BlendMode::kScreen},
    {"color_dodge", BlendMode::kColorDodge},
    {"linear_dodge", BlendMode::kLinearDodge},
    {"lighter_color", BlendMode::kLighterColor},
    {"overlay", BlendMode::kOverlay},
    {"soft_light", BlendMode::kSoftLight},
    {"hard_light", BlendMode::kHardLight},
    {"vivid_light", BlendMode::kVividLight},
    {"linear_light", BlendMode::kLinearLight},
    {"pin_light", BlendMode::kPinLight},
    {"hard_mix", BlendMode::kHardMix},
    {"difference", BlendMode::kDifference},
    {"exclusion", BlendMode::kExclusion},
    {"subtract", BlendMode::kSubtract},
    {"divide", BlendMode::kDivide},
    {"hue", BlendMode::kHue},
    {"saturation", BlendMode::kSaturation},
    {"color", BlendMode::kColor},
    {"luminosity", BlendMode::kLuminosity},
};

// Registration happens while this constant is initialised, before main runs the benchmarks. Names
// look like L1/multiply/avx2.
const bool kRegistered = [] {
  for (const char* input : {"R", "L1", "L0"}) {
    for (const auto& mode : kModes) {
      const std::string name = std::string(input) + "/" + mode.name;
      for (const auto& [form, formName] : {std::pair{psdcomp::BlendForm::kAvx512, "avx512"},
                                           {psdcomp::BlendForm::kAvx2, "avx2"},
                                           {psdcomp::BlendForm::kScalar, "scalar"}}) {
        // A form the processor lacks is left out of the list, since running it would fault on an
        // unknown instruction.
        if (!psdcomp::BlendFormAvailable(form)) continue;
        benchmark::RegisterBenchmark((name + "/" + formName).c_str(), Blend, form, mode.mode, std::string(input))
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
