// Layer effects drawn as the editor draws them: a bare layer (its pixels
// without opacity and fill, psd/document.h) laid over the canvas together
// with its drop shadows, outer glows, outside strokes and outer bevels below
// it and its overlays, satin, inner glows, inner shadows, inside strokes and
// bevels above it, each in its blend mode at its opacity. docs/effects.md
// says what each effect does and how close it comes to the editor.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "psd/document.h"
#include "zinto/host/jobs.h"

namespace psdcomp {

// What the layer and its effects are clipped to: alpha over `rect`, none
// (transparent) outside it.
struct EffectsClip {
  zinto::host::Rect rect;
  const uint8_t* alpha = nullptr;
};

struct EffectsOptions {
  int threads = 1;
  MemoryBudget* budget = nullptr;
};

// Whether DrawLayerEffects draws record j: a bare layer with effects to draw.
bool DrawsEffects(const Layer& layer);

// The part of the document that the layer and its effects cover (empty when
// nothing): its pixels' rectangle grown by what its effects reach.
zinto::host::Rect EffectsRect(const Document& doc, const Layer& layer);

// Lays layer j of `doc` with its effects over `canvas` (the document's
// size, straight alpha), clipped to `clip` when given.
void DrawLayerEffects(std::span<uint32_t> canvas, const Document& doc, size_t j, const EffectsClip* clip,
                      const EffectsOptions& options);

// The layer's alpha as a clipping base: its pixels' alpha times its fill
// and opacity, over its rectangle.
std::vector<uint8_t> BareCoverage(const Layer& layer);

// Building blocks, exposed for their tests. Planes are row-major floats.

// Two box blurs of width max(2, round(size)) across and down (the second
// shifted by one when the width is even, so that the pair is centred);
// values beyond the plane are `outside`. Size below a half: unchanged.
void BoxBlur2(std::vector<float>& plane, int32_t width, int32_t height, double size, float outside, int threads);

// The exact Euclidean distance of every pixel to the nearest pixel where
// `on` is true, and that pixel's index; pixels beyond the plane count as
// `outsideOn`. Far (1e9) and -1 where there is none.
void DistanceTransform(const std::vector<uint8_t>& on, int32_t width, int32_t height, bool outsideOn,
                       std::vector<float>& distance, std::vector<int32_t>& nearest, int threads);

// The contour's curve on 0..1, as a table of 256 + 1 entries.
std::vector<float> ContourTable(const Contour& contour);
float ApplyContour(const std::vector<float>& table, float t);

}  // namespace psdcomp
