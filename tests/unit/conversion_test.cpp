// The vector forms' divisions by 255 without the divider: for every byte,
// the float a true division gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "importer/BlendOver.h"
#include "module/LaneChoice.h"
#include "sixteen_lane_probes.h"

namespace {

uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

TEST(Conversion, EightLaneAlphaDividedBy255IsTheDivisionForEveryByte) {
  for (uint32_t x = 0; x < 256; x += 8) {
    uint32_t words[8];
    for (uint32_t k = 0; k < 8; ++k) words[k] = (x + k) << 24 | 0x00A5C35Au;
    float quotients[8];
    _mm256_storeu_ps(quotients, zinto::AlphaDividedBy255(zinto::Load8(words)).v);
    for (uint32_t k = 0; k < 8; ++k) {
      const volatile float byte = float(x + k);  // a true division at run time
      EXPECT_EQ(Bits(quotients[k]), Bits(byte / 255.0f)) << "byte " << x + k;
    }
  }
}

// Scaled by 2^32, which is exact.
TEST(Conversion, SixteenLaneDivideBy255IsTheDivisionForEveryByte) {
  if (!zinto::SixteenLanesUsable()) GTEST_SKIP() << "no AVX-512F here: the sixteen-lane form is not run";
  for (uint32_t x = 0; x < 256; x += 16) {
    uint32_t bytes[16];
    for (uint32_t k = 0; k < 16; ++k) bytes[k] = x + k;
    float quotients[16];
    zinto::test::DivideBy255Sixteen(bytes, quotients);
    for (uint32_t k = 0; k < 16; ++k) {
      const volatile float byte = float(x + k);
      EXPECT_EQ(Bits(quotients[k] * 0x1p-32f), Bits(byte / 255.0f)) << "byte " << x + k;
    }
  }
}

}  // namespace
