#include "render/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "psd/error.h"
#include "psd/parallel.h"
#include "render/adjustment.h"
#include "render/blend_if.h"
#include "render/blend_modes.h"
#include "render/composite.h"
#include "render/fade.h"
#include "render/fill.h"
#include "render/vector_mask.h"
#include "psd/vector_mask.h"
#include "render/effects.h"
#include "render/text_blend.h"
#include "render/rect.h"

namespace psdcomp {
namespace {

using zinto::host::Rect;

uint32_t Alpha(uint32_t pixel) { return pixel >> 24; }

// x * y / 255, rounded, for bytes.
uint32_t Scale(uint32_t x, uint32_t y) {
  const uint32_t t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}

// The alpha of something drawn over the canvas, transparent outside its
// rectangle: what a clipped layer is clipped to.
struct Coverage {
  Rect rect;
  std::vector<uint8_t> alpha;  // rect.width x rect.height
  uint8_t at(int32_t x, int32_t y) const {
    const int32_t cx = x - rect.x, cy = y - rect.y;
    if (cx < 0 || cy < 0 || cx >= rect.width || cy >= rect.height) return 0;
    return alpha[static_cast<size_t>(cy) * static_cast<size_t>(rect.width) + static_cast<size_t>(cx)];
  }
};

// Pixels to lay: a layer's own, or a copy with its coverage applied.
struct Source {
  Rect rect;
  std::span<const uint32_t> pixels;
  std::shared_ptr<uint32_t> owned;  // the first of them, when the pixels are a copy
  std::string name;
  std::shared_ptr<Reservation> memory = {};  // what `owned` holds
  std::optional<BlendingRanges> blendIf = {};  // where it shows by its and its backdrop's colours
  bool text = false;  // a type layer in normal mode: its colours mixed in gamma (render/text_blend.h)
};

class Renderer {
 public:
  Renderer(const zinto::host::Runtime& runtime, const Document& doc, const RenderOptions& options)
      : runtime_(runtime), doc_(doc), options_(options), width_(doc.width), height_(doc.height) {}

  // A canvas of the document's size, reserved under the budget for as long
  // as the renderer draws.
  Pixels Canvas() {
    const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    held_.push_back(Reserve(options_.budget, 4 * uint64_t{pixels}, Printable(doc_.path) + ": compositing it"));
    return Pixels(pixels, 0);
  }

  // `count` pixels to draw on, all zero when `zero`: a buffer that an
  // earlier step let go of where one fits, so that steps over the whole
  // canvas do not fault in fresh pages each time, or a fresh one (reserved
  // under the budget for as long as it lives) that the workers fill. It
  // goes back to the spares when the last pointer to it goes.
  std::shared_ptr<uint32_t> Buffer(size_t count, bool zero) {
    auto fit = spare_.end();
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
      if (it->size >= count && (fit == spare_.end() || it->size < fit->size)) fit = it;
    }
    const auto buffer = std::make_shared<Spare>();
    if (fit == spare_.end()) {
      buffer->memory = Reserve(options_.budget, 4 * uint64_t{count}, Printable(doc_.path) + ": compositing it");
      buffer->data = std::make_unique_for_overwrite<uint32_t[]>(count);
      buffer->size = count;
    } else {
      *buffer = std::move(*fit);
      spare_.erase(fit);
    }
    uint32_t* data = buffer->data.get();
    if (zero) {
      const auto width = static_cast<int32_t>(std::clamp<size_t>(count, 1, 4096));
      const auto rows = static_cast<int32_t>((count + static_cast<size_t>(width) - 1) / static_cast<size_t>(width));
      ForRows({0, 0, width, rows}, [&](int32_t y) {
        const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width);
        std::fill_n(data + at, std::min<size_t>(static_cast<size_t>(width), count - at), 0u);
      });
    }
    return {data, [this, buffer](uint32_t*) {
              spare_.push_back(std::move(*buffer));
              if (spare_.size() > kSpares) spare_.erase(std::ranges::min_element(spare_, {}, &Spare::size));
            }};
  }

  // A transparent canvas of the document's size to draw record j on.
  Source CanvasSource(int32_t j) {
    const size_t count = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    std::shared_ptr<uint32_t> canvas = Buffer(count, true);
    return {{0, 0, width_, height_}, std::span(canvas.get(), count), canvas, doc_.LayerName(static_cast<size_t>(j))};
  }

  // The pixels of a source that owns them, to draw on.
  static std::span<uint32_t> Writable(const Source& source) { return {source.owned.get(), source.pixels.size()}; }

  // Makes the source's pixels a copy of their own, to change.
  uint32_t* Own(Source& source) {
    if (!source.owned) {
      source.owned = Buffer(source.pixels.size(), false);
      const Rect& r = source.rect;
      CopyRect(source.pixels.data(), {0, 0, r.width, r.height}, source.owned.get(), {0, 0, r.width, r.height});
      source.pixels = std::span(source.owned.get(), source.pixels.size());
    }
    return source.owned.get();
  }

  // What the canvases hold, handed to the image drawn.
  Reservation TakeMemory() {
    Reservation all(options_.budget);
    for (Reservation& r : held_) all.Absorb(std::move(r));
    held_.clear();
    return all;
  }

