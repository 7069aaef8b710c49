// Layer effects: the blur and the distance transform against direct
// computations, the contour table, each effect drawn on a small layer
// against its value worked out by hand, two documents of the editor's
// against their composites, the rectangle a layer with effects covers, and
// the readers of the effects blocks on built and hostile bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "descriptor_bytes.h"
#include "psd/document.h"
#include "psd/effects.h"
#include "render/effects.h"

namespace psdcomp {
namespace {

// The two-box kernel of width w (the second box shifted when w is even),
// applied directly across then down, for comparison with BoxBlur2.
std::vector<float> DirectBlur(const std::vector<float>& in, int32_t w, int32_t h, int32_t width, float outside) {
  std::vector<double> kernel(static_cast<size_t>(2 * width), 0);  // offsets -width .. width - 1
  const int32_t first = width / 2, second = width - 1 - width / 2;
  for (int32_t a = -first; a <= width - 1 - first; ++a) {
    for (int32_t b = -second; b <= width - 1 - second; ++b) kernel[static_cast<size_t>(a + b + width)] += 1.0 / (width * width);
  }
  const auto at = [&](const std::vector<float>& p, int32_t x, int32_t y) -> double {
    if (x < 0 || y < 0 || x >= w || y >= h) return outside;
    return p[static_cast<size_t>(y * w + x)];
  };
  std::vector<float> across(in.size()), out(in.size());
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      double sum = 0;
      for (int32_t k = -width; k < width; ++k) sum += kernel[static_cast<size_t>(k + width)] * at(in, x + k, y);
      across[static_cast<size_t>(y * w + x)] = static_cast<float>(sum);
    }
  }
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      double sum = 0;
      for (int32_t k = -width; k < width; ++k) {
        const int32_t yy = y + k;
        sum += kernel[static_cast<size_t>(k + width)] *
               ((yy < 0 || yy >= h) ? outside : across[static_cast<size_t>(yy * w + x)]);
      }
      out[static_cast<size_t>(y * w + x)] = static_cast<float>(sum);
    }
  }
  return out;
}

TEST(EffectsBlur, TwoBoxesOfTheSizesWidthAsADirectConvolution) {
  struct Case {
    double size;
    int32_t width;  // max(2, round(size))
    float outside;
  };
  const Case cases[] = {{1, 2, 0}, {2, 2, 0}, {3, 3, 0}, {6, 6, 1}, {7.4, 7, 0}, {11, 11, 1}};
  std::mt19937 random(7);
  // Content with a margin of the outside value around it, as the effects
  // lay out their work (the passes see the outside value beyond the plane).
  // Tall enough for several bands of rows (64 or four widths each).
  const int32_t w = 47, h = 161;
  for (const Case& c : cases) {
    std::vector<float> plane(static_cast<size_t>(w * h), c.outside);
    for (int32_t y = 12; y < h - 12; ++y) {
      for (int32_t x = 12; x < w - 12; ++x) plane[static_cast<size_t>(y * w + x)] = static_cast<float>(random() % 256) / 255.0f;
    }
    std::vector<float> blurred = plane;
    BoxBlur2(blurred, w, h, c.size, c.outside, 3);
    const std::vector<float> direct = DirectBlur(plane, w, h, c.width, c.outside);
    for (size_t i = 0; i < plane.size(); ++i) ASSERT_NEAR(blurred[i], direct[i], 1e-5) << "size " << c.size << " at " << i;
  }
  // Sizes 1 and 2 both give [1 2 1] / 4: one pixel spreads to its
  // neighbours by a quarter.
  std::vector<float> dot(9, 0);
  dot[4] = 1;
  BoxBlur2(dot, 3, 3, 1, 0, 1);
  EXPECT_NEAR(dot[4], 0.25, 1e-6);
  EXPECT_NEAR(dot[1], 0.125, 1e-6);
  EXPECT_NEAR(dot[0], 0.0625, 1e-6);
  // Below half a pixel: unchanged.
  const std::vector<float> plane(static_cast<size_t>(w * h), 0.5f);
  std::vector<float> same = plane;
  BoxBlur2(same, w, h, 0.4, 0, 1);
  EXPECT_EQ(same, plane);
}

TEST(EffectsDistance, TheNearestOnPixelByBruteForce) {
  std::mt19937 random(11);
  // Unbounded, and within a reach (beyond it far, or exact).
  for (const int32_t reach : {0, 1, 3}) {
    for (const bool outsideOn : {false, true}) {
      for (int round = 0; round < 6; ++round) {
        const int32_t w = 9 + round, h = reach ? 30 + 7 * round : 13 - round;  // tall: several bands of rows
        std::vector<uint8_t> on(static_cast<size_t>(w * h));
        for (uint8_t& v : on) v = random() % (reach ? 23 : 7) == 0;
        std::vector<float> distance;
        std::vector<int32_t> nearest;
        DistanceTransform(on, w, h, outsideOn, distance, nearest, 2, nullptr, reach);
        for (int32_t y = 0; y < h; ++y) {
          for (int32_t x = 0; x < w; ++x) {
            double best = 1e9;
            for (int32_t v = -1; v <= h; ++v) {
              for (int32_t u = -1; u <= w; ++u) {
                const bool inside = u >= 0 && v >= 0 && u < w && v < h;
                if (inside ? !on[static_cast<size_t>(v * w + u)] : !outsideOn) continue;
                best = std::min(best, std::hypot(u - x, v - y));
              }
            }
            const size_t i = static_cast<size_t>(y * w + x);
            if (reach > 0 && best > reach && distance[i] >= 1e8f) {
              EXPECT_EQ(nearest[i], -1);
              continue;
            }
            if (best >= 1e9) {
              EXPECT_GE(distance[i], 1e8f);
              continue;
            }
            ASSERT_NEAR(distance[i], best, 1e-4) << x << "," << y;
            if (reach > 0 && !outsideOn && nearest[i] >= 0) {
              // Within a reach, the nearest is the one of its column
              // nearest (the upper on a tie) of the leftmost column of
              // those nearest: the stroke reads that pixel's alpha. (With
              // the outside on, its frame has columns of its own.)
              int32_t expected = -1;
              double least = 1e9;
              for (int32_t u = std::max(0, x - reach); u <= std::min(w - 1, x + reach); ++u) {
                for (int32_t k = 0; k <= reach; ++k) {
                  const int32_t up = y - k, down = y + k;
                  const int32_t v = up >= 0 && on[static_cast<size_t>(up * w + u)] ? up
                                    : down < h && on[static_cast<size_t>(down * w + u)] ? down
                                                                                          : -1;
                  if (v < 0) continue;
                  if (std::hypot(u - x, v - y) < least) least = std::hypot(u - x, v - y), expected = v * w + u;
                  break;
                }
              }
              EXPECT_EQ(nearest[i], expected) << x << "," << y << " reach " << reach;
            }
            if (nearest[i] >= 0) {
              const int32_t nx = nearest[i] % w, ny = nearest[i] / w;
              EXPECT_TRUE(on[static_cast<size_t>(nearest[i])]);
              EXPECT_NEAR(std::hypot(nx - x, ny - y), best, 1e-4);
            }
          }
        }
      }
    }
  }
}

