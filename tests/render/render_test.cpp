// The compositing of small documents built in memory: clipping, isolated
// and pass-through folders, folder opacity and masks, knockout and
// adjustments, each against the result worked out from the rule it tests.
// Blend formulas come from the renderer's scalar kernel, which its own
// tests check against the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "descriptor_bytes.h"
#include "render/blend_modes.h"
#include "render/render.h"
#include "test_support.h"

namespace psdcomp {
namespace {

constexpr int32_t kSize = 4;

uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

const uint32_t kRed = Rgba(200, 20, 20, 255), kBlue = Rgba(30, 60, 220, 255), kHalfGreen = Rgba(10, 180, 40, 128);

// One record as the reader gives it, bottom of the document first.
struct Record {
  std::string kind = "layer";  // "layer", "text", "folder", "end" (a folder's divider), "invert"
  const char* mode = "norm";
  uint32_t colour = 0;        // every pixel of a layer
  zinto::host::Rect rect{0, 0, kSize, kSize};
  uint8_t opacity = 255, clipping = 0, fill = 255;
  bool knockout = false, hidden = false;
  // A clipping base's settings stored off: "blend clipped layers as group",
  // "transparency shapes layer".
  bool clippedApart = false, shapeless = false;
  bool bare = false;  // its pixels without its opacity and fill, as the decoder leaves a clipping base's
  bool leftHalfVector = false;  // a vector mask over the left half of the document
  std::vector<uint8_t> blendIf = {};  // the record's blending ranges, as stored
  // A folder's or adjustment's mask: the left `maskColumns` columns 255,
  // the rest 0.
  int32_t maskColumns = -1;
};

// A vector mask block: one closed subpath round the rectangle from
// (left, top) to (right, bottom), fractions of the document's size, its
// points in 8.24 fixed point.
std::vector<uint8_t> RectPath(double left, double top, double right, double bottom) {
  std::vector<uint8_t> bytes = {0, 0, 0, 3, 0, 0, 0, 0};  // version 3, no flags
  const auto record = [&](uint16_t selector, std::vector<uint8_t> data) {
    bytes.push_back(static_cast<uint8_t>(selector >> 8));
    bytes.push_back(static_cast<uint8_t>(selector));
    data.resize(24);
    for (const uint8_t b : data) bytes.push_back(b);
  };
  record(0, {0, 4, 0, 1});  // a closed subpath of 4 knots, combined
  for (const auto& [x, y] : {std::pair{left, top}, {right, top}, {right, bottom}, {left, bottom}}) {
    std::vector<uint8_t> knot;
    for (int point = 0; point < 3; ++point) {
      for (const double v : {y, x}) {
        const auto fixed = static_cast<uint32_t>(static_cast<int32_t>(v * 16777216.0));
        for (int shift = 24; shift >= 0; shift -= 8) knot.push_back(static_cast<uint8_t>(fixed >> shift));
      }
    }
    record(2, knot);
  }
  return bytes;
}

// Round the left half of the document.
std::vector<uint8_t> LeftHalfPath() { return RectPath(0, 0, 0.5, 1); }

Document Build(std::initializer_list<Record> records) {
  Document doc;
  doc.path = "test.psd";
  doc.width = doc.height = kSize;
  std::vector<PsdLayerRecord> psd;
  for (const Record& r : records) {
    PsdLayerRecord& record = psd.emplace_back();
    std::copy_n(r.mode, 4, record.blendMode);
    record.opacity = r.opacity;
    record.fill = r.fill;
    record.clipping = r.clipping;
    if (r.clippedApart) record.blocks.push_back({"clbl", {0, 0, 0, 0}});
    if (r.shapeless) record.blocks.push_back({"tsly", {0, 0, 0, 0}});
    record.flags = r.hidden ? 2 : 0;
    record.blendingRanges = r.blendIf;
    record.kind = r.kind == "folder" ? PsdKind::kFolder
                  : r.kind == "end"  ? PsdKind::kFolderEnd
                  : r.kind == "invert" ? PsdKind::kAdjustment
                  : r.kind == "text"   ? PsdKind::kText
                                       : PsdKind::kPixel;
    if (r.kind == "invert") record.blocks.push_back({"nvrt", {}});
    if (r.knockout) record.blocks.push_back({"knko", {1, 0, 0, 0}});
    if (r.leftHalfVector) record.blocks.push_back({"vmsk", LeftHalfPath()});
  }
  const std::vector<TreePlace> tree = BuildTree(psd);
  size_t j = 0;
  for (const Record& r : records) {
    Layer& layer = doc.layers.emplace_back();
    layer.record = psd[j];
    layer.place = tree[j++];
    if (r.kind == "layer" || r.kind == "text") {
      layer.rect = r.rect;
      // The decoder applies a layer's opacity and fill to its alpha, but
      // to a bare one's.
      layer.bare = r.bare;
      const uint32_t alpha = r.bare ? r.colour >> 24 : ((r.colour >> 24) * r.opacity * r.fill + 32512) / 65025;
      layer.pixels.assign(static_cast<size_t>(r.rect.width) * r.rect.height, (r.colour & 0xFFFFFFu) | alpha << 24);
    }
    if (r.maskColumns >= 0) {
      layer.maskRect = {0, 0, kSize, kSize};
      layer.maskDefault = 0;
      for (int32_t y = 0; y < kSize; ++y) {
        for (int32_t x = 0; x < kSize; ++x) layer.mask.push_back(x < r.maskColumns ? 255 : 0);
      }
    }
  }
  return doc;
}

Pixels Render(const Document& doc) {
  static const zinto::host::Runtime runtime(ZINTO_LIBRARY_PATH);
  return RenderDocument(runtime, doc, {.threads = 2}).pixels;
}

// `src` laid over `dst` in `mode` by the renderer's scalar kernel.
uint32_t Blended(const char* mode, uint32_t dst, uint32_t src, uint8_t opacity = 255) {
  BlendRowScalar(*BlendModeOfKey(mode), {.dst = &dst, .src = &src, .count = 1, .opacity = opacity});
  return dst;
}

// The same with the fill inside the formula (BlendRowFilled).
uint32_t Filled(const char* mode, uint32_t dst, uint32_t src, uint8_t fill) {
  BlendRowFilled(*BlendModeOfKey(mode), {.dst = &dst, .src = &src, .count = 1}, fill);
  return dst;
}

uint32_t Inverted(uint32_t p) { return (p & 0xFF000000u) | (~p & 0xFFFFFFu); }

// An adjustment's change taken at `k` of 255: old + (new - old) x k / 255 per
// channel, halves away from the old value.
uint32_t PartlyChanged(uint32_t old, uint32_t now, int32_t k) {
  uint32_t out = old & 0xFF000000u;
  for (int c = 0; c < 3; ++c) {
    const int32_t o = static_cast<int32_t>(old >> (8 * c) & 255), n = static_cast<int32_t>(now >> (8 * c) & 255);
    out |= static_cast<uint32_t>(o + ((n - o) * k + (n >= o ? 127 : -127)) / 255) << (8 * c);
  }
  return out;
}

struct Case {
  std::string what;
  Document doc;
  uint32_t left, right;  // the expected pixel in the left and right halves
};

TEST(Compositing, FoldersClippingMasksKnockoutAndAdjustments) {
  const uint32_t multiplied = Blended("mul ", kRed, kBlue);
  const Case cases[] = {
      {"a multiply layer blends with what lies below",
       Build({{.colour = kRed}, {.mode = "mul ", .colour = kBlue}}), multiplied, multiplied},
      {"a linear dodge layer's fill is inside its formula, its opacity outside",
       Build({{.colour = kRed}, {.mode = "lddg", .colour = kBlue, .opacity = 128, .fill = 128, .bare = true}}),
       Filled("lddg", kRed, (kBlue & 0xFFFFFFu) | 128u << 24, 128), Filled("lddg", kRed, (kBlue & 0xFFFFFFu) | 128u << 24, 128)},
      {"a pass-through folder lets its children blend with what lies below",
       Build({{.colour = kRed}, {.kind = "end"}, {.mode = "mul ", .colour = kBlue}, {.kind = "folder", .mode = "pass"}}),
       multiplied, multiplied},
      {"an isolated folder blends its children on their own, then lays them",
       Build({{.colour = kRed}, {.kind = "end"}, {.mode = "mul ", .colour = kBlue}, {.kind = "folder", .mode = "norm"}}),
       kBlue, kBlue},
      {"a folder's opacity applies to its composite",
       Build({{.colour = kRed}, {.kind = "end"}, {.mode = "mul ", .colour = kBlue},
              {.kind = "folder", .mode = "norm", .opacity = 128}}),
       Blended("norm", kRed, kBlue, 128), Blended("norm", kRed, kBlue, 128)},
      {"a folder's mask hides its composite where it is black",
       Build({{.colour = kRed}, {.kind = "end"}, {.colour = kBlue}, {.kind = "folder", .mode = "norm", .maskColumns = 2}}),
       kBlue, kRed},
      // Clipping groups: the clipped layers over the base's colour as if its
      // shape were opaque, cut to its shape, laid in its mode at its opacity.
      {"a clipped layer shows only where its base does, over the base's colour",
       Build({{.colour = kRed}, {.colour = kHalfGreen, .rect = {0, 0, 2, kSize}}, {.colour = kBlue, .clipping = 1}}),
       Blended("norm", kRed, (kBlue & 0xFFFFFFu) | 128u << 24), kRed},
      {"a folder as a base clips to its composite",
       Build({{.colour = kRed}, {.kind = "end"}, {.colour = kHalfGreen, .rect = {0, 0, 2, kSize}}, {.kind = "folder", .mode = "norm"},
              {.colour = kBlue, .clipping = 1}}),
       Blended("norm", kRed, (kBlue & 0xFFFFFFu) | 128u << 24), kRed},
      {"a clipped layer blends with the base's colour alone",
       Build({{.colour = kRed}, {.colour = kHalfGreen, .rect = {0, 0, 2, kSize}}, {.mode = "mul ", .colour = kBlue, .clipping = 1}}),
       Blended("norm", kRed, (Blended("mul ", kHalfGreen | 0xFF000000u, kBlue) & 0xFFFFFFu) | 128u << 24), kRed},
      {"with blend clipped layers as group off, each clipped layer blends with all below it",
       Build({{.colour = kRed}, {.colour = kHalfGreen, .rect = {0, 0, 2, kSize}, .clippedApart = true},
              {.mode = "mul ", .colour = kBlue, .clipping = 1}}),
       Blended("mul ", Blended("norm", kRed, kHalfGreen), (kBlue & 0xFFFFFFu) | 128u << 24), kRed},
      {"the base's mode blends the whole group",
       Build({{.colour = kRed}, {.mode = "mul ", .colour = kBlue, .rect = {0, 0, 2, kSize}}, {.colour = kHalfGreen, .clipping = 1}}),
       Blended("mul ", kRed, Blended("norm", kBlue, kHalfGreen)), kRed},
      {"off, the base alone is in its mode",
       Build({{.colour = kRed}, {.mode = "mul ", .colour = kBlue, .rect = {0, 0, 2, kSize}, .clippedApart = true},
              {.colour = kHalfGreen, .clipping = 1}}),
       Blended("norm", Blended("mul ", kRed, kBlue), kHalfGreen), kRed},
      {"the base's opacity applies to the whole group",
       Build({{.colour = kRed}, {.colour = kBlue, .rect = {0, 0, 2, kSize}, .opacity = 128, .bare = true},
              {.colour = kHalfGreen, .clipping = 1}}),
       Blended("norm", kRed, Blended("norm", kBlue, kHalfGreen), 128), kRed},
      {"off, to each clipped layer as to the base",
       Build({{.colour = kRed}, {.colour = kBlue, .rect = {0, 0, 2, kSize}, .opacity = 128, .clippedApart = true, .bare = true},
              {.colour = kHalfGreen, .clipping = 1}}),
       Blended("norm", Blended("norm", kRed, kBlue, 128), kHalfGreen, 128), kRed},
      {"the base's fill weakens its own pixels, not the layers clipped to it",
       Build({{.colour = kRed}, {.colour = kBlue, .rect = {0, 0, 2, kSize}, .fill = 0, .bare = true},
              {.colour = kHalfGreen, .clipping = 1}}),
       Blended("norm", kRed, kHalfGreen), kRed},
      {"with transparency shapes layer off, the base's pixels do not limit its clipped layers",
       Build({{.colour = kRed}, {.colour = kHalfGreen, .rect = {0, 0, 2, kSize}, .shapeless = true}, {.colour = kBlue, .clipping = 1}}),
       kBlue, kBlue},
      {"its mask alone limits them",
       Build({{.colour = kRed}, {.colour = kHalfGreen, .rect = {0, 0, 2, kSize}, .shapeless = true, .maskColumns = 2},
              {.colour = kBlue, .clipping = 1}}),
       kBlue, kRed},
      {"a hidden base hides the layers clipped to it",
       Build({{.colour = kRed}, {.colour = kHalfGreen, .hidden = true}, {.colour = kBlue, .clipping = 1}}),
       kRed, kRed},
      {"an adjustment changes everything below it in a pass-through folder",
       Build({{.colour = kRed}, {.kind = "end"}, {.kind = "invert"}, {.kind = "folder", .mode = "pass"}}),
       Inverted(kRed), Inverted(kRed)},
      {"an adjustment in an isolated folder changes only the folder's content",
       Build({{.colour = kRed}, {.kind = "end"}, {.colour = kBlue, .rect = {0, 0, 2, kSize}}, {.kind = "invert"},
              {.kind = "folder", .mode = "norm"}}),
       Inverted(kBlue), kRed},
      {"an adjustment in another mode blends its colours with those it changed",
       Build({{.colour = kRed}, {.kind = "invert", .mode = "mul "}}), Blended("mul ", kRed, Inverted(kRed)),
       Blended("mul ", kRed, Inverted(kRed))},
      {"an adjustment's mask limits it",
       Build({{.colour = kRed}, {.kind = "invert", .maskColumns = 2}}), Inverted(kRed), kRed},
      {"an adjustment at half opacity takes half its change",
       Build({{.colour = kRed}, {.kind = "invert", .opacity = 128}}), PartlyChanged(kRed, Inverted(kRed), 128),
       PartlyChanged(kRed, Inverted(kRed), 128)},
      {"an adjustment clipped to an adjustment acts after it, where the base's mask shows",
       Build({{.colour = kRed}, {.kind = "invert", .maskColumns = 2}, {.kind = "invert", .opacity = 128, .clipping = 1}}),
       PartlyChanged(Inverted(kRed), kRed, 128), kRed},
      {"a clipped adjustment changes only its base",
       Build({{.colour = kRed}, {.colour = kBlue, .rect = {0, 0, 2, kSize}}, {.kind = "invert", .clipping = 1}}),
       Inverted(kBlue), kRed},
      // Blue's luminosity is 68.6, red's 74.
      {"blend-if: a layer darker than its own range's black point does not show",
       Build({{.colour = kRed}, {.colour = kBlue, .blendIf = {100, 100, 255, 255, 0, 0, 255, 255}}}), kRed, kRed},
      {"blend-if: nor over a backdrop darker than the underlying range's",
       Build({{.colour = kRed}, {.colour = kBlue, .blendIf = {0, 0, 255, 255, 80, 80, 255, 255}}}), kRed, kRed},
      {"blend-if: within both ranges it shows",
       Build({{.colour = kRed}, {.colour = kBlue, .blendIf = {60, 60, 255, 255, 70, 70, 255, 255}}}), kBlue, kBlue},
      {"a pixel layer's vector mask hides it outside the path",
       Build({{.colour = kRed}, {.colour = kBlue, .leftHalfVector = true}}), kBlue, kRed},
      {"a folder's vector mask hides its composite",
       Build({{.colour = kRed}, {.kind = "end"}, {.colour = kBlue}, {.kind = "folder", .mode = "pass", .leftHalfVector = true}}),
       kBlue, kRed},
      {"an adjustment's vector mask limits it",
       Build({{.colour = kRed}, {.kind = "invert", .leftHalfVector = true}}), Inverted(kRed), kRed},
      {"a knockout layer in an isolated folder replaces its siblings below with itself over nothing",
       Build({{.colour = kRed}, {.kind = "end"}, {.colour = kHalfGreen}, {.mode = "mul ", .colour = kBlue, .knockout = true},
              {.kind = "folder", .mode = "norm"}}),
       kBlue, kBlue},
      {"a knockout layer in a pass-through folder blends with what lay under the folder",
       Build({{.colour = kRed}, {.kind = "end"}, {.colour = kHalfGreen}, {.mode = "mul ", .colour = kBlue, .knockout = true},
              {.kind = "folder", .mode = "pass"}}),
       multiplied, multiplied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pixels pixels = Render(c.doc);
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        EXPECT_EQ(pixels[static_cast<size_t>(y * kSize + x)], x < 2 ? c.left : c.right) << "at " << x << "," << y;
      }
    }
  }
}

// A feathered mask is blurred as by a Gaussian of the feather radius: across
// the edge of a mask over the left half, the shown share of an opaque layer
// follows the normal distribution's curve (within what four box blurs and 8
// bits miss), falls steadily, is symmetric about the edge and reaches the
// mask's own values away from it. The user mask and the vector mask alike,
// each reaching far past the document but on the right.
TEST(Compositing, AFeatheredMaskIsBlurredAsByAGaussian) {
  constexpr int32_t kWide = 48, kHigh = 3;
  for (const double radius : {1.0, 2.5, 6.0}) {
    for (const bool vector : {false, true}) {
      SCOPED_TRACE(testing::Message() << "radius " << radius << (vector ? ", vector mask" : ", layer mask"));
      Document doc = Build({{.colour = Rgba(0, 0, 0, 255)}, {.colour = Rgba(255, 255, 255, 255)}});
      doc.width = kWide, doc.height = kHigh;
      for (Layer& layer : doc.layers) {
        layer.rect = {0, 0, kWide, kHigh};
        layer.pixels.assign(kWide * kHigh, layer.pixels[0]);
      }
      Layer& top = doc.layers[1];
      if (vector) {
        top.record.blocks.push_back({"vmsk", RectPath(-2, -20, 0.5, 21)});
        top.record.mask.vectorFeather = radius;
      } else {
        top.featherApart = true;  // the decoder leaves a feathered mask out of the pixels
        top.record.mask.feather = radius;
        top.maskRect = {-kWide, -kWide, kWide + kWide / 2, 2 * kWide + kHigh};
        top.maskDefault = 0;
        top.mask.assign(static_cast<size_t>(top.maskRect.width) * static_cast<size_t>(top.maskRect.height), 255);
      }
      const Pixels pixels = Render(doc);
      for (int32_t y = 0; y < kHigh; ++y) {
        for (int32_t x = 0; x < kWide; ++x) {
          // The share of pixel x (centre x + 0.5) left of the edge at kWide / 2.
          const double expected = 255 * 0.5 * std::erfc((x + 0.5 - kWide / 2) / (radius * std::sqrt(2.0)));
          const int32_t shown = static_cast<int32_t>(pixels[static_cast<size_t>(y * kWide + x)] & 255);
          EXPECT_NEAR(shown, expected, 6) << x;
          if (x > 0) {
            EXPECT_LE(shown, static_cast<int32_t>(pixels[static_cast<size_t>(y * kWide + x - 1)] & 255)) << x;
          }
          const int32_t mirror = static_cast<int32_t>(pixels[static_cast<size_t>(y * kWide + kWide - 1 - x)] & 255);
          EXPECT_NEAR(shown + mirror, 255, 2) << x;
        }
        EXPECT_EQ(pixels[static_cast<size_t>(y * kWide)] & 255, 255u);
        EXPECT_EQ(pixels[static_cast<size_t>(y * kWide + kWide - 1)] & 255, 0u);
      }
    }
  }
}

// A folder's fade and an isolated folder's composite cover only what the
// folder's contents reach: with its layers over the right half alone, the
// right half comes out as with layers of the document's size, and the left
// half as it lay below.
TEST(Compositing, FoldersOnlyChangeWhatTheirContentsReach) {
  const zinto::host::Rect right{kSize / 2, 0, kSize / 2, kSize};
  const zinto::host::Rect all{0, 0, kSize, kSize};
  const auto folder = [](const zinto::host::Rect& rect, const char* mode, uint8_t opacity, int32_t maskColumns) {
    return Build({{.colour = kRed}, {.kind = "end"}, {.colour = kHalfGreen, .rect = rect},
                  {.mode = "mul ", .colour = kBlue, .rect = rect},
                  {.kind = "folder", .mode = mode, .opacity = opacity, .maskColumns = maskColumns}});
  };
  const struct {
    const char* what;
    const char* mode;
    uint8_t opacity;
    int32_t maskColumns;
  } cases[] = {
      {"a pass-through folder at half opacity", "pass", 128, -1},
      {"a pass-through folder with a mask", "pass", 255, 3},
      {"an isolated folder", "mul ", 255, -1},
      {"an isolated folder at half opacity with a mask", "mul ", 128, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Pixels part = Render(folder(right, c.mode, c.opacity, c.maskColumns));
    const Pixels whole = Render(folder(all, c.mode, c.opacity, c.maskColumns));
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const size_t i = static_cast<size_t>(y * kSize + x);
        EXPECT_EQ(part[i], x < kSize / 2 ? kRed : whole[i]) << "at " << x << "," << y;
      }
    }
  }
}

