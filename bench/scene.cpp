/*
 * Makes the pixel data a benchmark case blends and turns a stack of layers into a flat list of row
 * blends. A scene is built first, from seeded generators or from document files, and its store
 * owns the buffers that canvases and layers point into. Rows then clips a canvas's layers and
 * emits one entry per visible row, holding pointers into those buffers, so the scene has to
 * outlive the list. The pixel count uses the same column clipping as the rows, which keeps
 * throughput figures in step with the work listed.
 */
#include "bench/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#if ZINTO_BENCH_SAMPLES
#include "psd/document.h"
#endif

namespace zinto::bench {
namespace {

// Columns [begin, end) of a layer that land inside a canvas `width` wide.
void ClipColumns(const Placement& at, int32_t width, int32_t& begin, int32_t& end) {
  // The sums are taken in 64 bits so that a far-off position cannot overflow. A layer 10 wide at x
  // = -3 on a canvas 8 wide gives [3, 10), which lands on canvas columns 0 to 6; at x = 9 the end
  // is -1, below begin, and the layer counts as invisible.
  begin = int32_t(std::max<int64_t>(0, -int64_t{at.x}));
  end = int32_t(std::min<int64_t>(at.width, int64_t{width} - at.x));
}

// Lists rows layer by layer in stacking order, which blending depends on. Nothing is blended here
// and the background is not read; `out` is merely recorded in the entries.
std::vector<RowBlend> Rows(const Canvas& c, uint32_t* out, bool bottomUp) {
  std::vector<RowBlend> rows;
  for (const Layer& layer : c.layers) {
    int32_t begin, end;
    ClipColumns(layer.at, c.width, begin, end);
    if (begin >= end) continue;
    for (int32_t y = 0; y < layer.at.height; ++y) {
      const int64_t row = int64_t{layer.at.y} + y;
      if (row < 0 || row >= c.height) continue;
      // Both orders walk the destination downwards; bottomUp changes which source row is read.
      // With height 4, y = 0 reads row 3 and names row 2 as the one ahead, which is what y = 1
      // reads next; row 0 has none above it, hence the null.
      const int32_t s = bottomUp ? layer.at.height - 1 - y : y;
      const uint32_t* src = layer.pixels + int64_t{s} * layer.at.width;
      const uint32_t* ahead = bottomUp && s > 0 ? src - layer.at.width : nullptr;
      // The source pointer and the offset both belong to the layer's column 0, even when that lies
      // left of the canvas. At x = -3 in row 0 the offset is -3, and adding begin = 3 reaches
      // pixel 0.
      rows.push_back({src, out, row * c.width + layer.at.x, layer.at.width, begin, end, ahead});
    }
  }
  return rows;
}

uint32_t Seed(const std::string& input, int32_t size, int32_t canvas, int32_t layer) {
  return uint32_t(std::hash<std::string>{}(input) ^ (uint64_t(size) << 40) ^ (uint64_t(canvas) << 20) ^
                  uint64_t(layer));
}

}  // namespace

// Counts whole layers, including parts outside their canvas, unlike blendedPixels. Of 200 pixels,
// 132 with alpha 0 and 54 with alpha 255 print as 66.0, 27.0 and 7.0 %.
std::string Scene::alphaMix() const {
  double transparent = 0, opaque = 0, all = 0;
  for (const Canvas& c : canvases) {
    for (const Layer& layer : c.layers) {
      const uint32_t* end = layer.pixels + int64_t{layer.at.width} * layer.at.height;
      for (const uint32_t* p = layer.pixels; p != end; ++p) {
        transparent += *p >> 24 == 0;
        opaque += *p >> 24 == 255;
      }
      all += double(end - layer.pixels);
    }
  }
  char text[96];
  std::snprintf(text, sizeof text, "%.1f %% transparent, %.1f %% opaque, %.1f %% between", 100 * transparent / all,
                100 * opaque / all, 100 * (all - transparent - opaque) / all);
  return text;
}

// Pixels covered by several layers count once per layer, as each is a separate blend. A 10 x 10
// layer at (-3, 5) on an 8 x 8 canvas adds 7 columns times 3 rows, 21.
int64_t Scene::blendedPixels() const {
  int64_t total = 0;
  for (const Canvas& c : canvases) {
    for (const Layer& layer : c.layers) {
      int32_t begin, end;
      ClipColumns(layer.at, c.width, begin, end);
      const int64_t top = std::max<int64_t>(0, layer.at.y);
      const int64_t bottom = std::min<int64_t>(c.height, int64_t{layer.at.y} + layer.at.height);
      // Both ranges are tested because two negative extents would multiply to a positive area.
      if (begin < end && top < bottom) total += int64_t{end - begin} * (bottom - top);
    }
  }
  return total;
}

std::vector<RowBlend> FlattenRows(const Canvas& c, uint32_t* out) { return Rows(c, out, false); }
std::vector<RowBlend> ConvertRows(const Canvas& c, uint32_t* out) { return Rows(c, out, true); }

Pixels RandomPixels(uint32_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  Pixels pixels(count);
  for (size_t i = 0; i + 1 < count; i += 2) {
    const uint64_t bits = rng();
    pixels[i] = uint32_t(bits);
    pixels[i + 1] = uint32_t(bits >> 32);
  }
  // The loop takes two pixels from each 64-bit draw, so an odd count needs one more draw. A count
  // of 0 is even and never reaches back().
  if (count % 2) pixels.back() = uint32_t(rng());
  return pixels;
}

// Discs of random colour whose alpha falls from 255 to 0 over their outer
// 12 %, added until a third of the layer is covered; where discs overlap the
// higher alpha wins.
Pixels TypicalLayer(uint32_t seed, int32_t width, int32_t height) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Pixels pixels(size_t(width) * height, 0);
  // Covered pixels are those with alpha above 0. The loop tests the count between discs, so the
  // last disc may overshoot the target.
  const int64_t target = int64_t{width} * height * 33 / 100;
  const float side = float(std::min(width, height));
  int64_t covered = 0;
  while (covered < target) {
    // The draws run radius, cx, cy, colour; another order gives different layers for the same
    // seed.
    const float radius = side * (0.04f + 0.08f * unit(rng));
    // The floor of 1.5 pixels keeps a soft border on discs with a radius below 12.5.
    const float edge = std::max(1.5f, radius * 0.12f);
    const float cx = unit(rng) * width, cy = unit(rng) * height;
    const uint32_t rgb = rng() & 0x00FFFFFFu;
    const int32_t y0 = std::max(0, int32_t(cy - radius)), y1 = std::min(height - 1, int32_t(cy + radius));
    const int32_t x0 = std::max(0, int32_t(cx - radius)), x1 = std::min(width - 1, int32_t(cx + radius));
    for (int32_t y = y0; y <= y1; ++y) {
      for (int32_t x = x0; x <= x1; ++x) {
        const float d = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
        // With radius 100 the edge is 12, so a pixel centre 94 away gets 0.5 and an alpha of 128.
        const float a = std::clamp((radius - d) / edge, 0.0f, 1.0f);
        const uint32_t alpha = uint32_t(a * 255.0f + 0.5f);
        uint32_t& p = pixels[size_t(y) * width + x];
        // This also drops alpha 0, so a written pixel is never transparent again and `covered`
        // counts it once.
        if (alpha <= p >> 24) continue;
        if (p >> 24 == 0) ++covered;
        p = rgb | alpha << 24;
      }
    }
  }
  return pixels;
}

