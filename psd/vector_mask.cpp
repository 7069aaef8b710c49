#include "psd/vector_mask.h"

#include "psd/bytes.h"

namespace psdcomp {
namespace {

constexpr size_t kHeaderSize = 8;  // version, flags
constexpr size_t kRecordSize = 26;
constexpr uint32_t kVersion = 3;

// What the first two bytes of a path record say it is.
enum Selector : uint16_t {
  kClosedLength = 0,
  kClosedLinked = 1,
  kClosedUnlinked = 2,
  kOpenLength = 3,
  kOpenLinked = 4,
  kOpenUnlinked = 5,
  kFillRule = 6,  // always even-odd; nothing else stored
  kClipboard = 7,
  kInitialFill = 8,
};

// A signed 8.24 fixed-point number.
double Fixed(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(ReadBigEndian(p, 4))) / 16777216.0;
}

// A point stored as its vertical, then its horizontal component.
PathPoint Point(const uint8_t* p) { return {Fixed(p + 4), Fixed(p)}; }

}  // namespace

std::optional<VectorMask> ParseVectorMask(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize || ReadBigEndian(bytes.data(), 4) != kVersion) return std::nullopt;
  const uint64_t flags = ReadBigEndian(bytes.data() + 4, 4);
  VectorMask mask;
  mask.invert = flags & 1;
  mask.notLinked = flags & 2;
  mask.disabled = flags & 4;

  // A block may end in padding shorter than a record.
  const size_t records = (bytes.size() - kHeaderSize) / kRecordSize;
  size_t knotsLeft = 0;  // of the subpath being read
  for (size_t i = 0; i < records; ++i) {
    const uint8_t* record = bytes.data() + kHeaderSize + i * kRecordSize;
    const uint8_t* data = record + 2;
    const auto selector = static_cast<uint16_t>(ReadBigEndian(record, 2));
    // A subpath's knots follow its length record, and nothing else does.
    const bool knot = selector == kClosedLinked || selector == kClosedUnlinked || selector == kOpenLinked ||
                      selector == kOpenUnlinked;
    if (knot != (knotsLeft > 0)) return std::nullopt;
    switch (selector) {
      case kClosedLength:
      case kOpenLength: {
        const auto operation = static_cast<int16_t>(ReadBigEndian(data + 2, 2));
        if (operation < -1 || operation > 3) return std::nullopt;
        knotsLeft = ReadBigEndian(data, 2);
        if (knotsLeft > records - i - 1) return std::nullopt;
        Subpath& subpath = mask.subpaths.emplace_back();
        subpath.closed = selector == kClosedLength;
        subpath.operation = static_cast<PathOperation>(operation);
        subpath.knots.reserve(knotsLeft);
        break;
      }
      case kClosedLinked:
      case kClosedUnlinked:
      case kOpenLinked:
      case kOpenUnlinked: {
        const bool closed = selector == kClosedLinked || selector == kClosedUnlinked;
        if (closed != mask.subpaths.back().closed) return std::nullopt;
        --knotsLeft;
        mask.subpaths.back().knots.push_back(
            {Point(data), Point(data + 8), Point(data + 16), selector == kClosedLinked || selector == kOpenLinked});
        break;
      }
      case kFillRule:
        break;
      case kClipboard:
        mask.clipboard = PathClipboard{Fixed(data), Fixed(data + 4), Fixed(data + 8), Fixed(data + 12), Fixed(data + 16)};
        break;
      case kInitialFill:
        mask.startsFull = ReadBigEndian(data, 2) == 1;
        break;
      default:
        return std::nullopt;
    }
  }
  // No subpath ends short: each length record counted no more knots than
  // records follow it, and each of those was a knot.
  return mask;
}

std::optional<VectorMask> ReadVectorMask(const PsdLayerRecord& record) {
  const PsdBlock* block = FindBlock(record.blocks, "vmsk");
  if (!block) block = FindBlock(record.blocks, "vsms");
  if (!block) return std::nullopt;
  return ParseVectorMask(block->data);
}

}  // namespace psdcomp