TEST(EffectsContour, StraightLinesBetweenThePoints) {
  const std::vector<float> linear = ContourTable({});
  EXPECT_FLOAT_EQ(ApplyContour(linear, 0.5f), 0.5f);
  // A "Linear" contour with an extra point acts as a gain with clipping.
  Contour gain{"Linear", {{0, 0, false}, {161, 255, false}, {255, 255, false}}};
  const std::vector<float> table = ContourTable(gain);
  EXPECT_NEAR(ApplyContour(table, 80.5f / 255), 0.5, 1e-6);
  EXPECT_FLOAT_EQ(ApplyContour(table, 0.9f), 1.0f);
  Contour cone{"Cone", {{0, 0, true}, {127.5, 255, true}, {255, 0, true}}};
  EXPECT_NEAR(ApplyContour(ContourTable(cone), 1.0f), 0.0, 1e-6);
  EXPECT_NEAR(ApplyContour(ContourTable(cone), 0.25f), 0.5, 1e-3);
}

uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

// A document of one bare layer of `size` opaque pixels of `colour` at
// (at, at) on a canvas of 12 x 12, with `effects`.
Document OneLayer(std::vector<LayerEffect> effects, int32_t size = 4, int32_t at = 4, uint32_t colour = Rgba(200, 0, 0, 255)) {
  Document doc;
  doc.path = "effects.psd";
  doc.width = doc.height = 12;
  Layer& layer = doc.layers.emplace_back();
  layer.rect = {at, at, size, size};
  layer.record.left = at, layer.record.top = at, layer.record.right = at + size, layer.record.bottom = at + size;
  layer.pixels.assign(static_cast<size_t>(size * size), colour);
  layer.place.visible = true;
  layer.place.parent = -1;
  layer.effects.effects = std::move(effects);
  layer.bare = true;
  return doc;
}

std::vector<uint32_t> Draw(const Document& doc, uint32_t background = 0) {
  std::vector<uint32_t> canvas(static_cast<size_t>(doc.width * doc.height), background);
  DrawLayerEffects(canvas, doc, 0, nullptr, {.threads = 2});
  return canvas;
}

uint32_t At(const std::vector<uint32_t>& canvas, int32_t x, int32_t y) { return canvas[static_cast<size_t>(y * 12 + x)]; }

int Channel(uint32_t p, int c) { return static_cast<int>(p >> (8 * c) & 255); }

TEST(Effects, EachOnASmallLayerAsWorkedOutByHand) {
  LayerEffect shadow;  // hard, two pixels to the left of a light from the right (angle 0)
  shadow.kind = EffectKind::kDropShadow;
  shadow.color = {0, 0, 255};
  shadow.angle = 0, shadow.distance = 2, shadow.size = 0, shadow.opacity = 1;
  LayerEffect outside;  // one pixel outside, diagonal corners partly
  outside.kind = EffectKind::kStroke;
  outside.color = {0, 255, 0}, outside.size = 1;
  LayerEffect inside = outside;
  inside.position = StrokePosition::kInside;
  LayerEffect overlay;
  overlay.kind = EffectKind::kColorOverlay;
  overlay.color = {0, 0, 100}, overlay.opacity = 0.5;

  struct Case {
    const char* name;
    LayerEffect effect;
    int32_t x, y;
    uint32_t expected;
  };
  const Case cases[] = {
      {"shadow beside the layer", shadow, 2, 5, Rgba(0, 0, 255, 255)},
      {"shadow under the layer is hidden", shadow, 4, 5, Rgba(200, 0, 0, 255)},
      {"no shadow on the other side", shadow, 8, 5, 0},
      {"outside stroke beside an edge", outside, 3, 5, Rgba(0, 255, 0, 255)},
      {"outside stroke at a corner: 2 - sqrt(2)", outside, 3, 3, Rgba(0, 255, 0, 149)},
      {"no outside stroke two pixels out", outside, 2, 5, 0},
      {"inside stroke on the edge", inside, 4, 6, Rgba(0, 255, 0, 255)},
      {"no inside stroke within", inside, 5, 5, Rgba(200, 0, 0, 255)},
      {"half a colour overlay", overlay, 5, 5, Rgba(100, 0, 50, 255)},
      {"no colour overlay outside", overlay, 2, 2, 0},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> canvas = Draw(OneLayer({c.effect}));
    const uint32_t got = At(canvas, c.x, c.y);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(Channel(got, k), Channel(c.expected, k), 1) << c.name << ", channel " << k;
  }
}

