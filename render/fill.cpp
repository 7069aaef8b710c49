#include "render/fill.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace psdcomp {
namespace {

uint32_t PackRgba(double r, double g, double b, double a) {
  const auto byte = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return byte(r) | byte(g) << 8 | byte(b) << 16 | byte(a * 255) << 24;
}

// sRGB values on 0..255 to linear light on 0..1 and back.
double ToLinear(double v) {
  v /= 255;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double FromLinear(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

// Oklab from linear sRGB and back.
struct Lab {
  double l, a, b;
};
Lab ToOklab(const FillColor& c) {
  const double r = ToLinear(c.r), g = ToLinear(c.g), b = ToLinear(c.b);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s, 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}
FillColor FromOklab(const Lab& c) {
  const double l = std::pow(c.l + 0.3963377774 * c.a + 0.2158037573 * c.b, 3);
  const double m = std::pow(c.l - 0.1055613458 * c.a - 0.0638541728 * c.b, 3);
  const double s = std::pow(c.l - 0.0894841775 * c.a - 1.2914855480 * c.b, 3);
  return {FromLinear(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
          FromLinear(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
          FromLinear(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)};
}

// How far (0..1) the mix has gone from one stop to the next at fraction f
// of the way between them. The midpoint (kept with the second stop) is
// where the mix is half: the fraction is stretched linearly on each side
// of it. Smoothness s then bends the mix towards the smoothstep curve,
// half of it at full smoothness: (1 - s/2) m + (s/2) m²(3 - 2m).
double Mix(double f, double midpoint, double smoothness) {
  double m = midpoint <= 0 ? 1 : midpoint >= 1 ? (f < 1 ? 0 : 1)
             : f < midpoint ? 0.5 * f / midpoint
                            : 0.5 + 0.5 * (f - midpoint) / (1 - midpoint);
  m = std::clamp(m, 0.0, 1.0);
  return (1 - smoothness / 2) * m + smoothness / 2 * (m * m * (3 - 2 * m));
}

// The stops around t and the mix of the second.
template <typename Stop>
struct Span {
  const Stop* first;
  const Stop* second;
  double mix;
};
template <typename Stop>
Span<Stop> Between(const std::vector<Stop>& stops, double t, double smoothness) {
  if (!(t > stops.front().location)) return {&stops.front(), &stops.front(), 0};
  if (t >= stops.back().location) return {&stops.back(), &stops.back(), 0};
  size_t i = 0;
  while (i + 2 < stops.size() && t >= stops[i + 1].location) ++i;
  const Stop& a = stops[i];
  const Stop& b = stops[i + 1];
  const double span = b.location - a.location;
  return {&a, &b, Mix(span > 0 ? (t - a.location) / span : 1, b.midpoint, smoothness)};
}

Pixels DrawGradient(const GradientFill& gradient, zinto::host::Rect area, zinto::host::Rect bounds) {
  const GradientFrame frame = MakeGradientFrame(gradient, bounds.x, bounds.y, bounds.width, bounds.height);
  Pixels pixels(static_cast<size_t>(area.width) * area.height);
  for (int32_t y = 0; y < area.height; ++y) {
    for (int32_t x = 0; x < area.width; ++x) {
      const double t = GradientPosition(gradient, frame, static_cast<double>(area.x) + x, static_cast<double>(area.y) + y);
      const GradientSample s = SampleGradient(gradient, t);
      pixels[static_cast<size_t>(y) * area.width + x] = PackRgba(s.r, s.g, s.b, s.a);
    }
  }
  return pixels;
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
      const double dx = static_cast<double>(area.x) + x + 0.5 - fill.phaseX, dy = static_cast<double>(area.y) + y + 0.5 - fill.phaseY;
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
  const double length = std::min(ax > 1e-9 ? width / ax : INFINITY, ay > 1e-9 ? height / ay : INFINITY) * gradient.scale;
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

GradientSample SampleGradient(const GradientFill& gradient, double t) {
  GradientSample sample;
  if (gradient.colors.empty() || gradient.opacities.empty()) return sample;  // black: no stops to draw
  const Span<ColorStop> c = Between(gradient.colors, t, gradient.smoothness);
  const FillColor& a = c.first->color;
  const FillColor& b = c.second->color;
  const double m = c.mix;
  if (gradient.method == GradientMethod::kLinear) {
    sample.r = FromLinear(ToLinear(a.r) + (ToLinear(b.r) - ToLinear(a.r)) * m);
    sample.g = FromLinear(ToLinear(a.g) + (ToLinear(b.g) - ToLinear(a.g)) * m);
    sample.b = FromLinear(ToLinear(a.b) + (ToLinear(b.b) - ToLinear(a.b)) * m);
  } else if (gradient.method == GradientMethod::kPerceptual && m > 0) {
    const Lab la = ToOklab(a), lb = ToOklab(b);
    const FillColor mixed = FromOklab({la.l + (lb.l - la.l) * m, la.a + (lb.a - la.a) * m, la.b + (lb.b - la.b) * m});
    sample.r = mixed.r, sample.g = mixed.g, sample.b = mixed.b;
  } else {
    sample.r = a.r + (b.r - a.r) * m;
    sample.g = a.g + (b.g - a.g) * m;
    sample.b = a.b + (b.b - a.b) * m;
  }
  const Span<OpacityStop> o = Between(gradient.opacities, t, gradient.smoothness);
  sample.a = o.first->opacity + (o.second->opacity - o.first->opacity) * o.mix;
  return sample;
}

Pixels DrawFill(const FillSettings& fill, const std::vector<Pattern>& patterns, int32_t docWidth, int32_t docHeight,
                zinto::host::Rect area, zinto::host::Rect layerBounds) {
  if (area.width <= 0 || area.height <= 0) return {};
  switch (fill.kind) {
    case FillKind::kSolid:
      return Pixels(static_cast<size_t>(area.width) * area.height, PackRgba(fill.color.r, fill.color.g, fill.color.b, 1));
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
