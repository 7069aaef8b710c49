#include "output/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "psd/error.h"
#include "psd/parallel.h"

namespace psdcomp {

Png EncodePng(int32_t width, int32_t height, std::span<const uint32_t> pixels, int level,
              const std::function<void(double)>& progress) {
  const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!context) throw std::bad_alloc();
  spng_ctx* ctx = context.get();
  spng_ihdr header{};
  header.width = static_cast<uint32_t>(width);
  header.height = static_cast<uint32_t>(height);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  // Stored, the rows need no filter; compressed, each row's difference from
  // the row above (the "up" filter) compresses artwork well at little cost.
  int status = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (status == 0) status = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  if (status == 0) {
    status = spng_set_option(ctx, SPNG_FILTER_CHOICE, level == 0 ? SPNG_FILTER_CHOICE_NONE : SPNG_FILTER_CHOICE_UP);
  }
  if (status == 0) status = spng_set_ihdr(ctx, &header);
  if (status == 0) status = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  const auto rowBytes = static_cast<size_t>(width) * 4;
  for (int32_t row = 0; status == 0 && row < height; ++row) {
    status = spng_encode_row(ctx, pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(width), rowBytes);
    if (status == SPNG_EOI) status = 0;
    if (progress && (row % 64 == 63 || row == height - 1)) progress(static_cast<double>(row + 1) / height);
  }
  size_t size = 0;
  void* png = status == 0 ? spng_get_png_buffer(ctx, &size, &status) : nullptr;
  if (status != 0 || !png) {
    std::free(png);
    if (status == SPNG_EMEM) throw std::bad_alloc();
    throw Error(kExitBadInput, std::string("cannot encode a PNG: ") + spng_strerror(status));
  }
  return Png(png, size);
}

void EncodePngs(std::span<const PngImage> images, int level, int threads,
                const std::function<void(size_t index, Png png)>& done) {
  std::mutex mutex;
  int64_t total = 0;
  for (const PngImage& image : images) total += static_cast<int64_t>(image.pixels.size());
  ParallelFor(images.size(), ThreadsFor(total, int64_t{1} << 16, threads), [&](size_t i) {
    Png png = EncodePng(images[i].width, images[i].height, images[i].pixels, level);
    const std::lock_guard lock(mutex);
    done(i, std::move(png));
  });
}

DecodedPng DecodePng(std::span<const uint8_t> file, const std::string& name, uint64_t maxPixels) {
  const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(0), spng_ctx_free);
  if (!context) throw std::bad_alloc();
  spng_ctx* ctx = context.get();
  const auto fail = [&](int status) {
    if (status == SPNG_EMEM) throw std::bad_alloc();
    throw Error(kExitBadInput, Printable(name) + ": cannot read the PNG: " + spng_strerror(status));
  };
  spng_ihdr header{};
  int status = spng_set_png_buffer(ctx, file.data(), file.size());
  if (status == 0) status = spng_get_ihdr(ctx, &header);
  if (status != 0) fail(status);
  if (uint64_t{header.width} * header.height > maxPixels || header.width > INT32_MAX || header.height > INT32_MAX) {
    throw Error(kExitBadInput, Printable(name) + ": the PNG's " + std::to_string(header.width) + "x" +
                                   std::to_string(header.height) + " pixels are too many");
  }
  DecodedPng png{static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), {}};
  png.pixels.resize(size_t{header.width} * header.height);
  status = spng_decode_image(ctx, png.pixels.data(), png.pixels.size() * 4, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (status != 0) fail(status);
  return png;
}

}  // namespace psdcomp
