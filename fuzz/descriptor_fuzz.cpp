// Fuzzes the readers of what the editor keeps in descriptors and pattern
// blocks, and the drawing of what they read: each input is read as a bare
// descriptor, as a tagged block's versioned one, as each fill block (solid
// colour, gradient, pattern) and as a pattern block; every fill read is
// drawn over a small area, aligned with a layer and not, and every pattern
// read is tiled.
//
// Reading must stop inside the input and within the limits (depth, number
// of values, pattern size); what a fill reader gives must be in range
// (locations, midpoints and opacities on 0..1, colours on 0..255, a scale
// above 0, stops in order); drawing must give the area's pixels. A crash, a
// hang, a read outside the input (the sanitizers watch) or an exception is
// a fault.
//
// The corpus holds the fill blocks and the pattern block of the editor's
// documents (solid colours; linear, reflected and angle gradients in RGB,
// gray, CMYK and Lab; a pattern fill; an RGB pattern) and a descriptor of
// every type.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "psd/descriptor.h"
#include "psd/fill.h"
#include "psd/pattern.h"
#include "render/fill.h"

namespace {

using zinto::fuzz::Check;

struct Shape {
  size_t values = 0;
  int depth = 0;
};

Shape Measure(const psdcomp::DescriptorValue& value, int depth = 0) {
  Shape shape{1, depth};
  const auto add = [&](const psdcomp::DescriptorValue& child) {
    const Shape inner = Measure(child, depth + 1);
    shape.values += inner.values;
    shape.depth = std::max(shape.depth, inner.depth);
  };
  for (const psdcomp::DescriptorItem& item : value.items) add(item.value);
  for (const psdcomp::DescriptorValue& element : value.list) add(element);
  return shape;
}

void CheckDescriptor(const psdcomp::Descriptor& d, size_t size) {
  Check(d.size <= size, "the descriptor reader read past its input");
  const Shape shape = Measure(d.root);
  Check(shape.values <= psdcomp::kMaxDescriptorValues + 1, "the descriptor holds more values than the limit");
  Check(shape.depth <= psdcomp::kMaxDescriptorDepth + 2, "the descriptor nests deeper than the limit");
}

bool In(double v, double low, double high) { return v >= low && v <= high; }

void CheckColor(const psdcomp::FillColor& c) {
  Check(In(c.r, 0, 255) && In(c.g, 0, 255) && In(c.b, 0, 255), "a colour outside 0..255");
}

template <typename Stop>
void CheckStops(const std::vector<Stop>& stops) {
  Check(!stops.empty(), "a gradient without stops");
  for (size_t i = 0; i < stops.size(); ++i) {
    Check(In(stops[i].location, 0, 1) && In(stops[i].midpoint, 0, 1), "a stop outside 0..1");
    Check(i == 0 || stops[i - 1].location <= stops[i].location, "stops out of order");
  }
}

void CheckFill(const psdcomp::FillSettings& fill) {
  switch (fill.kind) {
    case psdcomp::FillKind::kSolid: CheckColor(fill.color); break;
    case psdcomp::FillKind::kGradient: {
      const psdcomp::GradientFill& g = fill.gradient;
      CheckStops(g.colors);
      CheckStops(g.opacities);
      for (const psdcomp::ColorStop& stop : g.colors) CheckColor(stop.color);
      for (const psdcomp::OpacityStop& stop : g.opacities) Check(In(stop.opacity, 0, 1), "an opacity outside 0..1");
      Check(std::isfinite(g.angle) && g.scale > 0 && std::isfinite(g.scale) && std::isfinite(g.offsetX) &&
                std::isfinite(g.offsetY) && In(g.smoothness, 0, 1),
            "gradient settings out of range");
      break;
    }
    case psdcomp::FillKind::kPattern:
      Check(fill.pattern.scale > 0 && std::isfinite(fill.pattern.scale) && std::isfinite(fill.pattern.phaseX) &&
                std::isfinite(fill.pattern.phaseY) && std::isfinite(fill.pattern.angle),
            "pattern settings out of range");
      break;
  }
}

void Draw(const psdcomp::FillSettings& fill, const std::vector<psdcomp::Pattern>& patterns) {
  const zinto::host::Rect area{-3, -2, 16, 12};
  for (const zinto::host::Rect bounds : {zinto::host::Rect{1, 1, 9, 7}, zinto::host::Rect{}}) {
    const psdcomp::Pixels pixels = psdcomp::DrawFill(fill, patterns, 20, 12, area, bounds);
    Check(pixels.size() == static_cast<size_t>(area.width) * area.height, "the fill does not cover its area");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  CheckDescriptor(psdcomp::ReadDescriptor(bytes), size);
  CheckDescriptor(psdcomp::ReadVersionedDescriptor(bytes), size);

  const std::vector<psdcomp::Pattern> patterns = psdcomp::ReadPatternBlock(bytes);
  for (const psdcomp::Pattern& p : patterns) {
    Check(p.width > 0 && p.height > 0 && int64_t{p.width} * p.height <= psdcomp::kMaxPatternPixels &&
              p.pixels.size() == static_cast<size_t>(p.width) * p.height,
          "a pattern whose pixels do not match its size");
  }
  if (!patterns.empty()) {
    psdcomp::FillSettings tiles;
    tiles.kind = psdcomp::FillKind::kPattern;
    tiles.pattern = {patterns[0].id, patterns[0].name, 1.5, 2.5, -1, 30, true};
    Draw(tiles, patterns);
  }

  const std::vector<uint8_t> block(bytes.begin(), bytes.end());
  for (const char* key : {"SoCo", "GdFl", "PtFl"}) {
    const std::optional<psdcomp::FillSettings> fill = psdcomp::ReadFill({{key, block}});
    if (!fill) continue;
    CheckFill(*fill);
    Draw(*fill, patterns);
  }
  return 0;
}
