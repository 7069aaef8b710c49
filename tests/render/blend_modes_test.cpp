// The blend-mode row kernels (render/blend_modes.h): each mode's formula
// at chosen points (its tie-breaks included), the alpha model, and the fast
// form against its scalar twin on random rows.
#include "render/blend_modes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace psdcomp {
namespace {

uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }
uint32_t Channel(uint32_t p, int k) { return p >> (8 * k) & 255; }

struct One {
  uint32_t src = 0, dst = 0;
  int coverage = -1;  // none
  uint8_t opacity = 255;
  int32_t x = 0, y = 0;
};

// The vector forms this processor has.
std::vector<BlendForm> VectorForms() {
  std::vector<BlendForm> forms;
  for (BlendForm form : {BlendForm::kAvx2, BlendForm::kAvx512}) {
    if (BlendFormAvailable(form)) forms.push_back(form);
  }
  return forms;
}

// One pixel through the scalar form and every vector form, which must agree.
uint32_t Blend(BlendMode mode, const One& one) {
  uint32_t scalar = one.dst;
  const uint8_t coverage = static_cast<uint8_t>(one.coverage);
  BlendRowArgs row{.dst = &scalar,
                   .src = &one.src,
                   .coverage = one.coverage < 0 ? nullptr : &coverage,
                   .count = 1,
                   .opacity = one.opacity,
                   .x = one.x,
                   .y = one.y};
  BlendRowScalar(mode, row);
  for (BlendForm form : VectorForms()) {
    uint32_t fast = one.dst;
    row.dst = &fast;
    BlendRowIn(form, mode, row);
    EXPECT_EQ(fast, scalar) << "form " << int(form);
  }
  return scalar;
}

