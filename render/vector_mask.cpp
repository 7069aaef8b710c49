#include "render/vector_mask.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

namespace psdcomp {
namespace {

using zinto::host::Rect;

// Coverage is drawn in tiles of at most this side: within what an image
// surface takes, and with the temporary surface kept small.
constexpr int32_t kTileSide = 2048;
// Points further than this from a tile are moved to it, inside the range of
// the rasteriser's fixed-point numbers; only paths that reach hundreds of
// canvases away change.
constexpr double kFarthest = 1 << 22;
// How far a flattened curve may stray from the true one, in pixels.
constexpr double kTolerance = 0.05;
// The rasteriser divides a pixel into 15 rows, which puts a horizontal edge
// up to 1/30 of a pixel off (8 steps); drawing each pixel row as this many
// surface rows and averaging them brings that within 2 steps.
constexpr int32_t kRowSamples = 4;

// One shape of the mask: a subpath and those after it that continue it,
// filled as one path, and how it joins what came before.
struct Shape {
  PathOperation operation;
  size_t first, end;  // subpaths [first, end)
};

std::vector<Shape> Shapes(const VectorMask& mask) {
  std::vector<Shape> shapes;
  for (size_t i = 0; i < mask.subpaths.size(); ++i) {
    const PathOperation operation = mask.subpaths[i].operation;
    if (operation == PathOperation::kContinue && !shapes.empty()) {
      shapes.back().end = i + 1;
    } else {
      shapes.push_back({operation == PathOperation::kContinue ? PathOperation::kCombine : operation, i, i + 1});
    }
  }
  return shapes;
}

cairo_operator_t Operator(PathOperation operation) {
  switch (operation) {
    case PathOperation::kExclude: return CAIRO_OPERATOR_XOR;
    case PathOperation::kSubtract: return CAIRO_OPERATOR_DEST_OUT;
    case PathOperation::kIntersect: return CAIRO_OPERATOR_DEST_IN;
    default: return CAIRO_OPERATOR_OVER;
  }
}

// Document fractions to the surface of a tile whose first pixel is (x0, y0)
// of the document, with kRowSamples surface rows to a pixel.
struct Placement {
  double width, height, x0, y0;
  void Apply(const PathPoint& p, double& x, double& y) const {
    x = std::clamp(p.x * width - x0, -kFarthest, kFarthest);
    y = std::clamp((p.y * height - y0) * kRowSamples, -kFarthest, kFarthest);
  }
};

void AddSubpath(cairo_t* cr, const Subpath& subpath, const Placement& at) {
  const std::vector<PathKnot>& knots = subpath.knots;
  if (knots.empty()) return;
  double x, y, x1, y1, x2, y2;
  at.Apply(knots[0].anchor, x, y);
  cairo_move_to(cr, x, y);
  const size_t segments = subpath.closed ? knots.size() : knots.size() - 1;
  for (size_t i = 0; i < segments; ++i) {
    const PathKnot& from = knots[i];
    const PathKnot& to = knots[(i + 1) % knots.size()];
    at.Apply(from.after, x1, y1);
    at.Apply(to.before, x2, y2);
    at.Apply(to.anchor, x, y);
    cairo_curve_to(cr, x1, y1, x2, y2, x, y);
  }
  cairo_close_path(cr);
}

void DrawTile(const VectorMask& mask, const std::vector<Shape>& shapes, const Placement& at, cairo_surface_t* surface) {
  const std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface), cairo_destroy);
  cairo_t* cr = context.get();
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  cairo_set_tolerance(cr, kTolerance);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint_with_alpha(cr, mask.startsFull ? 1 : 0);
  for (const Shape& shape : shapes) {
    cairo_new_path(cr);
    for (size_t i = shape.first; i < shape.end; ++i) AddSubpath(cr, mask.subpaths[i], at);
    cairo_set_operator(cr, Operator(shape.operation));
    cairo_fill(cr);
  }
}

// The extremes along one axis of the cubic from a (control points b, c) to
// d, folded into [low, high].
void CubicExtent(double a, double b, double c, double d, double& low, double& high) {
  const auto fold = [&](double v) {
    low = std::min(low, v);
    high = std::max(high, v);
  };
  fold(a);
  fold(d);
  // The derivative over 3: qa t^2 + qb t + qc.
  const double qa = -a + 3 * b - 3 * c + d, qb = 2 * (a - 2 * b + c), qc = b - a;
  const auto at = [&](double t) {
    if (!(t > 0 && t < 1)) return;
    const double s = 1 - t;
    fold(s * s * s * a + 3 * s * s * t * b + 3 * s * t * t * c + t * t * t * d);
  };
  if (std::abs(qa) < 1e-12) {
    if (std::abs(qb) > 1e-12) at(-qc / qb);
    return;
  }
  const double discriminant = qb * qb - 4 * qa * qc;
  if (discriminant < 0) return;
  const double root = std::sqrt(discriminant);
  at((-qb + root) / (2 * qa));
  at((-qb - root) / (2 * qa));
}

struct Box {
  double left = HUGE_VAL, top = HUGE_VAL, right = -HUGE_VAL, bottom = -HUGE_VAL;  // empty
};

