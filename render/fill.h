// The content of a fill layer (and of a shape layer, whose content is a
// fill) drawn as the editor draws it: a solid colour, a gradient over the
// layer's bounds or the document, or a pattern tiled from the document's
// origin. docs/rendering.md says what of the editor's drawing this follows
// and how closely.
#pragma once

#include <cstdint>
#include <vector>

#include "psd/document.h"
#include "psd/fill.h"
#include "psd/pattern.h"
#include "zinto/host/runtime.h"

namespace psdcomp {

// `area` of the document (area.width x area.height straight-alpha RGBA, top
// row first) filled as `fill` says. A gradient spans `layerBounds` when it
// is aligned with the layer (FillBounds), else the document; its alpha
// comes from its transparency stops. A pattern missing from `patterns`
// draws transparent. Any area may be asked for, so that callers can draw a
// large fill in bands on several workers.
Pixels DrawFill(const FillSettings& fill, const std::vector<Pattern>& patterns, int32_t docWidth, int32_t docHeight,
                zinto::host::Rect area, zinto::host::Rect layerBounds);

// What a gradient aligned with the layer spans: the bounds of the record's
// path when it has one (a shape layer: its curves, not only its anchors,
// edges rounded to whole pixels, not cut to the canvas), else the document.
zinto::host::Rect FillBounds(const PsdLayerRecord& record, int32_t docWidth, int32_t docHeight);

// Whether the record's shape has a stroke of its own drawn (an enabled
// "vstk" block): its stored pixels hold its fill with the stroke over it.
bool HasVectorStroke(const PsdLayerRecord& record);

// A shape layer's own stroke taken apart from its stored pixels, which hold
// its fill with the stroke over it: over the layer's rectangle, the fill's
// colours and the share of each pixel's colour that is the stroke's
// (`color` mixed over the fill by share / 255), read back from the pixels.
// The editor draws the layers clipped to a shape, and its overlays, over
// the fill and under this stroke (docs/effects.md).
struct ShapeStroke {
  uint32_t color = 0;          // rgb
  Pixels fill;                 // rgb, the layer's rectangle
  std::vector<uint8_t> share;  // the layer's rectangle
};

// Nullopt when the layer is not a shape layer with pixels and a stroke of
// its own, or its stroke cannot be taken apart: not a solid colour laid
// normally.
std::optional<ShapeStroke> SplitShapeStroke(const Document& doc, const Layer& layer,
                                            const std::vector<Pattern>& patterns);

// Where a gradient lies, in document pixels with pixel (x, y) sampled at
// its top-left corner (x, y): its start and end (each coordinate rounded
// down to a whole pixel, as the editor does), the line through the centre
// of the rectangle it spans at its angle, from edge to edge, times the
// scale. Linear gradients run from start to end, the line's two ends; the
// others from the start, the centre, outwards to the end, half-way out.
struct GradientFrame {
  double startX = 0, startY = 0, endX = 1, endY = 0;
};
GradientFrame MakeGradientFrame(const GradientFill& gradient, double x, double y, double width, double height);

// The gradient's position (0 at its start, 1 at its end; beyond on either
// side for linear) of the point (x, y), reverse applied.
double GradientPosition(const GradientFill& gradient, const GradientFrame& frame, double x, double y);

// The gradient's colour (0..255) and opacity (0..1) at position t.
struct GradientSample {
  double r = 0, g = 0, b = 0, a = 1;
};
GradientSample SampleGradient(const GradientFill& gradient, double t);

// `area` of the document filled with the gradient spanning the rectangle at
// (left, top) of width x height, which need not lie on whole pixels (a
// layer effect spans a shape's path as it is).
Pixels DrawGradientOver(const GradientFill& gradient, zinto::host::Rect area, double left, double top, double width,
                        double height);

}  // namespace psdcomp