// Separable modes, opaque over opaque: each channel is the formula,
// rounded (halves up). The pairs include each mode's tie-breaks: dodge and
// burn test the backdrop first, vivid light the source; hard mix at b + s =
// 255 gives 1 only where s <= 127; divide by 0 gives 1 unless b = 0. Hard
// light's upper half screens with 2s - 256, linear light adds 2s - 256, pin
// light doubles as 2s x 255/256 and (2s - 256) x 255/254 (the editor's
// stored composites).
TEST(BlendModes, SeparableFormulaTable) {
  struct Case {
    BlendMode mode;
    uint32_t b, s, expected;
  };
  const Case cases[] = {
      {BlendMode::kDarken, 200, 100, 100},       // 100.000
      {BlendMode::kDarken, 100, 200, 100},       // 100.000
      {BlendMode::kMultiply, 255, 255, 255},     // 255.000
      {BlendMode::kMultiply, 128, 128, 64},      // 64.251
      {BlendMode::kMultiply, 200, 100, 78},      // 78.431
      {BlendMode::kMultiply, 0, 255, 0},         // 0.000
      {BlendMode::kColorBurn, 255, 0, 255},      // 255.000
      {BlendMode::kColorBurn, 100, 0, 0},        // 0.000
      {BlendMode::kColorBurn, 200, 100, 115},    // 114.750
      {BlendMode::kColorBurn, 0, 255, 0},        // 0.000
      {BlendMode::kColorBurn, 254, 1, 0},        // 0.000
      {BlendMode::kLinearBurn, 200, 100, 45},    // 45.000
      {BlendMode::kLinearBurn, 100, 100, 0},     // 0.000
      {BlendMode::kLinearBurn, 255, 0, 0},       // 0.000
      {BlendMode::kLighten, 200, 100, 200},      // 200.000
      {BlendMode::kLighten, 100, 200, 200},      // 200.000
      {BlendMode::kScreen, 128, 128, 192},       // 191.749
      {BlendMode::kScreen, 0, 77, 77},           // 77.000
      {BlendMode::kScreen, 200, 100, 222},       // 221.569
      {BlendMode::kColorDodge, 0, 255, 0},       // 0.000
      {BlendMode::kColorDodge, 100, 255, 255},   // 255.000
      {BlendMode::kColorDodge, 100, 100, 165},   // 164.516
      {BlendMode::kColorDodge, 200, 100, 255},   // 255.000
      {BlendMode::kColorDodge, 1, 254, 255},     // 255.000
      {BlendMode::kLinearDodge, 200, 100, 255},  // 255.000
      {BlendMode::kLinearDodge, 100, 50, 150},   // 150.000
      {BlendMode::kOverlay, 100, 200, 157},      // 156.863
      {BlendMode::kOverlay, 200, 100, 188},      // 188.137
      {BlendMode::kOverlay, 127, 255, 254},      // 254.000
      {BlendMode::kOverlay, 128, 255, 255},      // 255.000
      {BlendMode::kSoftLight, 64, 0, 16},        // 16.063
      {BlendMode::kSoftLight, 64, 255, 128},     // 127.750
      {BlendMode::kSoftLight, 63, 255, 127},     // 126.750
      {BlendMode::kSoftLight, 128, 128, 128},    // 128.207
      {BlendMode::kSoftLight, 200, 50, 174},     // 173.779
      {BlendMode::kHardLight, 200, 100, 157},    // 156.863
      {BlendMode::kHardLight, 100, 200, 188},    // 187.529
      {BlendMode::kHardLight, 0, 255, 254},      // 254.000
      {BlendMode::kHardLight, 0, 127, 0},        // 0.000
      {BlendMode::kVividLight, 0, 255, 255},     // 255.000
      {BlendMode::kVividLight, 255, 0, 0},       // 0.000
      {BlendMode::kVividLight, 100, 100, 57},    // 57.375
      {BlendMode::kVividLight, 100, 200, 232},   // 231.818
      {BlendMode::kVividLight, 0, 128, 0},       // 0.000
      {BlendMode::kLinearLight, 100, 200, 244},  // 244.000
      {BlendMode::kLinearLight, 100, 50, 0},     // 0.000
      {BlendMode::kLinearLight, 0, 255, 254},    // 254.000
      {BlendMode::kLinearLight, 255, 0, 0},      // 0.000
      {BlendMode::kPinLight, 200, 100, 199},     // 199.000
      {BlendMode::kPinLight, 100, 200, 145},     // 145.000
      {BlendMode::kPinLight, 200, 64, 128},      // 128.000
      {BlendMode::kPinLight, 200, 65, 129},      // 129.000
      {BlendMode::kPinLight, 0, 191, 126},       // 126.000
      {BlendMode::kPinLight, 0, 192, 129},       // 129.000
      {BlendMode::kHardMix, 128, 127, 255},      // 255.000
      {BlendMode::kHardMix, 127, 128, 0},        // 0.000
      {BlendMode::kHardMix, 128, 128, 255},      // 255.000
      {BlendMode::kHardMix, 100, 100, 0},        // 0.000
      {BlendMode::kHardMix, 0, 255, 0},          // 0.000
      {BlendMode::kHardMix, 255, 0, 255},        // 255.000
      {BlendMode::kDifference, 100, 200, 100},   // 100.000
      {BlendMode::kDifference, 200, 100, 100},   // 100.000
      {BlendMode::kExclusion, 100, 200, 143},    // 143.137
      {BlendMode::kExclusion, 255, 255, 0},      // 0.000
      {BlendMode::kSubtract, 200, 100, 100},     // 100.000
      {BlendMode::kSubtract, 100, 200, 0},       // 0.000
      {BlendMode::kDivide, 100, 200, 128},       // 127.500
      {BlendMode::kDivide, 100, 0, 255},         // 255.000
      {BlendMode::kDivide, 0, 0, 0},             // 0.000
      {BlendMode::kDivide, 200, 100, 255},       // 255.000
      {BlendMode::kDivide, 0, 50, 0},            // 0.000
  };
  for (const Case& c : cases) {
    // The three channels carry the pair, its mirror and the pair again,
    // so that each channel is seen to be blended on its own.
    const uint32_t result = Blend(c.mode, {.src = Rgba(c.s, c.b, c.s, 255), .dst = Rgba(c.b, c.s, c.b, 255)});
    EXPECT_EQ(Channel(result, 0), c.expected) << "mode " << int(c.mode) << " b " << c.b << " s " << c.s;
    EXPECT_EQ(Channel(result, 2), c.expected) << "mode " << int(c.mode) << " b " << c.b << " s " << c.s;
    EXPECT_EQ(result >> 24, 255u);
  }
}