Box ShapeBox(const VectorMask& mask, const Shape& shape, double width, double height) {
  Box box;
  for (size_t s = shape.first; s < shape.end; ++s) {
    const Subpath& subpath = mask.subpaths[s];
    const std::vector<PathKnot>& knots = subpath.knots;
    for (size_t i = 0; i < knots.size(); ++i) {
      const PathKnot& from = knots[i];
      // An open subpath's last knot closes by a straight line.
      const bool line = !subpath.closed && i + 1 == knots.size();
      const PathKnot& to = knots[(i + 1) % knots.size()];
      const PathPoint b = line ? from.anchor : from.after, c = line ? to.anchor : to.before;
      CubicExtent(from.anchor.x * width, b.x * width, c.x * width, to.anchor.x * width, box.left, box.right);
      CubicExtent(from.anchor.y * height, b.y * height, c.y * height, to.anchor.y * height, box.top, box.bottom);
    }
  }
  return box;
}

}  // namespace

std::vector<uint8_t> RasterizeVectorMask(const VectorMask& mask, int32_t docWidth, int32_t docHeight, Rect area) {
  if (area.width <= 0 || area.height <= 0 || docWidth <= 0 || docHeight <= 0) return {};
  const size_t width = static_cast<size_t>(area.width);
  std::vector<uint8_t> coverage(width * static_cast<size_t>(area.height), mask.disabled ? 255 : 0);
  if (mask.disabled) return coverage;

  const std::vector<Shape> shapes = Shapes(mask);
  constexpr int32_t tileRows = kTileSide / kRowSamples;
  for (int32_t ty = 0; ty < area.height; ty += tileRows) {
    for (int32_t tx = 0; tx < area.width; tx += kTileSide) {
      const int32_t tileWidth = std::min(kTileSide, area.width - tx), tileHeight = std::min(tileRows, area.height - ty);
      const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
          cairo_image_surface_create(CAIRO_FORMAT_A8, tileWidth, tileHeight * kRowSamples), cairo_surface_destroy);
      if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw std::bad_alloc();
      const Placement at{double(docWidth), double(docHeight), double(area.x) + tx, double(area.y) + ty};
      DrawTile(mask, shapes, at, surface.get());
      cairo_surface_flush(surface.get());
      const uint8_t* data = cairo_image_surface_get_data(surface.get());
      const int stride = cairo_image_surface_get_stride(surface.get());
      for (int32_t row = 0; row < tileHeight; ++row) {
        uint8_t* to = coverage.data() + (size_t(ty) + size_t(row)) * width + size_t(tx);
        for (int32_t x = 0; x < tileWidth; ++x) {
          int sum = 0;
          for (int32_t k = 0; k < kRowSamples; ++k) sum += data[ptrdiff_t(row * kRowSamples + k) * stride + x];
          const auto value = uint8_t((sum + kRowSamples / 2) / kRowSamples);
          to[x] = mask.invert ? uint8_t(255 - value) : value;
        }
      }
    }
  }
  return coverage;
}

Rect VectorMaskBounds(const VectorMask& mask, int32_t docWidth, int32_t docHeight) {
  if (docWidth <= 0 || docHeight <= 0) return {};
  const Rect canvas{0, 0, docWidth, docHeight};
  if (mask.disabled || mask.invert) return canvas;
  Box box;
  if (mask.startsFull) box = {0, 0, double(docWidth), double(docHeight)};
  for (const Shape& shape : Shapes(mask)) {
    const Box add = ShapeBox(mask, shape, docWidth, docHeight);
    switch (shape.operation) {
      case PathOperation::kSubtract:
        break;  // never grows; what it takes away is left in
      case PathOperation::kIntersect:
        box = {std::max(box.left, add.left), std::max(box.top, add.top), std::min(box.right, add.right),
               std::min(box.bottom, add.bottom)};
        break;
      default:
        box = {std::min(box.left, add.left), std::min(box.top, add.top), std::max(box.right, add.right),
               std::max(box.bottom, add.bottom)};
    }
  }
  // A point's 8.24 fraction of the document lies a little off the pixel
  // edge it was put on; a sliver that thin adds no coverage.
  constexpr double kSliver = 1e-3;
  const double left = std::max(std::floor(box.left + kSliver), 0.0), top = std::max(std::floor(box.top + kSliver), 0.0);
  const double right = std::min(std::ceil(box.right - kSliver), double(docWidth));
  const double bottom = std::min(std::ceil(box.bottom - kSliver), double(docHeight));
  if (!(left < right && top < bottom)) return {};
  return {int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
}

Rect VectorPathBounds(const VectorMask& mask, int32_t docWidth, int32_t docHeight) {
  const Box box = ShapeBox(mask, {PathOperation::kCombine, 0, mask.subpaths.size()}, docWidth, docHeight);
  const auto edge = [](double v) { return std::clamp(std::round(v), double(INT32_MIN / 2), double(INT32_MAX / 2)); };
  const double left = edge(box.left), top = edge(box.top), right = edge(box.right), bottom = edge(box.bottom);
  if (!(left < right && top < bottom)) return {};
  return {int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
}

}  // namespace psdcomp
