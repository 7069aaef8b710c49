// The layer effects of a record (drop shadow, glows, bevel, satin,
// overlays, stroke) with every setting the renderer draws them by, read from
// the object-based effects block ("lmfx", else "lfx2": several instances of
// a kind where the editor stores lists, e.g. "dropShadowMulti") or, when
// that is all there is, the legacy "lrFX" block; with the document's global
// light (image resources 1037 and 1049) applied where an effect uses it and
// the record's options ("infx", "lmgm", "vmgm").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "psd/descriptor.h"
#include "psd/fill.h"
#include "psd/scan.h"

namespace psdcomp {

enum class EffectKind : uint8_t {
  kDropShadow,
  kInnerShadow,
  kOuterGlow,
  kInnerGlow,
  kBevel,
  kSatin,
  kColorOverlay,
  kGradientOverlay,
  kPatternOverlay,
  kStroke,
};

// The usual name ("drop shadow").
const char* EffectName(EffectKind kind);

// A contour: a curve through points on 0..255 (input, output), each point
// smooth or a corner. Empty: the linear contour.
struct ContourPoint {
  double x = 0, y = 0;
  bool corner = false;
};
struct Contour {
  std::string name;
  std::vector<ContourPoint> points;  // by input
  bool linear() const;
};

enum class GlowTechnique : uint8_t { kSofter, kPrecise };
enum class GlowSource : uint8_t { kEdge, kCenter };
enum class StrokePosition : uint8_t { kOutside, kInside, kCenter };
enum class EffectPaint : uint8_t { kColor, kGradient, kPattern };
enum class BevelStyle : uint8_t { kOuter, kInner, kEmboss, kPillow, kStrokeEmboss };
enum class BevelTechnique : uint8_t { kSmooth, kChiselHard, kChiselSoft };

struct LayerEffect {
  EffectKind kind = EffectKind::kDropShadow;
  bool enabled = true;
  char mode[5] = "norm";  // as a record's blend mode key
  double opacity = 1;     // 0..1
  EffectPaint paint = EffectPaint::kColor;
  FillColor color;        // kColor
  GradientFill gradient;  // kGradient (glows, gradient overlay, stroke)
  PatternFill pattern;    // kPattern (pattern overlay, stroke)
  // Light: the angle (degrees, counter-clockwise from the positive x axis)
  // and altitude, the global light's when `globalLight`.
  bool globalLight = false;
  double angle = 120, altitude = 30;
  double distance = 0;  // pixels
  double spread = 0;    // 0..1: spread (shadows, outer glow) or choke (inner)
  double size = 0;      // pixels: blur size, glow size, stroke width, bevel size
  double noise = 0;     // 0..1
  double jitter = 0;    // 0..1 (glows with a gradient)
  double range = 0.5;   // 0..1 (glows, the bevel's shape contour)
  Contour contour;      // shadows, glows, satin; the bevel's gloss contour
  bool antiAlias = false;
  bool knocksOut = true;  // drop shadow: the layer knocks it out
  bool invert = false;    // satin
  GlowTechnique technique = GlowTechnique::kSofter;
  GlowSource source = GlowSource::kEdge;
  StrokePosition position = StrokePosition::kOutside;
  // Bevel and emboss.
  BevelStyle style = BevelStyle::kInner;
  BevelTechnique bevelTechnique = BevelTechnique::kSmooth;
  double depth = 1;   // 0..10 (1 = 100 %)
  bool down = false;  // direction
  double soften = 0;  // pixels
  char highlightMode[5] = "scrn", shadowMode[5] = "mul ";
  FillColor highlightColor{255, 255, 255}, shadowColor{0, 0, 0};
  double highlightOpacity = 0.75, shadowOpacity = 0.75;
  bool useShapeContour = false;
  Contour shapeContour;
  bool shapeAntiAlias = false;
  bool glossAntiAlias = false;
};

struct LayerEffects {
  bool enabled = true;  // the master switch
  // The effects' scale (1 = 100 %) as stored: the sizes and distances
  // stored are already the ones drawn (checked on layer_effects.psd, which
  // stores 417 %), so it is not applied.
  double scale = 1;
  std::vector<LayerEffect> effects;  // in stored order
  // The record's options.
  bool interiorAsGroup = false;  // blend interior effects as group ("infx")
  bool layerMaskHides = false;   // layer mask hides effects ("lmgm")
  bool vectorMaskHides = false;  // vector mask hides effects ("vmgm")
  bool legacy = false;           // read from "lrFX"
  // Whether there is an enabled effect to draw.
  bool drawn() const;
};

// The global light: resource 1037 (angle, degrees) and 1049 (altitude).
struct GlobalLight {
  double angle = 120, altitude = 30;
};
GlobalLight ReadGlobalLight(const PsdLayout& layout);

// The effects of `record`, none when it has no effects block or its block
// does not read; effects that use the global light take `light`.
LayerEffects ReadLayerEffects(const PsdLayerRecord& record, const GlobalLight& light = {});

// The effects of an object-based effects descriptor (the root of "lfx2").
LayerEffects ReadEffectsDescriptor(const DescriptorValue& root, const GlobalLight& light);

// The main settings, for listings: "drop shadow: multiply 75 %, black,
// 120°, distance 5, size 5" (", off" when switched off).
std::string DescribeEffect(const LayerEffect& effect);

// The record's blend mode key of a descriptor's blend mode enum value
// ("Mltp" -> "mul "); "norm" for one not known.
std::string ModeKeyOfEnum(std::string_view value);

}  // namespace psdcomp
