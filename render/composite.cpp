#include "render/composite.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "psd/error.h"
#include "psd/parallel.h"
#include "psd/scan.h"

namespace psdcomp {
namespace {

using zinto::host::Rect;

// The library computes coordinates start .. start + length - 1 in signed
// 32-bit arithmetic.
void CheckSpan(const std::string& what, int64_t start, int64_t length) {
  if (start < INT32_MIN || start + length - 1 > INT32_MAX) {
    throw Error(kExitBadInput, what + " reaches beyond 32-bit coordinates");
  }
}

// Starting a worker costs about as much as blending this many pixels: small
// documents run on fewer workers than asked for.
constexpr int64_t kPixelsPerWorker = 1 << 18;

int Workers(const RunOptions& options, int64_t blendedPixels, int32_t jobCount) {
  return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(blendedPixels / kPixelsPerWorker, jobCount), 1,
                                              std::max(options.threads, 1)));
}

int64_t Overlap(int64_t start, int64_t length, int64_t size) {
  return std::max<int64_t>(0, std::min(start + length, size) - std::max<int64_t>(start, 0));
}

// Runs job indices 0 .. count - 1 through `run(first, n)`: in one go, or in
// pieces with the progress told after each when there is a progress bar.
template <class Run>
void InPieces(int32_t count, const RunOptions& options, const Run& run) {
  const int32_t piece = options.progress ? std::max<int32_t>({1, options.threads, (count + 31) / 32}) : count;
  for (int32_t first = 0; first < count; first += piece) {
    const int32_t n = std::min(piece, count - first);
    run(first, n);
    if (options.progress) options.progress(static_cast<double>(first + n) / count);
  }
}

}  // namespace

double RunJob(const std::function<zinto::host::RunResult()>& run) {
  const auto start = std::chrono::steady_clock::now();
  const zinto::host::RunResult result = run();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!result) {
    throw Error(kExitLibraryFailure,
                "the library ended the job with " + result.failure->type + ": " + result.failure->message);
  }
  return elapsed.count();
}

RunStats FlattenOnto(const zinto::host::Runtime& runtime, std::span<uint32_t> canvas, int32_t width, int32_t height,
                     std::span<const LaidLayer> layers, const FlattenPlacement& placement, const RunOptions& options) {
  RunStats stats;
  // The layers that lay pixels on the canvas: one wholly outside it, even
  // at the far end of 32-bit coordinates, changes nothing.
  std::vector<const LaidLayer*> laid;
  for (const LaidLayer& layer : layers) {
    const Rect& r = layer.rect;
    const int64_t overlap = Overlap(r.x, r.width, width) * Overlap(r.y, r.height, height);
    if (layer.pixels.empty() || overlap == 0) continue;
    CheckPixelCount(layer.name, r.width, r.height);
    CheckSpan(layer.name, r.x, r.width);
    CheckSpan(layer.name, int64_t{r.y} - (height - 1), int64_t{r.height} + height - 1);  // moved into any band
    stats.blendedPixels += overlap;
    laid.push_back(&layer);
  }

  // Band b is output b: rows top .. top + rows - 1 of the image. Its layers
  // are the document's, moved up by the band's place in the document.
  // Four bands a worker, for as many workers as the pixels are worth: a
  // small document is not cut into bands that one worker lays one by one.
  const int threads = Workers(options, stats.blendedPixels, INT32_MAX);
  const int32_t bandRows = std::max<int32_t>(16, (height + threads * 4 - 1) / (threads * 4));
  const int32_t bands = (height + bandRows - 1) / bandRows;
  const auto layerCount = static_cast<int32_t>(laid.size());
  const int workers = stats.workers = Workers(options, stats.blendedPixels, bands);
  if (laid.empty()) return stats;
  // Layers held bottom row first are the layers of the document mirrored
  // top to bottom, whose flatten mirrored is the one asked for.
  const bool flip = placement.flipY != placement.bottomUp;
  const auto row = [&](const Rect& r) { return placement.bottomUp ? height - r.y - r.height : r.y; };
  InPieces(bands, options, [&](int32_t first, int32_t n) {
    zinto::host::FlattenJob job(layerCount, flip);
    for (int32_t band = first; band < first + n; ++band) {
      const int32_t top = band * bandRows, rows = std::min(bandRows, height - top);
      const int32_t shift = flip ? height - top - rows : top;  // where the band's rows lie in the document
      for (const LaidLayer* layer : laid) {
        job.addLayer(layer->pixels, {layer->rect.x, row(layer->rect) - shift, layer->rect.width, layer->rect.height});
      }
      job.addOutput(canvas.subspan(static_cast<size_t>(top) * static_cast<size_t>(width)), width, rows);
    }
    stats.seconds += RunJob([&] { return job.run(runtime, {.workers = workers}); });
  });
  return stats;
}

Flattened Flatten(const zinto::host::Runtime& runtime, const Document& doc, bool flipY, const RunOptions& options) {
  CheckPixelCount(Printable(doc.path) + ": the document", doc.width, doc.height);
  std::vector<LaidLayer> layers;
  for (size_t j = 0; j < doc.layers.size(); ++j) {
    if (!doc.layers[j].pixels.empty()) layers.push_back({doc.layers[j].pixels, doc.layers[j].rect, doc.LayerName(j)});
  }
  Flattened result;
  const size_t pixels = static_cast<size_t>(doc.width) * static_cast<size_t>(doc.height);
  result.memory = Reserve(options.budget, 4 * uint64_t{pixels}, Printable(doc.path) + ": compositing it");
  result.pixels.assign(pixels, 0);
  result.stats = FlattenOnto(runtime, result.pixels, doc.width, doc.height, layers, {flipY, doc.bottomUp}, options);
  return result;
}

