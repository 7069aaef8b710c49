#include "render/fill.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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
// of the way between them. The midpoint (kept with the second stop) is
// where the mix is half: the fraction is stretched linearly on each side
// of it. Smoothness s then bends the mix towards the smoothstep curve,
// half of it at full smoothness: (1 - s/2) m + (s/2) m²(3 - 2m).
double Mix(double f, double midpoint, double smoothness) {
  double m = midpoint <= 0   ? 1
             : midpoint >= 1 ? (f < 1 ? 0 : 1)
             : f < midpoint  ? 0.5 * f / midpoint
                             : 0.5 + 0.5 * (f - midpoint) / (1 - midpoint);
  m = std::clamp(m, 0.0, 1.0);
  return (1 - smoothness / 2) * m + smoothness / 2 * (m * m * (3 - 2 * m));
}

// The stops around t (indices) and the mix of the second.
struct Span {
  size_t first, second;
  double mix;
};
template <typename Stop>
Span Between(const std::vector<Stop>& stops, double t, double smoothness) {
  if (!(t > stops.front().location)) return {0, 0, 0};
  if (t >= stops.back().location) return {stops.size() - 1, stops.size() - 1, 0};
  size_t i = 0;
  while (i + 2 < stops.size() && t >= stops[i + 1].location) ++i;
  const double span = stops[i + 1].location - stops[i].location;
  return {i, i + 1, Mix(span > 0 ? (t - stops[i].location) / span : 1, stops[i + 1].midpoint, smoothness)};
}

// A gradient with its colour stops in the space its method mixes in: sRGB
// values as they are (classic), linear light, or Oklab.
class Mixer {
 public:
  explicit Mixer(const GradientFill& gradient) : gradient_(gradient) {
    for (const ColorStop& stop : gradient.colors) {
      const FillColor& c = stop.color;
      switch (gradient.method) {
        case GradientMethod::kClassic: stops_.push_back({c.r, c.g, c.b}); break;
        case GradientMethod::kLinear: stops_.push_back({ToLinear(c.r), ToLinear(c.g), ToLinear(c.b)}); break;
        case GradientMethod::kPerceptual: stops_.push_back(ToOklab(c)); break;
      }
    }
  }

  GradientSample At(double t) const {
    GradientSample sample;
    if (stops_.empty() || gradient_.opacities.empty()) return sample;  // black: no stops to draw
    const Span c = Between(gradient_.colors, t, gradient_.smoothness);
    const Triple& a = stops_[c.first];
    const Triple& b = stops_[c.second];
    const Triple mixed{a.x + (b.x - a.x) * c.mix, a.y + (b.y - a.y) * c.mix, a.z + (b.z - a.z) * c.mix};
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
    const Span o = Between(gradient_.opacities, t, gradient_.smoothness);
    const double first = gradient_.opacities[o.first].opacity, second = gradient_.opacities[o.second].opacity;
    sample.a = first + (second - first) * o.mix;
    return sample;
  }

 private:
  const GradientFill& gradient_;
  std::vector<Triple> stops_;  // in the space of the method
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