// Shapes as the editor stores them, over a grey document of 8 x 8: a
// square path from (1, 1) to (7, 7) filled blue (a pixel layer of that
// square when not a shape), with a stroke of its own one pixel wide, red,
// inside the edge when asked; layer effects; a yellow layer over the whole
// document clipped to it when asked.
constexpr int32_t kShapeDocument = 8;
const uint32_t kGrey = Rgba(128, 128, 128, 255), kFill = Rgba(0, 0, 255, 255), kStroke = Rgba(255, 0, 0, 255),
               kYellow = Rgba(255, 255, 0, 255), kGreen = Rgba(0, 255, 0, 255);

struct Shape {
  bool shape = true;             // a shape layer with its path, else a pixel layer
  bool stroke = false;           // a stroke of its own
  bool rightHalfClear = false;   // its fill transparent over the right half (a gradient to transparency)
  std::vector<LayerEffect> effects = {};
  bool clipped = false;          // the yellow layer clipped to it
};

Document ShapeDocument(const Shape& s) {
  Document doc;
  doc.path = "shape.psd";
  doc.width = doc.height = kShapeDocument;
  const zinto::host::Rect all{0, 0, kShapeDocument, kShapeDocument}, square{1, 1, 6, 6};
  std::vector<PsdLayerRecord> psd(s.clipped ? 3 : 2);
  for (PsdLayerRecord& record : psd) std::copy_n("norm", 4, record.blendMode);
  PsdLayerRecord& shape = psd[1];
  shape.kind = s.shape ? PsdKind::kShape : PsdKind::kPixel;
  if (s.shape) shape.blocks.push_back({"vmsk", RectPath(1.0 / 8, 1.0 / 8, 7.0 / 8, 7.0 / 8)});
  if (s.stroke) {
    DescriptorBytes stroke;
    stroke.U32(16).Start("strokeStyle", 3).Bool("strokeEnabled", true);
    stroke.Key("strokeStyleContent").Raw("Objc").Start("solidColorLayer", 1).Rgb("Clr ", 255, 0, 0);
    stroke.Enum("strokeStyleBlendMode", "BlnM", "Nrml");
    shape.blocks.push_back({"vstk", stroke.data});
    DescriptorBytes fill;
    fill.Raw("SoCo").U32(16).Start("null", 1).Rgb("Clr ", 0, 0, 255);
    shape.blocks.push_back({"vscg", fill.data});
  }
  if (s.clipped) psd[2].clipping = 1;
  const std::vector<TreePlace> tree = BuildTree(psd);
  for (size_t j = 0; j < psd.size(); ++j) {
    Layer& layer = doc.layers.emplace_back();
    layer.record = psd[j];
    layer.place = tree[j];
    layer.rect = j == 1 ? square : all;
    layer.pixels.assign(static_cast<size_t>(layer.rect.width) * static_cast<size_t>(layer.rect.height),
                        j == 0 ? kGrey : j == 1 ? kFill : kYellow);
  }
  Layer& layer = doc.layers[1];
  for (int32_t y = 0; y < square.height; ++y) {
    for (int32_t x = 0; x < square.width; ++x) {
      uint32_t& p = layer.pixels[static_cast<size_t>(y * square.width + x)];
      if (s.stroke && (x == 0 || y == 0 || x == square.width - 1 || y == square.height - 1)) p = kStroke;
      if (s.rightHalfClear && x >= square.width / 2) p = 0;
    }
  }
  layer.effects.effects = s.effects;
  layer.bare = !s.effects.empty();
  return doc;
}

