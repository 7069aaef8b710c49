/*
 * Places layer records among their folders and turns stored codes into readable names. BuildTree
 * makes one pass from the top record down with a stack of open folders, so a folder is settled
 * before its contents ask for its visibility. The naming functions are independent lookups that
 * fall back to a usable text for unknown values.
 */
#include "psd/tree.h"

#include <algorithm>
#include <utility>

namespace psdcomp {

std::vector<TreePlace> BuildTree(const std::vector<PsdLayerRecord>& records) {
  const auto count = static_cast<int32_t>(records.size());
  std::vector<TreePlace> tree(records.size());
  std::vector<int32_t> open;  // folders open above the record being read, innermost last
  // Runs downwards because a folder's opening record lies above its contents. With 0 divider, 1
  // pixels, 2 folder: record 2 opens, record 1 gets parent 2 and depth 1, and record 0 closes it
  // with contents 1 .. 1.
  for (int32_t i = count - 1; i >= 0; --i) {
    TreePlace& place = tree[static_cast<size_t>(i)];
    place.parent = open.empty() ? -1 : open.back();
    place.depth = static_cast<int32_t>(open.size());
    const bool parentVisible = place.parent < 0 || tree[static_cast<size_t>(place.parent)].visible;
    const PsdLayerRecord& record = records[static_cast<size_t>(i)];
    // A divider with no folder open falls through and is placed by its own hidden flag.
    if (record.kind == PsdKind::kFolderEnd && !open.empty()) {
      place.visible = parentVisible;  // a divider shows as its folder does
      tree[static_cast<size_t>(open.back())].first = i + 1;
      open.pop_back();
      continue;
    }
    place.visible = parentVisible && !record.hidden();
    if (record.kind == PsdKind::kFolder) {
      // `first` stays 0 until the divider sets it, so an unclosed folder reaches the bottom. An
      // empty folder at 1 over its divider at 0 gets first 1, last 0.
      place.last = i - 1;
      open.push_back(i);
    }
  }
  return tree;
}

std::string BlendName(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"pass", "pass through"}, {"norm", "normal"},       {"diss", "dissolve"},     {"dark", "darken"},
      {"mul ", "multiply"},     {"idiv", "color burn"},   {"lbrn", "linear burn"},  {"dkCl", "darker color"},
      {"lite", "lighten"},      {"scrn", "screen"},       {"div ", "color dodge"},  {"lddg", "linear dodge"},
      {"lgCl", "lighter color"}, {"over", "overlay"},     {"sLit", "soft light"},   {"hLit", "hard light"},
      {"vLit", "vivid light"},  {"lLit", "linear light"}, {"pLit", "pin light"},    {"hMix", "hard mix"},
      {"diff", "difference"},   {"smud", "exclusion"},    {"fsub", "subtract"},     {"fdiv", "divide"},
      {"hue ", "hue"},          {"sat ", "saturation"},   {"colr", "color"},        {"lum ", "luminosity"},
  };
  // Keys are compared whole, with trailing spaces: "mul" without its space is returned unchanged.
  for (const auto& [k, name] : kNames) {
    if (k == key) return std::string(name);
  }
  return std::string(key);
}

std::string_view KindName(PsdKind kind) {
  switch (kind) {
    case PsdKind::kPixel: return "layer";
    case PsdKind::kText: return "text layer";
    case PsdKind::kShape: return "shape layer";
    case PsdKind::kSmartObject: return "smart object layer";
    case PsdKind::kFill: return "fill layer";
    case PsdKind::kAdjustment: return "adjustment layer";
    case PsdKind::kFolder: return "group";
    case PsdKind::kFolderEnd: return "group end";
  }
  return "layer";
}

std::string ColorModeName(uint16_t mode) {
  static constexpr std::string_view kNames[] = {"bitmap", "grayscale", "indexed", "RGB", "CMYK",
                                                "",       "",          "multichannel", "duotone", "Lab"};
  // The number indexes the table, so the range test must come first: 10 gives "mode 10".
  if (mode < std::size(kNames) && !kNames[mode].empty()) return std::string(kNames[mode]);
  return "mode " + std::to_string(mode);
}

}  // namespace psdcomp
