// A structural check of a PSD or PSB file held in memory: it walks the
// header, the section lengths, the layer records and the sizes of the pixel
// data without decoding any pixel, so that a document that is not a PSD, is
// cut short, is damaged, has no layers or is too large for the library's
// 32-bit pixel indexing is refused with a clear message before the decoder
// sees it (the decoder itself accepts a truncated file without complaint).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace psdcomp {

inline constexpr int64_t kMaxPixels = INT32_MAX;  // pixel indices are signed 32-bit

// Throws Error (bad input) when a width x height buffer has a side or a
// pixel count that signed 32-bit indices do not reach. `what` names the
// buffer ("layer 3 'sky'").
void CheckPixelCount(const std::string& what, int64_t width, int64_t height);

struct PsdLayerRecord {
  std::string name;  // control characters escaped (Printable)
  int32_t top = 0, left = 0, bottom = 0, right = 0;
};

struct PsdLayout {
  int version = 1;  // 1: PSD, 2: PSB (large document)
  uint32_t width = 0, height = 0;
  uint16_t channels = 0, depth = 0, colorMode = 0;
  std::vector<PsdLayerRecord> layers;  // bottom to top
};

// Throws Error (bad input) with a message that starts "<name>: ".
PsdLayout ScanPsd(std::span<const uint8_t> file, const std::string& name);

}  // namespace psdcomp
