// The editor's blend modes on straight-alpha RGBA rows: each source pixel's
// colour is blended with the backdrop's by the mode's formula, mixed with
// the source colour by the backdrop's alpha, then laid source-over (the
// W3C compositing model), in the editor's 8-bit premultiplied arithmetic
// (render/blend_kernels.h says how it rounds); where the editor's formula
// differs from W3C's (the 8-bit doubling in hard light, linear light and
// pin light, the modes W3C does not have, dissolve's pattern), the
// editor's (docs/blend-modes.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace psdcomp {

enum class BlendMode : uint8_t {
  kNormal,
  kDissolve,
  kDarken,
  kMultiply,
  kColorBurn,
  kLinearBurn,
  kDarkerColor,
  kLighten,
  kScreen,
  kColorDodge,
  kLinearDodge,
  kLighterColor,
  kOverlay,
  kSoftLight,
  kHardLight,
  kVividLight,
  kLinearLight,
  kPinLight,
  kHardMix,
  kDifference,
  kExclusion,
  kSubtract,
  kDivide,
  kHue,
  kSaturation,
  kColor,
  kLuminosity,
  kPassThrough,  // folders only: the children blend into what lies below
};

// The mode of a record's four-byte key ("norm", "mul ", "pass"), none for
// a key the editor does not have.
std::optional<BlendMode> BlendModeOfKey(std::string_view key);

// One row of a layer laid over the canvas: `count` pixels of `src` over
// `dst` (RGBA words, r in the low byte, straight alpha), in place.
struct BlendRowArgs {
  uint32_t* dst = nullptr;
  const uint32_t* src = nullptr;
  // Per-pixel coverage that scales the source alpha (a mask, the clipping
  // base's alpha); null for full coverage.
  const uint8_t* coverage = nullptr;
  int32_t count = 0;
  uint8_t opacity = 255;  // scales the source alpha
  // Where dst[0] lies in the document, for dissolve's pattern: a pixel is
  // drawn whole where the pattern lies below its alpha times the opacity,
  // then laid at its coverage.
  int32_t x = 0, y = 0;
};

// The fast form (AVX-512F or AVX2, the widest the processor has) and its
// scalar twin give the same bytes for every input. A pixel whose source
// alpha comes to 0 is left as it is. Rows hold the editor's premultiplied
// 8-bit result straight, as round(premultiplied x 255 / alpha), which
// gives the premultiplied value back exactly; the result is written so.
void BlendRow(BlendMode mode, const BlendRowArgs& row);
void BlendRowScalar(BlendMode mode, const BlendRowArgs& row);

// The eight modes whose fill the editor applies inside their formula
// rather than to the layer's alpha: color burn, linear burn, color dodge,
// linear dodge, vivid light, linear light, hard mix and difference.
bool FillInsideFormula(BlendMode mode);

// BlendRowScalar with the layer's fill opacity kept apart from its alpha
// (which holds its opacity). In the eight modes the fill fades the source
// towards the colour the mode leaves the backdrop unchanged by (black for
// the dodges and difference, white for the burns, each half of the lights
// towards its own), and hard mix, which has none, ramps from the backdrop
// at fill 0 to its threshold at 100 %: (b - (1 - s) x fill) / (1 - fill);
// where the backdrop is transparent the layer shows at its alpha times its
// fill. In any other mode the fill scales the alpha.
void BlendRowFilled(BlendMode mode, const BlendRowArgs& row, uint8_t fill);

// The forms BlendRow chooses from: one pixel at a time, eight (AVX2),
// sixteen (AVX-512F). Tests and benchmarks run each form the processor has.
enum class BlendForm : uint8_t { kScalar, kAvx2, kAvx512 };
bool BlendFormAvailable(BlendForm form);
void BlendRowIn(BlendForm form, BlendMode mode, const BlendRowArgs& row);  // `form` must be available

}  // namespace psdcomp