// The modes on whole colours: luminosity 0.3 R + 0.59 G + 0.11 B rounded to
// a whole value; darker and lighter colour take the source only where it is
// strictly darker (lighter), ties keep the backdrop; hue, saturation, color
// and luminosity are W3C's SetLum / SetSat with ClipColor, the saturation
// step rounded.
TEST(BlendModes, WholeColourFormulaTable) {
  struct Case {
    BlendMode mode;
    std::array<uint32_t, 3> b, s, expected;
  };
  const Case cases[] = {
      {BlendMode::kDarkerColor, {100, 100, 100}, {200, 0, 0}, {200, 0, 0}},      // lum 60 < 100
      {BlendMode::kDarkerColor, {100, 100, 100}, {0, 170, 0}, {100, 100, 100}},  // lum 100.3 -> 100: a tie
      {BlendMode::kDarkerColor, {100, 100, 100}, {0, 171, 0}, {100, 100, 100}},  // lum 100.89 -> 101
      {BlendMode::kLighterColor, {100, 100, 100}, {0, 171, 0}, {0, 171, 0}},
      {BlendMode::kLighterColor, {100, 100, 100}, {0, 170, 0}, {100, 100, 100}},  // a tie
      {BlendMode::kLighterColor, {100, 100, 100}, {0, 0, 255}, {100, 100, 100}},
      {BlendMode::kHue, {255, 254, 0}, {236, 169, 0}, {255, 226, 151}},
      {BlendMode::kHue, {40, 80, 120}, {200, 10, 10}, {128, 48, 48}},
      {BlendMode::kSaturation, {40, 80, 120}, {200, 10, 10}, {0, 89, 178}},
      {BlendMode::kSaturation, {100, 100, 100}, {0, 255, 0}, {100, 100, 100}},
      {BlendMode::kColor, {40, 80, 120}, {200, 10, 10}, {205, 15, 15}},
      {BlendMode::kColor, {250, 250, 250}, {0, 0, 255}, {249, 249, 255}},
      {BlendMode::kLuminosity, {40, 80, 120}, {200, 10, 10}, {35, 75, 115}},
      {BlendMode::kLuminosity, {0, 0, 255}, {250, 250, 250}, {249, 249, 255}},
      {BlendMode::kHue, {128, 128, 128}, {255, 0, 0}, {128, 128, 128}},
  };
  for (const Case& c : cases) {
    const uint32_t result =
        Blend(c.mode, {.src = Rgba(c.s[0], c.s[1], c.s[2], 255), .dst = Rgba(c.b[0], c.b[1], c.b[2], 255)});
    EXPECT_EQ(result, Rgba(c.expected[0], c.expected[1], c.expected[2], 255)) << "mode " << int(c.mode);
  }
}

constexpr BlendMode kAllModes[] = {
    BlendMode::kNormal,      BlendMode::kDissolve,   BlendMode::kDarken,      BlendMode::kMultiply,
    BlendMode::kColorBurn,   BlendMode::kLinearBurn, BlendMode::kDarkerColor, BlendMode::kLighten,
    BlendMode::kScreen,      BlendMode::kColorDodge, BlendMode::kLinearDodge, BlendMode::kLighterColor,
    BlendMode::kOverlay,     BlendMode::kSoftLight,  BlendMode::kHardLight,   BlendMode::kVividLight,
    BlendMode::kLinearLight, BlendMode::kPinLight,   BlendMode::kHardMix,     BlendMode::kDifference,
    BlendMode::kExclusion,   BlendMode::kSubtract,   BlendMode::kDivide,      BlendMode::kHue,
    BlendMode::kSaturation,  BlendMode::kColor,      BlendMode::kLuminosity,  BlendMode::kPassThrough,
};

// Over a transparent backdrop every mode lays the source as it is: an
// opaque source exactly, a translucent one at its alpha (its colour within
// the step that premultiplied 8 bits lose).
TEST(BlendModes, TransparentBackdropGivesTheSource) {
  std::mt19937 random(7);
  for (BlendMode mode : kAllModes) {
    for (int i = 0; i < 200; ++i) {
      const uint32_t colour = random() & 0xFFFFFF, backdrop = random() & 0xFFFFFF;
      EXPECT_EQ(Blend(mode, {.src = colour | 0xFF000000u, .dst = backdrop}), colour | 0xFF000000u) << int(mode);
      if (mode == BlendMode::kDissolve) continue;
      const uint32_t alpha = 128 + random() % 127;
      const uint32_t result = Blend(mode, {.src = colour | alpha << 24, .dst = backdrop});
      EXPECT_EQ(result >> 24, alpha);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(Channel(result, k), Channel(colour, k), 1) << int(mode);
    }
  }
}