// What the layer is and what it is kept from, on a red layer over an
// opaque backdrop:
// - a type layer's soft edge mixes in the text gamma (over linear light,
//   1.45 for the editor's own anti-aliasing): a black overlay at alpha 128
//   over white gives sRGB((1 - 128/255)^1.45), not 127;
// - a layer kept from blending into blue (brst [2]) leaves the backdrop's
//   blue, its effects' too;
// - satin moves the shape the whole distance each way: at distance 2 along
//   the rows, the pixel one in from the left edge of an 8 x 8 layer sees the
//   outside on one side and the shape on the other (half the distance: the
//   shape on both).
TEST(Effects, TypeLayersKeptChannelsAndSatin) {
  LayerEffect black;
  black.kind = EffectKind::kColorOverlay;
  black.color = {0, 0, 0};
  LayerEffect satin;
  satin.kind = EffectKind::kSatin;
  satin.color = {0, 0, 0}, satin.opacity = 1;
  satin.angle = 0, satin.distance = 2, satin.size = 0;

  const auto soft = [&](PsdKind kind) {
    Document doc = OneLayer({black});
    doc.layout.colorMode = 3;  // RGB
    doc.layers[0].record.kind = kind;
    doc.layers[0].pixels[5] = Rgba(200, 0, 0, 128);  // (5, 5)
    return doc;
  };
  const Document type = soft(PsdKind::kText), pixel = soft(PsdKind::kPixel);
  Document kept = OneLayer({black});
  kept.layers[0].record.blocks.push_back({"brst", {0, 0, 0, 2}});
  struct Case {
    const char* name;
    const Document* doc;
    uint32_t backdrop;
    int32_t x, y;
    uint32_t expected;
  };
  const double linear = std::pow(1 - 128 / 255.0, 1.45);
  const auto mixed = static_cast<uint32_t>(std::lround(255 * (1.055 * std::pow(linear, 1 / 2.4) - 0.055)));
  const Document satined = OneLayer({satin}, 8, 2);
  const Case cases[] = {
      {"type edge on the text gamma", &type, Rgba(255, 255, 255, 255), 5, 5, Rgba(mixed, mixed, mixed, 255)},
      {"type inside as it is", &type, Rgba(255, 255, 255, 255), 6, 6, Rgba(0, 0, 0, 255)},
      {"pixel edge mixed straight", &pixel, Rgba(255, 255, 255, 255), 5, 5, Rgba(127, 127, 127, 255)},
      {"blue kept", &kept, Rgba(90, 90, 90, 255), 5, 5, Rgba(0, 0, 90, 255)},
      {"satin one in from the edge", &satined, 0, 3, 5, Rgba(0, 0, 0, 255)},
      {"no satin in the middle", &satined, 0, 5, 5, Rgba(200, 0, 0, 255)},
  };
  for (const Case& c : cases) {
    const uint32_t got = At(Draw(*c.doc, c.backdrop), c.x, c.y);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(Channel(got, k), Channel(c.expected, k), 1) << c.name << ", channel " << k;
  }
}

// A document of the editor's drawn layer by layer with its effects, against
// the composite stored in it: how many pixels are more than 8 steps off on
// premultiplied values, and the mean step.
struct Grade {
  int far = 0;
  double mean = 0;
};
Grade DrawnAgainstTheComposite(const std::string& name) {
  const Document doc = LoadDocument(FIXTURES_DIR "/" + name, {.storedComposite = true});
  const size_t n = static_cast<size_t>(doc.width) * static_cast<size_t>(doc.height);
  EXPECT_EQ(doc.composite.size(), n) << name;
  if (doc.composite.size() != n) return {1 << 30, 255};
  std::vector<uint32_t> canvas(n, 0);
  for (size_t j = 0; j < doc.layers.size(); ++j) {
    EXPECT_TRUE(DrawsEffects(doc.layers[j])) << name << ", record " << j;
    DrawLayerEffects(canvas, doc, j, nullptr, {.threads = 2});
  }
  const auto premultiplied = [](uint32_t p, int k) { return k == 3 ? Channel(p, 3) : (Channel(p, k) * Channel(p, 3) + 127) / 255; };
  Grade grade;
  for (size_t i = 0; i < n; ++i) {
    int worst = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = std::abs(premultiplied(canvas[i], k) - premultiplied(doc.composite[i], k));
      worst = std::max(worst, d);
      grade.mean += d;
    }
    grade.far += worst > 8;
  }
  grade.mean /= static_cast<double>(4 * n);
  return grade;
}

// Two documents of the editor's, each 32 x 32:
// - shape-fx2: a polygon with a gradient overlay under the same polygon at
//   fill 0 with a 4-pixel inside stroke. The gradient spans the path as it
//   lies (not rounded to whole pixels), and the stroke's inner rim follows
//   the soft edge: exact (rounded bounds alone are 3 to 7 steps off within).
// - fill-opacity: a type layer at fill 0 with a pattern overlay at 80 %. The
//   pattern starts at the layer's reference point, (0, 1), not at the corner
//   of its pixels, (5, 5): exact.
TEST(Effects, TheEditorsDocumentsOfEffectsOnShapeAndTypeLayers) {
  const Grade shape = DrawnAgainstTheComposite("shape-fx2.psd");
  EXPECT_EQ(shape.far, 0);
  EXPECT_LE(shape.mean, 0.05);
  const Grade type = DrawnAgainstTheComposite("fill-opacity.psd");
  EXPECT_EQ(type.far, 0);
  EXPECT_LE(type.mean, 0.01);
}

// The length of the shortest path from (0, 0) to (u, v) in moves (1, 0),
// (1, 1) and (2, 1) (turned and mirrored), each as long as it is: the
// distance a stroke measures.
double Chamfer(int32_t u, int32_t v) {
  u = std::abs(u), v = std::abs(v);
  if (u < v) std::swap(u, v);
  if (u >= 2 * v) return (u - 2 * v) + v * std::sqrt(5.0);
  return (2 * v - u) * std::sqrt(2.0) + (u - v) * std::sqrt(5.0);
}

