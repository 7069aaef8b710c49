#include "render/effects.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>

#include "psd/error.h"
#include "psd/parallel.h"
#include "psd/pattern.h"
#include "render/blend_modes.h"
#include "render/fill.h"

namespace psdcomp {
namespace {

using zinto::host::Rect;

constexpr float kFar = 1e9f;

uint32_t Alpha(uint32_t pixel) { return pixel >> 24; }

Rect Grow(const Rect& r, int64_t by) {
  return {static_cast<int32_t>(r.x - by), static_cast<int32_t>(r.y - by), static_cast<int32_t>(r.width + 2 * by),
          static_cast<int32_t>(r.height + 2 * by)};
}

Rect Intersect(const Rect& a, const Rect& b) {
  const int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const int64_t right = std::min(int64_t{a.x} + a.width, int64_t{b.x} + b.width),
                bottom = std::min(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

// Blur width of a size: none below a half pixel.
int32_t BlurWidth(double size) { return size < 0.5 ? 0 : std::max<int32_t>(2, static_cast<int32_t>(std::lround(size))); }

// One box pass of width w along a line of n values `step` apart, from
// `in` to `out`: out[i] = mean of in[i - before .. i + after].
void BoxLine(const float* in, float* out, int32_t n, ptrdiff_t step, int32_t w, int32_t before, float outside) {
  const int32_t after = w - 1 - before;
  const float scale = 1.0f / static_cast<float>(w);
  double sum = 0;
  for (int32_t k = -before; k <= after; ++k) sum += (k < 0 || k >= n) ? outside : in[k * step];
  for (int32_t i = 0; i < n; ++i) {
    out[i * step] = static_cast<float>(sum) * scale;
    const int32_t enter = i + after + 1, leave = i - before;
    sum += ((enter >= n) ? outside : in[enter * step]) - ((leave < 0) ? outside : in[leave * step]);
  }
}

// A plane of values over a rectangle of the document.
struct Plane {
  int32_t width = 0, height = 0;
  std::vector<float> v;
  float& at(int32_t x, int32_t y) { return v[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
  float get(int32_t x, int32_t y, float outside) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return outside;
    return v[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// 1-D squared distance transform of f (kFar where nothing) into d, with the
// index of the nearest point in `arg` (Felzenszwalb and Huttenlocher's lower
// envelope of parabolas).
void Edt1D(const float* f, int32_t n, float* d, int32_t* arg, int32_t* v, float* z) {
  int32_t k = -1;
  for (int32_t q = 0; q < n; ++q) {
    if (f[q] >= kFar) continue;
    const float fq = f[q] + static_cast<float>(q) * static_cast<float>(q);
    float s = 0;
    while (k >= 0) {
      const int32_t p = v[k];
      s = (fq - (f[p] + static_cast<float>(p) * static_cast<float>(p))) / (2.0f * static_cast<float>(q - p));
      if (s > z[k]) break;
      --k;
    }
    ++k;
    v[k] = q;
    z[k] = k == 0 ? -std::numeric_limits<float>::infinity() : s;
    z[k + 1] = std::numeric_limits<float>::infinity();
  }
  if (k < 0) {
    for (int32_t q = 0; q < n; ++q) d[q] = kFar, arg[q] = -1;
    return;
  }
  int32_t j = 0;
  for (int32_t q = 0; q < n; ++q) {
    while (z[j + 1] < static_cast<float>(q)) ++j;
    const int32_t p = v[j];
    d[q] = static_cast<float>(q - p) * static_cast<float>(q - p) + f[p];
    arg[q] = p;
  }
}

// How many rows (or columns) one step of the workers takes.
int32_t Chunk(int32_t lines, int threads) { return std::max<int32_t>(1, lines / std::max(1, threads * 4)); }

template <class Body>
void ForLines(int32_t lines, int64_t work, int threads, const Body& body) {
  const int t = ThreadsFor(work, int64_t{1} << 15, threads);
  const int32_t chunk = Chunk(lines, t);
  const auto steps = static_cast<size_t>((lines + chunk - 1) / chunk);
  ParallelFor(steps, t, [&](size_t step) {
    const int32_t first = static_cast<int32_t>(step) * chunk;
    for (int32_t i = first; i < std::min(lines, first + chunk); ++i) body(i);
  });
}

// body(i) for i in 0 .. n - 1, in pieces on the workers.
template <class Body>
void ForEach(size_t n, int threads, const Body& body) {
  constexpr size_t kPiece = size_t{1} << 16;
  const size_t pieces = (n + kPiece - 1) / kPiece;
  ParallelFor(pieces, ThreadsFor(static_cast<int64_t>(n), int64_t{1} << 16, threads), [&](size_t piece) {
    for (size_t i = piece * kPiece; i < std::min(n, (piece + 1) * kPiece); ++i) body(i);
  });
}

// A deterministic value in 0..1 for a pixel of the document: the effects'
// noise.
float Hash(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<float>(h & 0xFFFFFF) / static_cast<float>(0xFFFFFF);
}

uint32_t Pack(double r, double g, double b, double a) {
  const auto byte = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return byte(r) | byte(g) << 8 | byte(b) << 16 | byte(a) << 24;
}

// One part of the drawing: an alpha plane over the work area (0..1) and a
// colour, solid or per pixel, laid in a blend mode at an opacity.
struct Part {
  BlendMode mode = BlendMode::kNormal;
  double opacity = 1;
  Plane alpha;               // empty: everywhere 1
  uint32_t color = 0;        // rgb
  std::vector<uint32_t> colors;  // per pixel of the work area (rgb, alpha scales), when not solid
  bool below = false;        // laid under the layer
  bool knockedOut = true;    // below: hidden where the layer is
};

class Styler {
 public:
  Styler(const Document& doc, size_t j, const EffectsOptions& options)
      : doc_(doc), layer_(doc.layers[j]), fx_(layer_.effects), options_(options) {}

  // The part of the document drawn: the layer grown by what its effects reach.
  Rect Drawn() const { return Intersect(Grow(layer_.rect, Reach()), {0, 0, doc_.width, doc_.height}); }

  // The work area: what is drawn with the margin the effects look at.
  Rect Area() const {
    const Rect drawn = Drawn();
    if (drawn.width == 0) return {};
    const int64_t margin = Margin();
    return Intersect(Grow(layer_.rect, Reach() + margin), Grow(drawn, margin));
  }

  void Draw(std::span<uint32_t> canvas, const EffectsClip* clip) {
    area_ = Area();
    if (area_.width == 0) return;
    Prepare();
    std::vector<Part> parts;
    // Bottom to top: drop shadows, outer glows, outside strokes and outer
    // bevels below the layer; overlays, satin, inner glows, inner shadows,
    // inside strokes and bevels above it.
    const auto each = [&](EffectKind kind, auto&& draw) {
      for (const LayerEffect& e : fx_.effects) {
        if (e.enabled && e.kind == kind) draw(e);
      }
    };
    each(EffectKind::kDropShadow, [&](const LayerEffect& e) { parts.push_back(Shadow(e, false)); });
    each(EffectKind::kOuterGlow, [&](const LayerEffect& e) { parts.push_back(Glow(e, false)); });
    each(EffectKind::kStroke, [&](const LayerEffect& e) {
      if (e.position != StrokePosition::kInside) parts.push_back(Stroke(e, false));
    });
    each(EffectKind::kBevel, [&](const LayerEffect& e) { Bevel(e, true, parts); });
    each(EffectKind::kPatternOverlay, [&](const LayerEffect& e) { parts.push_back(Overlay(e)); });
    each(EffectKind::kGradientOverlay, [&](const LayerEffect& e) { parts.push_back(Overlay(e)); });
    each(EffectKind::kColorOverlay, [&](const LayerEffect& e) { parts.push_back(Overlay(e)); });
    each(EffectKind::kSatin, [&](const LayerEffect& e) { parts.push_back(Satin(e)); });
    each(EffectKind::kInnerGlow, [&](const LayerEffect& e) { parts.push_back(Glow(e, true)); });
    each(EffectKind::kInnerShadow, [&](const LayerEffect& e) { parts.push_back(Shadow(e, true)); });
    each(EffectKind::kStroke, [&](const LayerEffect& e) {
      if (e.position != StrokePosition::kOutside) parts.push_back(Stroke(e, true));
    });
    each(EffectKind::kBevel, [&](const LayerEffect& e) { Bevel(e, false, parts); });
    Compose(canvas, parts, clip);
  }

 private:
  // How far beyond the layer's pixels the effects draw: a blur of width w
  // spreads w - 1 pixels (two passes), a shadow moves by its distance.
  int64_t Reach() const {
    double reach = 0;
    for (const LayerEffect& e : fx_.effects) {
      if (!e.enabled) continue;
      const double blur = BlurWidth(e.size);
      double r = 0;
      switch (e.kind) {
        case EffectKind::kDropShadow: r = std::ceil(e.distance) + blur + 1; break;
        case EffectKind::kOuterGlow: r = std::max(blur, std::ceil(e.size)) + 1; break;
        case EffectKind::kStroke: r = e.position == StrokePosition::kInside ? 0 : std::ceil(e.size) + 1; break;
        case EffectKind::kBevel: r = e.style == BevelStyle::kInner ? 0 : blur + 1; break;
        default: break;
      }
      reach = std::max(reach, r);
    }
    return static_cast<int64_t>(std::min(reach, 30000.0));
  }

  // How far around what is drawn the effects look at the layer: the blurs
  // of height maps and shading, strokes and glows (a shape moved by a
  // distance reads transparency beyond the work area, needing none).
  int64_t Margin() const {
    double margin = 0;
    for (const LayerEffect& e : fx_.effects) {
      if (e.enabled) margin = std::max(margin, std::ceil(e.size + e.soften) + 2 * BlurWidth(e.size) + 2);
    }
    return static_cast<int64_t>(std::min(margin, 30000.0));
  }


  size_t Index(int32_t x, int32_t y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(area_.width) + static_cast<size_t>(x);
  }

  // The layer's alpha (0..1) over the work area, cropped to the document,
  // and its colour.
  void Prepare() {
    const size_t n = static_cast<size_t>(area_.width) * static_cast<size_t>(area_.height);
    memory_ = Reserve(options_.budget, n * 24, Printable(doc_.path) + ": drawing the effects of layer '" +
                                                  Printable(layer_.name()) + "'");
    alpha_ = {area_.width, area_.height, std::vector<float>(n, 0)};
    color_.assign(n, 0);
    const Rect inside = Intersect(layer_.rect, area_);
    for (int32_t y = inside.y; y < inside.y + inside.height; ++y) {
      const uint32_t* row = layer_.pixels.data() + static_cast<size_t>(y - layer_.rect.y) * static_cast<size_t>(layer_.rect.width);
      for (int32_t x = inside.x; x < inside.x + inside.width; ++x) {
        const uint32_t p = row[x - layer_.rect.x];
        const size_t i = Index(x - area_.x, y - area_.y);
        alpha_.v[i] = static_cast<float>(Alpha(p)) / 255.0f;
        color_[i] = p & 0xFFFFFFu;
      }
    }
  }

  // The alpha grown (spread > 0) or shrunk by `by` pixels, hard-edged, then
  // blurred: spread spends a share of the size growing the shape.
  Plane Spread(const Plane& source, double spread, double size, bool inverted) const {
    Plane p = source;
    if (inverted) {
      for (float& v : p.v) v = 1 - v;
    }
    const double grow = spread * size;
    if (grow >= 0.5) {
      std::vector<uint8_t> on(p.v.size());
      ForEach(p.v.size(), options_.threads, [&](size_t i) { on[i] = p.v[i] > 0 ? 1 : 0; });
      std::vector<float> d;
      std::vector<int32_t> nearest;
      DistanceTransform(on, p.width, p.height, inverted, d, nearest, options_.threads);
      std::vector<float> grown(p.v.size());
      ForEach(p.v.size(), options_.threads, [&](size_t i) {
        const float a = nearest[i] >= 0 ? p.v[static_cast<size_t>(nearest[i])] : 1.0f;
        grown[i] = std::clamp(static_cast<float>(grow) + a - d[i], 0.0f, 1.0f);
      });
      p.v = std::move(grown);
    }
    BoxBlur2(p.v, p.width, p.height, size - grow, inverted ? 1.0f : 0.0f, options_.threads);
    return p;
  }

  void Finish(Part& part, const LayerEffect& e, const std::vector<float>& contour, bool invert) const {
    const bool noise = e.noise > 0;
    const auto n = static_cast<float>(e.noise);
    const auto width = static_cast<size_t>(part.alpha.width);
    ForEach(part.alpha.v.size(), options_.threads, [&](size_t i) {
      float& v = part.alpha.v[i];
      float t = ApplyContour(contour, std::clamp(v, 0.0f, 1.0f));
      if (invert) t = 1 - t;
      if (noise) {
        t *= 1 - n * Hash(static_cast<int32_t>(i % width) + area_.x, static_cast<int32_t>(i / width) + area_.y,
                          static_cast<uint32_t>(e.kind));
      }
      v = t;
    });
  }

  uint32_t Rgb(const FillColor& c) const { return Pack(c.r, c.g, c.b, 0) & 0xFFFFFFu; }

  BlendMode Mode(const char* key) const { return BlendModeOfKey(std::string_view(key, 4)).value_or(BlendMode::kNormal); }

  // Drop shadow (below) and inner shadow: the alpha (inverted for the inner
  // one) moved by whole pixels along the light, spread or choked, blurred,
  // through the contour.
  Part Shadow(const LayerEffect& e, bool inner) const {
    Part part;
    part.mode = Mode(e.mode);
    part.opacity = e.opacity;
    part.color = Rgb(e.color);
    part.below = !inner;
    part.knockedOut = e.knocksOut;
    const double angle = e.angle * std::numbers::pi / 180;
    const auto dx = static_cast<int32_t>(std::round(-e.distance * std::cos(angle)));
    const auto dy = static_cast<int32_t>(std::round(e.distance * std::sin(angle)));
    // Both are cast by the shape moved along the light; the inner shadow by
    // what lies outside it.
    Plane moved{area_.width, area_.height, std::vector<float>(alpha_.v.size())};
    ForLines(area_.height, static_cast<int64_t>(alpha_.v.size()), options_.threads, [&](int32_t y) {
      for (int32_t x = 0; x < area_.width; ++x) moved.at(x, y) = alpha_.get(x - dx, y - dy, 0.0f);
    });
    part.alpha = Spread(moved, e.spread, e.size, inner);
    Finish(part, e, ContourTable(e.contour), false);
    return part;
  }

  // Outer glow (below, from the shape outwards) and inner glow (from the
  // edge inwards, or from the centre outwards).
  Part Glow(const LayerEffect& e, bool inner) {
    Part part;
    part.mode = Mode(e.mode);
    part.opacity = e.opacity;
    part.color = Rgb(e.color);
    part.below = !inner;
    const bool invert = inner;
    if (e.technique == GlowTechnique::kPrecise) {
      // A distance field: full at the edge, falling to nothing at the size.
      Plane p = alpha_;
      std::vector<uint8_t> on(p.v.size());
      for (size_t i = 0; i < p.v.size(); ++i) on[i] = invert ? p.v[i] < 1 : p.v[i] > 0;
      std::vector<float> d;
      std::vector<int32_t> nearest;
      DistanceTransform(on, p.width, p.height, invert, d, nearest, options_.threads);
      const double grow = e.spread * e.size, rest = std::max(1e-3, e.size - grow);
      for (size_t i = 0; i < p.v.size(); ++i) {
        const float a = nearest[i] >= 0 ? (invert ? 1 - alpha_.v[static_cast<size_t>(nearest[i])] : alpha_.v[static_cast<size_t>(nearest[i])]) : 1.0f;
        const double reach = std::max(0.0, d[i] - a + 0.5 - grow);
        p.v[i] = static_cast<float>(std::clamp(1 - reach / rest, 0.0, 1.0));
      }
      part.alpha = std::move(p);
    } else {
      part.alpha = Spread(alpha_, e.spread, e.size, invert);
    }
    // The range stretches the glow's alpha before the contour.
    const float range = static_cast<float>(std::max(0.01, e.range));
    for (float& v : part.alpha.v) v = std::min(1.0f, v / range);
    const bool centre = inner && e.source == GlowSource::kCenter;
    Finish(part, e, ContourTable(e.contour), centre);
    if (e.paint == EffectPaint::kGradient) {
      // The gradient runs along the glow: its start at the glow's full
      // strength... its alpha through the gradient's colour at 1 - t.
      part.colors.resize(part.alpha.v.size());
      for (size_t i = 0; i < part.alpha.v.size(); ++i) {
        const GradientSample s = SampleGradient(e.gradient, 1 - part.alpha.v[i]);
        part.colors[i] = Pack(s.r, s.g, s.b, 0) & 0xFFFFFFu;
        part.alpha.v[i] = static_cast<float>(s.a) * (part.alpha.v[i] > 0 ? 1.0f : 0.0f);
      }
    }
    return part;
  }

  // Satin: the blurred shape, moved both ways along the angle, differenced,
  // through the contour.
  Part Satin(const LayerEffect& e) const {
    Part part;
    part.mode = Mode(e.mode);
    part.opacity = e.opacity;
    part.color = Rgb(e.color);
    Plane blurred = alpha_;
    BoxBlur2(blurred.v, blurred.width, blurred.height, e.size, 0, options_.threads);
    const double angle = e.angle * std::numbers::pi / 180;
    const auto dx = static_cast<int32_t>(std::round(e.distance * std::cos(angle) / 2));
    const auto dy = static_cast<int32_t>(std::round(-e.distance * std::sin(angle) / 2));
    part.alpha = {area_.width, area_.height, std::vector<float>(alpha_.v.size())};
    for (int32_t y = 0; y < area_.height; ++y) {
      for (int32_t x = 0; x < area_.width; ++x) {
        part.alpha.at(x, y) = std::abs(blurred.get(x - dx, y - dy, 0) - blurred.get(x + dx, y + dy, 0));
      }
    }
    Finish(part, e, ContourTable(e.contour), e.invert);
    return part;
  }

  // The colours of a gradient over the layer's bounds, or a pattern, over
  // the work area.
  std::vector<uint32_t> Paint(const LayerEffect& e) {
    std::vector<uint32_t> colors(alpha_.v.size());
    FillSettings fill;
    const Rect bounds = PathBounds().value_or(layer_.rect);
    if (e.paint == EffectPaint::kGradient) {
      fill.kind = FillKind::kGradient;
      fill.gradient = e.gradient;
    } else {
      fill.kind = FillKind::kPattern;
      fill.pattern = e.pattern;
      if (!patternsRead_) {
        patterns_ = ReadPatterns(doc_.layout);
        patternsRead_ = true;
      }
      if (e.pattern.align) {
        fill.pattern.phaseX += layer_.rect.x;
        fill.pattern.phaseY += layer_.rect.y;
      }
    }
    const Pixels drawn = DrawFill(fill, patterns_, doc_.width, doc_.height, area_, bounds);
    for (size_t i = 0; i < colors.size() && i < drawn.size(); ++i) colors[i] = drawn[i];
    return colors;
  }

  // The bounds of a shape layer's path (its vector mask's anchor points),
  // which a gradient aligned with the layer spans.
  std::optional<Rect> PathBounds() const {
    const PsdBlock* block = FindBlock(layer_.record.blocks, "vmsk");
    if (!block) block = FindBlock(layer_.record.blocks, "vsms");
    if (!block || block->data.size() < 8 + 26) return std::nullopt;
    const std::vector<uint8_t>& d = block->data;
    const auto fixed = [&](size_t at) {
      const auto v = static_cast<int32_t>(uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3]);
      return v / 16777216.0;
    };
    double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
    for (size_t at = 8; at + 26 <= d.size(); at += 26) {
      const int selector = d[at] << 8 | d[at + 1];
      if (selector != 1 && selector != 2 && selector != 4 && selector != 5) continue;
      const double y = fixed(at + 2 + 8) * doc_.height, x = fixed(at + 2 + 12) * doc_.width;
      left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
    if (right <= left || bottom <= top || right - left > 1e7 || bottom - top > 1e7) return std::nullopt;
    const auto l = static_cast<int32_t>(std::floor(left)), t = static_cast<int32_t>(std::floor(top));
    return Rect{l, t, static_cast<int32_t>(std::ceil(right)) - l, static_cast<int32_t>(std::ceil(bottom)) - t};
  }

  // Colour, gradient and pattern overlays: everywhere on the shape.
  Part Overlay(const LayerEffect& e) {
    Part part;
    part.mode = Mode(e.mode);
    part.opacity = e.opacity;
    part.color = Rgb(e.color);
    if (e.kind != EffectKind::kColorOverlay) {
      part.colors = Paint(e);
      part.alpha = {area_.width, area_.height, std::vector<float>(alpha_.v.size())};
      for (size_t i = 0; i < part.colors.size(); ++i) {
        part.alpha.v[i] = static_cast<float>(Alpha(part.colors[i])) / 255.0f;
        part.colors[i] &= 0xFFFFFFu;
      }
    }
    return part;
  }

  // Stroke: coverage = clamp(size + a - d) from the shape outwards (d the
  // distance to the nearest pixel of the shape, a its alpha), and from the
  // outside inwards on the inverted alpha; a centre stroke is half of each.
  Part Stroke(const LayerEffect& e, bool inside) {
    Part part;
    part.mode = Mode(e.mode);
    part.opacity = e.opacity;
    part.color = Rgb(e.color);
    part.below = !inside;
    const double size = e.position == StrokePosition::kCenter ? e.size / 2 : e.size;
    std::vector<uint8_t> on(alpha_.v.size());
    ForEach(on.size(), options_.threads, [&](size_t i) { on[i] = inside ? alpha_.v[i] < 1 : alpha_.v[i] > 0; });
    std::vector<float> d;
    std::vector<int32_t> nearest;
    DistanceTransform(on, area_.width, area_.height, inside, d, nearest, options_.threads);
    part.alpha = {area_.width, area_.height, std::vector<float>(on.size())};
    ForEach(on.size(), options_.threads, [&](size_t i) {
      float a = 1;
      if (nearest[i] >= 0) a = inside ? 1 - alpha_.v[static_cast<size_t>(nearest[i])] : alpha_.v[static_cast<size_t>(nearest[i])];
      part.alpha.v[i] = std::clamp(static_cast<float>(size) + a - d[i], 0.0f, 1.0f);
    });
    if (e.paint != EffectPaint::kColor) {
      part.colors = Paint(e);
      for (size_t i = 0; i < part.colors.size(); ++i) {
        part.alpha.v[i] *= static_cast<float>(Alpha(part.colors[i])) / 255.0f;
        part.colors[i] &= 0xFFFFFFu;
      }
    }
    return part;
  }

  // Bevel and emboss: a height map (the alpha blurred), its Sobel slope
  // lit by the light; the highlight and the shadow painted on the layer
  // (inner bevel, the inner half of an emboss) or under it (outer bevel,
  // the outer half).
  void Bevel(const LayerEffect& e, bool below, std::vector<Part>& parts) const {
    const bool outer = e.style == BevelStyle::kOuter;
    const bool emboss = e.style == BevelStyle::kEmboss || e.style == BevelStyle::kPillow;
    if (below && !outer && !emboss) return;
    if (!below && outer) return;
    if (e.style == BevelStyle::kStrokeEmboss) return;  // needs a stroke: not drawn
    double size = e.size;
    if (emboss) size = std::ceil(size / 2);
    const int32_t w = BlurWidth(size);
    Plane height = alpha_;
    BoxBlur2(height.v, height.width, height.height, size, 0, options_.threads);
    const double k = (outer ? std::max(1.0, std::max(w, 1) * e.depth) : std::max(w, 1) * e.depth) *
                     (e.down ? -1 : 1) * (e.style == BevelStyle::kPillow && below ? -1 : 1);
    const double angle = e.angle * std::numbers::pi / 180, altitude = e.altitude * std::numbers::pi / 180;
    const double lx = std::cos(altitude) * std::cos(angle), ly = -std::cos(altitude) * std::sin(angle),
                 lz = std::sin(altitude);
    const double flat = lz;
    Plane shade{area_.width, area_.height, std::vector<float>(alpha_.v.size())};
    const std::vector<float> gloss = ContourTable(e.contour);
    ForLines(area_.height, static_cast<int64_t>(alpha_.v.size()) * 8, options_.threads, [&](int32_t y) {
      for (int32_t x = 0; x < area_.width; ++x) {
        const auto h = [&](int32_t dx, int32_t dy) { return static_cast<double>(height.get(x + dx, y + dy, 0)); };
        const double gx = (h(1, -1) + 2 * h(1, 0) + h(1, 1) - h(-1, -1) - 2 * h(-1, 0) - h(-1, 1)) / 8;
        const double gy = (h(-1, 1) + 2 * h(0, 1) + h(1, 1) - h(-1, -1) - 2 * h(0, -1) - h(1, -1)) / 8;
        const double nx = -k * gx, ny = -k * gy;
        const double s = (nx * lx + ny * ly + lz) / std::sqrt(nx * nx + ny * ny + 1);
        shade.at(x, y) = static_cast<float>(s - flat);
      }
    });
    if (e.soften >= 0.5) BoxBlur2(shade.v, shade.width, shade.height, e.soften, 0, options_.threads);
    Part highlight, shadow;
    highlight.mode = Mode(e.highlightMode), shadow.mode = Mode(e.shadowMode);
    highlight.opacity = e.highlightOpacity, shadow.opacity = e.shadowOpacity;
    highlight.color = Rgb(e.highlightColor), shadow.color = Rgb(e.shadowColor);
    highlight.below = shadow.below = below;
    highlight.knockedOut = shadow.knockedOut = true;
    highlight.alpha = shadow.alpha = {area_.width, area_.height, std::vector<float>(alpha_.v.size())};
    ForEach(shade.v.size(), options_.threads, [&](size_t i) {
      const double s = shade.v[i];
      double hi = std::clamp(s / (1 - flat), 0.0, 1.0), lo = std::clamp(-s / flat, 0.0, 1.0);
      if (!e.contour.linear()) {
        // The gloss contour maps the shading from full shadow to full light.
        const double t = ApplyContour(gloss, static_cast<float>(std::clamp(0.5 + (hi - lo) / 2, 0.0, 1.0)));
        hi = std::max(0.0, 2 * t - 1), lo = std::max(0.0, 1 - 2 * t);
      }
      // Outside the shape only where the blurred alpha reaches.
      const bool there = below ? (height.v[i] > 0 && alpha_.v[i] < 1) : true;
      highlight.alpha.v[i] = there ? static_cast<float>(hi) : 0;
      shadow.alpha.v[i] = there ? static_cast<float>(lo) : 0;
    });
    parts.push_back(std::move(shadow));
    parts.push_back(std::move(highlight));
  }

  // The parts over the canvas, row by row: the parts below onto the
  // canvas; then, within the shape, the backdrop without the parts knocked
  // out, the layer at its fill in its mode and the parts above it, laid
  // over the canvas at the layer's alpha times its opacity (and the clip's,
  // and the layer mask's when it hides the effects).
  void Compose(std::span<uint32_t> canvas, const std::vector<Part>& parts, const EffectsClip* clip) const {
    const BlendMode layerMode = BlendModeOfKey(std::string_view(layer_.record.blendMode, 4)).value_or(BlendMode::kNormal);
    const auto opacity = static_cast<uint8_t>(layer_.record.opacity);
    const double fill = layer_.record.fill / 255.0;
    const Rect drawn = Drawn();
    if (drawn.width == 0) return;
    const bool group = fx_.interiorAsGroup;
    const bool hides = fx_.layerMaskHides && !layer_.mask.empty();
    ForLines(drawn.height, int64_t{drawn.width} * drawn.height * static_cast<int64_t>(parts.size() + 1),
             options_.threads, [&](int32_t row) {
      const int32_t y = drawn.y + row, ay = y - area_.y;
      const auto n = static_cast<size_t>(drawn.width);
      std::vector<uint32_t> src(n), backdrop(n), group_(n);
      std::vector<uint8_t> cover(n, 255);
      uint32_t* line = canvas.data() + static_cast<size_t>(y) * static_cast<size_t>(doc_.width) + drawn.x;
      for (size_t i = 0; i < n; ++i) {
        const int32_t x = drawn.x + static_cast<int32_t>(i);
        uint32_t c = 255;
        if (clip) {
          const int32_t cx = x - clip->rect.x, cy = y - clip->rect.y;
          c = (cx < 0 || cy < 0 || cx >= clip->rect.width || cy >= clip->rect.height)
                  ? 0
                  : clip->alpha[static_cast<size_t>(cy) * static_cast<size_t>(clip->rect.width) + static_cast<size_t>(cx)];
        }
        if (hides) c = c * MaskAt(x, y) / 255;
        cover[i] = static_cast<uint8_t>(c);
      }
      const auto partRow = [&](const Part& part, bool scaleByCover) {
        for (size_t i = 0; i < n; ++i) {
          const size_t k = Index(drawn.x - area_.x + static_cast<int32_t>(i), ay);
          const double a = (part.alpha.v.empty() ? 1.0 : part.alpha.v[k]) * part.opacity *
                           (scaleByCover ? cover[i] / 255.0 : 1.0);
          const uint32_t rgb = part.colors.empty() ? part.color : part.colors[k];
          src[i] = rgb | static_cast<uint32_t>(std::clamp(a, 0.0, 1.0) * 255 + 0.5) << 24;
        }
      };
      const auto blend = [&](BlendMode mode, uint32_t* dst, uint8_t opacity_) {
        BlendRow(mode, {.dst = dst, .src = src.data(), .count = static_cast<int32_t>(n), .opacity = opacity_,
                              .x = drawn.x, .y = y});
      };
      // Below: parts not knocked out, then the backdrop the shape sees, then the rest.
      for (const Part& part : parts) {
        if (!part.below || part.knockedOut) continue;
        partRow(part, true);
        blend(part.mode, line, opacity);
      }
      std::copy_n(line, n, backdrop.begin());
      for (const Part& part : parts) {
        if (!part.below || !part.knockedOut) continue;
        partRow(part, true);
        blend(part.mode, line, opacity);
      }
      // The layer and the parts above it.
      for (size_t i = 0; i < n; ++i) {
        const size_t k = Index(drawn.x - area_.x + static_cast<int32_t>(i), ay);
        src[i] = color_[k] | static_cast<uint32_t>(std::lround(group ? 255 : fill * 255)) << 24;
      }
      uint32_t* g = group_.data();
      if (group || (layerMode == BlendMode::kNormal && layer_.record.fill == 255)) {
        std::copy(src.begin(), src.end(), group_.begin());  // opaque over the backdrop: the layer itself
      } else {
        std::copy(backdrop.begin(), backdrop.end(), group_.begin());
        blend(layerMode, g, 255);
      }
      for (const Part& part : parts) {
        if (part.below) continue;
        partRow(part, false);
        blend(part.mode, g, 255);
      }
      if (group) {
        for (size_t i = 0; i < n; ++i) src[i] = (group_[i] & 0xFFFFFFu) | static_cast<uint32_t>(std::lround(fill * Alpha(group_[i]))) << 24;
        std::copy(backdrop.begin(), backdrop.end(), group_.begin());
        blend(layerMode, g, 255);
      }
      // Over the canvas at the layer's alpha.
      for (size_t i = 0; i < n; ++i) {
        const size_t k = Index(drawn.x - area_.x + static_cast<int32_t>(i), ay);
        const double t = alpha_.v[k] * (opacity / 255.0) * (cover[i] / 255.0);
        if (t <= 0) continue;
        const uint32_t b = line[i], o = group_[i];
        const double ab = Alpha(b) / 255.0, ao = Alpha(o) / 255.0;
        const double a = ab + (ao - ab) * t;
        if (a <= 0) {
          line[i] = 0;
          continue;
        }
        uint32_t out = static_cast<uint32_t>(a * 255 + 0.5) << 24;
        for (int c = 0; c < 3; ++c) {
          const double cb = (b >> (8 * c) & 255) * ab, co = (o >> (8 * c) & 255) * ao;
          out |= static_cast<uint32_t>(std::clamp((cb + (co - cb) * t) / a + 0.5, 0.0, 255.0)) << (8 * c);
        }
        line[i] = out;
      }
    });
  }

  uint32_t MaskAt(int32_t x, int32_t y) const {
    const Rect& m = layer_.maskRect;
    const int32_t mx = x - m.x, my = y - m.y;
    if (mx < 0 || my < 0 || mx >= m.width || my >= m.height) return layer_.maskDefault;
    return layer_.mask[static_cast<size_t>(my) * static_cast<size_t>(m.width) + static_cast<size_t>(mx)];
  }

  const Document& doc_;
  const Layer& layer_;
  const LayerEffects& fx_;
  const EffectsOptions& options_;
  Rect area_;
  Plane alpha_;
  std::vector<uint32_t> color_;
  std::vector<Pattern> patterns_;
  bool patternsRead_ = false;
  Reservation memory_;
};

}  // namespace

bool DrawsEffects(const Layer& layer) { return layer.bare && layer.effects.drawn() && !layer.pixels.empty(); }

Rect EffectsRect(const Document& doc, const Layer& layer) {
  if (!DrawsEffects(layer)) return Intersect(layer.rect, {0, 0, doc.width, doc.height});
  const EffectsOptions options;
  const auto j = static_cast<size_t>(&layer - doc.layers.data());
  return Styler(doc, j, options).Drawn();
}

void DrawLayerEffects(std::span<uint32_t> canvas, const Document& doc, size_t j, const EffectsClip* clip,
                      const EffectsOptions& options) {
  Styler styler(doc, j, options);
  styler.Draw(canvas, clip);
}

std::vector<uint8_t> BareCoverage(const Layer& layer) {
  std::vector<uint8_t> alpha(layer.pixels.size());
  const uint32_t k = layer.record.opacity * uint32_t{layer.record.fill};
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<uint8_t>((Alpha(layer.pixels[i]) * k + 32512) / 65025);
  return alpha;
}

void BoxBlur2(std::vector<float>& plane, int32_t width, int32_t height, double size, float outside, int threads) {
  const int32_t w = BlurWidth(size);
  if (w == 0 || width <= 0 || height <= 0) return;
  std::vector<float> other(plane.size());
  // Two passes; an even width centres the pair by shifting the second.
  const int32_t first = w / 2, second = w - 1 - w / 2;
  const int64_t work = static_cast<int64_t>(plane.size());
  for (int pass = 0; pass < 2; ++pass) {
    const int32_t before = pass == 0 ? first : second;
    ForLines(height, work, threads, [&](int32_t y) {
      const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
      BoxLine(plane.data() + row, other.data() + row, width, 1, w, before, outside);
    });
    // Down the columns in blocks, a running sum per column of the block.
    constexpr int32_t kBlock = 64;
    ForLines((width + kBlock - 1) / kBlock, work, threads, [&](int32_t block) {
      const int32_t x0 = block * kBlock, n = std::min(kBlock, width - x0);
      double sums[kBlock];
      const auto at = [&](int32_t y, int32_t x) -> float {
        return (y < 0 || y >= height) ? outside : other[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x0 + x)];
      };
      const int32_t after = w - 1 - before;
      const float scale = 1.0f / static_cast<float>(w);
      for (int32_t x = 0; x < n; ++x) {
        sums[x] = 0;
        for (int32_t k = -before; k <= after; ++k) sums[x] += at(k, x);
      }
      for (int32_t y = 0; y < height; ++y) {
        float* out = plane.data() + static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x0);
        for (int32_t x = 0; x < n; ++x) {
          out[x] = static_cast<float>(sums[x]) * scale;
          sums[x] += at(y + after + 1, x) - at(y - before, x);
        }
      }
    });
  }
}

void DistanceTransform(const std::vector<uint8_t>& on, int32_t width, int32_t height, bool outsideOn,
                       std::vector<float>& distance, std::vector<int32_t>& nearest, int threads) {
  // With the outside on, a frame of one pixel around the plane stands for it.
  const int32_t pad = outsideOn ? 1 : 0, w = width + 2 * pad, h = height + 2 * pad;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<float> column(n);
  std::vector<int32_t> columnArg(n);
  const auto isOn = [&](int32_t x, int32_t y) {
    const int32_t px = x - pad, py = y - pad;
    if (px < 0 || py < 0 || px >= width || py >= height) return true;
    return on[static_cast<size_t>(py) * static_cast<size_t>(width) + static_cast<size_t>(px)] != 0;
  };
  const int64_t work = static_cast<int64_t>(n) * 4;
  ForLines(w, work, threads, [&](int32_t x) {
    std::vector<float> f(static_cast<size_t>(h)), d(static_cast<size_t>(h)), z(static_cast<size_t>(h) + 1);
    std::vector<int32_t> arg(static_cast<size_t>(h)), v(static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y) f[static_cast<size_t>(y)] = isOn(x, y) ? 0 : kFar;
    Edt1D(f.data(), h, d.data(), arg.data(), v.data(), z.data());
    for (int32_t y = 0; y < h; ++y) {
      column[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = d[static_cast<size_t>(y)];
      columnArg[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = arg[static_cast<size_t>(y)];
    }
  });
  distance.assign(static_cast<size_t>(width) * static_cast<size_t>(height), kFar);
  nearest.assign(distance.size(), -1);
  ForLines(height, work, threads, [&](int32_t py) {
    const int32_t y = py + pad;
    std::vector<float> d(static_cast<size_t>(w)), z(static_cast<size_t>(w) + 1);
    std::vector<int32_t> arg(static_cast<size_t>(w)), v(static_cast<size_t>(w));
    const float* f = column.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    Edt1D(f, w, d.data(), arg.data(), v.data(), z.data());
    for (int32_t px = 0; px < width; ++px) {
      const int32_t x = px + pad;
      const size_t out = static_cast<size_t>(py) * static_cast<size_t>(width) + static_cast<size_t>(px);
      const int32_t ax = arg[static_cast<size_t>(x)];
      if (ax < 0) continue;
      const int32_t ay = columnArg[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(ax)];
      distance[out] = std::sqrt(d[static_cast<size_t>(x)]);
      const int32_t nx = ax - pad, ny = ay - pad;
      nearest[out] = (nx < 0 || ny < 0 || nx >= width || ny >= height)
                         ? -1
                         : ny * width + nx;
    }
  });
}

std::vector<float> ContourTable(const Contour& contour) {
  std::vector<float> table(257);
  if (contour.points.size() < 2) {
    for (int i = 0; i <= 256; ++i) table[static_cast<size_t>(i)] = std::min(1.0f, static_cast<float>(i) / 255.0f);
    return table;
  }
  const std::vector<ContourPoint>& p = contour.points;
  for (int i = 0; i <= 256; ++i) {
    const double x = std::min(255, i);
    double y;
    if (x <= p.front().x) {
      y = p.front().y;
    } else if (x >= p.back().x) {
      y = p.back().y;
    } else {
      size_t k = 0;
      while (k + 2 < p.size() && x >= p[k + 1].x) ++k;
      const double span = p[k + 1].x - p[k].x;
      y = span > 0 ? p[k].y + (p[k + 1].y - p[k].y) * (x - p[k].x) / span : p[k + 1].y;
    }
    table[static_cast<size_t>(i)] = static_cast<float>(std::clamp(y / 255, 0.0, 1.0));
  }
  return table;
}

float ApplyContour(const std::vector<float>& table, float t) {
  const float x = std::clamp(t, 0.0f, 1.0f) * 255.0f;
  const auto i = static_cast<size_t>(x);
  const float f = x - static_cast<float>(i);
  return table[i] + (table[i + 1] - table[i]) * f;
}

}  // namespace psdcomp
