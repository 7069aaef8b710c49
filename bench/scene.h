// What one benchmark case composites: canvases (outputs), each with a
// background and a stack of layers, and the rows those layers blend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/kernels.h"
#include "tests/support/pixels.h"

namespace zinto::bench {

using zinto::test::Pixels;

struct Placement {
  int32_t x = 0, y = 0, width = 0, height = 0;  // top-left at column x, row y of the canvas, rows top-down
};

struct Layer {
  const uint32_t* pixels = nullptr;  // width * height, row-major, top row first
  Placement at;
};

struct Canvas {
  int32_t width = 0, height = 0;
  const uint32_t* background = nullptr;  // width * height
  std::vector<Layer> layers;             // bottom first
};

struct Scene {
  std::string input;  // "R", "L1", "L0", "S"
  std::string label;  // e.g. "R 2048² ×16"
  int32_t size = 0;   // side of the synthetic canvases; 0 for the sample documents
  int32_t layersPerCanvas = 0;
  std::vector<Canvas> canvases;
  std::vector<Pixels> store;  // owns every buffer the canvases point at

  const uint32_t* keep(Pixels pixels) { return store.emplace_back(std::move(pixels)).data(); }
  // Layer pixels that land inside their canvas, over all canvases.
  int64_t blendedPixels() const;
  // The share of layer pixels with alpha 0, with alpha 255 and between.
  std::string alphaMix() const;
};

// The rows the flatten job blends for canvas `c` into `out` (bottom layer
// first, layer rows top-down), and those the conversion job blends when the
// same stack is handed to it (its layer rows run bottom-up, each naming the
// row above it as the one to prefetch).
std::vector<RowBlend> FlattenRows(const Canvas& c, uint32_t* out);
std::vector<RowBlend> ConvertRows(const Canvas& c, uint32_t* out);

// Uniformly random words: every alpha, every colour.
Pixels RandomPixels(uint32_t seed, size_t count);
// A typical layer: soft-edged shapes covering about a third of it, about 27 %
// opaque and 66 % transparent, the rest the shapes' blurred borders.
Pixels TypicalLayer(uint32_t seed, int32_t width, int32_t height);

// Synthetic scenes: `canvases` canvases of size² pixels, each with `layers`
// full-size layers. "R": random layers over random pixels; "L1": typical
// layers over an opaque background; "L0": the same over a transparent one.
Scene SyntheticScene(const std::string& input, int32_t size, int32_t layers, int32_t canvases = 1);
std::string SyntheticLabel(const std::string& input, int32_t size, int32_t layers);

// The visible layers of every DIRECTORY/*.psd document, each over a
// transparent canvas of its size, read with the psdcomp tool's document
// reader. Empty when there are none or when the benchmark is built without
// the tool; `note` says why and names documents that could not be read.
Scene SampleScene(const std::string& directory, std::string& note);

}  // namespace zinto::bench
