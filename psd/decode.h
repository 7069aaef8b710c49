// The tool's own decoder of layer pixels, the second half of the reader
// whose first half is the structure scan: from the file's bytes and a
// scanned layer record straight to the straight-alpha RGBA words the jobs
// read, with no image object in between. It reads documents of every
// colour mode the editor writes, of 1, 8 and 16 bits per channel and of
// 32-bit floats (psd/color.h turns their colours into sRGB), channel data
// raw, run-length (PackBits) or deflated with or without prediction, in PSD
// and PSB files, with the transparency channel, the layer's opacity and its
// layer mask.
//
// For RGB and grayscale its pixels are those ImageMagick's decoder gives
// for the same layer: 16-bit samples are reduced to 8 bits as ImageMagick's
// 16-bit build does, and opacity and mask scale the transparency in that
// build's arithmetic.
// It differs where ImageMagick departs from the format: outside its
// rectangle a mask has its default colour, where ImageMagick takes the
// luma of a red of that value (a default of 255 leaves 21 % of the layer
// showing); it encodes 32-bit floats, linear light, with the sRGB curve,
// where ImageMagick clamps them as they are; and it reads 32-bit channels
// deflated with prediction, which ImageMagick refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "psd/budget.h"
#include "psd/scan.h"

namespace psdcomp {

// Every colour mode and depth of psd/color.h: the colours are converted to
// sRGB there.
bool DecodesNatively(const PsdLayout& layout);

class ColorConversion;

// Where a layer's pixels go: rect width x height words, r in the low byte.
struct LayerTarget {
  uint32_t* pixels = nullptr;
  bool bottomUp = false;  // the layer's bottom row first (the layer-group job's order)
  bool matted = false;    // its colours are stored laid over white (the merged image's)
};

// Whether rows of the layer decode apart from one another: no channel is
// deflated (a deflated channel is one stream from its first row).
bool RowsDecodeApart(std::span<const uint8_t> file, const PsdLayerRecord& record);

// Decodes rows first .. last - 1 (row 0 is the top) of the layer into
// `target` (a deflated layer is read from its first row on, whatever
// `first`), its colours converted by `conversion` (the document's). Throws
// Error (bad input), its message starting "<name>: corrupt PSD: <what>",
// when the channel data is damaged or cut short, and when a deflated layer
// mask would drop more than its layer and the canvas hold. Its buffers
// (rows of every channel, of the mask, prediction) are reserved under
// `budget` (if any) while they are held.
void DecodeLayerRows(std::span<const uint8_t> file, const PsdLayout& layout, const PsdLayerRecord& record,
                     int32_t first, int32_t last, const LayerTarget& target, const std::string& name,
                     const std::string& what, const ColorConversion& conversion, MemoryBudget* budget = nullptr);

// One layer to decode: its record, the buffer it goes into (sized by
// DecodeLayers) and how it is named in messages ("layer 3 'sky'").
struct LayerDecode {
  const PsdLayerRecord* record = nullptr;
  std::vector<uint32_t>* pixels = nullptr;
  bool bottomUp = false;
  std::string what;
  bool matted = false;
};

// Sizes the layers' buffers and decodes the layers into them on up to
// `threads` workers, cut into pieces of rows where they decode apart;
// `progress` (if any) is told the pixels decoded so far, one call at a
// time from whichever worker finished a piece. The first failure is thrown
// once every worker has stopped. The colours are converted by `conversion`
// (made for the call when null). With `held`, the layers' buffers are added
// to it before they are allocated, and each piece's own buffers are
// reserved under its budget while they are held.
void DecodeLayers(std::span<const uint8_t> file, const PsdLayout& layout, std::span<const LayerDecode> layers,
                  int threads, const std::string& name, const std::function<void(int64_t pixels)>& progress = {},
                  Reservation* held = nullptr, const ColorConversion* conversion = nullptr);

}  // namespace psdcomp
