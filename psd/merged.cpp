#include "psd/merged.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "psd/bytes.h"
#include "psd/color.h"
#include "psd/decode.h"
#include "psd/error.h"

namespace psdcomp {
namespace {

// The merged image's channels that are laid: its colours and, where the
// layer count says so, the transparency after them.
struct MergedPlanes {
  int colors = 1;
  bool transparency = false;
  uint64_t planeBytes = 0;  // one channel's rows

  int count() const { return colors + (transparency ? 1 : 0); }
  static int16_t Id(int channel, int colors) { return static_cast<int16_t>(channel < colors ? channel : -1); }
};

MergedPlanes PlanesOf(const PsdLayout& layout) {
  MergedPlanes planes;
  planes.colors = ColorChannels(layout.colorMode);
  planes.transparency = layout.mergedTransparency && layout.channels > planes.colors;
  planes.planeBytes = (uint64_t{layout.width} * layout.depth + 7) / 8 * layout.height;
  return planes;
}

}  // namespace

uint64_t MergedMemory(const PsdLayout& layout, uint64_t fileSize) {
  const MergedPlanes planes = PlanesOf(layout);
  const uint64_t pixels = 4 * uint64_t{layout.width} * layout.height;
  if (layout.mergedCompression == PsdCompression::kRaw || layout.mergedCompression == PsdCompression::kRle) {
    return pixels + (fileSize - std::min(fileSize, layout.mergedOffset));  // the channels' copy
  }
  // Each deflated channel inflated, deflated again on its own.
  return pixels + 3 * planes.planeBytes * static_cast<uint64_t>(planes.count());
}

std::vector<uint32_t> DecodeMerged(std::span<const uint8_t> file, const PsdLayout& layout, int threads,
                                   const std::string& name, bool bottomUp,
                                   const std::function<void(int64_t pixels)>& progress,
                                   const ColorConversion* conversion) {
  const auto corrupt = [&](const std::string& what) {
    throw Error(kExitBadInput, name + ": corrupt PSD: the merged image " + what);
  };
  // Saved without the editor's compatibility option, the merged image is a
  // blank stand-in (its version information says so): transparent
  // (ImageMagick lays its own flatten of the layers instead).
  const PsdBlock* version = FindBlock(layout.resources, "1057");
  if (version && version->data.size() >= 5 && version->data[4] == 0) {
    return std::vector<uint32_t>(uint64_t{layout.width} * layout.height);
  }
  if (!layout.mergedFault.empty()) throw Error(kExitBadInput, name + ": " + layout.mergedFault);
  const MergedPlanes planes = PlanesOf(layout);
  if (layout.channels < planes.colors) {
    corrupt("has " + std::to_string(layout.channels) + " channels, too few for its colour mode");
  }
  // The laid channels, each as a layer's channel data: its compression
  // field, then (for run-length data) its rows' byte counts and its rows.
  PsdLayerRecord record;
  record.right = static_cast<int32_t>(layout.width), record.bottom = static_cast<int32_t>(layout.height);
  std::vector<uint8_t> data;
  const auto compression = static_cast<uint16_t>(layout.mergedCompression);
  const auto add = [&](int channel, std::span<const uint8_t> counts, std::span<const uint8_t> rows) {
    record.channels.push_back({MergedPlanes::Id(channel, planes.colors), data.size(), 2 + counts.size() + rows.size()});
    data.push_back(static_cast<uint8_t>(compression >> 8)), data.push_back(static_cast<uint8_t>(compression));
    data.insert(data.end(), counts.begin(), counts.end());
    data.insert(data.end(), rows.begin(), rows.end());
  };
  const std::span<const uint8_t> merged = file.subspan(std::min<uint64_t>(layout.mergedOffset, file.size()));
  const uint64_t height = layout.height;
  switch (layout.mergedCompression) {
    case PsdCompression::kRaw:  // the scan saw every channel whole
      for (int c = 0; c < planes.count(); ++c) add(c, {}, merged.subspan(c * planes.planeBytes, planes.planeBytes));
      break;
    case PsdCompression::kRle: {  // every channel's byte counts, then every channel's rows
      const uint64_t countSize = layout.version == 1 ? 2 : 4, countBytes = countSize * height;
      uint64_t at = countBytes * layout.channels;
      for (int c = 0; c < planes.count(); ++c) {
        const std::span<const uint8_t> counts = merged.subspan(c * countBytes, countBytes);
        uint64_t total = 0;
        for (uint64_t row = 0; row < height; ++row) {
          total += ReadBigEndian(counts.data() + row * countSize, static_cast<int>(countSize));
        }
        add(c, counts, merged.subspan(at, total));
        at += total;
      }
      break;
    }
    default: {  // one deflated stream of every channel's rows, each channel deflated again on its own
      z_stream stream{};
      if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
      stream.next_in = const_cast<Bytef*>(merged.data());
      stream.avail_in = static_cast<uInt>(std::min<size_t>(merged.size(), UINT32_MAX));
      std::vector<uint8_t> plane(planes.planeBytes), packed;
      for (int c = 0; c < planes.count(); ++c) {
        stream.next_out = plane.data();
        for (uint64_t left = plane.size(); left > 0 || stream.avail_out > 0;) {
          if (stream.avail_out == 0) {  // in pieces that zlib's counts hold
            stream.avail_out = static_cast<uInt>(std::min<uint64_t>(left, 1u << 30));
            left -= stream.avail_out;
          }
          const int status = inflate(&stream, Z_SYNC_FLUSH);
          if (status == Z_OK || (status == Z_STREAM_END && stream.avail_out == 0 && left == 0)) continue;
          inflateEnd(&stream);
          corrupt(status == Z_STREAM_END || status == Z_BUF_ERROR ? "ends early" : "is damaged deflate data");
        }
        uLongf size = compressBound(static_cast<uLong>(plane.size()));
        packed.resize(size);
        compress2(packed.data(), &size, plane.data(), static_cast<uLong>(plane.size()), Z_BEST_SPEED);
        packed.resize(size);
        add(c, {}, packed);
      }
      inflateEnd(&stream);
    }
  }
  std::vector<uint32_t> pixels;
  const LayerDecode decode{&record, &pixels, bottomUp, "the merged image", planes.transparency};
  DecodeLayers(data, layout, {&decode, 1}, threads, name, progress, nullptr, conversion);
  return pixels;
}

}  // namespace psdcomp
