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
  uint8_t opacity = 255, clipping = 0;
  bool knockout = false, hidden = false;
  bool leftHalfVector = false;  // a vector mask over the left half of the document
  std::vector<uint8_t> blendIf = {};  // the record's blending ranges, as stored
  // A folder's or adjustment's mask: the left `maskColumns` columns 255,
  // the rest 0.
  int32_t maskColumns = -1;
};

// A vector mask block: one closed subpath round the left half of the
// document, its points fractions of its size in 8.24 fixed point.
std::vector<uint8_t> LeftHalfPath() {
  std::vector<uint8_t> bytes = {0, 0, 0, 3, 0, 0, 0, 0};  // version 3, no flags
  const auto record = [&](uint16_t selector, std::vector<uint8_t> data) {
    bytes.push_back(static_cast<uint8_t>(selector >> 8));
    bytes.push_back(static_cast<uint8_t>(selector));
    data.resize(24);
    for (const uint8_t b : data) bytes.push_back(b);
  };
  record(0, {0, 4, 0, 1});  // a closed subpath of 4 knots, combined
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, {0.5, 0.0}, {0.5, 1.0}, {0.0, 1.0}}) {
    std::vector<uint8_t> knot;
    for (int point = 0; point < 3; ++point) {
      for (const double v : {y, x}) {
        const auto fixed = static_cast<uint32_t>(v * 16777216.0);
        for (int shift = 24; shift >= 0; shift -= 8) knot.push_back(static_cast<uint8_t>(fixed >> shift));
      }
    }
    record(2, knot);
  }
  return bytes;
}

Document Build(std::initializer_list<Record> records) {
  Document doc;
  doc.path = "test.psd";
  doc.width = doc.height = kSize;
  std::vector<PsdLayerRecord> psd;
  for (const Record& r : records) {
    PsdLayerRecord& record = psd.emplace_back();
    std::copy_n(r.mode, 4, record.blendMode);
    record.opacity = r.opacity;
    record.clipping = r.clipping;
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
      // The decoder applies a layer's opacity to its alpha.
      const uint32_t alpha = ((r.colour >> 24) * r.opacity + 127) / 255;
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
      {"a clipped layer shows only where its base does",
       Build({{.colour = kRed}, {.colour = kHalfGreen, .rect = {0, 0, 2, kSize}}, {.colour = kBlue, .clipping = 1}}),
       Blended("norm", Blended("norm", kRed, kHalfGreen), (kBlue & 0xFFFFFFu) | 128u << 24), kRed},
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

// A type layer in normal mode mixes its colours through G(v) = ((v + 0.1) /
// 1.1)^1.7: the share t of the text gives G^-1((1 - t) G(b) + t G(s)) of
// each channel (credits.psd: grey 226 at 71 % over 22 shows 184, not 168);
// over nothing it keeps its colour, and in other modes it blends as any layer.
TEST(Compositing, TypeLayersMixTheirColoursInGamma) {
  const auto mixed = [](double b, double s, double t) {
    const auto g = [](double v) { return std::pow((v / 255 + 0.1) / 1.1, 1.7); };
    return (std::pow((1 - t) * g(b) + t * g(s), 1 / 1.7) * 1.1 - 0.1) * 255;
  };
  const uint32_t dark = Rgba(22, 22, 22, 255), text = Rgba(226, 0, 128, 255);
  struct TextCase {
    const char* what;
    Document doc;
    double expected[4];  // r, g, b, a of pixel 0
  };
  const double t = 181.0 / 255;
  const TextCase cases[] = {
      {"type at 71 % over grey", Build({{.colour = dark}, {.kind = "text", .colour = text, .opacity = 181}}),
       {mixed(22, 226, t), mixed(22, 0, t), mixed(22, 128, t), 255}},
      {"type at 71 % over nothing", Build({{.kind = "text", .colour = text, .opacity = 181}}), {226, 0, 128, 181}},
      {"a pixel layer lays as over", Build({{.colour = dark}, {.colour = text, .opacity = 181}}),
       {22 + 204 * t, 22 - 22 * t, 22 + 106 * t, 255}},
      {"type in multiply blends as any layer", Build({{.colour = dark}, {.kind = "text", .mode = "mul ", .colour = text}}),
       {22 * 226 / 255.0, 0, 22 * 128 / 255.0, 255}},
  };
  for (const TextCase& c : cases) {
    const uint32_t got = Render(c.doc)[0];
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(static_cast<double>(got >> (8 * k) & 255), c.expected[k], 1) << c.what << ", channel " << k;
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

}  // namespace
}  // namespace psdcomp