  // Draws the contents of `folder` (-1: the document), records first ..
  // last, bottom to top onto `canvas`.
  void DrawLevel(std::span<uint32_t> canvas, int32_t folder, int32_t first, int32_t last) {
    std::vector<int32_t> items;
    for (int32_t j = first; j <= last; ++j) {
      const Layer& layer = doc_.layers[static_cast<size_t>(j)];
      if (layer.place.parent == folder && layer.record.kind != PsdKind::kFolderEnd) items.push_back(j);
    }
    // Knockout layers reach back to what the canvas held when this level began.
    const Pixels* outerKnockout = knockout_;
    Pixels start;
    if (std::ranges::any_of(items, [&](int32_t j) { return KnocksOut(doc_.layers[static_cast<size_t>(j)]); })) {
      Flush(canvas);
      start = Canvas();
      start.assign(canvas.begin(), canvas.end());
      knockout_ = &start;
    }
    // A clipped item clips to the nearest unclipped item below it; clipped
    // items at the bottom have no base and are drawn as they are.
    std::optional<Coverage> base;
    bool baseShown = true;
    for (size_t i = 0; i < items.size(); ++i) {
      const int32_t j = items[i];
      const Layer& layer = doc_.layers[static_cast<size_t>(j)];
      const bool clipped = layer.record.clipping != 0 && i > 0 && HasBase(items, i);
      const bool isBase = !clipped && i + 1 < items.size() && IsClipped(items[i + 1]);
      if (!clipped) {
        base.reset();
        baseShown = layer.place.visible;
      }
      if (!layer.place.visible || (clipped && !baseShown)) continue;
      if (clipped) {
        if (!base) continue;
        DrawItem(canvas, j, &*base, nullptr);
      } else {
        DrawItem(canvas, j, nullptr, isBase ? &base.emplace() : nullptr);
      }
    }
    knockout_ = outerKnockout;
  }

  // Lays what was gathered so far: the run of plain layers, or the layers
  // in other modes.
  void Flush(std::span<uint32_t> canvas) {
    FlushBlends(canvas);
    FlushRun(canvas);
  }

  // Lays the layers gathered in other modes than normal, in order: each
  // band of rows through all of them while it is in the cache, rather than
  // the whole canvas once for each.
  void FlushBlends(std::span<uint32_t> canvas) {
    if (blends_.empty()) return;
    int64_t left = width_, top = height_, right = 0, bottom = 0;
    for (const Blend& blend : blends_) {
      left = std::min<int64_t>(left, blend.area.x), top = std::min<int64_t>(top, blend.area.y);
      right = std::max<int64_t>(right, int64_t{blend.area.x} + blend.area.width);
      bottom = std::max<int64_t>(bottom, int64_t{blend.area.y} + blend.area.height);
      stats_.kernelPixels += int64_t{blend.area.width} * blend.area.height;
    }
    const Rect all{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
                   static_cast<int32_t>(bottom - top)};
    ForRows(all, [&](int32_t y) {
      std::vector<uint8_t> coverage;
      for (const Blend& blend : blends_) {
        const Rect& area = blend.area;
        const Source& source = blend.source;
        if (y < area.y || y >= area.y + area.height) continue;
        const size_t srcRow = static_cast<size_t>(y - source.rect.y) * static_cast<size_t>(source.rect.width);
        uint32_t* dst = canvas.data() + static_cast<size_t>(y) * static_cast<size_t>(width_) + area.x;
        const uint32_t* src = source.pixels.data() + srcRow + (area.x - source.rect.x);
        // Blend-if: where the layer shows, by its colour and its backdrop's.
        if (source.blendIf) {
          coverage.assign(static_cast<size_t>(area.width), 255);
          BlendIfRow(*source.blendIf, src, dst, coverage.data(), area.width);
        }
        if (source.text) {
          TextOverRow(dst, src, area.width, blend.opacity);
          continue;
        }
        BlendRow(blend.mode, {.dst = dst,
                              .src = src,
                              .coverage = source.blendIf ? coverage.data() : nullptr,
                              .count = area.width,
                              .opacity = blend.opacity,
                              .x = area.x,
                              .y = y});
      }
    });
    blends_.clear();
  }

  // Lays the run of plain layers gathered so far.
  void FlushRun(std::span<uint32_t> canvas) {
    if (run_.empty()) return;
    std::vector<LaidLayer> layers;
    for (const Source& source : run_) layers.push_back({source.pixels, source.rect, source.name});
    const RunStats stats = FlattenOnto(runtime_, canvas, width_, height_, layers, {}, {.threads = options_.threads});
    stats_.librarySeconds += stats.seconds;
    stats_.libraryPixels += stats.blendedPixels;
    stats_.workers = std::max(stats_.workers, stats.workers);
    run_.clear();
  }

  const RenderStats& stats() const { return stats_; }

  // Layer j with its effects, clipped to its base, on a transparent canvas,
  // cut to what it covers.
  Rendered DrawOnItsOwn(int32_t j) {
    const Layer& layer = doc_.layers[static_cast<size_t>(j)];
    const std::optional<Coverage> clip = ClipOf(j);
    Source source = CanvasSource(j);
    DrawItem(Writable(source), j, clip ? &*clip : nullptr, nullptr);
    Flush(Writable(source));
    Rendered cut = Cut(source, EffectsRect(doc_, layer), options_.budget);
    cut.stats = stats_;
    return cut;
  }

  // Record j on its own: a layer clipped to its base, a folder's
  // composite with its mask, cut to where it shows.
  Rendered DrawRecord(int32_t j) {
    const Layer& layer = doc_.layers[static_cast<size_t>(j)];
    Rendered image;
    if (!layer.isFolder()) {
      if (std::optional<Source> drawn = FromSettings(j)) {
        const std::optional<Coverage> clip = ClipOf(j);
        if (clip) ApplyCoverage(*drawn, *clip);
        return Cut(*drawn, clip ? Intersect(drawn->rect, clip->rect) : drawn->rect, options_.budget);
      }
      if (layer.pixels.empty()) return image;
      if (DrawsEffects(layer)) return DrawOnItsOwn(j);
      const std::optional<Coverage> clip = ClipOf(j);
      const std::optional<Coverage> vector =
          layer.record.kind == PsdKind::kShape ? std::nullopt : VectorCoverage(layer, layer.rect);
      Source source{layer.rect, layer.pixels, nullptr, doc_.LayerName(static_cast<size_t>(j))};
      if (!clip && !vector) {
        image.rect = layer.rect;
        image.shared = &layer.pixels;
        return image;
      }
      if (vector) ApplyCoverage(source, *vector);
      if (clip) ApplyCoverage(source, *clip);
      return Cut(source, clip ? Intersect(layer.rect, clip->rect) : layer.rect, options_.budget);
    }
    Source source = CanvasSource(j);
    DrawLevel(Writable(source), j, layer.place.first, layer.place.last);
    Flush(Writable(source));
    if (!layer.mask.empty()) ApplyFolderMask(source, layer);
    if (const std::optional<Coverage> vector = VectorCoverage(layer, source.rect)) ApplyCoverage(source, *vector);
    if (const std::optional<Coverage> clip = ClipOf(j)) ApplyCoverage(source, *clip);
    Rendered cut = Cut(source, Inside(doc_.ImageRect(static_cast<size_t>(j)), width_, height_), options_.budget);
    cut.stats = stats_;
    return cut;
  }

