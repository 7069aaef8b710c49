/*
 * Turns the descriptors of fill blocks into plain settings, with colours on 0..255 and scales and
 * stops as fractions. ReadFill picks a block by key and hands its root to ReadFillColor or
 * ReadGradientFill, or reads a pattern itself; the gradient reader goes back to ReadFillColor for
 * the colour of each stop. Numbers are clamped or given a fallback before use, so NaN does not
 * travel on, while an object that is not there gives nullopt.
 */
#include "psd/fill.h"

#include <algorithm>
#include <cmath>

namespace psdcomp {
namespace {

// NaN is tested first because std::clamp would hand it back unchanged; infinities land on 0 or 1.
double Clamp01(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); }

// Splits the hue circle into six sectors of 60 degrees and mixes within one. Hue 210 at full
// saturation and brightness gives sector 3.5 and f 0.5, so p is 0, q is 0.5 and case 3 returns (0,
// 127.5, 255).
FillColor FromHsb(double hueDegrees, double saturation, double brightness) {
  double h = std::fmod(hueDegrees, 360.0);
  // fmod keeps the sign, so -30 stays -30 here and becomes 330. The negated test also catches NaN,
  // which an infinite hue gives too, and turns it into 0.
  if (!(h >= 0)) h = std::isnan(h) ? 0 : h + 360;
  const double s = Clamp01(saturation), v = Clamp01(brightness);
  const double sector = h / 60, f = sector - std::floor(sector);
  const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  double r = v, g = t, b = p;
  // The remainder covers a sector of exactly 6: a tiny negative hue plus 360 rounds to 360, which
  // is red again.
  switch (static_cast<int>(sector) % 6) {
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    case 5: r = v, g = p, b = q; break;
    default: break;
  }
  return {255 * r, 255 * g, 255 * b};
}

double Clamp255(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 255.0); }

// Stops by location, the first of equal locations first.
template <typename Stop>
void SortStops(std::vector<Stop>& stops) {
  // Stability matters for a hard edge, where two stops share a location: their stored order says
  // which comes first. Locations have been through Clamp01, so no NaN upsets the comparison.
  std::ranges::stable_sort(stops, {}, &Stop::location);
}

// A stop's location (0..4096) and midpoint (percent) as fractions.
template <typename Stop>
Stop ReadStop(const DescriptorValue& stop) {
  Stop read;
  read.location = Clamp01(stop.Number("Lctn", 0) / 4096);
  read.midpoint = Clamp01(stop.Number("Mdpn", 50) / 100);
  return read;
}

GradientType ReadGradientType(std::string_view type) {
  if (type == "Rdl ") return GradientType::kRadial;
  if (type == "Angl") return GradientType::kAngle;
  if (type == "Rflc") return GradientType::kReflected;
  if (type == "Dmnd") return GradientType::kDiamond;
  return GradientType::kLinear;
}

GradientMethod ReadGradientMethod(std::string_view method) {
  if (method == "Perc") return GradientMethod::kPerceptual;
  if (method == "Lnr ") return GradientMethod::kLinear;
  return GradientMethod::kClassic;
}

// A finite number or the fallback.
double Finite(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

}  // namespace