// A stroke's coverage is the largest clamp(size + a - c) over all the
// shape's pixels (c the chamfer distance to one, a its alpha; inside,
// 1 - alpha and everything beyond the layer): a faint pixel in front of an
// opaque one does not thin the stroke, and at a square corner the pixel
// beside the last full one on a side is size + 1 - (sqrt 5 + size - 2) =
// 3 - sqrt 5 (195 of 255, as the editor draws sizes 3 and 4). Against that
// maximum taken over every pixel, on a hard square, a soft disc whose rim
// holds every alpha, a strip tall enough to be drawn in bands of rows, and
// spots (and holes in a sheet) a little farther right in each band of rows,
// so that in one band or another a spot's stroke crosses into columns that
// hold nothing of the shape, which the work may pass over.
TEST(Effects, StrokeCoverageIsTheBestOverTheShapesPixelsByChamferDistance) {
  enum class Shape { kSquare, kDisc, kStrip, kSpots, kHoles };
  // A hard square and a soft disc, 6 x 6 at (3, 3) in 12 x 12; a soft wavy
  // strip 8 x 140 at (2, 5) in 12 x 150, cut across by gaps of 5 rows where
  // the bands meet; soft spots of radius 3, one every 64 rows, each 6.4
  // pixels right of the one above, and a sheet with such holes, both
  // 200 x 640 at (0, 0).
  struct Case {
    Shape shape;
    StrokePosition position;
    double size;
  };
  const Case cases[] = {{Shape::kSquare, StrokePosition::kOutside, 3}, {Shape::kSquare, StrokePosition::kInside, 2},
                        {Shape::kDisc, StrokePosition::kOutside, 1},   {Shape::kDisc, StrokePosition::kOutside, 2.5},
                        {Shape::kDisc, StrokePosition::kInside, 1},    {Shape::kDisc, StrokePosition::kInside, 1.5},
                        {Shape::kStrip, StrokePosition::kOutside, 3},  {Shape::kStrip, StrokePosition::kInside, 2},
                        {Shape::kSpots, StrokePosition::kOutside, 4},  {Shape::kHoles, StrokePosition::kInside, 3}};
  for (const Case& c : cases) {
    const bool strip = c.shape == Shape::kStrip, spots = c.shape == Shape::kSpots || c.shape == Shape::kHoles;
    const int32_t left = spots ? 0 : strip ? 2 : 3, top = spots ? 0 : strip ? 5 : 3, w = spots ? 200 : strip ? 8 : 6,
                  h = spots ? 640 : strip ? 140 : 6;
    const int32_t width = spots ? 200 : 12, height = spots ? 640 : strip ? 150 : 12;
    constexpr int32_t kAround = 6;  // the chamfer distance is at least the Euclidean: 6 pixels around are enough
    const auto shapeAlpha = [&](int32_t x, int32_t y) {  // canvas coordinates, in 8 bits
      if (x < left || y < top || x >= left + w || y >= top + h) return 0.0;
      double a = 1;
      if (c.shape == Shape::kDisc) a = std::clamp(3.2 - std::hypot(x - 5.7, y - 5.4), 0.0, 1.0);
      if (strip) a = y >= 50 && y < 80 && y / 5 % 2 == 0 ? 0 : std::clamp(3.1 - std::abs(x - 5.5 - 2 * std::sin(y / 9.0)), 0.0, 1.0);
      if (spots) {
        const int32_t band = y / 64;
        const double spot = std::clamp(3.2 - std::hypot(x - 70.3 - 6.4 * band, y - 32.6 - 64 * band), 0.0, 1.0);
        a = c.shape == Shape::kSpots ? spot : 1 - spot;
      }
      return std::lround(255 * a) / 255.0;
    };
    const int32_t gw = width + 2 * kAround;
    std::vector<double> grid(static_cast<size_t>(gw * (height + 2 * kAround)));
    for (int32_t y = -kAround; y < height + kAround; ++y) {
      for (int32_t x = -kAround; x < width + kAround; ++x) grid[static_cast<size_t>((y + kAround) * gw + x + kAround)] = shapeAlpha(x, y);
    }
    const auto layerAlpha = [&](int32_t x, int32_t y) { return grid[static_cast<size_t>((y + kAround) * gw + x + kAround)]; };
    LayerEffect stroke;
    stroke.kind = EffectKind::kStroke;
    stroke.color = {0, 255, 0}, stroke.size = c.size, stroke.position = c.position;
    Document doc = OneLayer({stroke}, 6, 3);
    Layer& layer = doc.layers[0];
    doc.width = width, doc.height = height;
    layer.rect = {left, top, w, h};
    layer.record.left = left, layer.record.top = top, layer.record.right = left + w, layer.record.bottom = top + h;
    layer.record.fill = 0;  // the stroke alone
    layer.pixels.resize(static_cast<size_t>(w * h));
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const auto a = static_cast<uint32_t>(std::lround(255 * layerAlpha(x + left, y + top)));
        layer.pixels[static_cast<size_t>(y * w + x)] = Rgba(200, 0, 0, a);
      }
    }
    const bool inside = c.position == StrokePosition::kInside;
    const std::vector<uint32_t> canvas = Draw(doc);
    for (int32_t y = 0; y < doc.height; ++y) {
      for (int32_t x = 0; x < doc.width; ++x) {
        const double here = layerAlpha(x, y);
        if (inside ? here == 0 : here > 0) continue;  // outside: under the layer; inside: beyond it
        double best = 0;
        for (int32_t qy = y - kAround; qy <= y + kAround; ++qy) {
          for (int32_t qx = x - kAround; qx <= x + kAround; ++qx) {
            const double a = inside ? 1 - layerAlpha(qx, qy) : layerAlpha(qx, qy);
            if (a > 0) best = std::max(best, std::clamp(c.size + a - Chamfer(qx - x, qy - y), 0.0, 1.0));
          }
        }
        const double expected = 255 * best * (inside ? here : 1);
        EXPECT_NEAR(Channel(canvas[static_cast<size_t>(y * width + x)], 3), expected, 1.01)
            << static_cast<int>(c.shape) << (inside ? " inside" : " outside") << " size " << c.size << " at " << x << ", " << y;
      }
    }
    if (c.shape == Shape::kSquare && !inside) {
      EXPECT_EQ(Channel(At(canvas, 2, 0), 3), 195);  // beside the corner
    }
  }
}

