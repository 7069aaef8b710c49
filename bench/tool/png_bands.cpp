// The PNG encoder's bands against one stream: for each PNG given (the
// tool's outputs), its pixels encoded at levels 0, 1, 6 and 9 by libspng in
// one stream (as psdcomp wrote every PNG before the bands), by the banded
// encoder in one band (the same filter and deflate, one stream), and as
// EncodePng encodes them, on one worker and on --threads; sizes and the
// fastest of three runs, as a Markdown table.
//
//   psdcomp_png_bands [--threads N] FILE.png...

#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/png.h"

namespace {

using Spng = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// One word per pixel, its four bytes in memory being R, G, B and A.
struct Image {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// Decodes a whole file to RGBA8, whatever its own colour type. Each step runs only while status is
// 0, so the message names the first failure; any failure ends the whole program, not just this
// image.
Image Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // libspng reads from this buffer without copying it, so it is declared before the context and
  // outlives it.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  const Spng ctx(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr header{};
  size_t size = 0;
  int status = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  if (status == 0) status = spng_set_image_limits(ctx.get(), 1 << 30, 1 << 30);
  if (status == 0) status = spng_set_chunk_limits(ctx.get(), 1 << 30, 1 << 30);
  if (status == 0) status = spng_get_ihdr(ctx.get(), &header);
  if (status == 0) status = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  // `size` is in bytes, four to a pixel. After a failed step it is still 0 or unused, and the exit
  // below comes before the image is returned.
  Image image{static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), std::vector<uint32_t>(size / 4)};
  if (status == 0) status = spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, 0);
  if (status != 0) {
    std::fprintf(stderr, "%s: %s\n", path, spng_strerror(status));
    std::exit(1);
  }
  return image;
}

// libspng's one stream, as psdcomp's encoder made every PNG before.
size_t EncodeWithSpng(const Image& image, int level) {
  const Spng ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_ihdr header{};
  header.width = static_cast<uint32_t>(image.width);
  header.height = static_cast<uint32_t>(image.height);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  // Makes libspng collect the PNG in memory, to be fetched after encoding, so no file writing
  // enters the timing.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level);
  // Filtering helps deflate find matches; level 0 stores the bytes uncompressed, so a filter would
  // cost time and save nothing.
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, level == 0 ? SPNG_FILTER_CHOICE_NONE : SPNG_FILTER_CHOICE_UP);
  spng_set_ihdr(ctx.get(), &header);
  // Finalizing writes the end of the PNG, without which there is no complete buffer to fetch.
  int status = spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size() * 4, SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE);
  size_t size = 0;
  void* png = status == 0 ? spng_get_png_buffer(ctx.get(), &size, &status) : nullptr;
  // Fetching the buffer passes its ownership to the caller. Just the size is wanted, and freeing
  // null after a failure does nothing.
  std::free(png);
  if (status != 0) {
    std::fprintf(stderr, "libspng: %s\n", spng_strerror(status));
    std::exit(1);
  }
  return size;
}

struct Run {
  size_t bytes = 0;
  // Starts above any real time, so the first run always replaces it.
  double seconds = 1e30;
};

// Keeps the minimum time, the run least disturbed by other work on the machine. `encode` returns a
// byte count and releases its output before returning, so allocation and release are timed too.
// The size kept is the last run's.
template <class Encode>
Run Fastest(const Encode& encode) {
  Run run;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run.bytes = encode();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    run.seconds = std::min(run.seconds, took.count());
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // hardware_concurrency may return 0 when the count is unknown.
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<const char*> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, which becomes one worker.
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: psdcomp_png_bands [--threads N] FILE.png...\n");
    return 2;
  }
  std::printf("| image | level | libspng, one stream | one band | EncodePng | size vs libspng | vs one band | "
              "libspng time | EncodePng, 1 worker | %d workers |\n",
              threads);
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  // Starts below any real percentage, so the final line is right even when every size is smaller
  // than libspng's and the largest difference is negative.
  double worst = -1e30;
  for (const char* path : paths) {
    const Image image = Read(path);
    std::string name = path;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    name = name.substr(name.find_last_of('/') + 1);
    for (const int level : {0, 1, 6, 9}) {
      // Builds the closure to be timed; bandRows 0 leaves the banding to EncodePng, any other
      // value sets the band height. `workers` and `bandRows` are captured by copy because they end
      // with this call, while `image` lives through the loop body.
      const auto encode = [&](int workers, int32_t bandRows) {
        return [&image, level, workers, bandRows] {
          const auto& [width, height, pixels] = image;
          return bandRows ? psdcomp::EncodePngInBands(width, height, pixels, level, workers, bandRows).size()
                          : psdcomp::EncodePng(width, height, pixels, level, workers).size();
        };
      };
      const Run spng = Fastest([&] { return EncodeWithSpng(image, level); });
      // A band as high as the image gives a single band, which separates the cost of splitting
      // from the difference between the two encoders.
      const Run oneBand = Fastest(encode(1, image.height));
      // These two differ only in the number of workers; the size columns use the second.
      const Run one = Fastest(encode(1, 0)), many = Fastest(encode(threads, 0));
      // 1020 bytes against 1000 gives +2.00 %; a negative value means the banded file is smaller.
      const double overSpng = 100.0 * (static_cast<double>(many.bytes) / static_cast<double>(spng.bytes) - 1);
      const double overBand = 100.0 * (static_cast<double>(many.bytes) / static_cast<double>(oneBand.bytes) - 1);
      // Taken over all images and all four levels, against libspng and not against the single
      // band.
      worst = std::max(worst, overSpng);
      std::printf("| %s %dx%d | %d | %zu | %zu | %zu | %+.2f %% | %+.2f %% | %.1f ms | %.1f ms | %.1f ms |\n",
                  name.c_str(), image.width, image.height, level, spng.bytes, oneBand.bytes, many.bytes, overSpng,
                  overBand, spng.seconds * 1e3, one.seconds * 1e3, many.seconds * 1e3);
    }
  }
  std::printf("\nLargest size above libspng's one stream: %+.2f %%.\n", worst);
  return 0;
}