LayerEffect Effect(EffectKind kind, FillColor color, double opacity = 1) {
  LayerEffect e;
  e.kind = kind;
  std::copy_n("norm", 4, e.mode);
  e.color = color;
  e.opacity = opacity;
  e.size = 1;
  e.position = StrokePosition::kInside;
  return e;
}

// What the editor draws under and over a shape's own stroke, inside a
// clipping base and where a shape's fill is transparent.
TEST(Compositing, ShapesTheirStrokesAndTheLayersClippedToThem) {
  const LayerEffect greenOverlay = Effect(EffectKind::kColorOverlay, {0, 255, 0});
  const LayerEffect halfGreenOverlay = Effect(EffectKind::kColorOverlay, {0, 255, 0}, 0.5);
  const LayerEffect greenStroke = Effect(EffectKind::kStroke, {0, 255, 0});
  const struct {
    const char* what;
    Shape shape;
    int32_t x, y;
    uint32_t expected;
  } cases[] = {
      {"a shape's own stroke lies over its colour overlay", {.stroke = true, .effects = {greenOverlay}}, 1, 3, kStroke},
      {"within its stroke the overlay covers the fill", {.stroke = true, .effects = {greenOverlay}}, 3, 3, kGreen},
      {"a layer clipped to a shape lies under the shape's own stroke", {.stroke = true, .clipped = true}, 1, 3, kStroke},
      {"within the stroke the clipped layer covers the fill", {.stroke = true, .clipped = true}, 3, 3, kYellow},
      {"nor does it show outside the shape", {.stroke = true, .clipped = true}, 0, 3, kGrey},
      {"a layer clipped to a base with effects lies under the base's overlay",
       {.shape = false, .effects = {halfGreenOverlay}, .clipped = true}, 3, 3, Rgba(128, 255, 0, 255)},
      {"a shape's stroke effect follows its path where its fill is transparent",
       {.rightHalfClear = true, .effects = {greenStroke}}, 6, 3, kGreen},
      {"not the edge of its opaque pixels", {.rightHalfClear = true, .effects = {greenStroke}}, 3, 3, kFill},
      {"and the backdrop shows within the shape where the fill is transparent",
       {.rightHalfClear = true, .effects = {greenStroke}}, 5, 3, kGrey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Pixels pixels = Render(ShapeDocument(c.shape));
    const uint32_t got = pixels[static_cast<size_t>(c.y * kShapeDocument + c.x)];
    for (int k = 0; k < 32; k += 8) EXPECT_NEAR(static_cast<int>(got >> k & 255), static_cast<int>(c.expected >> k & 255), 1) << "channel " << k / 8;
  }
}

}  // namespace
}  // namespace psdcomp
