// Fuzzes the readers of adjustment layers and the adjustments they give:
// each input is a document's colour mode and depth, then tagged blocks
// (a four-character key, a big-endian 16-bit length, the bytes), read as
// one adjustment layer's record; what ReadAdjustment makes of it is
// described and applied to a row of colours with every alpha.
//
// Reading must stay inside the blocks; an adjustment must keep every
// pixel's alpha and describe itself. A crash, a hang, a read outside the
// input (the sanitizers watch) or an exception is a fault.
//
// The corpus holds the adjustment blocks of the shared documents (each
// kind the editor wrote, in RGB, grayscale and CMYK, 8 and 16 bits) and
// hand-built colour lookup, vibrance and black & white blocks.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "psd/color.h"
#include "render/adjustment.h"

using zinto::fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  psdcomp::PsdLayout layout;
  static constexpr uint16_t kModes[] = {psdcomp::kModeRgb, psdcomp::kModeGrayscale, psdcomp::kModeCmyk};
  layout.colorMode = kModes[data[0] % 3];
  layout.depth = data[1] % 2 ? 16 : 8;
  psdcomp::PsdLayerRecord record;
  record.kind = psdcomp::PsdKind::kAdjustment;
  for (size_t at = 2; at + 6 <= size && record.blocks.size() < 8;) {
    const std::string key(reinterpret_cast<const char*>(data + at), 4);
    const size_t length = size_t{data[at + 4]} << 8 | data[at + 5];
    at += 6;
    const size_t end = std::min(size, at + length);
    record.blocks.push_back({key, std::vector<uint8_t>(data + at, data + end)});
    at = end;
  }
  const std::unique_ptr<psdcomp::Adjustment> adjustment = psdcomp::ReadAdjustment(record, layout);
  if (!adjustment) return 0;
  Check(!adjustment->Describe().empty(), "an adjustment without a description");
  // A row long enough for the eight-lane kernels and a tail.
  std::vector<uint32_t> row(37), before;
  for (size_t i = 0; i < row.size(); ++i) {
    const auto v = static_cast<uint32_t>(i * 0x9E3779B9u);
    row[i] = (v & 0xFFFFFFu) | static_cast<uint32_t>(i * 7 % 256) << 24;
  }
  row[0] = 0, row[1] = 0xFFFFFFFFu, row[2] = 0xFF808080u;
  before = row;
  adjustment->Apply(row.data(), static_cast<int32_t>(row.size()));
  for (size_t i = 0; i < row.size(); ++i) Check(row[i] >> 24 == before[i] >> 24, "an adjustment changed an alpha");
  return 0;
}