// A source that comes to alpha 0 (its own, its coverage or the opacity)
// leaves the backdrop as it is, the colour of a transparent one included.
TEST(BlendModes, TransparentSourceLeavesTheBackdrop) {
  std::mt19937 random(8);
  for (BlendMode mode : kAllModes) {
    for (int i = 0; i < 100; ++i) {
      const uint32_t backdrop = static_cast<uint32_t>(random()), colour = random() & 0xFFFFFF;
      EXPECT_EQ(Blend(mode, {.src = colour, .dst = backdrop}), backdrop);
      EXPECT_EQ(Blend(mode, {.src = colour | 0xFF000000u, .dst = backdrop, .coverage = 0}), backdrop);
      EXPECT_EQ(Blend(mode, {.src = colour | 0xFF000000u, .dst = backdrop, .opacity = 0}), backdrop);
      EXPECT_EQ(Blend(mode, {.src = colour | 0x01000000u, .dst = backdrop, .opacity = 127}), backdrop);  // 0.498 -> 0
    }
  }
}

// Coverage and opacity scale the source alpha, each rounded: the same as a
// source whose alpha is round(round(alpha x coverage / 255) x opacity / 255).
TEST(BlendModes, CoverageAndOpacityScaleTheAlpha) {
  std::mt19937 random(9);
  for (BlendMode mode : kAllModes) {
    if (mode == BlendMode::kDissolve) continue;
    for (int i = 0; i < 300; ++i) {
      const uint32_t src = static_cast<uint32_t>(random()), dst = static_cast<uint32_t>(random());
      const int coverage = static_cast<int>(random() % 256);
      const auto opacity = static_cast<uint8_t>(random());
      const uint32_t covered = ((src >> 24) * coverage * 2 + 255) / 510;
      const uint32_t alpha = (covered * opacity * 2 + 255) / 510;
      EXPECT_EQ(Blend(mode, {.src = src, .dst = dst, .coverage = coverage, .opacity = opacity}),
                Blend(mode, {.src = (src & 0xFFFFFF) | alpha << 24, .dst = dst}))
          << int(mode);
    }
  }
}

// Fill kept apart (BlendRowFilled), one pixel.
uint32_t Filled(BlendMode mode, uint32_t dst, uint32_t src, uint8_t fill, uint8_t opacity = 255) {
  BlendRowFilled(mode, {.dst = &dst, .src = &src, .count = 1, .opacity = opacity}, fill);
  return dst;
}

constexpr BlendMode kFillInside[] = {BlendMode::kColorBurn,  BlendMode::kLinearBurn,  BlendMode::kColorDodge,
                                     BlendMode::kLinearDodge, BlendMode::kVividLight, BlendMode::kLinearLight,
                                     BlendMode::kHardMix,    BlendMode::kDifference};

// The eight modes with the fill inside their formula: at 100 % the plain
// kernel, at 0 an opaque backdrop unchanged, over a transparent backdrop
// the layer at its alpha times its fill; every other mode scales the alpha
// by the fill, as the decoder does.
TEST(BlendModes, FillInsideTheFormula) {
  std::mt19937 random(12);
  for (BlendMode mode : kAllModes) {
    if (mode == BlendMode::kDissolve) continue;
    SCOPED_TRACE(int(mode));
    const bool inside = std::find(std::begin(kFillInside), std::end(kFillInside), mode) != std::end(kFillInside);
    EXPECT_EQ(FillInsideFormula(mode), inside);
    for (int i = 0; i < 300; ++i) {
      const uint32_t src = static_cast<uint32_t>(random()), dst = static_cast<uint32_t>(random());
      const uint32_t opaque = dst | 0xFF000000u;
      const auto fill = static_cast<uint8_t>(random());
      EXPECT_EQ(Filled(mode, dst, src, 255), Blend(mode, {.src = src, .dst = dst}));
      if (!inside) {
        const uint32_t faded = (src & 0xFFFFFFu) | ((src >> 24) * fill + 127) / 255 << 24;
        EXPECT_EQ(Filled(mode, dst, src, fill), Blend(mode, {.src = faded, .dst = dst}));
        continue;
      }
      EXPECT_EQ(Filled(mode, opaque, src, 0), opaque);
      const uint32_t over = Filled(mode, src & 0xFFFFFFu, src | 0xFF000000u, fill);
      EXPECT_EQ(over >> 24, fill);
      if (fill > 0) {
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(Channel(over, k), Channel(src, k), 255.0 / fill);
      }
    }
  }
}