 private:
  // A fill or shape layer that stores no pixels (all of them in 16- and
  // 32-bit documents) drawn from its settings over what it covers, with its
  // vector mask, layer mask, opacity and fill; none for any other layer.
  std::optional<Source> FromSettings(int32_t j) {
    const Layer& layer = doc_.layers[static_cast<size_t>(j)];
    const PsdKind kind = layer.record.kind;
    if ((kind != PsdKind::kFill && kind != PsdKind::kShape) || !layer.pixels.empty()) return std::nullopt;
    const std::optional<FillSettings> fill = ReadFill(layer.record.blocks);
    if (!fill) return std::nullopt;
    const std::optional<VectorMask> vector = ReadVectorMask(layer.record);
    const Rect area = Inside(vector && !vector->disabled ? VectorMaskBounds(*vector, width_, height_)
                                                         : Rect{0, 0, width_, height_},
                             width_, height_);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    if (!patterns_) patterns_ = ReadPatterns(doc_.layout);
    Source source{area, {}, nullptr, doc_.LayerName(static_cast<size_t>(j))};
    source.memory = std::make_shared<Reservation>(
        Reserve(options_.budget, Bytes(4, static_cast<uint64_t>(area.width), static_cast<uint64_t>(area.height)),
                source.name + ": drawing it"));
    const auto drawn = std::make_shared<Pixels>(
        DrawFill(*fill, *patterns_, width_, height_, area, FillBounds(layer.record, width_, height_)));
    source.owned = {drawn, drawn->data()};
    source.pixels = *drawn;
    if (doc_.layout.depth == 32) {
      // The settings of a 32-bit document are in linear light, as its
      // pixels are: encoded as the decoder encodes them.
      std::array<uint8_t, 256> encode;
      for (int v = 0; v < 256; ++v) {
        encode[static_cast<size_t>(v)] = static_cast<uint8_t>(std::lround(EncodeSrgb(v / 255.0)));
      }
      ForRows({0, 0, area.width, area.height}, [&](int32_t y) {
        uint32_t* row = drawn->data() + static_cast<size_t>(y) * static_cast<size_t>(area.width);
        for (int32_t x = 0; x < area.width; ++x) {
          const uint32_t p = row[x];
          row[x] = (p & 0xFF000000u) | uint32_t{encode[p & 255]} | uint32_t{encode[p >> 8 & 255]} << 8 |
                   uint32_t{encode[p >> 16 & 255]} << 16;
        }
      });
    }
    if (const std::optional<Coverage> coverage = VectorCoverage(layer, area)) ApplyCoverage(source, *coverage);
    if (!layer.mask.empty()) ApplyFolderMask(source, layer);
    const uint32_t opacity = Scale(layer.record.opacity, layer.record.fill);
    if (opacity != 255) {
      ForRows({0, 0, area.width, area.height}, [&](int32_t y) {
        ScaleRow(drawn->data() + static_cast<size_t>(y) * static_cast<size_t>(area.width), area.width, 0, 0, nullptr,
                 opacity);
      });
    }
    return source;
  }

  // The coverage of a record's enabled vector mask over `area`, if it has one.
  std::optional<Coverage> VectorCoverage(const Layer& layer, const Rect& area) const {
    const std::optional<VectorMask> mask = ReadVectorMask(layer.record);
    if (!mask || mask->disabled || area.width <= 0 || area.height <= 0) return std::nullopt;
    return Coverage{area, RasterizeVectorMask(*mask, width_, height_, area)};
  }

  // The alpha of the base record j is clipped to, when it is clipped.
  std::optional<Coverage> ClipOf(int32_t j) {
    const Layer& layer = doc_.layers[static_cast<size_t>(j)];
    if (layer.record.clipping == 0) return std::nullopt;
    for (int32_t k = j - 1; k >= 0; --k) {
      const Layer& below = doc_.layers[static_cast<size_t>(k)];
      if (below.place.parent != layer.place.parent || below.record.kind == PsdKind::kFolderEnd) continue;
      if (below.record.clipping != 0) continue;
      Coverage base;
      if (!below.place.visible) return base;
      Pixels scratch = Canvas();
      DrawItem(scratch, k, nullptr, &base);
      run_.clear();
      blends_.clear();
      return base;
    }
    return std::nullopt;
  }

  // The part `area` of the source's pixels.
  static Rendered Cut(const Source& source, const Rect& area, MemoryBudget* budget) {
    Rendered image;
    if (area.width <= 0 || area.height <= 0) return image;
    image.rect = area;
    image.memory = Reserve(budget, Bytes(4, static_cast<uint64_t>(area.width), static_cast<uint64_t>(area.height)),
                           source.name + ": drawing it");
    image.pixels.resize(static_cast<size_t>(area.width) * static_cast<size_t>(area.height));
    for (int32_t y = 0; y < area.height; ++y) {
      const size_t from = static_cast<size_t>(area.y - source.rect.y + y) * static_cast<size_t>(source.rect.width) +
                          static_cast<size_t>(area.x - source.rect.x);
      std::copy_n(source.pixels.begin() + static_cast<ptrdiff_t>(from), area.width,
                  image.pixels.begin() + static_cast<ptrdiff_t>(y) * area.width);
    }
    return image;
  }

