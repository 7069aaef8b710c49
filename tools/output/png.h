// PNG encoding of the tool's RGBA results with libspng: one image, or
// several at once on the tool's workers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace psdcomp {

// zlib levels: 0 stores, 9 compresses most. The default is the fastest
// level that still compresses.
inline constexpr int kDefaultPngLevel = 1;

// An 8-bit RGBA PNG of width x height pixels (RGBA words, r in the low
// byte, top row first), with `progress` (if any) told the fraction of rows
// encoded. Throws Error when libspng fails.
std::vector<uint8_t> EncodePng(int32_t width, int32_t height, std::span<const uint32_t> pixels,
                               int level = kDefaultPngLevel, const std::function<void(double)>& progress = {});

struct PngImage {
  int32_t width = 0, height = 0;
  std::span<const uint32_t> pixels;
};

// Encodes the images on up to `threads` workers and hands each PNG to
// `done(index, bytes)` as soon as it is ready, one call at a time, in the
// order they finish; at most one encoded PNG per worker is held at once.
// The first failure (of the encoder or of `done`) stops the others and is
// thrown once every worker has stopped.
void EncodePngs(std::span<const PngImage> images, int level, int threads,
                const std::function<void(size_t index, std::vector<uint8_t> png)>& done);

}  // namespace psdcomp