// The planes kept from an earlier layer (EffectsScratch) hold its values,
// and a layer's transparent margin is left out of the work: neither may
// change what is drawn.
TEST(Effects, KeptPlanesAndTransparentMarginsChangeNothing) {
  LayerEffect shadow;
  shadow.kind = EffectKind::kDropShadow;
  shadow.color = {0, 0, 255};
  shadow.angle = 30, shadow.distance = 2, shadow.size = 3, shadow.opacity = 0.8;
  LayerEffect spread = shadow;
  spread.spread = 0.5;
  LayerEffect outside;
  outside.kind = EffectKind::kStroke;
  outside.color = {0, 255, 0}, outside.size = 2;
  LayerEffect inside = outside;
  inside.position = StrokePosition::kInside;
  LayerEffect glow;
  glow.kind = EffectKind::kOuterGlow;
  glow.color = {255, 255, 0}, glow.size = 3, glow.opacity = 0.7;
  const std::vector<std::vector<LayerEffect>> sets = {{shadow}, {spread}, {outside}, {inside}, {glow}, {shadow, outside}};
  // An earlier layer leaves its planes, full of its values, in the scratch.
  EffectsScratch scratch;
  const Document earlier = OneLayer({shadow, outside, inside, glow}, 8, 2, Rgba(10, 20, 30, 255));
  for (const std::vector<LayerEffect>& effects : sets) {
    const std::vector<uint32_t> alone = Draw(OneLayer(effects));
    std::vector<uint32_t> canvas(alone.size(), 0), after(alone.size(), 0);
    DrawLayerEffects(canvas, earlier, 0, nullptr, {.threads = 2, .scratch = &scratch});
    const Document doc = OneLayer(effects);
    DrawLayerEffects(after, doc, 0, nullptr, {.threads = 2, .scratch = &scratch});
    EXPECT_EQ(after, alone) << "after another layer, effect " << static_cast<int>(effects[0].kind);
    // The same shape within a layer of 8 x 8 pixels, the rest transparent.
    Document margin = OneLayer(effects, 8, 2, 0);
    for (int32_t y = 2; y < 6; ++y) {
      for (int32_t x = 2; x < 6; ++x) margin.layers[0].pixels[static_cast<size_t>(y * 8 + x)] = Rgba(200, 0, 0, 255);
    }
    EXPECT_EQ(Draw(margin), alone) << "with a margin, effect " << static_cast<int>(effects[0].kind);
  }
}

// A layer mask that hides the effects ("lmgm") cuts the layer and every
// effect where it is clear, to the backdrop, and changes nothing where it
// is whole: the parts made a band at a time as they are laid (the shadow
// without spread, the stroke) as much as those made whole.
TEST(Effects, AMaskThatHidesEffectsCutsThemWhereItIsClearAndNowhereElse) {
  LayerEffect shadow;
  shadow.kind = EffectKind::kDropShadow;
  shadow.color = {0, 0, 255};
  shadow.angle = 150, shadow.distance = 2, shadow.size = 3, shadow.opacity = 0.8;
  LayerEffect spread = shadow;
  spread.spread = 0.5;
  LayerEffect outside;
  outside.kind = EffectKind::kStroke;
  outside.color = {0, 255, 0}, outside.size = 2, outside.opacity = 0.6;
  const uint32_t backdrop = Rgba(90, 90, 90, 255);
  for (const std::vector<LayerEffect>& effects : std::vector<std::vector<LayerEffect>>{{shadow}, {spread}, {outside}, {shadow, outside}}) {
    const std::vector<uint32_t> whole = Draw(OneLayer(effects), backdrop);
    Document doc = OneLayer(effects);
    Layer& layer = doc.layers[0];
    layer.effects.layerMaskHides = true;
    layer.maskRect = {0, 0, 12, 12};
    layer.mask.assign(144, 255);
    for (int32_t y = 0; y < 12; ++y) {
      for (int32_t x = 6; x < 12; ++x) layer.mask[static_cast<size_t>(y * 12 + x)] = 0;
    }
    const std::vector<uint32_t> cut = Draw(doc, backdrop);
    ASSERT_NE(whole[5 * 12 + 8], backdrop);  // something to cut
    for (int32_t y = 0; y < 12; ++y) {
      for (int32_t x = 0; x < 12; ++x) {
        EXPECT_EQ(At(cut, x, y), x < 6 ? At(whole, x, y) : backdrop) << "at " << x << ", " << y << ", effect " << static_cast<int>(effects[0].kind);
      }
    }
  }
}

TEST(Effects, FillOpacityHidesThePixelsNotTheEffectsOpacityScalesBoth) {
  LayerEffect overlay;
  overlay.kind = EffectKind::kColorOverlay;
  overlay.color = {0, 0, 200};
  LayerEffect shadow;
  shadow.kind = EffectKind::kDropShadow;
  shadow.angle = 0, shadow.distance = 2, shadow.opacity = 1;
  Document doc = OneLayer({overlay, shadow});
  doc.layers[0].record.fill = 0;
  std::vector<uint32_t> canvas = Draw(doc);
  EXPECT_EQ(At(canvas, 5, 5), Rgba(0, 0, 200, 255));  // the overlay at full strength over nothing
  EXPECT_EQ(At(canvas, 2, 5), Rgba(0, 0, 0, 255));    // the shadow beside it
  doc.layers[0].record.fill = 255;
  doc.layers[0].record.opacity = 128;
  canvas = Draw(doc);
  EXPECT_NEAR(Channel(At(canvas, 7, 5), 3), 128, 1);  // the layer beyond its shadow
  EXPECT_NEAR(Channel(At(canvas, 2, 5), 3), 128, 1);
}

TEST(Effects, BlurredShadowFollowsTheTwoBoxKernel) {
  LayerEffect shadow;
  shadow.kind = EffectKind::kDropShadow;
  shadow.size = 2, shadow.distance = 0, shadow.opacity = 1;
  // One pixel: beside it the shadow is [1 2 1]/4 across times 2/4 down.
  const std::vector<uint32_t> canvas = Draw(OneLayer({shadow}, 1, 5));
  EXPECT_NEAR(Channel(At(canvas, 4, 5), 3), 255 * 0.125, 1);
  EXPECT_NEAR(Channel(At(canvas, 4, 4), 3), 255 * 0.0625, 1);
  EXPECT_EQ(At(canvas, 3, 5), 0u);
}

TEST(Effects, TheRectangleGrowsByWhatTheEffectsReach) {
  LayerEffect shadow;
  shadow.kind = EffectKind::kDropShadow;
  shadow.distance = 2, shadow.size = 3;  // 2 + 3 + 1 each way
  Document doc = OneLayer({shadow}, 2, 5);
  EXPECT_EQ(EffectsRect(doc, doc.layers[0]).x, 0);
  EXPECT_EQ(EffectsRect(doc, doc.layers[0]).width, 12);  // cut to the document
  LayerEffect overlay;
  overlay.kind = EffectKind::kColorOverlay;
  doc = OneLayer({overlay}, 2, 5);
  const zinto::host::Rect rect = EffectsRect(doc, doc.layers[0]);
  EXPECT_EQ(rect.x, 5);
  EXPECT_EQ(rect.width, 2);
  doc.layers[0].bare = false;  // not drawn with its effects: its own rectangle
  EXPECT_EQ(EffectsRect(doc, doc.layers[0]).width, 2);
}