  // Whether everything folder j holds is a normal layer or a folder of the
  // same, unclipped, with no knockout: what composites the same isolated or
  // not.
  bool AllPlain(int32_t j) const {
    const Layer& folder = doc_.layers[static_cast<size_t>(j)];
    if (ReadVectorMask(folder.record)) return false;
    for (int32_t k = folder.place.first; k <= folder.place.last; ++k) {
      const Layer& layer = doc_.layers[static_cast<size_t>(k)];
      if (!layer.place.visible || layer.record.kind == PsdKind::kFolderEnd) continue;
      if (layer.record.kind == PsdKind::kAdjustment || layer.record.clipping != 0 || KnocksOut(layer) ||
          DrawsEffects(layer) || !ParseBlendingRanges(layer.record.blendingRanges).identity()) {
        return false;
      }
      const std::optional<BlendMode> mode = ModeOf(layer);
      if (layer.isFolder() ? (mode != BlendMode::kNormal && mode != BlendMode::kPassThrough) || !layer.mask.empty() ||
                                 layer.record.opacity != 255 || layer.record.fill != 255 ||
                                 ReadVectorMask(layer.record)
                           : mode.value_or(BlendMode::kNormal) != BlendMode::kNormal) {
        return false;
      }
    }
    return true;
  }

  bool IsClipped(int32_t j) const { return doc_.layers[static_cast<size_t>(j)].record.clipping != 0; }
  bool HasBase(const std::vector<int32_t>& items, size_t i) const {
    for (size_t k = i; k-- > 0;) {
      if (!IsClipped(items[k])) return true;
    }
    return false;
  }

  std::optional<BlendMode> ModeOf(const Layer& layer) const { return BlendModeOfKey(layer.record.blendMode); }

  // Draws one item: a layer or a folder, clipped to `clip` when given, and
  // keeps what it drew's alpha in `drawn` when asked (a clipping base).
  void DrawItem(std::span<uint32_t> canvas, int32_t j, const Coverage* clip, Coverage* drawn) {
    const Layer& layer = doc_.layers[static_cast<size_t>(j)];
    if (layer.isFolder()) {
      DrawFolder(canvas, j, clip, drawn);
      return;
    }
    if (layer.record.kind == PsdKind::kAdjustment) {
      AdjustCanvas(canvas, layer, clip);
      // As a clipping base, an adjustment covers the canvas through its masks.
      if (drawn) *drawn = AdjustmentCoverage(layer);
      return;
    }
    std::optional<Source> drawnFromSettings = FromSettings(j);
    if (layer.pixels.empty() && !drawnFromSettings) return;
    if (DrawsEffects(layer) && !drawnFromSettings) {
      DrawWithEffects(canvas, j, clip, drawn);
      return;
    }
    Source source = drawnFromSettings ? std::move(*drawnFromSettings)
                                      : Source{layer.rect, layer.pixels, nullptr, doc_.LayerName(static_cast<size_t>(j))};
    // A shape layer's stored pixels are its vector mask drawn already.
    if (layer.record.kind != PsdKind::kShape && !drawnFromSettings) {
      if (const std::optional<Coverage> vector = VectorCoverage(layer, layer.rect)) ApplyCoverage(source, *vector);
    }
    if (clip) ApplyCoverage(source, *clip);
    if (drawn) *drawn = AlphaOf(source);
    if (const BlendingRanges ranges = ParseBlendingRanges(layer.record.blendingRanges, doc_.layout.colorMode == 1 ? 1 : 3);
        !ranges.identity()) {
      source.blendIf = ranges;
    }
    const BlendMode mode = ModeOf(layer).value_or(BlendMode::kNormal);
    if (KnocksOut(layer) && knockout_) {
      KnockOut(canvas, source, mode, Scale(layer.record.opacity, layer.record.fill));
      return;
    }
    source.text = layer.record.kind == PsdKind::kText && mode == BlendMode::kNormal && !source.blendIf;
    Lay(canvas, std::move(source), mode, 255);
  }

  // A layer with effects (render/effects.h), laid here with them.
  void DrawWithEffects(std::span<uint32_t> canvas, int32_t j, const Coverage* clip, Coverage* drawn) {
    const Layer& layer = doc_.layers[static_cast<size_t>(j)];
    if (drawn) *drawn = {layer.rect, BareCoverage(layer)};
    Flush(canvas);
    const EffectsClip base = clip ? EffectsClip{clip->rect, clip->alpha.data()} : EffectsClip{};
    DrawLayerEffects(canvas, doc_, static_cast<size_t>(j), clip ? &base : nullptr,
                     {.threads = options_.threads, .budget = options_.budget, .scratch = &effectsScratch_});
    const Rect area = EffectsRect(doc_, layer);
    stats_.kernelPixels += int64_t{area.width} * area.height;
  }

