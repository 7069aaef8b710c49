// The settings of a fill layer (and of a shape layer, whose content is a
// fill): a solid colour ("SoCo"), a gradient ("GdFl") or a pattern
// ("PtFl"), read from the record's tagged blocks with colours converted to
// the document's RGB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "psd/descriptor.h"
#include "psd/scan.h"

namespace psdcomp {

// A colour as RGB values on 0..255, not rounded.
struct FillColor {
  double r = 0, g = 0, b = 0;
  bool operator==(const FillColor&) const = default;
};

// The editor's colour descriptors: RGB ("RGBC", and the float form),
// grayscale ("Grsc", percent of ink), CMYK ("CMYC", percents), Lab
// ("LbCl"), HSB ("HSBC") and book colours (by the colour they hold when
// they hold one). CMYK and Lab take plain formulas, not the document's
// colour profile: CMYK as (1 - c)(1 - k) per channel, Lab through D50 XYZ
// to sRGB. Null when the descriptor is none of these.
std::optional<FillColor> ReadFillColor(const DescriptorValue& color);

// Lab (lightness 0..100, a and b about -128..127, D50) to sRGB.
FillColor LabToRgb(double lightness, double a, double b);

// Linear light (0..1, clamped) to an sRGB value on 0..255.
double EncodeSrgb(double linear);

enum class GradientType : uint8_t { kLinear, kRadial, kAngle, kReflected, kDiamond };

// How colours are mixed between stops: kClassic, the editor's original
// rule (sRGB values mixed as they are; documents from before the choice
// existed), kLinear (mixed in linear light) or kPerceptual (the later
// default; drawn as mixed in Oklab). Methods not known read as classic.
enum class GradientMethod : uint8_t { kClassic, kPerceptual, kLinear };

// Locations and midpoints are fractions (0..1). A stop's midpoint is where,
// between the stop before it and this one, the mix is half and half (the
// first stop's is not used).
struct ColorStop {
  double location = 0, midpoint = 0.5;
  FillColor color;
};
struct OpacityStop {
  double location = 0, midpoint = 0.5;
  double opacity = 1;  // 0..1
};

struct GradientFill {
  GradientType type = GradientType::kLinear;
  GradientMethod method = GradientMethod::kClassic;
  double angle = 90;                // degrees, counter-clockwise from the positive x axis (image y downwards)
  double scale = 1;                 // 1 = 100 %
  double offsetX = 0, offsetY = 0;  // fractions of the bounds' width and height
  bool reverse = false, dither = false;
  bool align = true;                   // spans the layer's bounds (else the document's)
  bool noise = false;                  // a noise gradient: its random colours are not stored; read as mid gray
  double smoothness = 1;               // 0..1 ("Intr" / 4096)
  std::vector<ColorStop> colors;       // by location, at least one
  std::vector<OpacityStop> opacities;  // by location, at least one
};

struct PatternFill {
  std::string id, name;           // which of the document's patterns (Pattern::id, else its name)
  double scale = 1;               // 1 = 100 %
  double phaseX = 0, phaseY = 0;  // pixels the tiling is moved by
  double angle = 0;               // degrees
  bool align = true;              // linked with the layer; the tiling starts at the document's origin either way
};

enum class FillKind : uint8_t { kSolid, kGradient, kPattern };

struct FillSettings {
  FillKind kind = FillKind::kSolid;
  FillColor color;        // kSolid
  GradientFill gradient;  // kGradient
  PatternFill pattern;    // kPattern
};

// The fill of a record with a "SoCo", "GdFl" or "PtFl" block (the first of
// them in that order), or null when it has none or its descriptor does not
// read as a fill.
std::optional<FillSettings> ReadFill(const std::vector<PsdBlock>& blocks);

// Whether a shape layer's path is filled: false when its vector stroke
// settings ("vstk") switch the fill off (its stored pixels are then
// transparent, while its effects still see the path's shape).
bool ShapeFilled(const std::vector<PsdBlock>& blocks);

// The gradient of a "GdFl"-style descriptor (the "Grad" object and the
// settings around it), or null when it has no usable gradient.
std::optional<GradientFill> ReadGradientFill(const DescriptorValue& settings);

}  // namespace psdcomp