// Fill and opacity part where the formula clips or bends: linear dodge of
// 200 + 200 at half fill adds half the source (255), at half opacity takes
// half its clipped change (228); difference at half fill subtracts half
// the source, at half opacity mixes |b - s| with b; color dodge at half
// fill divides by 1 - s/2 (255 at full); hard mix at half fill moves the
// backdrop by its distance b + s - 255 from the threshold (255 at full).
TEST(BlendModes, FillIsNotOpacityInTheEightModes) {
  const uint32_t grey200 = Rgba(200, 200, 200, 255), grey100 = Rgba(100, 100, 100, 255);
  struct Case {
    BlendMode mode;
    uint32_t dst, src;
    uint32_t filled, faded;  // the red channel at half fill, at half opacity
  } cases[] = {
      {BlendMode::kLinearDodge, grey200, grey200, 255, 228},
      {BlendMode::kDifference, grey100, grey200, 0, 100},
      {BlendMode::kColorDodge, grey100, grey200, 165, 0},
      {BlendMode::kHardMix, grey100, Rgba(175, 175, 175, 255), 120, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    EXPECT_EQ(Channel(Filled(c.mode, c.dst, c.src, 128), 0), c.filled);
    if (c.faded) {
      EXPECT_EQ(Channel(Blend(c.mode, {.src = c.src, .dst = c.dst, .opacity = 128}), 0), c.faded);
    }
  }
}

// Normal is source-over: against the formula in double precision, within
// what premultiplied 8 bits lose.
TEST(BlendModes, NormalIsSourceOver) {
  std::mt19937 random(10);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t src = static_cast<uint32_t>(random()), dst = static_cast<uint32_t>(random());
    const uint32_t result = Blend(BlendMode::kNormal, {.src = src, .dst = dst});
    const double as = (src >> 24) / 255.0, ab = (dst >> 24) / 255.0, ao = as + ab * (1 - as);
    if (ao == 0) {
      EXPECT_EQ(result, dst);  // a transparent source
      continue;
    }
    EXPECT_NEAR(result >> 24, ao * 255, 0.5);
    // Two roundings of the premultiplied colour (the backdrop's, the
    // result's) and that of the alpha move the straight colour by up to
    // 1.5 x 255 / alpha, and it is rounded itself.
    const double tolerance = 1.5 * 255.0 / (result >> 24) + 0.5 + 1e-6;
    for (int k = 0; k < 3; ++k) {
      const double c = (as * Channel(src, k) + (1 - as) * ab * Channel(dst, k)) / ao;
      EXPECT_NEAR(Channel(result, k), c, tolerance) << std::hex << src << " over " << dst;
    }
  }
}

// A translucent source over an opaque backdrop mixes the backdrop with the
// mode's result by the source alpha: multiply of 50 % grey at alpha 128
// over white is 255 x (127 + 128 x 128 / 255) / 255 = 191.25 -> 191.
TEST(BlendModes, TranslucentSourceMixesWithTheBackdrop) {
  EXPECT_EQ(Blend(BlendMode::kMultiply, {.src = Rgba(128, 128, 128, 128), .dst = 0xFFFFFFFFu}),
            Rgba(191, 191, 191, 255));
  EXPECT_EQ(Blend(BlendMode::kMultiply, {.src = Rgba(128, 128, 128, 255), .dst = 0xFFFFFFFFu, .opacity = 128}),
            Rgba(191, 191, 191, 255));
  // Over a half-transparent backdrop the source colour shows where the
  // backdrop does not: (1 - b) Cs + b B, B = 0 here.
  // premultiplied = 0 x (1 - 1) + 1 x (0.498 x 255 + 0.502 x 0) = 127, alpha 255.
  EXPECT_EQ(Blend(BlendMode::kMultiply, {.src = Rgba(255, 0, 0, 255), .dst = Rgba(0, 0, 0, 128)}),
            Rgba(127, 0, 0, 255));
}

