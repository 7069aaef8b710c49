// The merged image, the composite the editor stored after the layers,
// decoded by the tool's own decoder (psd/decode.h) in every colour mode it
// reads: the merged image's colour channels, and its transparency where the
// layer count says the next channel is one, laid out as the channels of one
// record covering the document and decoded as a layer is. Where the editor
// stored it laid over white (when it has transparency), the white is taken
// out again.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "psd/scan.h"

namespace psdcomp {

class ColorConversion;

// The bytes that DecodeMerged holds beside the file at its peak.
uint64_t MergedMemory(const PsdLayout& layout, uint64_t fileSize);

// The merged image as straight-alpha RGBA words (r in the low byte), top row
// first (bottom row first when `bottomUp`), on up to `threads` workers;
// `progress` (if any) is told the pixels decoded so far; its colours
// converted by `conversion` (made for the call when null). Throws Error
// (bad input) naming the document when its data is damaged or cut short.
std::vector<uint32_t> DecodeMerged(std::span<const uint8_t> file, const PsdLayout& layout, int threads,
                                   const std::string& name, bool bottomUp = false,
                                   const std::function<void(int64_t pixels)>& progress = {},
                                   const ColorConversion* conversion = nullptr);

}  // namespace psdcomp