std::string SyntheticLabel(const std::string& input, int32_t size, int32_t layers) {
  return input + " " + std::to_string(size) + "² ×" + std::to_string(layers);
}

Scene SyntheticScene(const std::string& input, int32_t size, int32_t layers, int32_t canvases) {
  Scene scene;
  scene.input = input;
  scene.size = size;
  scene.layersPerCanvas = layers;
  scene.label = SyntheticLabel(input, size, layers);
  const size_t area = size_t(size) * size;
  Pixels background = input == "L0" ? Pixels(area, 0) : RandomPixels(Seed(input, size, -1, -1), area);
  if (input == "L1") {
    for (uint32_t& p : background) p |= 0xFF000000u;
  }
  // All canvases share this one background, so it must stay unmodified while they are blended.
  const uint32_t* shared = scene.keep(std::move(background));
  for (int32_t c = 0; c < canvases; ++c) {
    Canvas canvas{size, size, shared, {}};
    for (int32_t j = 0; j < layers; ++j) {
      const uint32_t seed = Seed(input, size, c, j);
      Pixels pixels = input == "R" ? RandomPixels(seed, area) : TypicalLayer(seed, size, size);
      canvas.layers.push_back({scene.keep(std::move(pixels)), {0, 0, size, size}});
    }
    scene.canvases.push_back(std::move(canvas));
  }
  return scene;
}

#if ZINTO_BENCH_SAMPLES

Scene SampleScene(const std::string& directory, std::string& note) {
  Scene scene;
  scene.input = "S";
  std::vector<std::filesystem::path> files;
  // With an error code, a directory that cannot be opened gives an empty iteration instead of an
  // exception, and ends in the note below.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".psd") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the canvases in the same order between runs.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    note = "no " + directory + "/*.psd";
    return scene;
  }
  size_t layerCount = 0;
  for (const auto& file : files) {
    psdcomp::Document document;
    try {
      document = psdcomp::LoadDocument(file.string());
    } catch (const std::exception& e) {
      // A document that fails to load adds its message to the note and is left out, while the
      // others still run.
      note += std::string(e.what()) + "; ";
      continue;
    }
    Canvas canvas{document.width, document.height, nullptr, {}};
    canvas.background = scene.keep(Pixels(size_t(canvas.width) * canvas.height, 0));
    for (psdcomp::Layer& layer : document.layers) {
      const Placement at{layer.rect.x, layer.rect.y, layer.rect.width, layer.rect.height};
      // The pixels move into the scene's store because the document is destroyed at the end of
      // this iteration.
      canvas.layers.push_back({scene.keep(std::move(layer.pixels)), at});
    }
    layerCount += canvas.layers.size();
    scene.canvases.push_back(std::move(canvas));
  }
  scene.label = "S " + std::to_string(scene.canvases.size()) + " documents, " + std::to_string(layerCount) + " layers";
  return scene;
}

#else

Scene SampleScene(const std::string&, std::string& note) {
  note = "built without the psdcomp tool's document reader";
  return {};
}

#endif

}  // namespace zinto::bench