  // Where an adjustment layer shows: the whole canvas through its layer
  // and vector masks.
  Coverage AdjustmentCoverage(const Layer& layer) const {
    const Rect all{0, 0, width_, height_};
    Coverage coverage{all, std::vector<uint8_t>(static_cast<size_t>(width_) * static_cast<size_t>(height_), 255)};
    const std::optional<Coverage> vector = VectorCoverage(layer, all);
    for (int32_t y = 0; y < height_; ++y) {
      for (int32_t x = 0; x < width_; ++x) {
        uint32_t k = layer.mask.empty() ? 255 : MaskAt(layer, x, y);
        if (vector) k = Scale(k, vector->at(x, y));
        coverage.alpha[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)] =
            static_cast<uint8_t>(k);
      }
    }
    return coverage;
  }

  // An adjustment changes the colours of what lies below it on the canvas:
  // old + (adjusted - old) x mask x opacity x the clipping base's alpha, the
  // adjusted colour blended in its mode with the old one first; the alpha
  // stays.
  void AdjustCanvas(std::span<uint32_t> canvas, const Layer& layer, const Coverage* clip) {
    const std::unique_ptr<Adjustment> adjustment = ReadAdjustment(layer.record, doc_.layout);
    if (!adjustment) return;
    Flush(canvas);
    const uint32_t opacity = Scale(layer.record.opacity, layer.record.fill);
    const BlendMode mode = ModeOf(layer).value_or(BlendMode::kNormal);
    const std::optional<Coverage> vector = VectorCoverage(layer, {0, 0, width_, height_});
    stats_.kernelPixels += int64_t{width_} * height_;
    const bool masked = !layer.mask.empty() || vector || clip;
    ForRows({0, 0, width_, height_}, [&](int32_t y) {
      uint32_t* line = canvas.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
      // How much of the change each pixel takes; a row that takes all of it
      // is adjusted in place.
      std::vector<uint8_t> cover(static_cast<size_t>(width_), static_cast<uint8_t>(opacity));
      bool whole = opacity == 255, none = opacity == 0;
      if (masked && !none) {
        whole = true, none = true;
        for (int32_t x = 0; x < width_; ++x) {
          uint32_t k = opacity;
          if (!layer.mask.empty()) k = Scale(k, MaskAt(layer, x, y));
          if (vector) k = Scale(k, vector->at(x, y));
          if (clip) k = Scale(k, clip->at(x, y));
          cover[static_cast<size_t>(x)] = static_cast<uint8_t>(k);
          whole = whole && k == 255, none = none && k == 0;
        }
      }
      if (none) return;
      if (whole && mode == BlendMode::kNormal) {
        adjustment->Apply(line, width_);
        return;
      }
      Pixels adjusted(line, line + width_);
      adjustment->Apply(adjusted.data(), width_);
      if (mode != BlendMode::kNormal) {
        // In another mode the adjusted colour is blended with the colour it
        // came from (both taken as opaque: the alpha stays).
        Pixels under(line, line + width_);
        for (int32_t x = 0; x < width_; ++x) {
          under[static_cast<size_t>(x)] |= 0xFF000000u;
          adjusted[static_cast<size_t>(x)] |= 0xFF000000u;
        }
        BlendRow(mode, {.dst = under.data(), .src = adjusted.data(), .count = width_, .x = 0, .y = y});
        for (int32_t x = 0; x < width_; ++x) {
          adjusted[static_cast<size_t>(x)] = (under[static_cast<size_t>(x)] & 0xFFFFFFu) | (line[x] & 0xFF000000u);
        }
      }
      MixRow(line, adjusted.data(), cover.data(), width_);
    });
  }

  // old + (adjusted - old) x k / 255 on each colour, rounded away from
  // the old value, the alpha kept; without branches, for vector lanes.
  static void MixRow(uint32_t* line, const uint32_t* adjusted, const uint8_t* k, int32_t count) {
    for (int32_t x = 0; x < count; ++x) {
      const uint32_t old = line[x], now = adjusted[x];
      const auto weight = static_cast<int32_t>(k[x]);
      uint32_t out = old & 0xFF000000u;
      for (int c = 0; c < 3; ++c) {
        const int32_t o = static_cast<int32_t>(old >> (8 * c) & 255), n = static_cast<int32_t>(now >> (8 * c) & 255);
        const int32_t v = o + ((n - o) * weight + (n >= o ? 127 : -127)) / 255;
        out |= static_cast<uint32_t>(v) << (8 * c);
      }
      line[x] = weight == 0 || old == now ? old : out;
    }
  }

  // A knockout layer ("knko": shallow) is blended with what lay under its
  // folder when the folder began (nothing, in an isolated folder), and the
  // result replaces what its siblings below drew, as far as its shape
  // covers: its alpha without its opacity and fill, which blend it with that
  // backdrop.
  void KnockOut(std::span<uint32_t> canvas, const Source& source, BlendMode mode, uint32_t opacity) {
    Flush(canvas);
    const Rect area = Inside(source.rect, width_, height_);
    ForRows(area, [&](int32_t y) {
      for (int32_t x = area.x; x < area.x + area.width; ++x) {
        uint32_t s = source.pixels[static_cast<size_t>(y - source.rect.y) * static_cast<size_t>(source.rect.width) +
                                   static_cast<size_t>(x - source.rect.x)];
        const uint32_t shape = opacity == 0 ? 0 : std::min<uint32_t>(255, (Alpha(s) * 255 + opacity / 2) / opacity);
        if (shape == 0) continue;
        const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x);
        // Blended at its opacity alone: its shape weighs the replacement.
        s = (s & 0xFFFFFFu) | opacity << 24;
        uint32_t blended = (*knockout_)[i];
        BlendRowScalar(mode, {.dst = &blended, .src = &s, .count = 1, .x = x, .y = y});
        canvas[i] = Mix(canvas[i], blended, shape);
      }
    });
  }

  // a + (b - a) x k / 255 on premultiplied values, as straight alpha.
  static uint32_t Mix(uint32_t a, uint32_t b, uint32_t k) {
    if (k == 255 || a == b) return k == 255 ? b : a;
    const float t = static_cast<float>(k) / 255.0f;
    const float aa = static_cast<float>(Alpha(a)) / 255.0f, ba = static_cast<float>(Alpha(b)) / 255.0f;
    const float alpha = aa + (ba - aa) * t;
    if (alpha <= 0) return 0;
    uint32_t out = static_cast<uint32_t>(alpha * 255.0f + 0.5f) << 24;
    for (int c = 0; c < 3; ++c) {
      const float ac = static_cast<float>(a >> (8 * c) & 255) * aa, bc = static_cast<float>(b >> (8 * c) & 255) * ba;
      out |= static_cast<uint32_t>(std::clamp((ac + (bc - ac) * t) / alpha + 0.5f, 0.0f, 255.0f)) << (8 * c);
    }
    return out;
  }

  static bool KnocksOut(const Layer& layer) {
    const PsdBlock* knockout = FindBlock(layer.record.blocks, "knko");
    return knockout && !knockout->data.empty() && knockout->data[0] != 0;
  }

  void DrawFolder(std::span<uint32_t> canvas, int32_t j, const Coverage* clip, Coverage* drawn) {
    const Layer& folder = doc_.layers[static_cast<size_t>(j)];
    const BlendMode mode = ModeOf(folder).value_or(BlendMode::kPassThrough);
    const uint8_t opacity = static_cast<uint8_t>(Scale(folder.record.opacity, folder.record.fill));
    const bool masked = !folder.mask.empty();
    DrawFolderContents(canvas, j, mode, opacity, masked, clip, drawn);
  }

  void DrawFolderContents(std::span<uint32_t> canvas, int32_t j, BlendMode mode, uint8_t opacity, bool masked,
                          const Coverage* clip, Coverage* drawn) {
    const Layer& folder = doc_.layers[static_cast<size_t>(j)];
    const std::optional<Coverage> vector = VectorCoverage(folder, {0, 0, width_, height_});
    // A normal folder of plain normal layers composites as if its layers
    // lay straight on the canvas (source-over is associative, and fading
    // the result by the folder's opacity and masks equals laying the
    // isolated composite at them): exactly as the library lays them, and in
    // the same run.
    const bool passes = mode == BlendMode::kPassThrough || (mode == BlendMode::kNormal && AllPlain(j));
    if (passes && !clip && !drawn) {
      if (opacity == 255 && !masked && !vector) {
        DrawLevel(canvas, j, folder.place.first, folder.place.last);  // the run of plain layers goes on
        return;
      }
      // The children blend into what lies below; the folder's opacity and
      // mask then fade between before and after, over what the children
      // reach: nothing else changed.
      Flush(canvas);
      const Rect reach = Reach(j);
      const std::shared_ptr<uint32_t> before =
          Buffer(static_cast<size_t>(reach.width) * static_cast<size_t>(reach.height), false);
      CopyRect(canvas.data(), {0, 0, width_, height_}, before.get(), reach);
      DrawLevel(canvas, j, folder.place.first, folder.place.last);
      Flush(canvas);
      Fade(canvas, before.get(), reach, opacity, masked ? &folder : nullptr, vector ? &*vector : nullptr);
      return;
    }
    // Isolated: the children on a canvas of their own, laid as one layer.
    Flush(canvas);
    Source source = CanvasSource(j);
    DrawLevel(Writable(source), j, folder.place.first, folder.place.last);
    Flush(Writable(source));
    // Outside what the children reach the canvas stayed transparent, which
    // lays as nothing: only the part they reach goes on.
    const Rect reach = Reach(j);
    if (reach.width != width_ || reach.height != height_) {
      const size_t count = static_cast<size_t>(reach.width) * static_cast<size_t>(reach.height);
      std::shared_ptr<uint32_t> part = Buffer(count, false);
      CopyRect(source.owned.get(), source.rect, part.get(), reach);
      source = {reach, std::span(part.get(), count), std::move(part), std::move(source.name)};
    }
    if (masked) ApplyFolderMask(source, folder);
    if (vector) ApplyCoverage(source, *vector);
    if (clip) ApplyCoverage(source, *clip);
    if (drawn) *drawn = AlphaOf(source);
    Lay(canvas, std::move(source), mode == BlendMode::kPassThrough ? BlendMode::kNormal : mode, opacity);
  }

  // Lays `source` over the canvas in `mode` at `opacity`: normal layers
  // join the run the library lays; the rest are blended here, gathered
  // while they follow one another.
  void Lay(std::span<uint32_t> canvas, Source source, BlendMode mode, uint8_t opacity) {
    if (source.rect.width <= 0 || source.rect.height <= 0) return;
    if (mode == BlendMode::kNormal && !source.blendIf && !source.text) {
      if (opacity != 255) {
        uint32_t* p = Own(source);
        const Rect& r = source.rect;
        ForRows({0, 0, r.width, r.height}, [&](int32_t y) {
          uint32_t* row = p + static_cast<size_t>(y) * static_cast<size_t>(r.width);
          ScaleRow(row, r.width, 0, 0, nullptr, opacity);
        });
      }
      FlushBlends(canvas);
      run_.push_back(std::move(source));
      // The library rounds to bytes after each layer, so a run laid in
      // parts gives the same bytes: copies made for the run are let go of
      // (for Buffer to hand out again) rather than all held to its end.
      if (std::ranges::count_if(run_, [](const Source& s) { return s.owned != nullptr; }) >= std::ptrdiff_t{kSpares}) {
        FlushRun(canvas);
      }
      return;
    }
    FlushRun(canvas);
    const Rect area = Inside(source.rect, width_, height_);
    if (area.width == 0) return;
    blends_.push_back({std::move(source), area, mode, opacity});
  }

  // Calls row(y) for every row of `area` (y from area.y), bands of rows
  // on the workers; fewer workers for a small area.
  template <class Row>
  void ForRows(const Rect& area, const Row& row) const {
    if (area.width <= 0 || area.height <= 0) return;
    const int threads = ThreadsFor(int64_t{area.width} * area.height, int64_t{1} << 16, options_.threads);
    const int32_t rowsPerStep = std::max<int32_t>(1, (1 << 14) / area.width);
    const auto steps = static_cast<size_t>((area.height + rowsPerStep - 1) / rowsPerStep);
    ParallelFor(steps, threads, [&](size_t step) {
      const int32_t top = area.y + static_cast<int32_t>(step) * rowsPerStep;
      for (int32_t y = top; y < std::min(top + rowsPerStep, area.y + area.height); ++y) row(y);
    });
  }

  // Where drawing the contents of folder j can change a canvas: the union
  // of its shown layers' images and what their effects reach, inside the
  // document; all of it when it holds an adjustment or a layer drawn from
  // its settings.
  Rect Reach(int32_t j) const {
    const Layer& folder = doc_.layers[static_cast<size_t>(j)];
    const Rect all{0, 0, width_, height_};
    int64_t left = width_, top = height_, right = 0, bottom = 0;
    for (int32_t k = folder.place.first; k <= folder.place.last; ++k) {
      const Layer& layer = doc_.layers[static_cast<size_t>(k)];
      const PsdKind kind = layer.record.kind;
      if (!layer.place.visible || kind == PsdKind::kFolderEnd || kind == PsdKind::kFolder) continue;
      if (kind == PsdKind::kAdjustment || layer.pixels.empty()) {
        if (kind == PsdKind::kAdjustment || kind == PsdKind::kFill || kind == PsdKind::kShape) return all;
        continue;
      }
      const Rect r = Inside(DrawsEffects(layer) ? EffectsRect(doc_, layer) : layer.rect, width_, height_);
      if (r.width <= 0 || r.height <= 0) continue;
      left = std::min<int64_t>(left, r.x), top = std::min<int64_t>(top, r.y);
      right = std::max<int64_t>(right, int64_t{r.x} + r.width);
      bottom = std::max<int64_t>(bottom, int64_t{r.y} + r.height);
    }
    if (right <= left || bottom <= top) return {};
    return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
            static_cast<int32_t>(bottom - top)};
  }

  // The columns [from, to) of row `y` of `r` that fall inside `inner`; none
  // when the row is outside it.
  static std::pair<int32_t, int32_t> Overlap(const Rect& r, int32_t y, const Rect& inner) {
    if (y < inner.y || int64_t{y} >= int64_t{inner.y} + inner.height) return {0, 0};
    const int64_t from = std::clamp<int64_t>(int64_t{inner.x} - r.x, 0, r.width);
    const int64_t to = std::clamp<int64_t>(int64_t{inner.x} + inner.width - r.x, from, r.width);
    return {static_cast<int32_t>(from), static_cast<int32_t>(to)};
  }

  // Row y of the source's pixels' alpha times `inside` over columns
  // [from, to) and times `outside` elsewhere.
  static void ScaleRow(uint32_t* row, int32_t width, int32_t from, int32_t to, const uint8_t* inside,
                       uint32_t outside) {
    for (int32_t x = 0; x < from; ++x) row[x] = (row[x] & 0xFFFFFFu) | Scale(Alpha(row[x]), outside) << 24;
    for (int32_t x = from; x < to; ++x) row[x] = (row[x] & 0xFFFFFFu) | Scale(Alpha(row[x]), inside[x - from]) << 24;
    for (int32_t x = to; x < width; ++x) row[x] = (row[x] & 0xFFFFFFu) | Scale(Alpha(row[x]), outside) << 24;
  }

  // The source's alpha times the coverage at each of its pixels.
  void ApplyCoverage(Source& source, const Coverage& coverage) {
    ScaleAlpha(source, coverage.rect, coverage.alpha.data(), 0);
  }

  // A folder's layer mask over its composite (the whole canvas).
  void ApplyFolderMask(Source& source, const Layer& folder) {
    ScaleAlpha(source, folder.maskRect, folder.mask.data(), folder.maskDefault);
  }

  // The source's alpha times `values` (area.width x area.height) where they
  // lie, times `outside` elsewhere.
  void ScaleAlpha(Source& source, const Rect& area, const uint8_t* values, uint8_t outside) {
    uint32_t* p = Own(source);
    const Rect& r = source.rect;
    ForRows({0, r.y, r.width, r.height}, [&](int32_t y) {
      const auto [from, to] = Overlap(r, y, area);
      const uint8_t* inside =
          values + (from < to ? static_cast<size_t>(y - area.y) * static_cast<size_t>(area.width) +
                                    static_cast<size_t>(int64_t{r.x} + from - area.x)
                              : 0);
      ScaleRow(p + static_cast<size_t>(y - r.y) * static_cast<size_t>(r.width), r.width, from, to, inside, outside);
    });
  }

  static uint8_t MaskAt(const Layer& folder, int32_t x, int32_t y) {
    const Rect& m = folder.maskRect;
    const int32_t mx = x - m.x, my = y - m.y;
    if (mx < 0 || my < 0 || mx >= m.width || my >= m.height) return folder.maskDefault;
    return folder.mask[static_cast<size_t>(my) * static_cast<size_t>(m.width) + static_cast<size_t>(mx)];
  }

  Coverage AlphaOf(const Source& source) const {
    Coverage coverage{source.rect, std::vector<uint8_t>(source.pixels.size())};
    const Rect& r = source.rect;
    ForRows({0, 0, r.width, r.height}, [&](int32_t y) {
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(r.width);
      const uint32_t* from = source.pixels.data() + at;
      uint8_t* to = coverage.alpha.data() + at;
      for (int32_t x = 0; x < r.width; ++x) to[x] = static_cast<uint8_t>(Alpha(from[x]));
    });
    return coverage;
  }

  // Copies the part `to` of pixels `from` that lie over `fromRect` into
  // pixels of `to`'s size.
  void CopyRect(const uint32_t* from, const Rect& fromRect, uint32_t* to, const Rect& toRect) const {
    ForRows(toRect, [&](int32_t y) {
      std::copy_n(from + static_cast<size_t>(y - fromRect.y) * static_cast<size_t>(fromRect.width) +
                      static_cast<size_t>(toRect.x - fromRect.x),
                  toRect.width, to + static_cast<size_t>(y - toRect.y) * static_cast<size_t>(toRect.width));
    });
  }

  // canvas = before + (canvas - before) x opacity x mask, on premultiplied
  // values, over `area`, where `before` holds what the canvas held.
  void Fade(std::span<uint32_t> canvas, const uint32_t* before, const Rect& area, uint8_t opacity, const Layer* masked,
            const Coverage* vector) const {
    ForRows(area, [&](int32_t y) {
      const uint32_t* old = before + static_cast<size_t>(y - area.y) * static_cast<size_t>(area.width);
      uint32_t* row = canvas.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
      constexpr int32_t kChunk = 1024;
      std::array<uint8_t, kChunk> k;
      for (int32_t from = area.x; from < area.x + area.width; from += kChunk) {
        const int32_t count = std::min(kChunk, area.x + area.width - from);
        for (int32_t i = 0; i < count; ++i) {
          const int32_t x = from + i;
          uint32_t weight = masked ? Scale(opacity, MaskAt(*masked, x, y)) : opacity;
          if (vector) weight = Scale(weight, vector->at(x, y));
          k[static_cast<size_t>(i)] = static_cast<uint8_t>(weight);
        }
        FadeRow(row + from, old + (from - area.x), k.data(), count);
      }
    });
  }

  const zinto::host::Runtime& runtime_;
  const Document& doc_;
  const RenderOptions& options_;
  int32_t width_, height_;
  // Buffers let go of, for Buffer to hand out again; before anything that
  // may hold one.
  static constexpr size_t kSpares = 2;
  struct Spare {
    std::unique_ptr<uint32_t[]> data;
    size_t size = 0;
    Reservation memory;  // what it holds
  };
  std::vector<Spare> spare_;
  std::vector<Source> run_;
  struct Blend {
    Source source;
    Rect area;  // the part of it inside the canvas
    BlendMode mode;
    uint8_t opacity;
  };
  std::vector<Blend> blends_;  // layers in other modes, gathered to lay together
  RenderStats stats_;
  EffectsScratch effectsScratch_;  // the planes of one layer's effects, for the next
  std::vector<Reservation> held_;
  std::optional<std::vector<Pattern>> patterns_;  // the document's, read when a fill first needs them
  // While a level with knockout layers is drawn: what the canvas held when
  // it began.
  const Pixels* knockout_ = nullptr;
};

}  // namespace

