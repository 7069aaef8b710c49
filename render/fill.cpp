#include "render/fill.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "psd/descriptor.h"
#include "psd/vector_mask.h"
#include "render/vector_mask.h"

namespace psdcomp {
namespace {

uint32_t PackRgba(double r, double g, double b, double a) {
  const auto byte = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return byte(r) | byte(g) << 8 | byte(b) << 16 | byte(a * 255) << 24;
}

// An sRGB value on 0..255 in linear light (0..1).
double ToLinear(double v) {
  v /= 255;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// A colour's three values in some space: sRGB values, linear light, Oklab.
struct Triple {
  double x, y, z;
};

// Oklab from sRGB values and back.
Triple ToOklab(const FillColor& c) {
  const double r = ToLinear(c.r), g = ToLinear(c.g), b = ToLinear(c.b);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}
FillColor FromOklab(const Triple& c) {
  const double l = std::pow(c.x + 0.3963377774 * c.y + 0.2158037573 * c.z, 3);
  const double m = std::pow(c.x - 0.1055613458 * c.y - 0.0638541728 * c.z, 3);
  const double s = std::pow(c.x - 0.0894841775 * c.y - 1.2914855480 * c.z, 3);
  return {EncodeSrgb(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
          EncodeSrgb(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
          EncodeSrgb(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)};
}

// How far (0..1) the mix has gone from one stop to the next at fraction f
// of the way between them, before smoothness: the midpoint (kept with the
// second stop) is where the mix is half, the fraction stretched linearly
// on each side of it.
double Stretch(double f, double midpoint) {
  const double m = midpoint <= 0   ? 1
                   : midpoint >= 1 ? (f < 1 ? 0 : 1)
                   : f < midpoint  ? 0.5 * f / midpoint
                                   : 0.5 + 0.5 * (f - midpoint) / (1 - midpoint);
  return std::clamp(m, 0.0, 1.0);
}

// The stops around t (indices, equal before the first and past the last)
// and the stretched fraction between them.
struct Span {
  size_t first, second;
  double m;
};
template <typename Stop>
Span Between(const std::vector<Stop>& stops, double t) {
  if (!(t > stops.front().location)) return {0, 0, 0};
  if (t >= stops.back().location) return {stops.size() - 1, stops.size() - 1, 0};
  size_t i = 0;
  while (i + 2 < stops.size() && t >= stops[i + 1].location) ++i;
  const double span = stops[i + 1].location - stops[i].location;
  return {i, i + 1, Stretch(span > 0 ? (t - stops[i].location) / span : 1, stops[i + 1].midpoint)};
}

// The values between two stops follow a curve through all the stops (a
// Catmull-Rom spline over the stops' order, whatever their spacing), bent
// towards the straight line between the two as the smoothness s falls,
// and cut to the range of the two. Here, the curve's slope at stop i, per
// the length of a segment: half the difference of its neighbours, an end
// stop counting as its own neighbour.
double Tangent(std::span<const double> values, size_t i) {
  const size_t last = values.size() - 1;
  return (values[i == last ? last : i + 1] - values[i == 0 ? 0 : i - 1]) / 2;
}

// The value between stops a and b at stretched fraction m: the cubic
// (Hermite) curve from a to b with the slopes at a and b mixed by the
// smoothness s from the straight line's and the spline's, cut to the
// range of a and b. With only two stops this is a + (b - a) times
// (1 - s/2) m + (s/2) m²(3 - 2m).
double Curve(double a, double b, double tangentA, double tangentB, double m, double s) {
  const double chord = b - a;
  const double ta = (1 - s) * chord + s * tangentA, tb = (1 - s) * chord + s * tangentB;
  const double m2 = m * m, m3 = m2 * m;
  const double v = a + chord * (3 * m2 - 2 * m3) + ta * (m3 - 2 * m2 + m) + tb * (m3 - m2);
  return std::clamp(v, std::min(a, b), std::max(a, b));
}

// One quantity (a colour component in the space of the method, or the
// opacity) at a stop, with the spline's slope there.
struct Knot {
  double value, tangent;
};

// The quantity at `span` along its knots (at a stop when the span's two
// indices are one).
double Along(const Knot* knots, const Span& span, double smoothness) {
  const Knot &a = knots[span.first], &b = knots[span.second];
  if (span.first == span.second) return a.value;
  return Curve(a.value, b.value, a.tangent, b.tangent, span.m, smoothness);
}

// A gradient with its colour stops in the space its method mixes in: sRGB
// values as they are (classic), linear light, or Oklab. Its knots: the
// three components of the colour stops in turn, then the opacities.
class Mixer {
 public:
  explicit Mixer(const GradientFill& gradient) : gradient_(gradient) {
    const size_t colors = gradient.colors.size();
    std::vector<double> values(3 * colors);
    for (size_t i = 0; i < colors; ++i) {
      const Triple c = InSpace(gradient, gradient.colors[i].color);
      values[i] = c.x, values[colors + i] = c.y, values[2 * colors + i] = c.z;
    }
    knots_.reserve(3 * colors + gradient.opacities.size());
    for (size_t k = 0; k < 3; ++k) AddKnots(std::span(values).subspan(k * colors, colors));
    values.clear();
    for (const OpacityStop& stop : gradient.opacities) values.push_back(stop.opacity);
    AddKnots(values);
  }

  GradientSample At(double t) const {
    GradientSample sample;
    if (gradient_.colors.empty() || gradient_.opacities.empty()) return sample;  // black: no stops to draw
    const Span c = Between(gradient_.colors, t);
    const double s = gradient_.smoothness;
    const size_t colors = gradient_.colors.size();
    const Triple mixed{Along(knots_.data(), c, s), Along(knots_.data() + colors, c, s),
                       Along(knots_.data() + 2 * colors, c, s)};
    switch (gradient_.method) {
      case GradientMethod::kClassic: sample.r = mixed.x, sample.g = mixed.y, sample.b = mixed.z; break;
      case GradientMethod::kLinear:
        sample.r = EncodeSrgb(mixed.x), sample.g = EncodeSrgb(mixed.y), sample.b = EncodeSrgb(mixed.z);
        break;
      case GradientMethod::kPerceptual: {
        const FillColor rgb = FromOklab(mixed);
        sample.r = rgb.r, sample.g = rgb.g, sample.b = rgb.b;
        break;
      }
    }
    sample.a = Along(knots_.data() + 3 * colors, Between(gradient_.opacities, t), s);
    return sample;
  }

 private:
  // A colour stop in the space of the method.
  static Triple InSpace(const GradientFill& gradient, const FillColor& c) {
    switch (gradient.method) {
      case GradientMethod::kClassic: break;
      case GradientMethod::kLinear: return {ToLinear(c.r), ToLinear(c.g), ToLinear(c.b)};
      case GradientMethod::kPerceptual: return ToOklab(c);
    }
    return {c.r, c.g, c.b};
  }
  void AddKnots(std::span<const double> values) {
    for (size_t i = 0; i < values.size(); ++i) knots_.push_back({values[i], Tangent(values, i)});
  }

  const GradientFill& gradient_;
  std::vector<Knot> knots_;
};

Pixels DrawGradient(const GradientFill& gradient, zinto::host::Rect area, zinto::host::Rect bounds) {
  return DrawGradientOver(gradient, area, bounds.x, bounds.y, bounds.width, bounds.height);
}

Pixels DrawPattern(const PatternFill& fill, const Pattern* pattern, zinto::host::Rect area) {
  Pixels pixels(static_cast<size_t>(area.width) * area.height, 0);
  if (pattern == nullptr || pattern->width <= 0 || pattern->height <= 0 ||
      pattern->pixels.size() != static_cast<size_t>(pattern->width) * pattern->height) {
    return pixels;
  }
  // Each pixel takes the pattern pixel under its centre, the pattern tiled
  // from the document's origin moved by the phase, scaled and turned.
  const double radians = fill.angle * std::numbers::pi / 180;
  const double c = std::cos(radians) / fill.scale, s = std::sin(radians) / fill.scale;
  const auto wrap = [](double v, int32_t size) {
    const double m = std::fmod(std::floor(v), static_cast<double>(size));
    return static_cast<size_t>(m < 0 ? m + size : m);
  };
  for (int32_t y = 0; y < area.height; ++y) {
    for (int32_t x = 0; x < area.width; ++x) {
      const double dx = static_cast<double>(area.x) + x + 0.5 - fill.phaseX,
                   dy = static_cast<double>(area.y) + y + 0.5 - fill.phaseY;
      // The inverse turn: the pattern is turned counter-clockwise on screen.
      const double px = c * dx - s * dy, py = s * dx + c * dy;
      if (!std::isfinite(px) || !std::isfinite(py)) continue;
      pixels[static_cast<size_t>(y) * area.width + x] =
          pattern->pixels[wrap(py, pattern->height) * pattern->width + wrap(px, pattern->width)];
    }
  }
  return pixels;
}

}  // namespace

GradientFrame MakeGradientFrame(const GradientFill& gradient, double x, double y, double width, double height) {
  const double radians = gradient.angle * std::numbers::pi / 180;
  const double dirX = std::cos(radians), dirY = -std::sin(radians);
  const double centerX = x + width * (0.5 + gradient.offsetX), centerY = y + height * (0.5 + gradient.offsetY);
  // The line through the centre at the angle, from edge to edge of the bounds.
  const double ax = std::abs(dirX), ay = std::abs(dirY);
  const double length =
      std::min(ax > 1e-9 ? width / ax : INFINITY, ay > 1e-9 ? height / ay : INFINITY) * gradient.scale;
  const double half = std::isfinite(length) ? length / 2 : 0;
  // Rounded down, with a margin for the error of the sines (an end at
  // 3.9999999 is 4).
  const auto floor = [](double v) { return std::floor(v + 1e-6); };
  if (gradient.type != GradientType::kLinear) {
    return {floor(centerX), floor(centerY), floor(centerX + half * dirX), floor(centerY + half * dirY)};
  }
  return {floor(centerX - half * dirX), floor(centerY - half * dirY), floor(centerX + half * dirX),
          floor(centerY + half * dirY)};
}

double GradientPosition(const GradientFill& gradient, const GradientFrame& frame, double x, double y) {
  const double vx = frame.endX - frame.startX, vy = frame.endY - frame.startY;
  const double squared = vx * vx + vy * vy;
  const double dx = x - frame.startX, dy = y - frame.startY;
  // Along and across the line from start to end, in units of its length.
  const double along = squared > 0 ? (dx * vx + dy * vy) / squared : 0;
  const double across = squared > 0 ? (dy * vx - dx * vy) / squared : 0;
  double t = 0;
  switch (gradient.type) {
    case GradientType::kLinear: t = along; break;
    case GradientType::kReflected: t = std::abs(along); break;
    case GradientType::kRadial: t = std::hypot(along, across); break;
    case GradientType::kDiamond: t = std::abs(along) + std::abs(across); break;
    case GradientType::kAngle: {
      // Clockwise on screen from the end's direction, a whole turn to 1.
      // The centre pixel itself counts as lying east of the centre.
      const double turn = (std::atan2(-vy, vx) - std::atan2(-dy, dx)) / (2 * std::numbers::pi);
      t = turn - std::floor(turn);
      break;
    }
  }
  return gradient.reverse ? 1 - t : t;
}

GradientSample SampleGradient(const GradientFill& gradient, double t) { return Mixer(gradient).At(t); }

Pixels DrawGradientOver(const GradientFill& gradient, zinto::host::Rect area, double left, double top, double width,
                        double height) {
  const GradientFrame frame = MakeGradientFrame(gradient, left, top, width, height);
  const Mixer mixer(gradient);
  Pixels pixels(static_cast<size_t>(area.width) * area.height);
  for (int32_t y = 0; y < area.height; ++y) {
    for (int32_t x = 0; x < area.width; ++x) {
      const double t =
          GradientPosition(gradient, frame, static_cast<double>(area.x) + x, static_cast<double>(area.y) + y);
      const GradientSample s = mixer.At(t);
      pixels[static_cast<size_t>(y) * area.width + x] = PackRgba(s.r, s.g, s.b, s.a);
    }
  }
  return pixels;
}

zinto::host::Rect FillBounds(const PsdLayerRecord& record, int32_t docWidth, int32_t docHeight) {
  if (const std::optional<VectorMask> mask = ReadVectorMask(record)) {
    const zinto::host::Rect bounds = VectorPathBounds(*mask, docWidth, docHeight);
    if (bounds.width > 0 && bounds.height > 0) return bounds;
  }
  return {0, 0, docWidth, docHeight};
}

bool HasVectorStroke(const PsdLayerRecord& record) {
  const PsdBlock* block = FindBlock(record.blocks, "vstk");
  return block && ReadVersionedDescriptor(block->data).root.Bool("strokeEnabled");
}

std::optional<ShapeStroke> SplitShapeStroke(const Document& doc, const Layer& layer,
                                            const std::vector<Pattern>& patterns) {
  if (layer.record.kind != PsdKind::kShape || layer.pixels.empty() || doc.bottomUp) return std::nullopt;
  const PsdBlock* block = FindBlock(layer.record.blocks, "vstk");
  if (!block) return std::nullopt;
  const Descriptor stroke = ReadVersionedDescriptor(block->data);
  const DescriptorValue& d = stroke.root;
  const std::optional<FillColor> color = ReadFillColor(d["strokeStyleContent"]["Clr "]);
  // The fill: a fill layer's block, or the shape's "vscg" block, which
  // holds one after its key.
  std::optional<FillSettings> fill = ReadFill(layer.record.blocks);
  if (const PsdBlock* content = FindBlock(layer.record.blocks, "vscg"); !fill && content && content->data.size() > 4) {
    fill = ReadFill({{std::string(content->data.begin(), content->data.begin() + 4),
                      std::vector<uint8_t>(content->data.begin() + 4, content->data.end())}});
  }
  if (!d.Bool("strokeEnabled") || !color || !fill || d["strokeStyleBlendMode"].text != "Nrml") return std::nullopt;
  ShapeStroke split;
  split.color = PackRgba(color->r, color->g, color->b, 0);
  split.fill = DrawFill(*fill, patterns, doc.width, doc.height, layer.rect,
                        FillBounds(layer.record, doc.width, doc.height));
  split.share.assign(layer.pixels.size(), 0);
  // The share that mixes the stroke's colour into the fill's to give the
  // pixel's, along the line between the two (none where they are close);
  // the stroke's opacity is in it.
  for (size_t i = 0; i < layer.pixels.size() && i < split.fill.size(); ++i) {
    const uint32_t p = layer.pixels[i], f = split.fill[i] &= 0xFFFFFFu;
    if ((p >> 24) == 0) continue;
    double along = 0, length = 0;
    for (int c = 0; c < 24; c += 8) {
      const double to = static_cast<double>(split.color >> c & 255) - static_cast<double>(f >> c & 255);
      along += (static_cast<double>(p >> c & 255) - static_cast<double>(f >> c & 255)) * to;
      length += to * to;
    }
    if (length < 16 * 16) continue;
    split.share[i] = static_cast<uint8_t>(std::lround(std::clamp(along / length, 0.0, 1.0) * 255));
  }
  return split;
}

Pixels DrawFill(const FillSettings& fill, const std::vector<Pattern>& patterns, int32_t docWidth, int32_t docHeight,
                zinto::host::Rect area, zinto::host::Rect layerBounds) {
  if (area.width <= 0 || area.height <= 0) return {};
  switch (fill.kind) {
    case FillKind::kSolid:
      return Pixels(static_cast<size_t>(area.width) * area.height,
                    PackRgba(fill.color.r, fill.color.g, fill.color.b, 1));
    case FillKind::kGradient: {
      const bool toLayer = fill.gradient.align && layerBounds.width > 0 && layerBounds.height > 0;
      return DrawGradient(fill.gradient, area, toLayer ? layerBounds : zinto::host::Rect{0, 0, docWidth, docHeight});
    }
    case FillKind::kPattern:
      return DrawPattern(fill.pattern, FindPattern(patterns, fill.pattern.id, fill.pattern.name), area);
  }
  return {};
}

}  // namespace psdcomp
