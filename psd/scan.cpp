/*
 * Walks a PSD or PSB from front to back, holds stored lengths against the bytes that enclose them,
 * and notes where channel and merged data lie. ScanPsd moves one file-wide Reader through the
 * parts in file order. A part with a length of its own is cut off as a Reader too, so the outer
 * cursor is already past it whatever the inner reads do. The version comes early because it sets
 * the width of later lengths. Damage to the header or the ordinary layer block ends the scan;
 * damage to the blocks after such layers, or to the merged image of a document with layers, does
 * not.
 */
#include "psd/scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "psd/error.h"
#include "psd/bytes.h"
#include "psd/layer_info.h"

namespace psdcomp {
namespace {

// Big-endian reads inside one section of the file. A read past the
// section's end throws, naming the part being read.
class Reader {
 public:
  // Bytes and name are both held by reference, so the caller's objects must outlive the Reader and
  // the sections cut from it. `isFile` picks the wording of a failed read: truncated for the whole
  // file, corrupt for a section.
  Reader(std::span<const uint8_t> bytes, const std::string& name, bool isFile)
      : bytes_(bytes), name_(name), isFile_(isFile) {}

  // Named in the message of a failed read, so it is set before the reads it describes.
  std::string part = "file header";

  uint64_t Unsigned(int size) {
    Need(size);
    const uint64_t value = ReadBigEndian(bytes_.data() + pos_, size);
    pos_ += size;
    return value;
  }
  uint16_t U16() { return static_cast<uint16_t>(Unsigned(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Unsigned(4)); }
  int32_t I32() { return static_cast<int32_t>(U32()); }

  // The view points into the file's bytes: no copy, and no terminating null.
  std::string_view Text(uint64_t size) {
    Need(size);
    const auto* start = reinterpret_cast<const char*>(bytes_.data() + pos_);
    pos_ += size;
    return {start, size};
  }
  // Goes through Text for its bounds check, so skipping data also proves that the data is there.
  void Skip(uint64_t size) { Text(size); }

  // The next `size` bytes as a section of their own.
  Reader Section(uint64_t size) {
    Need(size);
    // The base adds up through nesting, which keeps FileOffset file-wide: a section cut at
    // position 20 of a reader with base 100 gets base 120.
    Reader section(bytes_.subspan(pos_, size), name_, false);
    section.part = part;
    section.base_ = base_ + pos_;
    pos_ += size;
    return section;
  }

  uint64_t Remaining() const { return bytes_.size() - pos_; }
  // The bytes not read yet.
  std::span<const uint8_t> Rest() const { return bytes_.subspan(pos_); }
  // Where the next byte lies in the whole file.
  uint64_t FileOffset() const { return base_ + pos_; }

  [[noreturn]] void Corrupt(const std::string& what) const {
    throw Error(kExitBadInput, name_ + ": corrupt PSD: " + what);
  }

 private:
  void Need(uint64_t size) const {
    // Compared with what remains, because adding a 64-bit length from the file to `pos_` could
    // wrap round. This check also keeps `pos_` within the bytes, which the subtraction in
    // Remaining relies on.
    if (size > Remaining()) {
      throw Error(kExitBadInput, isFile_ ? name_ + ": truncated PSD: the file ends inside the " + part
                                         : name_ + ": corrupt PSD: the " + part + " runs past the end of its section");
    }
  }

  std::span<const uint8_t> bytes_;
  const std::string& name_;
  bool isFile_;
  uint64_t pos_ = 0, base_ = 0;
};

// Reads the layer count and records of a layer-information block, and finds
// where each channel's data lies in what follows them (all of it must be
// there). A negative count says that the merged image's first extra channel
// is its transparency.
std::vector<PsdLayerRecord> ReadLayerInfo(Reader info, int version, const std::string& name,
                                          bool& mergedTransparency) {
  info.part = "layer count";
  // Read as signed: 0xFFFD is -3, which means three layers and merged transparency.
  const auto signedCount = static_cast<int16_t>(info.U16());
  mergedTransparency = signedCount < 0;
  const int count = std::abs(signedCount);
  std::vector<PsdLayerRecord> layers;
  for (int i = 0; i < count; ++i) {
    info.part = "record of layer " + std::to_string(i);
    PsdLayerRecord layer;
    layer.top = info.I32();
    layer.left = info.I32();
    layer.bottom = info.I32();
    layer.right = info.I32();
    const uint16_t channels = info.U16();
    if (channels > 56) info.Corrupt("layer " + std::to_string(i) + " has " + std::to_string(channels) + " channels");
    for (int c = 0; c < channels; ++c) {
      PsdChannel& channel = layer.channels.emplace_back();
      channel.id = static_cast<int16_t>(info.U16());
      channel.length = info.Unsigned(version == 1 ? 4 : 8);
    }
    // Taken before the signature is read, so it points at "8BIM" and not at the mode after it.
    layer.blendOffset = info.FileOffset();
    if (info.Text(4) != "8BIM") info.Corrupt("the record of layer " + std::to_string(i) + " has no 8BIM signature");
    const std::string_view blendMode = info.Text(4);
    // Fills four characters; the fifth stays the null of the "norm" default, so the field remains
    // a terminated string.
    std::copy(blendMode.begin(), blendMode.end(), layer.blendMode);
    layer.opacity = static_cast<uint8_t>(info.Unsigned(1));
    layer.clipping = static_cast<uint8_t>(info.Unsigned(1));
    layer.flags = static_cast<uint8_t>(info.Unsigned(1));
    info.Skip(1);  // filler
    // Cut off by its own length, so `info` stands at the next record even when part of the extra
    // data is left unread.
    Reader extra = info.Section(info.U32());
    extra.part = "layer mask of layer " + std::to_string(i);
    Reader mask = extra.Section(extra.U32());
    // The rectangle takes 16 bytes, the colour and flags one each. A shorter section, an empty one
    // included, leaves the layer without a mask.
    if (mask.Remaining() >= 18) {
      layer.mask.present = true;
      // A braced list is evaluated left to right, so the four reads land in the order top, left,
      // bottom, right.
      layer.mask.rect = {mask.I32(), mask.I32(), mask.I32(), mask.I32()};
      layer.mask.defaultColor = static_cast<uint8_t>(mask.Unsigned(1));
      layer.mask.flags = static_cast<uint8_t>(mask.Unsigned(1));
      if ((layer.mask.flags & 0x10) != 0 && mask.Remaining() >= 1) {
        // Which parameters follow: user density, user feather, vector
        // density, vector feather.
        const auto parameters = static_cast<uint8_t>(mask.Unsigned(1));
        const int sizes[4] = {1, 8, 1, 8};
        // An absent parameter takes no bytes: with only bits 1 and 2 set, the first 8 bytes are
        // the user feather and the next byte is the vector density. When the bytes run out, the
        // remaining parameters keep their defaults.
        for (int bit = 0; bit < 4; ++bit) {
          if ((parameters & (1 << bit)) == 0) continue;
          if (mask.Remaining() < static_cast<uint64_t>(sizes[bit])) break;
          const uint64_t value = mask.Unsigned(sizes[bit]);
          if (bit == 0 || bit == 2) {
            (bit == 0 ? layer.mask.density : layer.mask.vectorDensity) = static_cast<uint8_t>(value);
          }
          if (bit == 1 || bit == 3) {
            double feather;
            // The value is already in host order, so its bits are copied unchanged into the
            // double. NaN needs the finite test below, since clamping does not catch it.
            std::memcpy(&feather, &value, 8);
            (bit == 1 ? layer.mask.feather : layer.mask.vectorFeather) =
                std::isfinite(feather) ? std::clamp(feather, 0.0, 1000.0) : 0.0;
          }
        }
      }
      // A 20-byte mask without parameters has 2 bytes left here, so the second mask is read only
      // when its full 18 bytes are there. Its flags come before its colour, the reverse of the
      // first mask.
      if (mask.Remaining() >= 18) {
        layer.mask.real.present = true;
        layer.mask.real.flags = static_cast<uint8_t>(mask.Unsigned(1));
        layer.mask.real.defaultColor = static_cast<uint8_t>(mask.Unsigned(1));
        layer.mask.real.rect = {mask.I32(), mask.I32(), mask.I32(), mask.I32()};
      }
    }
    extra.part = "record of layer " + std::to_string(i);
    const std::span<const uint8_t> ranges = extra.Section(extra.U32()).Rest();
    layer.blendingRanges.assign(ranges.begin(), ranges.end());
    const uint64_t nameLength = extra.Unsigned(1);
    layer.name = LegacyName(extra.Text(nameLength));
    // The length byte and the name together fill a multiple of 4: a name of 5 bytes makes 6 and
    // needs 2 more, a name of 3 needs none. The minimum lets a record end without its padding.
    extra.Skip(std::min<uint64_t>((4 - (nameLength + 1) % 4) % 4, extra.Remaining()));  // padded to 4 bytes
    ReadLayerInfoBlocks(extra.Rest(), version, layer);

    const std::string what = "layer " + std::to_string(i) + " '" + Printable(layer.name) + "'";
    // CheckPixelCount tests upper limits, so negative sides are refused before it; a size of zero
    // passes.
    if (layer.width() < 0 || layer.height() < 0) info.Corrupt(what + " has a negative size");
    CheckPixelCount(name + ": " + what, layer.width(), layer.height());
    layers.push_back(std::move(layer));
  }
  info.part = "pixel data of the layers";
  // Channel data starts after the last record and runs in record order, so the offsets follow from
  // adding up the lengths. This needs a second pass, once the records are all read.
  for (PsdLayerRecord& layer : layers) {
    for (PsdChannel& channel : layer.channels) {
      channel.offset = info.FileOffset();
      info.Skip(channel.length);
    }
  }
  return layers;
}

// Photoshop keeps the layers of 16- and 32-bit documents in a tagged block
// after the global layer mask, leaving the ordinary layer block empty.
// Collects the other blocks of that part as the document's global blocks.
std::vector<PsdLayerRecord> ReadTaggedLayerInfo(Reader rest, int version, const std::string& name,
                                                std::vector<PsdBlock>& globalBlocks, bool& mergedTransparency) {
  std::vector<PsdLayerRecord> found;
  rest.part = "global layer mask";
  if (rest.Remaining() < 4) return found;
  rest.Skip(rest.U32());
  rest.part = "additional layer information";
  while (rest.Remaining() >= 12) {
    const std::string_view signature = rest.Text(4), key = rest.Text(4);
    if (signature != "8BIM" && signature != "8B64")
      rest.Corrupt("an additional information block has no 8BIM signature");
    const bool layers = key == "Lr16" || key == "Lr32" || key == "Layr";
    constexpr std::string_view kLongKeys[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                              "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
    // A length read at the wrong width would put the blocks after it out of step.
    const bool longLength = version == 2 && std::ranges::find(kLongKeys, key) != std::end(kLongKeys);
    const uint64_t size = rest.Unsigned(longLength ? 8 : 4);
    Reader block = rest.Section(size);
    if (layers) {
      // The first block that yields layers wins; later layer blocks are stepped over.
      if (found.empty()) found = ReadLayerInfo(block, version, name, mergedTransparency);
    } else {
      const std::span<const uint8_t> bytes = block.Rest();
      // Goes straight into the caller's list, so blocks read before a damaged one stay there when
      // this function throws.
      globalBlocks.push_back({std::string(key), std::vector<uint8_t>(bytes.begin(), bytes.end())});
    }
    // Blocks are padded to 4 bytes, not always counted in the length: skip
    // up to 3 zero bytes to the next signature.
    for (int pad = 0; pad < 3 && rest.Remaining() >= 12 && rest.Rest()[0] == 0; ++pad) rest.Skip(1);
  }
  return found;
}

// The merged image must be wholly present: the decoder does not notice when
// it is cut short.
void CheckMergedImage(Reader& r, PsdLayout& layout) {
  r.part = "merged image data";
  const uint16_t compression = r.U16();
  // Stored before the value is checked. In a document with layers an unknown compression ends up
  // as `mergedFault`, so test that before relying on this field.
  layout.mergedCompression = static_cast<PsdCompression>(compression);
  layout.mergedOffset = r.FileOffset();
  const uint64_t rows = uint64_t{layout.channels} * layout.height;
  switch (compression) {
    case 0:  // raw
      // Rows fill whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
      r.Skip(rows * ((uint64_t{layout.width} * layout.depth + 7) / 8));
      break;
    // For a row of 1000 bytes the least is (1000 + 127) / 128 * 2 = 16. The counts stand together
    // before the data, so they are summed first and the data is skipped in one step.
    case 1: {  // run-length, with a byte count for every row of every channel
      // Each run of up to 128 bytes of a row takes at least two bytes.
      const uint64_t rowBytes = (uint64_t{layout.width} * layout.depth + 7) / 8, least = (rowBytes + 127) / 128 * 2;
      uint64_t bytes = 0;
      for (uint64_t row = 0; row < rows; ++row) {
        const uint64_t count = r.Unsigned(layout.version == 1 ? 2 : 4);
        if (count < least) {
          // Rows run channel after channel: at a height of 100, row 250 is row 50 of channel 2,
          // both counted from 0.
          r.Corrupt("row " + std::to_string(row % layout.height) + " of channel " + std::to_string(row / layout.height) +
                    " of the merged image has " + std::to_string(count) + " bytes of run-length data, too few for " +
                    std::to_string(layout.width) + " pixels");
        }
        bytes += count;
      }
      r.Skip(bytes);
      break;
    }
    case 2:
    case 3:  // deflate: runs to the end of the file
      break;
    default:
      r.Corrupt("the merged image has an unknown compression " + std::to_string(compression));
  }
}

}  // namespace

// The first of several blocks with the same key wins. The pointer goes into the vector and dies
// when the vector reallocates.
const PsdBlock* FindBlock(const std::vector<PsdBlock>& blocks, std::string_view key) {
  for (const PsdBlock& block : blocks) {
    if (block.key == key) return &block;
  }
  return nullptr;
}

// An empty block counts as absent, and a first byte other than 0 as true.
bool RecordFlag(const PsdLayerRecord& record, std::string_view key, bool absent) {
  const PsdBlock* block = FindBlock(record.blocks, key);
  return block && !block->data.empty() ? block->data[0] != 0 : absent;
}

void CheckPixelCount(const std::string& what, int64_t width, int64_t height) {
  // The sides are tested first so that the product cannot overflow 64 bits. The product needs its
  // own test: 50000 x 50000 is 2500000000, above the limit of 2147483647.
  if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels) {
    throw Error(kExitBadInput, what + " is " + std::to_string(width) + " x " + std::to_string(height) +
                                   " pixels, too large for 32-bit pixel indexing (at most " +
                                   std::to_string(kMaxPixels) + " pixels)");
  }
}

void CheckPsdHeader(std::span<const uint8_t> head, const std::string& name) {
  if (head.size() < 4 || std::memcmp(head.data(), "8BPS", 4) != 0) {
    throw Error(kExitBadInput, name + ": not a PSD document (it does not start with the 8BPS signature)");
  }
}

PsdLayout ScanPsd(std::span<const uint8_t> file, const std::string& name) {
  CheckPsdHeader(file, name);
  Reader r(file, name, true);
  PsdLayout layout;
  r.Skip(4);
  layout.version = r.U16();
  if (layout.version != 1 && layout.version != 2) r.Corrupt("unknown version " + std::to_string(layout.version));
  r.Skip(6);
  layout.channels = r.U16();
  layout.height = r.U32();
  layout.width = r.U32();
  layout.depth = r.U16();
  layout.colorMode = r.U16();
  const uint32_t maxSide = layout.version == 1 ? 30000 : 300000;
  if (layout.channels < 1 || layout.channels > 56)
    r.Corrupt("the header gives " + std::to_string(layout.channels) + " channels");
  // A height of at least 1 is also what lets CheckMergedImage divide by it.
  if (layout.width < 1 || layout.height < 1 || layout.width > maxSide || layout.height > maxSide) {
    r.Corrupt("the header gives a size of " + std::to_string(layout.width) + " x " + std::to_string(layout.height));
  }
  if (layout.depth != 1 && layout.depth != 8 && layout.depth != 16 && layout.depth != 32) {
    r.Corrupt("the header gives a depth of " + std::to_string(layout.depth) + " bits");
  }
  // The side limits alone are not enough: a PSB of 300000 x 300000 passes them and is refused
  // here.
  CheckPixelCount(name + ": the document", layout.width, layout.height);

  r.part = "colour mode data";
  {
    const std::span<const uint8_t> data = r.Section(r.U32()).Rest();
    layout.colorModeData.assign(data.begin(), data.end());
  }
  r.part = "image resources";
  {
    // The section is cut off whole, so leaving the loop early still puts `r` at the layer part.
    Reader resources = r.Section(r.U32());
    // Each: "8BIM", its id, a padded Pascal name, a length and the data,
    // padded to an even size. What does not read so is left unread.
    while (resources.Remaining() >= 12 && resources.Text(4) == "8BIM") {
      const uint16_t id = resources.U16();
      const uint64_t nameLength = resources.Unsigned(1);
      if (resources.Remaining() < nameLength + nameLength % 2 + 4 + (nameLength % 2 == 0 ? 1 : 0)) break;
      // The length byte and the name together take an even number of bytes: a name of 4 gets one
      // pad byte, a name of 5 none.
      resources.Skip(nameLength + (nameLength % 2 == 0 ? 1 : 0));
      const uint64_t size = resources.U32();
      // Tested here because Section would throw, and an unreadable resource must not end the scan.
      if (size > resources.Remaining()) break;
      const std::span<const uint8_t> data = resources.Section(size).Rest();
      layout.resources.push_back({std::to_string(id), std::vector<uint8_t>(data.begin(), data.end())});
      resources.Skip(std::min<uint64_t>(size % 2, resources.Remaining()));
    }
  }
  r.part = "layer and mask information";
  Reader layerAndMask = r.Section(r.Unsigned(layout.version == 1 ? 4 : 8));
  if (layerAndMask.Remaining() > 0) {
    layerAndMask.part = "layer information";
    const uint64_t infoSize = layerAndMask.Unsigned(layout.version == 1 ? 4 : 8);
    if (infoSize > 0) {
      // Cutting this section moves `layerAndMask` past the layers, to the global layer mask where
      // ReadTaggedLayerInfo starts. Errors in the layers themselves are not caught.
      layout.layers = ReadLayerInfo(layerAndMask.Section(infoSize), layout.version, name, layout.mergedTransparency);
      try {
        bool unused = false;
        ReadTaggedLayerInfo(layerAndMask, layout.version, name, layout.globalBlocks, unused);
      } catch (const Error&) {
        // The global blocks after the layers are optional: a damaged one
        // leaves the document as the layers tell it.
      }
    } else {
      // Not caught, unlike the call above: the layers themselves may lie in these blocks.
      layout.layers =
          ReadTaggedLayerInfo(layerAndMask, layout.version, name, layout.globalBlocks, layout.mergedTransparency);
    }
  }
  try {
    CheckMergedImage(r, layout);
  } catch (const Error& error) {
    // Without layers the merged image is the only picture, so its damage refuses the document.
    if (layout.layers.empty()) throw;
    const std::string_view what = error.what();
    // Drops the leading name and the two characters ": " after it, leaving the bare reason.
    layout.mergedFault = what.substr(what.starts_with(name + ": ") ? name.size() + 2 : 0);
  }
  return layout;
}

}  // namespace psdcomp
