#include "render/render.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "psd/error.h"
#include "psd/parallel.h"
#include "render/blend_modes.h"
#include "render/composite.h"

namespace psdcomp {
namespace {

using zinto::host::Rect;

// The part of `r` inside a width x height canvas.
Rect Inside(const Rect& r, int32_t width, int32_t height) {
  const int64_t left = std::max<int64_t>(r.x, 0), top = std::max<int64_t>(r.y, 0);
  const int64_t right = std::min<int64_t>(int64_t{r.x} + r.width, width),
                bottom = std::min<int64_t>(int64_t{r.y} + r.height, height);
  if (right <= left || bottom <= top) return {};
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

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
  std::shared_ptr<Pixels> owned;  // when the pixels are a copy
  std::string name;

  // Makes the pixels a copy of their own, to change.
  uint32_t* Own() {
    if (!owned) {
      owned = std::make_shared<Pixels>(pixels.begin(), pixels.end());
      pixels = *owned;
    }
    return owned->data();
  }
};

class Renderer {
 public:
  Renderer(const zinto::host::Runtime& runtime, const Document& doc, const RenderOptions& options)
      : runtime_(runtime), doc_(doc), options_(options), width_(doc.width), height_(doc.height) {}

  Pixels Canvas() const { return Pixels(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0); }

  // Draws the contents of `folder` (-1: the document), records first ..
  // last, bottom to top onto `canvas`.
  void DrawLevel(Pixels& canvas, int32_t folder, int32_t first, int32_t last) {
    std::vector<int32_t> items;
    for (int32_t j = first; j <= last; ++j) {
      const Layer& layer = doc_.layers[static_cast<size_t>(j)];
      if (layer.place.parent == folder && layer.record.kind != PsdKind::kFolderEnd) items.push_back(j);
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
  }

  // Lays the run of plain layers gathered so far.
  void Flush(Pixels& canvas) {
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

 private:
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
  void DrawItem(Pixels& canvas, int32_t j, const Coverage* clip, Coverage* drawn) {
    const Layer& layer = doc_.layers[static_cast<size_t>(j)];
    if (layer.isFolder()) {
      DrawFolder(canvas, j, clip, drawn);
      return;
    }
    if (layer.pixels.empty()) return;
    Source source{layer.rect, layer.pixels, nullptr, doc_.LayerName(static_cast<size_t>(j))};
    if (clip) ApplyCoverage(source, *clip);
    if (drawn) *drawn = AlphaOf(source);
    Lay(canvas, std::move(source), ModeOf(layer).value_or(BlendMode::kNormal), 255);
  }

  void DrawFolder(Pixels& canvas, int32_t j, const Coverage* clip, Coverage* drawn) {
    const Layer& folder = doc_.layers[static_cast<size_t>(j)];
    const BlendMode mode = ModeOf(folder).value_or(BlendMode::kPassThrough);
    const uint8_t opacity = static_cast<uint8_t>(Scale(folder.record.opacity, folder.record.fill));
    const bool masked = !folder.folderMask.empty();
    if (mode == BlendMode::kPassThrough && !clip && !drawn) {
      if (opacity == 255 && !masked) {
        DrawLevel(canvas, j, folder.place.first, folder.place.last);  // the run of plain layers goes on
        return;
      }
      // The children blend into what lies below; the folder's opacity and
      // mask then fade between before and after.
      Flush(canvas);
      const Pixels before = canvas;
      DrawLevel(canvas, j, folder.place.first, folder.place.last);
      Flush(canvas);
      Fade(canvas, before, opacity, masked ? &folder : nullptr);
      return;
    }
    // Isolated: the children on a canvas of their own, laid as one layer.
    Flush(canvas);
    Pixels own = Canvas();
    DrawLevel(own, j, folder.place.first, folder.place.last);
    Flush(own);
    Source source{{0, 0, width_, height_}, {}, std::make_shared<Pixels>(std::move(own)),
                  doc_.LayerName(static_cast<size_t>(j))};
    source.pixels = *source.owned;
    if (masked) ApplyFolderMask(source, folder);
    if (clip) ApplyCoverage(source, *clip);
    if (drawn) *drawn = AlphaOf(source);
    Lay(canvas, std::move(source), mode == BlendMode::kPassThrough ? BlendMode::kNormal : mode, opacity);
  }

  // Lays `source` over the canvas in `mode` at `opacity`: normal layers
  // join the run the library lays; the rest are blended here.
  void Lay(Pixels& canvas, Source source, BlendMode mode, uint8_t opacity) {
    if (mode == BlendMode::kNormal) {
      if (opacity != 255) {
        uint32_t* p = source.Own();
        for (size_t i = 0; i < source.pixels.size(); ++i) {
          p[i] = (p[i] & 0xFFFFFFu) | Scale(Alpha(p[i]), opacity) << 24;
        }
      }
      run_.push_back(std::move(source));
      return;
    }
    Flush(canvas);
    const Rect area = Inside(source.rect, width_, height_);
    if (area.width == 0) return;
    stats_.kernelPixels += int64_t{area.width} * area.height;
    const int threads = ThreadsFor(int64_t{area.width} * area.height, int64_t{1} << 16, options_.threads);
    const int32_t rowsPerStep = std::max<int32_t>(1, (1 << 14) / area.width);
    const auto steps = static_cast<size_t>((area.height + rowsPerStep - 1) / rowsPerStep);
    ParallelFor(steps, threads, [&](size_t step) {
      const int32_t top = area.y + static_cast<int32_t>(step) * rowsPerStep;
      for (int32_t y = top; y < std::min(top + rowsPerStep, area.y + area.height); ++y) {
        const size_t srcRow = static_cast<size_t>(y - source.rect.y) * static_cast<size_t>(source.rect.width);
        BlendRow(mode, {.dst = canvas.data() + static_cast<size_t>(y) * static_cast<size_t>(width_) + area.x,
                        .src = source.pixels.data() + srcRow + (area.x - source.rect.x),
                        .coverage = nullptr,
                        .count = area.width,
                        .opacity = opacity,
                        .x = area.x,
                        .y = y});
      }
    });
  }

  // The source's alpha times the coverage at each of its pixels.
  static void ApplyCoverage(Source& source, const Coverage& coverage) {
    uint32_t* p = source.Own();
    const Rect& r = source.rect;
    for (int32_t y = 0; y < r.height; ++y) {
      for (int32_t x = 0; x < r.width; ++x) {
        uint32_t& pixel = p[static_cast<size_t>(y) * static_cast<size_t>(r.width) + static_cast<size_t>(x)];
        pixel = (pixel & 0xFFFFFFu) | Scale(Alpha(pixel), coverage.at(r.x + x, r.y + y)) << 24;
      }
    }
  }

  // A folder's layer mask over its composite (the whole canvas).
  static void ApplyFolderMask(Source& source, const Layer& folder) {
    uint32_t* p = source.Own();
    const Rect& r = source.rect;
    for (int32_t y = 0; y < r.height; ++y) {
      for (int32_t x = 0; x < r.width; ++x) {
        uint32_t& pixel = p[static_cast<size_t>(y) * static_cast<size_t>(r.width) + static_cast<size_t>(x)];
        pixel = (pixel & 0xFFFFFFu) | Scale(Alpha(pixel), MaskAt(folder, r.x + x, r.y + y)) << 24;
      }
    }
  }

  static uint8_t MaskAt(const Layer& folder, int32_t x, int32_t y) {
    const Rect& m = folder.folderMaskRect;
    const int32_t mx = x - m.x, my = y - m.y;
    if (mx < 0 || my < 0 || mx >= m.width || my >= m.height) return folder.folderMaskDefault;
    return folder.folderMask[static_cast<size_t>(my) * static_cast<size_t>(m.width) + static_cast<size_t>(mx)];
  }

  static Coverage AlphaOf(const Source& source) {
    Coverage coverage{source.rect, std::vector<uint8_t>(source.pixels.size())};
    for (size_t i = 0; i < source.pixels.size(); ++i) coverage.alpha[i] = static_cast<uint8_t>(Alpha(source.pixels[i]));
    return coverage;
  }

  // canvas = before + (canvas - before) x opacity x mask, on premultiplied
  // values.
  void Fade(Pixels& canvas, const Pixels& before, uint8_t opacity, const Layer* masked) const {
    for (int32_t y = 0; y < height_; ++y) {
      for (int32_t x = 0; x < width_; ++x) {
        const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x);
        const uint32_t k = masked ? Scale(opacity, MaskAt(*masked, x, y)) : opacity;
        const uint32_t a = canvas[i], b = before[i];
        if (a == b || k == 255) continue;
        const float t = static_cast<float>(k) / 255.0f;
        const float aa = static_cast<float>(Alpha(a)) / 255.0f, ba = static_cast<float>(Alpha(b)) / 255.0f;
        const float alpha = ba + (aa - ba) * t;
        if (alpha <= 0) {
          canvas[i] = 0;
          continue;
        }
        uint32_t out = static_cast<uint32_t>(alpha * 255.0f + 0.5f) << 24;
        for (int c = 0; c < 3; ++c) {
          const float ac = static_cast<float>(a >> (8 * c) & 255) * aa, bc = static_cast<float>(b >> (8 * c) & 255) * ba;
          const float v = (bc + (ac - bc) * t) / alpha;
          out |= static_cast<uint32_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)) << (8 * c);
        }
        canvas[i] = out;
      }
    }
  }