Rendered RenderDocument(const zinto::host::Runtime& runtime, const Document& doc, const RenderOptions& options) {
  CheckPixelCount(Printable(doc.path) + ": the document", doc.width, doc.height);
  if (doc.bottomUp) throw std::logic_error("the renderer draws documents decoded top row first");
  Renderer renderer(runtime, doc, options);
  Rendered result{{0, 0, doc.width, doc.height}, renderer.Canvas(), {}, nullptr, {}};
  renderer.DrawLevel(result.pixels, -1, 0, static_cast<int32_t>(doc.layers.size()) - 1);
  renderer.Flush(result.pixels);
  if (options.progress) options.progress(1.0);
  result.stats = renderer.stats();
  result.memory = renderer.TakeMemory();
  return result;
}

Rendered RenderRecord(const zinto::host::Runtime& runtime, const Document& doc, size_t index,
                      const RenderOptions& options) {
  const auto record = static_cast<int32_t>(index);
  return std::move(RenderRecords(runtime, doc, std::span(&record, 1), options)[0]);
}

std::vector<Rendered> RenderRecords(const zinto::host::Runtime& runtime, const Document& doc,
                                    std::span<const int32_t> records, const RenderOptions& options) {
  CheckPixelCount(Printable(doc.path) + ": the document", doc.width, doc.height);
  if (doc.bottomUp) throw std::logic_error("the renderer draws documents decoded top row first");
  std::vector<Rendered> images(records.size());
  // Layers that need nothing drawn are composited on their own by the
  // library's layer-group job, all in one run.
  std::vector<GroupRequest> plain;
  std::vector<size_t> plainAt;
  std::vector<bool> isPlain(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    const int32_t j = records[i];
    if (j < 0) continue;
    const Layer& layer = doc.layers[static_cast<size_t>(j)];
    const bool vectorMasked = layer.record.kind != PsdKind::kShape && ReadVectorMask(layer.record).has_value();
    if (!layer.isFolder() && layer.record.clipping == 0 && !layer.pixels.empty() && !vectorMasked &&
        !DrawsEffects(layer)) {
      plain.push_back({{j, j}, layer.rect});
      plainAt.push_back(i);
      isPlain[i] = true;
    }
  }
  // Alone over nothing, such a layer is its own pixels, the colour of the
  // fully transparent ones cleared: what the layer-group job gives for it,
  // without its copies of every layer bottom row first.
  ParallelFor(plain.size(), ThreadsFor(static_cast<int64_t>(plain.size()), 1, options.threads), [&](size_t k) {
    const Layer& layer = doc.layers[static_cast<size_t>(plain[k].range.first)];
    Rendered& image = images[plainAt[k]];
    image.rect = layer.rect;
    image.memory = Reserve(options.budget, 4 * uint64_t{layer.pixels.size()}, doc.LayerName(static_cast<size_t>(plain[k].range.first)) + ": drawing it");
    image.pixels.resize(layer.pixels.size());
    std::ranges::transform(layer.pixels, image.pixels.begin(), [](uint32_t p) { return p >> 24 == 0 ? 0 : p; });
  });
  for (size_t i = 0; i < records.size(); ++i) {
    if (isPlain[i]) continue;
    if (records[i] < 0) {
      images[i] = RenderDocument(runtime, doc, {.threads = options.threads, .budget = options.budget});
    } else {
      const RenderOptions one{.threads = options.threads, .budget = options.budget};
      Renderer renderer(runtime, doc, one);
      images[i] = renderer.DrawRecord(records[i]);
      images[i].memory.Absorb(renderer.TakeMemory());
    }
    if (options.progress) options.progress(static_cast<double>(i + 1) / static_cast<double>(records.size()));
  }
  return images;
}

}  // namespace psdcomp