// Dissolve draws each pixel whole or not at all, by a pattern of the
// document position: the same at the same place, a share of about the
// alpha times the opacity, all at 255 and none at 0; coverage applies
// after.
TEST(BlendModes, DissolvePattern) {
  const int32_t width = 256, height = 64;
  const uint32_t src = Rgba(10, 200, 30, 255);
  std::vector<uint32_t> source(width, src);
  int drawn = 0;
  for (int32_t y = 0; y < height; ++y) {
    std::vector<uint32_t> row(width, 0xFF000000u), again(width, 0xFF000000u), half(width, 0xFF000000u);
    BlendRow(BlendMode::kDissolve, {.dst = row.data(), .src = source.data(), .count = width, .opacity = 102, .y = y});
    BlendRowScalar(BlendMode::kDissolve,
                   {.dst = again.data(), .src = source.data(), .count = width, .opacity = 102, .y = y});
    EXPECT_EQ(row, again);
    const std::vector<uint8_t> coverage(width, 128);
    BlendRow(BlendMode::kDissolve, {.dst = half.data(),
                                    .src = source.data(),
                                    .coverage = coverage.data(),
                                    .count = width,
                                    .opacity = 102,
                                    .y = y});
    for (int32_t x = 0; x < width; ++x) {
      ASSERT_TRUE(row[x] == src || row[x] == 0xFF000000u);
      drawn += row[x] == src;
      // Drawn at coverage 128 exactly where drawn whole.
      EXPECT_EQ(half[x] != 0xFF000000u, row[x] == src);
      EXPECT_EQ(Blend(BlendMode::kDissolve, {.src = src, .dst = 0, .opacity = 102, .x = x, .y = y}),
                row[x] == src ? src : 0u);
    }
  }
  EXPECT_NEAR(drawn / double(width * height), 102 / 255.0, 0.02);
  std::vector<uint32_t> all(width, 0), none(width, 0);
  BlendRow(BlendMode::kDissolve, {.dst = all.data(), .src = source.data(), .count = width});
  BlendRow(BlendMode::kDissolve, {.dst = none.data(), .src = source.data(), .count = width, .opacity = 0});
  EXPECT_EQ(all, std::vector<uint32_t>(width, src));
  EXPECT_EQ(none, std::vector<uint32_t>(width, 0));
}

TEST(BlendModes, KeysOfTheRecords) {
  EXPECT_EQ(BlendModeOfKey("norm"), BlendMode::kNormal);
  EXPECT_EQ(BlendModeOfKey("mul "), BlendMode::kMultiply);
  EXPECT_EQ(BlendModeOfKey("div "), BlendMode::kColorDodge);
  EXPECT_EQ(BlendModeOfKey("idiv"), BlendMode::kColorBurn);
  EXPECT_EQ(BlendModeOfKey("fdiv"), BlendMode::kDivide);
  EXPECT_EQ(BlendModeOfKey("smud"), BlendMode::kExclusion);
  EXPECT_EQ(BlendModeOfKey("pass"), BlendMode::kPassThrough);
  EXPECT_EQ(BlendModeOfKey("mul"), std::nullopt);
  EXPECT_EQ(BlendModeOfKey("xxxx"), std::nullopt);
}

// The vector forms against the scalar one on random rows of every length
// up to a few groups (each tail), random coverage or none, random opacity,
// and backdrops whose alphas are mostly 0, 255 or between, so that every
// group takes each of the vector forms' paths and their mixtures.
TEST(BlendModes, VectorFormsEqualScalarOnRandomRows) {
  if (VectorForms().empty()) GTEST_SKIP() << "no vector form on this processor";
  std::mt19937 random(11);
  const auto alphaOf = [&](uint32_t kind) -> uint32_t {
    switch (kind % 4) {
      case 0:
        return 0;
      case 1:
        return 255;
      case 2:
        return random() % 256;
      default:
        return kind & 0x80 ? 255 : random() % 256;
    }
  };
  for (BlendMode mode : kAllModes) {
    for (int round = 0; round < 400; ++round) {
      const int32_t count = 1 + static_cast<int32_t>(random() % 70);
      const uint32_t srcKind = random(), dstKind = random();
      std::vector<uint32_t> src(count), dst(count);
      std::vector<uint8_t> coverage(count);
      for (int32_t i = 0; i < count; ++i) {
        src[i] = (random() & 0xFFFFFF) | alphaOf(srcKind) << 24;
        dst[i] = (random() & 0xFFFFFF) | alphaOf(dstKind) << 24;
        coverage[i] = static_cast<uint8_t>(random() % 3 == 0 ? 255 : random());
      }
      std::vector<uint32_t> scalar = dst;
      BlendRowArgs row{.dst = scalar.data(),
                       .src = src.data(),
                       .coverage = random() % 2 ? coverage.data() : nullptr,
                       .count = count,
                       .opacity = static_cast<uint8_t>(random() % 2 ? 255 : random()),
                       .x = static_cast<int32_t>(random() % 1000),
                       .y = static_cast<int32_t>(random() % 1000)};
      BlendRowScalar(mode, row);
      for (BlendForm form : VectorForms()) {
        std::vector<uint32_t> fast = dst;
        row.dst = fast.data();
        BlendRowIn(form, mode, row);
        ASSERT_EQ(fast, scalar) << "form " << int(form) << " mode " << int(mode) << " round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace psdcomp
