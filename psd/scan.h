// A structural check of a PSD or PSB file held in memory: it walks the
// header, the section lengths, the layer records and the sizes of the pixel
// data without decoding any pixel, so that a document that is not a PSD, is
// cut short, is damaged or is too large for the library's
// 32-bit pixel indexing is refused with a clear message before the decoder
// sees it (the decoder itself accepts a truncated file without complaint).
// Beside the structure it reads what the editor stores with each record:
// names, visibility, opacities, blend modes, folders, kinds and effects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace psdcomp {

inline constexpr int64_t kMaxPixels = INT32_MAX;  // pixel indices are signed 32-bit

// Throws Error (bad input) when a width x height buffer has a side or a
// pixel count that signed 32-bit indices do not reach. `what` names the
// buffer ("layer 3 'sky'").
void CheckPixelCount(const std::string& what, int64_t width, int64_t height);

// How a block of channel data is stored: its first two bytes in the file.
enum class PsdCompression : uint16_t { kRaw = 0, kRle = 1, kZip = 2, kZipPredicted = 3 };

// One channel of a layer: where its data lies in the file. The data starts
// with its compression field; `length` counts that field too.
struct PsdChannel {
  int16_t id = 0;  // 0, 1, 2 colour (0 only for grayscale); -1 transparency; -2 layer mask; -3 real mask
  uint64_t offset = 0, length = 0;
};

struct PsdRect {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  int64_t width() const { return int64_t{right} - left; }
  int64_t height() const { return int64_t{bottom} - top; }
};

// The layer mask of a record: a rectangle of its own, the value outside it
// and its flags (bit 0 position relative to the layer, bit 1 disabled, bit
// 2 inverted when blending, bit 3 rendered from the vector mask, bit 4
// density or feather given). When bit 3 is set, channel -2 is the vector
// mask's rendering and the user's own mask is channel -3, described by
// `real`.
struct PsdMask {
  bool present = false;
  PsdRect rect;
  uint8_t defaultColor = 0, flags = 0;
  uint8_t density = 255;  // how much of the mask applies
  double feather = 0;     // its blur radius in pixels
  uint8_t vectorDensity = 255;  // the same of the vector mask
  double vectorFeather = 0;
  struct {
    bool present = false;
    PsdRect rect;
    uint8_t defaultColor = 0, flags = 0;
  } real;
};

// What a record is, from the blocks the editor stores beside it.
enum class PsdKind : uint8_t {
  kPixel,       // plain pixels
  kText,        // type layer: its stored pixels are the rendered text
  kShape,       // vector shape: its stored pixels are the rendered shape
  kSmartObject,  // placed document: its stored pixels are the rendered placement
  kFill,        // solid colour, gradient or pattern fill: stored pixels too
  kAdjustment,  // changes the layers below it; its pixels (if any) are not an image
  kFolder,      // a folder's opening record (lies above its contents)
  kFolderEnd,   // the divider that closes a folder (lies below its contents)
};

// A layer effect (drop shadow, bevel, ...): its usual name and whether the
// editor draws it.
struct PsdEffect {
  std::string name;
  bool enabled = true;
};

// A tagged block kept whole for the readers above the scan (vector masks,
// fills, adjustments, effects, knockout): its key and its bytes.
struct PsdBlock {
  std::string key;
  std::vector<uint8_t> data;
};

// The block with `key` among `blocks`, or null.
const PsdBlock* FindBlock(const std::vector<PsdBlock>& blocks, std::string_view key);

struct PsdLayerRecord {
  std::string name;  // UTF-8: the Unicode name when the record has one, else the legacy name
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<PsdChannel> channels;  // in the record's order
  uint64_t blendOffset = 0;          // where the record's blend mode signature lies in the file
  char blendMode[5] = "norm";        // a folder's comes from its section divider block
  uint8_t opacity = 255, clipping = 0, flags = 0;  // flags bit 1: hidden
  uint8_t fill = 255;                               // fill opacity
  PsdMask mask;
  PsdKind kind = PsdKind::kPixel;
  std::vector<PsdEffect> effects;  // in the order the editor stores them
  bool effectsUnread = false;      // effects present but in a form not understood
  std::vector<uint8_t> blendingRanges;  // as stored: gray, then each channel's source and destination ranges
  std::vector<PsdBlock> blocks;         // the tagged blocks but those holding pixels or linked files

  bool hidden() const { return (flags & 2) != 0; }
  int64_t width() const { return int64_t{right} - left; }
  int64_t height() const { return int64_t{bottom} - top; }
};

// A setting the editor stores as a block of its own whose first byte is 0
// or 1 ("clbl", "tsly", "knko"); `absent` when the record has none.
bool RecordFlag(const PsdLayerRecord& record, std::string_view key, bool absent);

struct PsdLayout {
  int version = 1;  // 1: PSD, 2: PSB (large document)
  uint32_t width = 0, height = 0;
  uint16_t channels = 0, depth = 0, colorMode = 0;
  std::vector<PsdLayerRecord> layers;  // bottom to top
  bool mergedTransparency = false;     // the merged image's first extra channel is its transparency
  std::vector<uint8_t> colorModeData;   // the indexed palette, the duotone inks and curves
  std::vector<PsdBlock> resources;      // image resources, keyed by their id in decimal ("1039": ICC profile)
  std::vector<PsdBlock> globalBlocks;   // the document's tagged blocks after the layers (patterns: "Patt")
  // The merged image: its compression and where its data starts (after the
  // compression field), running to the end of the file.
  PsdCompression mergedCompression = PsdCompression::kRaw;
  uint64_t mergedOffset = 0;
  // Why the merged image cannot be read, when the file cuts it short or
  // damages it; empty when it can. Only a document with layers is read
  // without it: the layers are what it draws.
  std::string mergedFault;
};

// The fixed part of the header: signature, version, channels, size, depth
// and colour mode.
inline constexpr size_t kPsdHeaderSize = 26;

// Throws Error (bad input) when the first bytes of a file do not start a
// PSD or PSB document; `head` may be the whole file or its first bytes.
void CheckPsdHeader(std::span<const uint8_t> head, const std::string& name);

// Throws Error (bad input) with a message that starts "<name>: ".
PsdLayout ScanPsd(std::span<const uint8_t> file, const std::string& name);

}  // namespace psdcomp