// A bevel's light worked out directly: the Lambert term (0..1) of the
// Sobel slope of the height map (the alpha, zero beyond the layer) scaled by
// k, for a light at angle/altitude (degrees).
double BevelLight(const std::vector<float>& height, int32_t w, int32_t h, int32_t x, int32_t y, double k, double angle,
                  double altitude) {
  const auto at = [&](int32_t dx, int32_t dy) {
    const int32_t px = x + dx, py = y + dy;
    return (px < 0 || py < 0 || px >= w || py >= h) ? 0.0 : double{height[static_cast<size_t>(py * w + px)]};
  };
  double gx = 0, gy = 0;
  const int weights[3] = {1, 2, 1};
  for (int d = -1; d <= 1; ++d) {
    gx += weights[d + 1] * (at(1, d) - at(-1, d)) / 8;
    gy += weights[d + 1] * (at(d, 1) - at(d, -1)) / 8;
  }
  const double a = angle * std::numbers::pi / 180, e = altitude * std::numbers::pi / 180;
  const double lx = std::cos(e) * std::cos(a), ly = -std::cos(e) * std::sin(a), lz = std::sin(e);
  const double nx = -k * gx, ny = -k * gy;
  return (nx * lx + ny * ly + lz) / std::sqrt(nx * nx + ny * ny + 1);
}

// A plane of 12 x 12 blurred by [1 2 1]/4 across and down, zero beyond it
// (the two boxes of width 2: a blur of size 1 or 2).
std::vector<double> Blur121(std::vector<double> plane) {
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<double> next(144, 0.0);
    for (int32_t y = 0; y < 12; ++y) {
      for (int32_t x = 0; x < 12; ++x) {
        double sum = 0;
        for (int32_t d = -1; d <= 1; ++d) {
          const int32_t px = pass == 0 ? x + d : x, py = pass == 0 ? y : y + d;
          if (px >= 0 && py >= 0 && px < 12 && py < 12) sum += (d == 0 ? 2.0 : 1.0) * plane[static_cast<size_t>(py * 12 + px)];
        }
        next[static_cast<size_t>(y * 12 + x)] = sum / 4;
      }
    }
    plane = next;
  }
  return plane;
}

struct BevelModel {
  double k = 1;            // the slope's scale
  bool blurred = false;    // the height map blurred as at size 1 or 2
  bool softened = false;   // the signed light blurred as by a soften of 1 or 2
  std::function<double(double)> gloss = [](double light) { return light; };
  std::function<double(double)> shape = [](double height) { return height; };  // of the height map
};

// A grey square of 4 x 4 at (4, 4) bevelled with highlight white and
// shadow black, both normal at 100 %, against the bevel worked out from
// `model`: the light of each pixel (BevelLight, no darker than 0) through
// the gloss, less the flat ground's sin(altitude), softened, as the share
// of highlight (above) or shadow (below) up to 1.
void ExpectBevel(const LayerEffect& bevel, const BevelModel& model, const std::string& what) {
  const uint32_t grey = Rgba(128, 128, 128, 255);
  std::vector<double> alpha(144, 0.0);
  for (int32_t y = 4; y < 8; ++y) {
    for (int32_t x = 4; x < 8; ++x) alpha[static_cast<size_t>(y * 12 + x)] = 1;
  }
  if (model.blurred) alpha = Blur121(alpha);
  std::vector<float> height(alpha.size());
  for (size_t i = 0; i < alpha.size(); ++i) height[i] = static_cast<float>(model.shape(alpha[i]));
  const double flat = std::sin(bevel.altitude * std::numbers::pi / 180);
  std::vector<double> signed_(144);
  for (int32_t y = 0; y < 12; ++y) {
    for (int32_t x = 0; x < 12; ++x) {
      const double light = std::max(0.0, BevelLight(height, 12, 12, x, y, model.k, bevel.angle, bevel.altitude));
      signed_[static_cast<size_t>(y * 12 + x)] = model.gloss(light) - flat;
    }
  }
  if (model.softened) signed_ = Blur121(signed_);
  const std::vector<uint32_t> canvas = Draw(OneLayer({bevel}, 4, 4, grey));
  for (int32_t y = 4; y < 8; ++y) {
    for (int32_t x = 4; x < 8; ++x) {
      const double v = signed_[static_cast<size_t>(y * 12 + x)];
      const double expected = v >= 0 ? 128 + (255 - 128) * std::min(1.0, v / (1 - flat)) : 128 * (1 - std::min(1.0, -v / flat));
      EXPECT_NEAR(Channel(At(canvas, x, y), 0), expected, 1) << what << " at " << x << "," << y;
    }
  }
}

LayerEffect PlainBevel() {
  LayerEffect bevel;
  bevel.kind = EffectKind::kBevel;
  bevel.style = BevelStyle::kInner;
  bevel.size = 0, bevel.angle = 135, bevel.altitude = 30;
  std::memcpy(bevel.highlightMode, "norm", 4), std::memcpy(bevel.shadowMode, "norm", 4);
  bevel.highlightOpacity = bevel.shadowOpacity = 1;
  return bevel;
}

// Without a blur (size 0) the slope's scale is 1 whatever the depth: a depth
// of 1 % draws the same one-pixel rim as 100 % or 300 %.
// The slope's scale is the blur width times the depth, never below 1: at
// size 0 (no blur) a depth of 1 % draws the same one-pixel rim as 100 % or
// 300 %; at size 1 (blur width 2) depths up to 50 % all give a scale of 1.
TEST(EffectsBevel, TheSlopeScaleIsWidthTimesDepthNeverBelowOne) {
  LayerEffect bevel = PlainBevel();
  for (const double depth : {0.01, 1.0, 3.0}) {
    bevel.depth = depth;
    ExpectBevel(bevel, {}, "size 0, depth " + std::to_string(depth));
  }
  bevel.size = 1;
  for (const double depth : {0.01, 0.3, 0.5, 2.0}) {
    bevel.depth = depth;
    ExpectBevel(bevel, {.k = std::max(1.0, 2 * depth), .blurred = true}, "size 1, depth " + std::to_string(depth));
  }
}

