// Layer effects: the blur and the distance transform against direct
// computations, the contour table, each effect drawn on a small layer
// against its value worked out by hand, the rectangle a layer with effects
// covers, and the readers of the effects blocks on built and hostile bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "descriptor_bytes.h"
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
  std::memcpy(shadow.mode, "norm", 4);
  shadow.color = {0, 0, 255};
  shadow.angle = 0, shadow.distance = 2, shadow.size = 0, shadow.opacity = 1;
  LayerEffect outside;  // one pixel outside, diagonal corners partly
  outside.kind = EffectKind::kStroke;
  std::memcpy(outside.mode, "norm", 4);
  outside.color = {0, 255, 0}, outside.size = 1;
  LayerEffect inside = outside;
  inside.position = StrokePosition::kInside;
  LayerEffect overlay;
  overlay.kind = EffectKind::kColorOverlay;
  std::memcpy(overlay.mode, "norm", 4);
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
// holds every alpha and a strip tall enough to be drawn in bands of rows.
TEST(Effects, StrokeCoverageIsTheBestOverTheShapesPixelsByChamferDistance) {
  enum class Shape { kSquare, kDisc, kStrip };
  // A hard square and a soft disc, 6 x 6 at (3, 3); a soft wavy strip 8 x
  // 140 at (2, 5), cut across by gaps of 5 rows where the bands meet.
  struct Case {
    Shape shape;
    StrokePosition position;
    double size;
  };
  const Case cases[] = {{Shape::kSquare, StrokePosition::kOutside, 3}, {Shape::kSquare, StrokePosition::kInside, 2},
                        {Shape::kDisc, StrokePosition::kOutside, 1},   {Shape::kDisc, StrokePosition::kOutside, 2.5},
                        {Shape::kDisc, StrokePosition::kInside, 1},    {Shape::kDisc, StrokePosition::kInside, 1.5},
                        {Shape::kStrip, StrokePosition::kOutside, 3},  {Shape::kStrip, StrokePosition::kInside, 2}};
  for (const Case& c : cases) {
    const bool strip = c.shape == Shape::kStrip;
    const int32_t left = strip ? 2 : 3, top = strip ? 5 : 3, w = strip ? 8 : 6, h = strip ? 140 : 6;
    const auto layerAlpha = [&](int32_t x, int32_t y) {  // canvas coordinates, in 8 bits
      if (x < left || y < top || x >= left + w || y >= top + h) return 0.0;
      double a = 1;
      if (c.shape == Shape::kDisc) a = std::clamp(3.2 - std::hypot(x - 5.7, y - 5.4), 0.0, 1.0);
      if (strip) a = y >= 50 && y < 80 && y / 5 % 2 == 0 ? 0 : std::clamp(3.1 - std::abs(x - 5.5 - 2 * std::sin(y / 9.0)), 0.0, 1.0);
      return std::lround(255 * a) / 255.0;
    };
    LayerEffect stroke;
    stroke.kind = EffectKind::kStroke;
    std::memcpy(stroke.mode, "norm", 4);
    stroke.color = {0, 255, 0}, stroke.size = c.size, stroke.position = c.position;
    Document doc = OneLayer({stroke}, 6, 3);
    Layer& layer = doc.layers[0];
    doc.height = strip ? 150 : 12;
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
        double best = 0;  // the chamfer distance is at least the Euclidean: 6 pixels around are enough
        for (int32_t qy = y - 6; qy <= y + 6; ++qy) {
          for (int32_t qx = x - 6; qx <= x + 6; ++qx) {
            const double a = inside ? 1 - layerAlpha(qx, qy) : layerAlpha(qx, qy);
            if (a > 0) best = std::max(best, std::clamp(c.size + a - Chamfer(qx - x, qy - y), 0.0, 1.0));
          }
        }
        const double expected = 255 * best * (inside ? here : 1);
        EXPECT_NEAR(Channel(At(canvas, x, y), 3), expected, 1.01) << static_cast<int>(c.shape) << (inside ? " inside" : " outside")
                                                                  << " size " << c.size << " at " << x << ", " << y;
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
  std::memcpy(shadow.mode, "norm", 4);
  shadow.color = {0, 0, 255};
  shadow.angle = 30, shadow.distance = 2, shadow.size = 3, shadow.opacity = 0.8;
  LayerEffect spread = shadow;
  spread.spread = 0.5;
  LayerEffect outside;
  outside.kind = EffectKind::kStroke;
  std::memcpy(outside.mode, "norm", 4);
  outside.color = {0, 255, 0}, outside.size = 2;
  LayerEffect inside = outside;
  inside.position = StrokePosition::kInside;
  LayerEffect glow;
  glow.kind = EffectKind::kOuterGlow;
  std::memcpy(glow.mode, "norm", 4);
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

TEST(Effects, FillOpacityHidesThePixelsNotTheEffectsOpacityScalesBoth) {
  LayerEffect overlay;
  overlay.kind = EffectKind::kColorOverlay;
  std::memcpy(overlay.mode, "norm", 4);
  overlay.color = {0, 0, 200};
  LayerEffect shadow;
  shadow.kind = EffectKind::kDropShadow;
  std::memcpy(shadow.mode, "norm", 4);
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
  std::memcpy(shadow.mode, "norm", 4);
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

}  // namespace
}  // namespace psdcomp