GroupRange ParseGroupRange(const std::string& text) {
  GroupRange range;
  const char* const end = text.data() + text.size();
  std::from_chars_result parsed = std::from_chars(text.data(), end, range.first);
  range.last = range.first;
  if (parsed.ec == std::errc() && parsed.ptr != end && *parsed.ptr == '-') {
    parsed = std::from_chars(parsed.ptr + 1, end, range.last);
  }
  if (parsed.ec != std::errc() || parsed.ptr != end || text.empty() || text[0] == '-' || range.last < range.first) {
    throw Error(kExitBadUsage,
                "--group takes FIRST-LAST or N, record numbers from 0 (the bottom record) with "
                "FIRST <= LAST, or a folder's name or path, not '" +
                    text + "'");
  }
  return range;
}

Converted ConvertGroups(const zinto::host::Runtime& runtime, const Document& doc, std::span<const GroupRequest> groups,
                        const RunOptions& options) {
  const auto layerCount = static_cast<int32_t>(doc.layers.size());
  Converted result;
  for (const GroupRequest& request : groups) {
    const GroupRange& range = request.range;
    const std::string name = std::to_string(range.first) + "-" + std::to_string(range.last);
    if (range.first < 0 || range.last >= layerCount || range.first > range.last) {
      throw Error(kExitBadUsage, Printable(doc.path) + ": group " + name + " is outside the document's records 0-" +
                                     std::to_string(layerCount - 1));
    }
    int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
    for (int32_t j = range.first; j <= range.last; ++j) {
      const Rect& r = doc.layers[static_cast<size_t>(j)].rect;
      if (doc.layers[static_cast<size_t>(j)].pixels.empty() || r.width <= 0 || r.height <= 0) continue;
      CheckPixelCount(doc.LayerName(static_cast<size_t>(j)), r.width, r.height);
      CheckSpan(doc.LayerName(static_cast<size_t>(j)), r.x, r.width);
      CheckSpan(doc.LayerName(static_cast<size_t>(j)), r.y, r.height);
      left = std::min<int64_t>(left, r.x);
      top = std::min<int64_t>(top, r.y);
      right = std::max<int64_t>(right, int64_t{r.x} + r.width);
      bottom = std::max<int64_t>(bottom, int64_t{r.y} + r.height);
      result.stats.blendedPixels += int64_t{r.width} * r.height;
    }
    GroupImage image{range, {}, {}};
    if (request.rect) {
      image.rect = *request.rect;
    } else if (right > left) {
      CheckPixelCount(Printable(doc.path) + ": group " + name, right - left, bottom - top);
      image.rect = {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
                    static_cast<int32_t>(bottom - top)};
    }
    result.groups.push_back(std::move(image));
  }
  // The outputs' pages are first touched on the workers.
  int64_t outputPixels = 0;
  for (const GroupImage& image : result.groups) outputPixels += int64_t{image.rect.width} * image.rect.height;
  const std::string purpose = Printable(doc.path) + ": compositing it";
  result.memory = Reserve(options.budget, 4 * static_cast<uint64_t>(outputPixels), purpose);
  ParallelFor(result.groups.size(), ThreadsFor(outputPixels, kPixelsPerWorker, options.threads), [&](size_t g) {
    GroupImage& image = result.groups[g];
    if (image.rect.width > 0 && image.rect.height > 0) {
      image.pixels.assign(static_cast<size_t>(image.rect.width) * static_cast<size_t>(image.rect.height), 0);
    }
  });

  // The importer numbers layers from the top, so that the job, which lays
  // them from its highest index down, leaves the top layer on top; and its
  // buffers hold a layer's rows bottom row first (the decoder writes them so
  // when asked).
  std::vector<Pixels> bottomUp(doc.layers.size());
  Reservation copies(options.budget);
  for (size_t j = 0; j < doc.layers.size(); ++j) {
    const Layer& layer = doc.layers[j];
    if (layer.pixels.empty() || layer.rect.width <= 0 || layer.rect.height <= 0 || doc.bottomUp) continue;
    const auto width = static_cast<ptrdiff_t>(layer.rect.width);
    copies.Add(4 * uint64_t{layer.pixels.size()}, purpose);
    bottomUp[j].resize(layer.pixels.size());
    for (ptrdiff_t row = 0; row < layer.rect.height; ++row) {
      std::copy_n(layer.pixels.begin() + (layer.rect.height - 1 - row) * width, width,
                  bottomUp[j].begin() + row * width);
    }
  }
  // Job layer k is document layer layerCount - 1 - k, and the other way round.
  const auto other = [&](int32_t layer) { return layerCount - 1 - layer; };

  const auto groupCount = static_cast<int32_t>(groups.size());
  const int workers = result.stats.workers = Workers(options, result.stats.blendedPixels, groupCount);
  InPieces(groupCount, options, [&](int32_t first, int32_t n) {
    zinto::host::ConvertJob job;
    for (int32_t k = 0; k < layerCount; ++k) {
      const auto j = static_cast<size_t>(other(k));
      if (doc.layers[j].pixels.empty())
        job.addLayerWithoutPixels(doc.layers[j].rect);
      else
        job.addLayer(doc.bottomUp ? doc.layers[j].pixels : bottomUp[j], doc.layers[j].rect);
    }
    for (int32_t g = first; g < first + n; ++g) {
      GroupImage& image = result.groups[static_cast<size_t>(g)];
      job.addGroup(other(image.range.last), other(image.range.first), image.pixels, image.rect);
    }
    result.stats.seconds += RunJob([&] { return job.run(runtime, {.workers = workers}); });
  });
  return result;
}

}  // namespace psdcomp
