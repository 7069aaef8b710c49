// How the editor lays a type layer in normal mode over what lies below it:
// not in the stored values but in a space of a "text gamma" over linear
// light (the values sRGB-decoded, then raised to 1 / gamma). Mixed there, a
// text's anti-aliased edge covers less of a light backdrop than its alpha
// says: red text at alpha 7/15 over white leaves green 170 at gamma 1.45,
// not 136. docs/rendering.md tells how this was found.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "psd/scan.h"

namespace psdcomp {

// The text gamma of a type layer by the anti-aliasing its text descriptor
// ("TySh") names: 1.10 for the system's LCD or gray text rendering
// ("antiAliasPlatformLCD", "antiAliasPlatformGray"), 1.45 for the editor's
// own (sharp, crisp, strong, smooth) and when the block does not read.
double TextGamma(const std::vector<PsdBlock>& blocks);

// Text laid at one gamma.
class TextBlend {
 public:
  explicit TextBlend(double gamma);
  // `count` pixels of `src` over `dst` (RGBA words, r in the low byte,
  // straight alpha), in place: the alpha source-over, each colour the mix
  // of the two by their shares of the result in the gamma's space, rounded
  // to bytes. A pixel whose source alpha is 0 is left as it is.
  void LayRow(uint32_t* dst, const uint32_t* src, int32_t count) const;

  // A byte in the mixing space, and a mixed value (0..1 there) back to a
  // byte's scale (0..255, not rounded).
  double Mixing(uint32_t byte) const { return mixing_[byte & 255]; }
  double Unmix(double mixed) const;

 private:
  double gamma_;
  std::array<double, 256> mixing_;  // each byte in the mixing space
};

}  // namespace psdcomp