// The soften blurs the light less the flat ground's, the light no darker
// than none: under a low light (10 degrees) a steep slope facing away from
// it would be darker than black, and softened would spread more shadow.
TEST(EffectsBevel, TheSoftenBlursTheLightNoDarkerThanNone) {
  LayerEffect bevel = PlainBevel();
  bevel.size = 1, bevel.depth = 3, bevel.soften = 1, bevel.altitude = 10;
  ExpectBevel(bevel, {.k = 6, .blurred = true, .softened = true}, "low light");
  bevel.altitude = 30;
  ExpectBevel(bevel, {.k = 6, .blurred = true, .softened = true}, "light at 30 degrees");
}

// The gloss contour: a natural cubic spline through its smooth points,
// straight lines beside corners. Through (0, 1), (1/2, 0), (1, 1) the
// spline is 4x^3 - 3x + 1 on the first half, mirrored on the second.
TEST(EffectsBevel, GlossContourIsASplineThroughItsSmoothPoints) {
  const Contour cone{"Cone - Inverted", {{0, 255, false}, {127.5, 0, false}, {255, 255, false}}};
  const std::vector<float> table = GlossTable(cone);
  const auto spline = [](double x) {
    const double t = x <= 0.5 ? x : 1 - x;
    return 4 * t * t * t - 3 * t + 1;
  };
  for (const double x : {0.0, 0.1, 0.25, 0.4, 0.5, 0.6, 0.8, 1.0}) {
    EXPECT_NEAR(ApplyContour(table, static_cast<float>(x)), spline(x), 2e-3) << x;
  }
  Contour corner = cone;
  corner.points[1].corner = true;  // a corner between two runs of two points: straight lines
  EXPECT_NEAR(ApplyContour(GlossTable(corner), 0.25f), 0.5, 1e-3);
  EXPECT_NEAR(ApplyContour(GlossTable(corner), 0.9f), 0.8, 1e-3);
  // The bevel maps each pixel's light through it, then splits about the flat ground.
  LayerEffect bevel = PlainBevel();
  bevel.contour = cone;
  ExpectBevel(bevel, {.gloss = spline}, "cone contour");
}

// The shape contour spans the lower `range` of the height map: with the
// linear contour at a range of 50 % the height is min(1, 2 x the blurred
// alpha), twice as steep up to its middle and flat above.
TEST(EffectsBevel, TheShapeContourRemapsTheHeightOverItsRange) {
  LayerEffect bevel = PlainBevel();
  bevel.size = 1, bevel.depth = 1;
  bevel.useShapeContour = true, bevel.range = 0.5;
  ExpectBevel(bevel, {.k = 2, .blurred = true, .shape = [](double h) { return std::min(1.0, h / 0.5); }},
              "linear contour at 50 %");
  bevel.range = 0.25;
  bevel.shapeContour = {"Half", {{0, 0, true}, {255, 128, true}}};
  ExpectBevel(bevel, {.k = 2, .blurred = true, .shape = [](double h) { return std::min(1.0, h / 0.25) * 128 / 255; }},
              "a contour to half at 25 %");
}

// An outer bevel paints only where the blurred alpha reaches: at size 1
// (two boxes of width 2) one pixel beyond the shape, never two, whatever
// the running sums of the blur leave there.
TEST(EffectsBevel, AnOuterBevelReachesOnlyAsFarAsTheBlur) {
  std::mt19937 random(11);
  LayerEffect bevel = PlainBevel();
  bevel.style = BevelStyle::kOuter, bevel.size = 1;
  const uint32_t background = Rgba(55, 81, 59, 255);
  for (int round = 0; round < 20; ++round) {
    Document doc = OneLayer({bevel}, 6, 3, 0);
    std::vector<uint32_t>& pixels = doc.layers[0].pixels;
    for (size_t i = 0; i < pixels.size(); ++i) {
      if (random() % 2 == 0) pixels[i] = Rgba(160, 160, 160, 1 + static_cast<uint32_t>(random() % 255));
    }
    const std::vector<uint32_t> canvas = Draw(doc, background);
    for (int32_t y = 0; y < 12; ++y) {
      for (int32_t x = 0; x < 12; ++x) {
        bool near = false;
        for (int32_t py = 0; py < 6; ++py) {
          for (int32_t px = 0; px < 6; ++px) {
            near = near || (Channel(pixels[static_cast<size_t>(py * 6 + px)], 3) > 0 && std::abs(px + 3 - x) <= 1 &&
                            std::abs(py + 3 - y) <= 1);
          }
        }
        if (!near) {
          EXPECT_EQ(At(canvas, x, y), background) << "round " << round << " at " << x << "," << y;
        }
      }
    }
  }
}

using Bytes = DescriptorBytes;

std::vector<uint8_t> ShadowDescriptor() {
  DescriptorBytes b;
  b.Start("null", 3).Unit("Scl ", "#Prc", 100).Bool("masterFXSwitch", true);
  b.Key("dropShadowMulti").Raw("VlLs").U32(2);
  for (int i = 0; i < 2; ++i) {
    b.Raw("Objc").Start("DrSh", 6).Bool("enab", i == 0).Enum("Md  ", "BlnM", "Scrn").Unit("Opct", "#Prc", 40);
    b.Bool("uglg", true).Unit("Dstn", "#Pxl", 5 + i).Unit("blur", "#Pxl", 7);
  }
  return b.data;
}

