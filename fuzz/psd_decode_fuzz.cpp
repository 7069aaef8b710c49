// Fuzzes the tool's decoder of layer pixels on its own: each input is a
// document file whose structure the scan accepts, most of them mutated
// documents of every compression, depth, colour mode, opacity and mask the
// decoder reads. Every layer, and the merged image, is decoded twice, top
// row first on one worker and bottom row first on three, straight from the
// scanned records.
//
// Both decodes must end alike: a clear error (the tool's Error for bad
// input, one line, naming the document) or the same pixels, the one's rows
// the other's mirrored. A crash, a hang, a read outside the file (the
// sanitizers watch), any other exception or two different results is a
// fault. Documents whose layers hold more than kMaxPixels stop after the
// scan.
//
// The corpus grew from the PSD fuzzer's seeds and from documents written as
// the decoder test's fixtures write them: run-length, deflated and
// predicted channels at 8 and 16 bits, grayscale, PSB, opacity and masks,
// the PSD fuzzer's seeds of masks whose sizes wrap or that reach far
// beyond their layer, and every other colour mode (bitmap, indexed,
// duotone, multichannel, CMYK, Lab; with a damaged profile too).
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "psd/error.h"
#include "fuzz_support.h"
#include "psd/color.h"
#include "psd/decode.h"
#include "psd/merged.h"
#include "psd/scan.h"

namespace {

using zinto::fuzz::Check;
using zinto::fuzz::Fail;

constexpr int64_t kMaxPixels = 1 << 20;
const std::string kName = "doc.psd";

struct Result {
  std::vector<std::vector<uint32_t>> pixels;
  std::string error;  // empty: decoded
};

// The layers' pixels, then the merged image's.
Result Decode(std::span<const uint8_t> file, const psdcomp::PsdLayout& layout, bool bottomUp, int threads) {
  Result result;
  result.pixels.resize(layout.layers.size());
  std::vector<psdcomp::LayerDecode> layers;
  for (size_t j = 0; j < layout.layers.size(); ++j) {
    const psdcomp::PsdLayerRecord& record = layout.layers[j];
    if (record.width() <= 0 || record.height() <= 0) continue;
    layers.push_back({&record, &result.pixels[j], bottomUp, "layer " + std::to_string(j)});
  }
  try {
    const psdcomp::ColorConversion conversion(layout, kName);
    psdcomp::DecodeLayers(file, layout, layers, threads, kName, {}, nullptr, &conversion);
    result.pixels.push_back(psdcomp::DecodeMerged(file, layout, threads, kName, bottomUp, {}, &conversion));
  } catch (const psdcomp::Error& error) {
    result.error = error.what();
    Check(error.code == psdcomp::kExitBadInput, [&] { return "the decoder ended with exit code " + std::to_string(error.code); });
    Check(result.error.starts_with(kName + ": ") && result.error.find_first_of("\r\n") == std::string::npos,
          [&] { return "unclear error: " + zinto::fuzz::Quoted(result.error); });
  } catch (const std::bad_alloc&) {
    Fail("the decoder ran out of memory on layers of at most 2^20 pixels");
  } catch (const std::exception& error) {
    Fail(std::string("the decoder threw ") + typeid(error).name() + ": " + error.what());
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  psdcomp::PsdLayout layout;
  try {
    layout = psdcomp::ScanPsd(file, kName);
  } catch (const psdcomp::Error&) {
    return 0;
  }
  if (!psdcomp::DecodesNatively(layout)) return 0;
  int64_t pixels = int64_t{layout.width} * layout.height;
  for (const psdcomp::PsdLayerRecord& r : layout.layers) pixels += r.width() * r.height();
  if (pixels > kMaxPixels) return 0;

  const Result down = Decode(file, layout, false, 1), up = Decode(file, layout, true, 3);
  Check(down.error == up.error, [&] {
    return "the two decodes ended differently: " + zinto::fuzz::Quoted(down.error) + " and " +
           zinto::fuzz::Quoted(up.error);
  });
  if (!down.error.empty()) return 0;
  Check(up.pixels.size() == down.pixels.size(), "the two decodes differ in their images");
  for (size_t j = 0; j < down.pixels.size(); ++j) {
    const bool merged = j == layout.layers.size();
    const auto width = static_cast<size_t>(merged ? layout.width : std::max<int64_t>(layout.layers[j].width(), 0));
    const size_t height = width ? down.pixels[j].size() / width : 0;
    Check(up.pixels[j].size() == down.pixels[j].size(), "the two decodes differ in size");
    for (size_t row = 0; row < height; ++row) {
      Check(std::equal(down.pixels[j].begin() + ptrdiff_t(row * width), down.pixels[j].begin() + ptrdiff_t((row + 1) * width),
                       up.pixels[j].begin() + ptrdiff_t((height - 1 - row) * width)),
            [&] {
              return (merged ? "the merged image" : "layer " + std::to_string(j)) + " row " + std::to_string(row) +
                     " differs between the decodes";
            });
    }
  }
  return 0;
}