// Clamps before the curve, so a colour outside sRGB is cut off per channel and pow gets no
// negative base. Linear 0.5 comes out near 187.5.
double EncodeSrgb(double linear) {
  const double v = Clamp01(linear);
  return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

FillColor LabToRgb(double lightness, double a, double b) {
  // Lab (D50) to XYZ, then to linear sRGB by the Bradford-adapted matrix.
  const double fy = (lightness + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  // Undoes the Lab curve: a cube above 6/29 and a straight line below, both 216/24389 where they
  // meet. Lightness 0 gives f = 4/29 and so 0.
  const auto inverse = [](double f) { return f > 6.0 / 29 ? f * f * f : 3 * (6.0 / 29) * (6.0 / 29) * (f - 4.0 / 29); };
  const double x = 0.9642 * inverse(fx), y = inverse(fy), z = 0.8249 * inverse(fz);
  return {EncodeSrgb(3.1338561 * x - 1.6168667 * y - 0.4906146 * z),
          EncodeSrgb(-0.9787684 * x + 1.9161415 * y + 0.0334540 * z),
          EncodeSrgb(0.0719453 * x - 0.2289914 * y + 1.4052427 * z)};
}

std::optional<FillColor> ReadFillColor(const DescriptorValue& color) {
  if (color.type != DescriptorType::kObject) return std::nullopt;
  const std::string& id = color.id;
  if (id == "RGBC") {
    // The float form, 0..1 per channel, is taken only when "Rd  " is absent; with both present the
    // 0..255 values win.
    if (color.Find("Rd  ") == nullptr && color.Find("redFloat") != nullptr) {
      return FillColor{Clamp255(255 * color.Number("redFloat")), Clamp255(255 * color.Number("greenFloat")),
                       Clamp255(255 * color.Number("blueFloat"))};
    }
    return FillColor{Clamp255(color.Number("Rd  ")), Clamp255(color.Number("Grn ")), Clamp255(color.Number("Bl  "))};
  }
  if (id == "Grsc") {
    // Percent of ink, so the value is turned round: 20 gives 204.
    const double value = Clamp255(255 * (1 - color.Number("Gry ") / 100));
    return FillColor{value, value, value};
  }
  if (id == "CMYC") {
    const double k = 1 - Clamp01(color.Number("Blck") / 100);
    return FillColor{255 * (1 - Clamp01(color.Number("Cyn ") / 100)) * k,
                     255 * (1 - Clamp01(color.Number("Mgnt") / 100)) * k,
                     255 * (1 - Clamp01(color.Number("Ylw ") / 100)) * k};
  }
  if (id == "LbCl") {
    return LabToRgb(std::clamp(Finite(color.Number("Lmnc"), 0), 0.0, 100.0),
                    std::clamp(Finite(color.Number("A   "), 0), -128.0, 127.0),
                    std::clamp(Finite(color.Number("B   "), 0), -128.0, 127.0));
  }
  if (id == "HSBC") {
    return FromHsb(Finite(color.Number("H   "), 0), color.Number("Strt") / 100, color.Number("Brgh") / 100);
  }
  // A book colour (or another kind) that carries one of the above.
  for (const DescriptorItem& item : color.items) {
    if (item.value.type == DescriptorType::kObject) {
      if (std::optional<FillColor> inner = ReadFillColor(item.value)) return inner;
    }
  }
  return std::nullopt;
}

std::optional<GradientFill> ReadGradientFill(const DescriptorValue& settings) {
  const DescriptorValue& gradient = settings["Grad"];
  if (gradient.type != DescriptorType::kObject) return std::nullopt;
  GradientFill fill;
  fill.type = ReadGradientType(settings.Text("Type"));
  fill.method = ReadGradientMethod(settings.Text("gradientsInterpolationMethod"));
  fill.angle = Finite(settings.Number("Angl", 90), 90);
  // Clamped in percent, then divided: the scale stays within 0.01..100 and cannot be zero.
  fill.scale = std::clamp(Finite(settings.Number("Scl ", 100), 100), 1.0, 10000.0) / 100;
  fill.offsetX = std::clamp(Finite(settings["Ofst"].Number("Hrzn"), 0), -1e4, 1e4) / 100;
  fill.offsetY = std::clamp(Finite(settings["Ofst"].Number("Vrtc"), 0), -1e4, 1e4) / 100;
  fill.reverse = settings.Bool("Rvrs");
  fill.dither = settings.Bool("Dthr");
  fill.align = settings.Bool("Algn", true);
  fill.noise = gradient.Text("GrdF") == "ClNs";
  fill.smoothness = Clamp01(gradient.Number("Intr", 4096) / 4096);

  // A stop whose colour does not read is dropped whole instead of standing in as black.
  for (const DescriptorValue& stop : gradient["Clrs"].list) {
    ColorStop read = ReadStop<ColorStop>(stop);
    if (std::optional<FillColor> color = ReadFillColor(stop["Clr "])) {
      read.color = *color;
      fill.colors.push_back(read);
    }
  }
  for (const DescriptorValue& stop : gradient["Trns"].list) {
    OpacityStop read = ReadStop<OpacityStop>(stop);
    read.opacity = Clamp01(stop.Number("Opct", 100) / 100);
    fill.opacities.push_back(read);
  }
  // Keeps the promise of at least one colour stop: only a noise gradient gets a substitute,
  // anything else without a readable stop is no gradient.
  if (fill.colors.empty()) {
    // A noise gradient keeps no stops: its colours are random within
    // ranges. It is drawn as the middle of the range: mid gray.
    if (!fill.noise) return std::nullopt;
    fill.colors.push_back({0, 0.5, {127.5, 127.5, 127.5}});
  }
  if (fill.opacities.empty()) fill.opacities.push_back({});
  SortStops(fill.colors);
  SortStops(fill.opacities);
  return fill;
}

std::optional<FillSettings> ReadFill(const std::vector<PsdBlock>& blocks) {
  FillSettings fill;
  // The first block found decides: when its descriptor holds no usable fill the result is nullopt,
  // and later kinds are not tried.
  if (const PsdBlock* block = FindBlock(blocks, "SoCo")) {
    const Descriptor d = ReadVersionedDescriptor(block->data);
    std::optional<FillColor> color = ReadFillColor(d.root["Clr "]);
    if (!color) return std::nullopt;
    fill.kind = FillKind::kSolid;
    fill.color = *color;
    return fill;
  }
  if (const PsdBlock* block = FindBlock(blocks, "GdFl")) {
    const Descriptor d = ReadVersionedDescriptor(block->data);
    std::optional<GradientFill> gradient = ReadGradientFill(d.root);
    if (!gradient) return std::nullopt;
    fill.kind = FillKind::kGradient;
    fill.gradient = std::move(*gradient);
    return fill;
  }
  if (const PsdBlock* block = FindBlock(blocks, "PtFl")) {
    const Descriptor d = ReadVersionedDescriptor(block->data);
    const DescriptorValue& pattern = d.root["Ptrn"];
    if (pattern.type != DescriptorType::kObject) return std::nullopt;
    fill.kind = FillKind::kPattern;
    fill.pattern.id = pattern.Text("Idnt");
    fill.pattern.name = pattern.Text("Nm  ");
    fill.pattern.scale = std::clamp(Finite(d.root.Number("Scl ", 100), 100), 1.0, 10000.0) / 100;
    fill.pattern.angle = Finite(d.root.Number("Angl", 0), 0);
    // Pixels, so not divided by 100 as a gradient's offset is.
    fill.pattern.phaseX = std::clamp(Finite(d.root["phase"].Number("Hrzn"), 0), -1e6, 1e6);
    fill.pattern.phaseY = std::clamp(Finite(d.root["phase"].Number("Vrtc"), 0), -1e6, 1e6);
    fill.pattern.align = d.root.Bool("Algn", true);
    return fill;
  }
  return std::nullopt;
}

bool ShapeFilled(const std::vector<PsdBlock>& blocks) {
  const PsdBlock* block = FindBlock(blocks, "vstk");
  // Without stroke settings nothing switches the fill off; a block that lacks the flag counts as
  // filled too.
  if (!block) return true;
  return ReadVersionedDescriptor(block->data).root.Bool("fillEnabled", true);
}

}  // namespace psdcomp
