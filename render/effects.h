// Layer effects drawn as the editor draws them: a bare layer (its pixels
// without opacity and fill, psd/document.h) laid over the canvas together
// with its drop shadows, outer glows, outside strokes and outer bevels below
// it and its overlays, satin, inner glows, inner shadows, inside strokes and
// bevels above it, each in its blend mode at its opacity. docs/effects.md
// says what each effect does and how close it comes to the editor.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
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

// Planes that one layer's effects leave for the next, kept by the caller
// across the layers of a document so that each layer's planes are not
// mapped and cleared anew: a few of each kind, the rest freed.
struct EffectsScratch {
  static constexpr size_t kKept = 6;
  std::vector<std::vector<float>> floats;
  std::vector<std::vector<int32_t>> ints;
  std::vector<std::vector<uint8_t>> bytes;

  // A vector of n values as they were left (the caller writes them all).
  template <class T>
  std::vector<T> Take(size_t n) {
    std::vector<std::vector<T>>& pool = Pool<T>();
    std::vector<T> v;
    if (!pool.empty()) v = std::move(pool.back()), pool.pop_back();
    v.resize(n);
    return v;
  }
  template <class T>
  void Give(std::vector<T>&& v) {
    if (v.capacity() > 0 && Pool<T>().size() < kKept) Pool<T>().push_back(std::move(v));
  }

 private:
  template <class T>
  std::vector<std::vector<T>>& Pool() {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint8_t>);
    if constexpr (std::is_same_v<T, float>) return floats;
    else if constexpr (std::is_same_v<T, int32_t>) return ints;
    else return bytes;
  }
};

// Colours that stand for the layer's own, its alpha kept: a clipping
// base's content with the layers clipped to it drawn over it, `rect` of
// the document (straight RGBA, its alpha unused).
struct EffectsContent {
  zinto::host::Rect rect;
  const uint32_t* pixels = nullptr;
};

struct EffectsOptions {
  int threads = 1;
  MemoryBudget* budget = nullptr;
  EffectsScratch* scratch = nullptr;  // none: the planes are the layer's own
  const EffectsContent* content = nullptr;  // none: the layer's colours (its fill's, under a stroke of its own)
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
void BoxBlur2(std::vector<float>& plane, int32_t width, int32_t height, double size, float outside, int threads,
              EffectsScratch* scratch = nullptr);

// The exact Euclidean distance of every pixel to the nearest pixel where
// `on` is true, and that pixel's index; pixels beyond the plane count as
// `outsideOn`. Far (1e9) and -1 where there is none. With a reach (> 0),
// exact only up to it: a pixel farther from everything on may get far and
// -1 (the stroke needs no more, and its pass down the columns then goes by
// bands of rows).
void DistanceTransform(const std::vector<uint8_t>& on, int32_t width, int32_t height, bool outsideOn,
                       std::vector<float>& distance, std::vector<int32_t>& nearest, int threads,
                       EffectsScratch* scratch = nullptr, int32_t reach = 0);

// The contour's curve on 0..1, as a table of 256 + 1 entries.
std::vector<float> ContourTable(const Contour& contour);
// The bevel's gloss contour as a table like ContourTable's: between its
// corner points (and the ends) a natural cubic spline through the smooth
// points (fitted: straight lines are far off, sprites05).
std::vector<float> GlossTable(const Contour& contour);
float ApplyContour(const std::vector<float>& table, float t);

}  // namespace psdcomp