TEST(EffectsReader, ListsOfOneKindGlobalLightAndSettings) {
  const Descriptor d = ReadDescriptor(ShadowDescriptor());
  ASSERT_TRUE(d.complete);
  const LayerEffects effects = ReadEffectsDescriptor(d.root, {-53, 40});
  ASSERT_EQ(effects.effects.size(), 2u);
  const LayerEffect& e = effects.effects[0];
  EXPECT_EQ(e.kind, EffectKind::kDropShadow);
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(effects.effects[1].enabled);
  EXPECT_EQ(std::string(e.mode), "scrn");
  EXPECT_DOUBLE_EQ(e.opacity, 0.4);
  EXPECT_DOUBLE_EQ(e.angle, -53);  // the global light's, not the stored one
  EXPECT_DOUBLE_EQ(e.distance, 5);
  EXPECT_DOUBLE_EQ(effects.effects[1].distance, 6);
  EXPECT_DOUBLE_EQ(e.size, 7);
  EXPECT_TRUE(effects.drawn());
  EXPECT_NE(DescribeEffect(e).find("screen 40 %"), std::string::npos);
}

TEST(EffectsReader, HostileBlocksReadAsFarAsTheyGoWithoutFailing) {
  const std::vector<uint8_t> whole = ShadowDescriptor();
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    PsdLayerRecord record;
    std::vector<uint8_t> block = {0, 0, 0, 0, 0, 0, 0, 16};
    block.insert(block.end(), whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
    record.blocks.push_back({"lfx2", block});
    const LayerEffects effects = ReadLayerEffects(record);
    EXPECT_LE(effects.effects.size(), 2u);
  }
  // Legacy blocks: counts past the end, lengths past the end, effects cut short.
  const std::vector<std::vector<uint8_t>> legacy = {
      {0, 0, 0xFF, 0xFF},
      {0, 0, 0, 1, '8', 'B', 'I', 'M', 'd', 's', 'd', 'w', 0xFF, 0xFF, 0xFF, 0xFF},
      {0, 0, 0, 1, '8', 'B', 'I', 'M', 'd', 's', 'd', 'w', 0, 0, 0, 4, 0, 0, 0, 0},
      {0, 0, 0, 2, '8', 'B', 'I', 'M', 'c', 'm', 'n', 'S', 0, 0, 0, 1, 0},
  };
  for (const std::vector<uint8_t>& bytes : legacy) {
    PsdLayerRecord record;
    record.blocks.push_back({"lrFX", bytes});
    EXPECT_TRUE(ReadLayerEffects(record).effects.empty());
  }
}

TEST(EffectsReader, LegacyDropShadow) {
  DescriptorBytes b;
  b.data = {0, 0, 0, 1};
  b.Raw("8BIMdsdw").U32(51).U32(2).U32(4).U32(75).U32(90).U32(3);
  b.data.insert(b.data.end(), {0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0, 0});  // colour
  b.Raw("8BIMmul ");
  b.data.insert(b.data.end(), {1, 0, 191});  // enabled, own angle, opacity
  b.data.insert(b.data.end(), {0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0, 0});
  PsdLayerRecord record;
  record.blocks.push_back({"lrFX", b.data});
  const LayerEffects effects = ReadLayerEffects(record);
  ASSERT_EQ(effects.effects.size(), 1u);
  const LayerEffect& e = effects.effects[0];
  EXPECT_TRUE(effects.legacy);
  EXPECT_EQ(e.kind, EffectKind::kDropShadow);
  EXPECT_DOUBLE_EQ(e.size, 4);
  EXPECT_DOUBLE_EQ(e.angle, 90);
  EXPECT_DOUBLE_EQ(e.distance, 3);
  EXPECT_EQ(std::string(e.mode), "mul ");
  EXPECT_NEAR(e.opacity, 0.75, 0.01);
  EXPECT_DOUBLE_EQ(e.color.r, 0x12);
  EXPECT_DOUBLE_EQ(e.color.g, 0x56);
}

// A vector mask block of one closed square subpath from (from, from) to
// (to, to), as fractions of the document in 8.24 fixed point.
std::vector<uint8_t> SquarePath(double from, double to) {
  Bytes b;
  b.U32(3).U32(0);  // version 3, no flags
  const auto record = [&](uint16_t selector, const std::vector<uint8_t>& data) {
    b.data.push_back(static_cast<uint8_t>(selector >> 8)), b.data.push_back(static_cast<uint8_t>(selector));
    b.data.insert(b.data.end(), data.begin(), data.end());
    b.data.resize(b.data.size() + 24 - data.size());
  };
  record(0, {0, 4, 0, 1});  // a closed subpath of 4 knots, combined
  for (const auto& [x, y] : {std::pair{from, from}, {to, from}, {to, to}, {from, to}}) {
    Bytes knot;
    for (int point = 0; point < 3; ++point) knot.U32(static_cast<uint32_t>(y * 16777216.0)).U32(static_cast<uint32_t>(x * 16777216.0));
    record(2, knot.data);
  }
  return b.data;
}

// A shape whose fill is switched off stores transparent pixels; its effects
// are drawn on its path, and none of its own colour shows.
TEST(Effects, AnUnfilledShapeDrawsItsEffectsOnItsPath) {
  LayerEffect overlay;
  overlay.kind = EffectKind::kColorOverlay;
  overlay.color = {0, 0, 200};
  LayerEffect stroke;
  stroke.kind = EffectKind::kStroke;
  stroke.color = {0, 255, 0}, stroke.size = 1;
  Bytes unfilled;
  unfilled.U32(16).Start("null", 1).Bool("fillEnabled", false);
  struct Case {
    const char* name;
    LayerEffect effect;
    int32_t x, y;
    uint32_t expected;
  };
  const Case cases[] = {
      {"overlay within the path", overlay, 5, 5, Rgba(0, 0, 200, 255)},
      {"no overlay beyond the path", overlay, 2, 5, 0},
      {"stroke beside the path", stroke, 2, 5, Rgba(0, 255, 0, 255)},
      {"nothing of the shape within", stroke, 5, 5, 0},
  };
  for (const Case& c : cases) {
    // The layer's transparent pixels span (1, 1) to (11, 11); the path (3, 3) to (9, 9).
    Document doc = OneLayer({c.effect}, 10, 1, 0);
    PsdLayerRecord& record = doc.layers[0].record;
    record.kind = PsdKind::kShape;
    record.blocks.push_back({"vmsk", SquarePath(0.25, 0.75)});
    record.blocks.push_back({"vstk", unfilled.data});
    const uint32_t got = At(Draw(doc), c.x, c.y);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(Channel(got, k), Channel(c.expected, k), 1) << c.name << ", channel " << k;
  }
}

}  // namespace
}  // namespace psdcomp
