// Type layers laid in the editor's text gamma: edge pixels of the editor's
// own composites (masks.psd, masks2.psd), a transparent backdrop, and the
// gamma read from the text descriptor's anti-aliasing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "render/text_blend.h"

namespace psdcomp {
namespace {

uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

// Text pixels at an alpha of its 16 levels over an opaque backdrop, and
// what the editor's composite holds there.
TEST(TextBlend, MatchesTheEditorsEdges) {
  struct Case {
    const char* what;
    double gamma;
    uint32_t text, backdrop, stored;
  };
  const Case cases[] = {
      // masks2.psd: red text, crisp, over white.
      {"crisp, light edge", 1.45, Rgba(227, 0, 0, 17), Rgba(255, 255, 255, 255), Rgba(253, 244, 244, 255)},
      {"crisp, half", 1.45, Rgba(227, 0, 0, 119), Rgba(255, 255, 255, 255), Rgba(242, 170, 170, 255)},
      {"crisp, dark edge", 1.45, Rgba(227, 0, 0, 238), Rgba(255, 255, 255, 255), Rgba(229, 38, 38, 255)},
      // masks.psd: the system's LCD text rendering, dark on light, light on
      // dark and blue on white.
      {"LCD, dark on light", 1.10, Rgba(61, 61, 61, 119), Rgba(247, 247, 247, 255), Rgba(187, 187, 187, 255)},
      {"LCD, light on dark", 1.10, Rgba(153, 153, 153, 119), Rgba(82, 83, 84, 255), Rgba(121, 121, 121, 255)},
      {"LCD, blue", 1.10, Rgba(0, 112, 191, 238), Rgba(255, 255, 255, 255), Rgba(64, 127, 196, 255)},
      // Over nothing the text is itself; where it has no alpha the canvas
      // stays.
      {"transparent backdrop", 1.45, Rgba(227, 10, 0, 119), Rgba(0, 0, 0, 0), Rgba(227, 10, 0, 119)},
      {"no text", 1.45, Rgba(227, 10, 0, 0), Rgba(1, 2, 3, 4), Rgba(1, 2, 3, 4)},
  };
  for (const Case& c : cases) {
    uint32_t canvas = c.backdrop;
    TextBlend(c.gamma).LayRow(&canvas, &c.text, 1);
    EXPECT_EQ(canvas, c.stored) << c.what;
  }
}

// A type layer's block: version, transform, text version, then the text
// descriptor with its anti-aliasing.
std::vector<uint8_t> TypeBlock(std::string_view antiAlias) {
  std::vector<uint8_t> b(2 + 6 * 8 + 2, 0);
  const auto u32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  };
  const auto id = [&](std::string_view text) {
    u32(text.size() == 4 ? 0 : static_cast<uint32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
  };
  u32(16);  // descriptor version
  u32(1), b.push_back(0), b.push_back(0);  // class name: the empty string
  id("TxLr"), u32(1);
  id("AntA"), b.insert(b.end(), {'e', 'n', 'u', 'm'}), id("Annt"), id(antiAlias);
  return b;
}

TEST(TextBlend, ReadsTheGammaOfTheAntiAliasing) {
  EXPECT_DOUBLE_EQ(TextGamma({{"TySh", TypeBlock("AnCr")}}), 1.45);
  EXPECT_DOUBLE_EQ(TextGamma({{"TySh", TypeBlock("AnSm")}}), 1.45);
  EXPECT_DOUBLE_EQ(TextGamma({{"TySh", TypeBlock("antiAliasPlatformLCD")}}), 1.10);
  EXPECT_DOUBLE_EQ(TextGamma({{"TySh", TypeBlock("antiAliasPlatformGray")}}), 1.10);
  EXPECT_DOUBLE_EQ(TextGamma({{"TySh", {1, 2, 3}}}), 1.45);
  EXPECT_DOUBLE_EQ(TextGamma({}), 1.45);
}

}  // namespace
}  // namespace psdcomp