  const zinto::host::Runtime& runtime_;
  const Document& doc_;
  const RenderOptions& options_;
  int32_t width_, height_;
  std::vector<Source> run_;
  RenderStats stats_;
};

}  // namespace

Rendered RenderDocument(const zinto::host::Runtime& runtime, const Document& doc, const RenderOptions& options) {
  CheckPixelCount(Printable(doc.path) + ": the document", doc.width, doc.height);
  if (doc.bottomUp) throw std::logic_error("the renderer draws documents decoded top row first");
  Renderer renderer(runtime, doc, options);
  Rendered result{{0, 0, doc.width, doc.height}, renderer.Canvas(), {}};
  renderer.DrawLevel(result.pixels, -1, 0, static_cast<int32_t>(doc.layers.size()) - 1);
  renderer.Flush(result.pixels);
  if (options.progress) options.progress(1.0);
  result.stats = renderer.stats();
  return result;
}

Rendered RenderRecord(const zinto::host::Runtime& runtime, const Document& doc, size_t index,
                      const RenderOptions& options) {
  // A layer is its own range; a folder is the range of its contents, over
  // the union of its drawn layers.
  const Layer& layer = doc.layers.at(index);
  const Rect rect = doc.ImageRect(index);
  const bool shows = layer.isFolder() ? layer.place.visible && rect.width > 0 : layer.drawn();
  if (!shows) return {};
  const auto j = static_cast<int32_t>(index);
  const bool contents = layer.isFolder() && layer.place.first <= layer.place.last;
  const GroupRequest request{contents ? GroupRange{layer.place.first, layer.place.last} : GroupRange{j, j}, rect};
  Converted converted = ConvertGroups(runtime, doc, std::span(&request, 1), {.threads = options.threads});
  if (converted.groups.empty()) return {};
  return {converted.groups[0].rect, std::move(converted.groups[0].pixels),
          {converted.stats.seconds, converted.stats.blendedPixels, 0, converted.stats.workers}};
}

}  // namespace psdcomp
