// PNG encoding of the tool's RGBA results: one image, or several at once,
// on the tool's workers. A large image is filtered and deflated in bands of
// rows, each band on a worker of its own, into one zlib stream; a small one
// goes through libspng. And decoding any PNG back to RGBA words, for
// grading another reader's flatten.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace psdcomp {

// zlib levels: 0 stores, 9 compresses most. The default is the fastest
// level that still compresses.
inline constexpr int kDefaultPngLevel = 1;

// A PNG file's bytes, in the malloc'd buffer the encoder wrote them into
// (no copy).
class Png {
 public:
  Png(void* bytes, size_t size) : bytes_(static_cast<uint8_t*>(bytes)), size_(size) {}
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  operator std::span<const uint8_t>() const { return {data(), size_}; }

 private:
  struct Free {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t size_;
};

// An 8-bit RGBA PNG of width x height pixels (RGBA words, r in the low
// byte, top row first), on up to `threads` workers, with `progress` (if
// any) told the fraction of rows encoded, from any of them. The bytes
// depend on the pixels and the level alone, not on the number of workers.
// Throws Error when the encoder fails.
Png EncodePng(int32_t width, int32_t height, std::span<const uint32_t> pixels, int level = kDefaultPngLevel,
              int threads = 1, const std::function<void(double)>& progress = {});

struct PngImage {
  int32_t width = 0, height = 0;
  std::span<const uint32_t> pixels;
};

// Encodes the images on up to `threads` workers, the bands of large ones
// spread over them too, and hands each PNG (the bytes EncodePng gives) to
// `done(index, bytes)` as soon as it is ready, one call at a time, in the
// order they finish; at most one image more than there are workers is
// held, partly encoded, at once. The first failure (of the encoder or of
// `done`) stops the others and is thrown once every worker has stopped.
void EncodePngs(std::span<const PngImage> images, int level, int threads,
                const std::function<void(size_t index, Png png)>& done);

// The rows of each band of an image `width` pixels wide: a fixed amount of
// raw data, whatever the number of workers.
int32_t PngBandRows(int32_t width);

// EncodePng's banded encoder with bands of `bandRows` rows (at least 1),
// whatever the size of the image: the one EncodePng takes for large images,
// open to tests for bands of any height.
Png EncodePngInBands(int32_t width, int32_t height, std::span<const uint32_t> pixels, int level, int threads,
                     int32_t bandRows, const std::function<void(double)>& progress = {});

// A PNG of any colour type and depth as 8-bit straight-alpha RGBA words (r
// in the low byte, top row first; opaque where it has no alpha). Throws
// Error (bad input) naming `name` for a file that is not a whole PNG or
// holds more than `maxPixels` pixels.
struct DecodedPng {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};
DecodedPng DecodePng(std::span<const uint8_t> file, const std::string& name, uint64_t maxPixels);

}  // namespace psdcomp
