// The document's patterns, which pattern fills and pattern overlays tile:
// kept in the global tagged blocks "Patt" (8-bit documents), "Pat2"
// (16-bit) and "Pat3" (32-bit), each pattern an image of its own colour mode
// stored as a list of channels, raw or run-length compressed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "psd/document.h"

namespace psdcomp {

struct Pattern {
  std::string id;    // what fills name it by ("Idnt")
  std::string name;  // UTF-8
  int32_t width = 0, height = 0;
  Pixels pixels;     // width x height straight-alpha RGBA, top row first
};

// A pattern larger than this (in pixels) is not read.
inline constexpr int64_t kMaxPatternPixels = int64_t{1} << 26;

// The patterns of one pattern block's bytes, in stored order. A pattern that
// does not read (cut short, an unknown mode, too large) is left out; the
// ones after it still read when its length is sound.
std::vector<Pattern> ReadPatternBlock(std::span<const uint8_t> block);

// Every pattern of the document's global blocks, in block order.
std::vector<Pattern> ReadPatterns(const PsdLayout& layout);

// The pattern with `id`, else the first with `name`, or null.
const Pattern* FindPattern(const std::vector<Pattern>& patterns, std::string_view id, std::string_view name = {});

}  // namespace psdcomp
