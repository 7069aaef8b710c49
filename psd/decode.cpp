#include "psd/decode.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "psd/color.h"
#include "psd/budget.h"
#include "psd/bytes.h"
#include "psd/error.h"
#include "psd/parallel.h"

namespace psdcomp {
namespace {

constexpr int16_t kAlpha = -1, kUserMask = -2, kRealMask = -3;

// ImageMagick's 16-bit samples ("quanta") and its reductions to 8 bits.
constexpr uint32_t kQuantumRange = 65535;
constexpr double kQuantumScale = 1.0 / 65535.0;

uint8_t QuantumToChar(uint32_t quantum) { return static_cast<uint8_t>(((quantum + 128) - ((quantum + 128) >> 8)) >> 8); }

uint16_t ClampToQuantum(double value) {
  if (!(value > 0)) return 0;  // not a number too
  if (value >= kQuantumRange) return kQuantumRange;
  return static_cast<uint16_t>(value + 0.5);
}

// The layer's transparency scaled by its opacity (0 .. 255), truncated.
uint16_t ApplyOpacity(uint32_t alpha, uint32_t opacity) {
  return static_cast<uint16_t>(kQuantumScale * static_cast<double>(alpha * opacity));
}

// The layer's transparency scaled by a mask sample, rounded; the mask's
// intensity is the luma of its grey.
uint16_t ApplyMask(uint32_t alpha, uint32_t mask) {
  const double intensity = 0.212656 * mask + 0.715158 * mask + 0.072186 * mask;
  return ClampToQuantum(intensity * (kQuantumScale * alpha));
}

// A colour stored laid over white (the merged image's), the white taken out
// again: exactly, where ImageMagick runs half a step low (and wraps round
// where a colour is darker than its transparency allows).
uint32_t Unmatte(uint32_t color, uint32_t alpha) {
  if (alpha == 0 || alpha == kQuantumRange) return color;
  const double gamma = kQuantumScale * alpha;
  return ClampToQuantum((color - (1 - gamma) * kQuantumRange) / gamma);
}

// What decoding one layer needs to know besides its bytes.
struct Context {
  std::span<const uint8_t> file;
  const PsdLayout& layout;
  const std::string& name;
  const std::string& what;

  [[noreturn]] void Corrupt(const std::string& detail) const {
    throw Error(kExitBadInput, name + ": corrupt PSD: " + what + ": " + detail);
  }
};

// Bytes inflated and dropped at a time, and the most a layer mask may
// drop beyond what its layer and the canvas hold (see DecodeLayerRows).
constexpr size_t kDropBlock = size_t{1} << 16;
constexpr uint64_t kMaskDropSlack = uint64_t{16} << 20;

// The rows of one channel, read in order from any row, each into rowBytes
// bytes of big-endian samples: raw and run-length rows are found where they
// lie, deflated ones after reading the rows before them. Every buffer it
// allocates is reserved under `budget` first.
class ChannelRows {
 public:
  ChannelRows(const Context& context, const PsdChannel& channel, int64_t width, int64_t rows, MemoryBudget* budget)
      : context_(context),
        rows_(rows),
        bits_(context.layout.depth == 1),
        rowBytes_(bits_ ? (static_cast<uint64_t>(width) + 7) / 8
                        : Bytes(static_cast<uint64_t>(width), context.layout.depth / 8)),
        pixelBytes_(bits_ ? static_cast<size_t>(width) : rowBytes_),
        memory_(budget) {
    if (channel.length < 2) context.Corrupt(Which(channel) + " has no compression field");
    data_ = context.file.subspan(channel.offset + 2, channel.length - 2);
    id_ = Which(channel);
    const uint64_t rowCount = static_cast<uint64_t>(rows);
    switch (compression_ = ReadBigEndian(context.file.data() + channel.offset, 2)) {
      case uint16_t(PsdCompression::kRaw):
        if (data_.size() < Bytes(rowBytes_, rowCount)) context.Corrupt(id_ + " ends early");
        break;
      case uint16_t(PsdCompression::kRle): {
        countSize_ = context.layout.version == 1 ? 2 : 4;
        if (data_.size() < Bytes(countSize_, rowCount)) context.Corrupt(id_ + " ends inside its row lengths");
        uint64_t total = countSize_ * rowCount;  // at most the data's size, as is each count
        for (int64_t row = 0; row < rows && total <= data_.size(); ++row) total += Count(row);
        if (total > data_.size()) context.Corrupt(id_ + " ends early");
        position_ = countSize_ * rowCount;
        break;
      }
      case uint16_t(PsdCompression::kZip):
      case uint16_t(PsdCompression::kZipPredicted):
        if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
        inflating_ = true;
        stream_.next_in = const_cast<Bytef*>(data_.data());
        break;
      default:
        context.Corrupt(id_ + " has an unknown compression " + std::to_string(compression_));
    }
  }
  ~ChannelRows() {
    if (inflating_) inflateEnd(&stream_);
  }
  ChannelRows(const ChannelRows&) = delete;
  ChannelRows& operator=(const ChannelRows&) = delete;

  static bool Deflated(std::span<const uint8_t> file, const PsdChannel& channel) {
    if (channel.length < 2) return false;
    const uint64_t compression = ReadBigEndian(file.data() + channel.offset, 2);
    return compression == uint16_t(PsdCompression::kZip) || compression == uint16_t(PsdCompression::kZipPredicted);
  }

  uint64_t rowBytes() const { return rowBytes_; }

  // The next rows come from `row` on.
  void Seek(int64_t row) {
    if (compression_ == uint16_t(PsdCompression::kRle)) {
      position_ = countSize_ * static_cast<uint64_t>(rows_);
      for (int64_t r = 0; r < row; ++r) position_ += Count(r);
    } else if (inflating_) {
      // One stream: the rows before `row` are inflated and dropped, many
      // rows at a time (no prediction runs across rows).
      if (row < next_) context_.Corrupt(id_ + " is deflated and cannot be read again from row " + std::to_string(row));
      uint64_t drop = Bytes(static_cast<uint64_t>(row - next_), rowBytes_);
      Allocate(scratch_, static_cast<size_t>(std::min<uint64_t>(drop, kDropBlock)));
      for (; drop > 0; drop -= std::min<uint64_t>(drop, scratch_.size())) {
        Inflate(scratch_.data(), static_cast<size_t>(std::min<uint64_t>(drop, scratch_.size())), next_);
      }
    }
    next_ = row;
  }

  void Next(uint8_t* out) { Next(out, 0, pixelBytes_); }

  // The next row's bytes begin .. end - 1 into `out`; the others are read
  // and dropped, so that a mask far wider than its layer costs no memory.
  void Next(uint8_t* out, size_t begin, size_t end) {
    if (!bits_) return NextBytes(out, begin, end);
    const size_t first = begin / 8;
    Allocate(bitRow_, (end + 7) / 8 - first);
    NextBytes(bitRow_.data(), first, (end + 7) / 8);
    for (size_t x = begin; x < end; ++x) out[x - begin] = (bitRow_[x / 8 - first] >> (7 - x % 8) & 1) ? 0xFF : 0;
  }

 private:
  void NextBytes(uint8_t* out, size_t begin, size_t end) {
    const int64_t row = next_++;
    switch (compression_) {
      case uint16_t(PsdCompression::kRaw):
        std::memcpy(out, data_.data() + static_cast<size_t>(row) * rowBytes_ + begin, end - begin);
        break;
      case uint16_t(PsdCompression::kRle): {
        const uint64_t count = Count(row);
        Unpack(data_.subspan(position_, count), out, begin, end, row);
        position_ += count;
        break;
      }
      default:
        if (begin == 0 && end == rowBytes_) {
          Inflate(out, rowBytes_, row);
          Predict(out, rowBytes_, false);
          break;
        }
        if (compression_ == uint16_t(PsdCompression::kZipPredicted) && context_.layout.depth == 32) {
          // Predicted floats are undone only over a whole row.
          if (rowBytes_ > (size_t{1} << 26)) context_.Corrupt(id_ + " has rows too wide to decode");
          Allocate(scratch_, rowBytes_);
          Inflate(scratch_.data(), rowBytes_, row);
          Predict(scratch_.data(), rowBytes_, false);
          Window(0, rowBytes_, scratch_.data(), 0, out, begin, end);
          break;
        }
        // In pieces, each predicted from the last sample of the one before.
        Allocate(scratch_, std::min<size_t>(rowBytes_, kDropBlock));
        for (size_t at = 0; at < rowBytes_; at += scratch_.size()) {
          const size_t size = std::min(scratch_.size(), rowBytes_ - at);
          Inflate(scratch_.data(), size, row);
          Predict(scratch_.data(), size, at > 0);
          Window(at, size, scratch_.data(), 0, out, begin, end);
        }
    }
  }

  static std::string Which(const PsdChannel& channel) { return "the data of channel " + std::to_string(channel.id); }

  // Makes `buffer` at least `size` bytes, reserving them first.
  void Allocate(std::vector<uint8_t>& buffer, size_t size) {
    if (buffer.size() >= size) return;
    memory_.Add(size - buffer.size(), context_.name + ": decoding it");
    buffer.resize(size);
  }

  uint64_t Count(int64_t row) const {
    return ReadBigEndian(data_.data() + static_cast<size_t>(row) * countSize_, static_cast<int>(countSize_));
  }

  // Puts bytes at .. at + count - 1 of a row (from `source`, or all `value`)
  // where they fall in the window begin .. end - 1 held at `out`.
  static void Window(size_t at, size_t count, const uint8_t* source, uint8_t value, uint8_t* out, size_t begin,
                     size_t end) {
    const size_t first = std::max(at, begin), last = std::min(at + count, end);
    if (first >= last) return;
    if (source) {
      std::memcpy(out + (first - begin), source + (first - at), last - first);
    } else {
      std::memset(out + (first - begin), value, last - first);
    }
  }

  // PackBits: a byte n below 128 is followed by n + 1 literal bytes, one
  // above by one byte repeated 257 - n times; 128 is no operation. Bytes
  // past the row's end are ignored, as every reader does.
  void Unpack(std::span<const uint8_t> in, uint8_t* out, size_t begin, size_t end, int64_t row) const {
    size_t i = 0, o = 0;
    while (o < rowBytes_ && i < in.size()) {
      const uint8_t n = in[i++];
      if (n < 128) {
        const size_t count = std::min<size_t>({size_t{n} + 1, rowBytes_ - o, in.size() - i});
        Window(o, count, in.data() + i, 0, out, begin, end);
        i += count, o += count;
      } else if (n > 128 && i < in.size()) {
        const size_t count = std::min<size_t>(257 - n, rowBytes_ - o);
        Window(o, count, nullptr, in[i++], out, begin, end);
        o += count;
      }
    }
    if (o < rowBytes_) context_.Corrupt(id_ + " has a run-length row " + std::to_string(row) + " that is too short");
  }

  // The next `size` bytes of the deflated stream, fed to zlib and taken
  // from it in pieces its 32-bit counts hold.
  void Inflate(uint8_t* out, size_t size, int64_t row) {
    constexpr size_t kPiece = size_t{1} << 30;
    for (size_t done = 0; done < size;) {
      const size_t piece = std::min(size - done, kPiece);
      stream_.next_out = out + done;
      stream_.avail_out = static_cast<uInt>(piece);
      while (stream_.avail_out > 0) {
        const auto consumed = static_cast<size_t>(stream_.next_in - data_.data());
        if (stream_.avail_in == 0) stream_.avail_in = static_cast<uInt>(std::min(data_.size() - consumed, kPiece));
        const int status = inflate(&stream_, Z_SYNC_FLUSH);
        if (status == Z_STREAM_END && stream_.avail_out > 0) context_.Corrupt(id_ + " ends early");
        if (status == Z_BUF_ERROR && stream_.avail_in == 0) context_.Corrupt(id_ + " ends early");
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
          context_.Corrupt(id_ + " is damaged deflate data at row " + std::to_string(row));
        }
      }
      done += piece;
    }
  }

  // With prediction each sample is stored as its difference from the one to
  // its left: `continued` bytes go on from the last sample of the bytes
  // before them (an even count of bytes at 16 bits). A row of floats holds
  // their bytes in four planes (first bytes, then second bytes, ...), each
  // byte stored as its difference from the one before.
  void Predict(uint8_t* p, size_t size, bool continued) {
    if (compression_ != uint16_t(PsdCompression::kZipPredicted)) return;
    if (context_.layout.depth == 32) {
      for (size_t x = 1; x < size; ++x) p[x] = static_cast<uint8_t>(p[x] + p[x - 1]);
      Allocate(planes_, size);
      std::copy_n(p, size, planes_.begin());
      const size_t count = size / 4;
      for (size_t x = 0; x < count; ++x) {
        for (size_t b = 0; b < 4; ++b) p[4 * x + b] = planes_[b * count + x];
      }
    } else if (context_.layout.depth == 16) {
      for (size_t x = continued ? 0 : 2; x + 1 < size; x += 2) {
        const uint16_t left = x == 0 ? carry_ : static_cast<uint16_t>(p[x - 2] << 8 | p[x - 1]);
        const auto sum = static_cast<uint16_t>(left + (p[x] << 8 | p[x + 1]));
        p[x] = static_cast<uint8_t>(sum >> 8), p[x + 1] = static_cast<uint8_t>(sum);
      }
      if (size >= 2) carry_ = static_cast<uint16_t>(p[size - 2] << 8 | p[size - 1]);
    } else {
      for (size_t x = continued ? 0 : 1; x < size; ++x) p[x] = static_cast<uint8_t>(p[x] + (x == 0 ? carry_ : p[x - 1]));
      if (size >= 1) carry_ = p[size - 1];
    }
  }

  const Context& context_;
  std::span<const uint8_t> data_;
  std::string id_;
  int64_t rows_;
  bool bits_;
  size_t rowBytes_, pixelBytes_;
  uint16_t compression_ = 0;
  uint64_t countSize_ = 0, position_ = 0;
  int64_t next_ = 0;
  bool inflating_ = false;
  z_stream stream_{};
  Reservation memory_;  // scratch_, planes_ and bitRow_
  std::vector<uint8_t> scratch_, planes_, bitRow_;
  uint16_t carry_ = 0;
};

// Where the layer mask lies, relative to the layer's own first pixel, and
// whether it is applied at all: only an enabled mask of the plain kinds
// (flags 0 or 1) over a layer with transparency.
struct MaskPlace {
  const PsdChannel* channel = nullptr;
  int64_t x = 0, y = 0, width = 0, height = 0;
  uint16_t background = 0;
  uint8_t density = 255;
};

// A mask value (0 .. 65535) at a density (0 .. 255).
uint16_t Dense(uint32_t value, uint32_t density) {
  return density == 255 ? static_cast<uint16_t>(value) : static_cast<uint16_t>(65535 - (65535 - value) * density / 255);
}

MaskPlace PlaceMask(const PsdLayerRecord& record, bool hasTransparency) {
  MaskPlace place;
  const PsdMask& mask = record.mask;
  if (!mask.present || !hasTransparency) return place;
  // A mask rendered from the vector mask is in the layer's pixels already;
  // the user's own mask, if any, is the real one.
  const bool rendered = (mask.flags & 8) != 0;
  if (rendered && !mask.real.present) return place;
  const PsdRect& rect = rendered ? mask.real.rect : mask.rect;
  const uint8_t flags = rendered ? mask.real.flags : mask.flags, background = rendered ? mask.real.defaultColor : mask.defaultColor;
  if ((flags & 2) != 0 || rect.width() <= 0 || rect.height() <= 0) return place;
  for (const PsdChannel& channel : record.channels) {
    if (channel.id == (rendered ? kRealMask : kUserMask)) place.channel = &channel;
  }
  place.width = rect.width(), place.height = rect.height();
  place.x = rect.left, place.y = rect.top;
  if ((flags & 1) == 0) place.x -= record.left, place.y -= record.top;
  // The density scales how far the mask hides: at 50 %, its black hides half.
  place.background = static_cast<uint16_t>((255 - (255 - background) * mask.density / 255) * 257);
  place.density = mask.density;
  return place;
}

}  // namespace

bool DecodesNatively(const PsdLayout& layout) { return ReadsColorMode(layout.colorMode, layout.depth); }

bool RowsDecodeApart(std::span<const uint8_t> file, const PsdLayerRecord& record) {
  return std::ranges::none_of(record.channels,
                              [&](const PsdChannel& channel) { return ChannelRows::Deflated(file, channel); });
}

void DecodeLayerRows(std::span<const uint8_t> file, const PsdLayout& layout, const PsdLayerRecord& record,
                     int32_t first, int32_t last, const LayerTarget& target, const std::string& name,
                     const std::string& what, const ColorConversion& conversion, MemoryBudget* budget) {
  const Context context{file, layout, name, what};
  const int64_t width = int64_t{record.right} - record.left, height = int64_t{record.bottom} - record.top;
  if (width <= 0 || height <= 0 || first >= last) return;
  const size_t sampleBytes = std::max(layout.depth / 8, 1), rowBytes = static_cast<size_t>(width) * sampleBytes;

  // The colour and transparency channels, in the record's order (a later
  // channel of the same id wins), each with a row of its own. The grey of a
  // grayscale layer is its red, green and blue, unless it has channels 1 and
  // 2 as well (as ImageMagick writes an RGB layer into such a document).
  // Other modes have their colours converted (psd/color.h).
  std::vector<std::unique_ptr<ChannelRows>> readers;
  constexpr int kTransparency = 4;
  std::vector<int> lanes;  // 0 .. 3 colour, kTransparency
  bool hasTransparency = false, hasGreenOrBlue = false;
  const int lastColor = std::max(2, conversion.channels() - 1);
  for (const PsdChannel& channel : record.channels) {
    if (channel.id < -3 || channel.id > lastColor) context.Corrupt("a channel of unknown id " + std::to_string(channel.id));
    if (channel.id < kAlpha) continue;  // the masks
    readers.push_back(std::make_unique<ChannelRows>(context, channel, width, height, budget));
    lanes.push_back(channel.id == kAlpha ? kTransparency : channel.id);
    hasTransparency |= channel.id == kAlpha;
    hasGreenOrBlue |= channel.id > 0;
  }
  const bool opacity = record.opacity != 255;
  const MaskPlace mask = PlaceMask(record, hasTransparency || opacity);
  std::unique_ptr<ChannelRows> maskRows;
  if (mask.channel) maskRows = std::make_unique<ChannelRows>(context, *mask.channel, mask.width, mask.height, budget);

  // The mask's columns that fall on the layer, the only ones kept.
  const int64_t maskBegin = std::clamp<int64_t>(-mask.x, 0, mask.width),
                maskEnd = std::clamp<int64_t>(width - mask.x, maskBegin, mask.width);
  if (maskRows && ChannelRows::Deflated(file, *mask.channel)) {
    // A deflated mask is read from its first row, whatever part of it lies
    // on the layer: what it holds above and beside the layer is inflated
    // and dropped. A mask that an editor writes lies on the canvas or on
    // its layer; one that would drop more than both hold is refused, since
    // reading through it would cost far more than the document shows.
    const auto rowsRead = static_cast<uint64_t>(std::clamp<int64_t>(last - mask.y, 0, mask.height));
    const auto rowsKept = static_cast<uint64_t>(std::clamp<int64_t>(last - mask.y, 0, mask.height) -
                                                std::clamp<int64_t>(first - mask.y, 0, mask.height));
    const uint64_t read = Bytes(rowsRead, maskRows->rowBytes()),
                   kept = Bytes(rowsKept, static_cast<uint64_t>(maskEnd - maskBegin), sampleBytes);
    const uint64_t most = Bytes(static_cast<uint64_t>(width * height) + uint64_t{layout.width} * layout.height,
                                sampleBytes) + kMaskDropSlack;
    if (read - kept > most) {
      context.Corrupt("the layer mask of " + std::to_string(mask.width) + " x " + std::to_string(mask.height) +
                      " pixels reaches too far beyond its layer: reading it would drop " + std::to_string(read - kept) +
                      " bytes");
    }
  }
  for (auto& reader : readers) reader->Seek(first);

  const size_t maskBytes = static_cast<size_t>(maskEnd - maskBegin) * sampleBytes;
  const bool direct = conversion.direct();
  const auto colors = static_cast<size_t>(conversion.channels());
  const Reservation buffers =
      Reserve(budget,
              rowBytes * (kTransparency + 1) + maskBytes + (mask.channel ? 2 * static_cast<uint64_t>(width) : 0) +
                  (direct ? 0 : (colors + 4) * 2 * static_cast<uint64_t>(width)),
              name + ": decoding it");
  std::vector<uint8_t> rows(rowBytes * (kTransparency + 1), 0), maskRow(maskBytes);
  std::vector<uint16_t> masks(mask.channel ? static_cast<size_t>(width) : 0);
  std::memset(rows.data() + kTransparency * rowBytes, 0xFF, rowBytes);  // opaque without a transparency channel
  const uint8_t* lane[kTransparency + 1];
  for (int c = 0; c <= kTransparency; ++c) lane[c] = rows.data() + static_cast<size_t>(c) * rowBytes;
  if (layout.colorMode == kModeGrayscale && !hasGreenOrBlue) lane[1] = lane[2] = lane[0];
  std::vector<uint16_t> samples(direct ? 0 : colors * static_cast<size_t>(width)),
      rgba(direct ? 0 : 4 * static_cast<size_t>(width));
  const auto quantum = [&](const uint8_t* samples, int64_t x) -> uint32_t {
    if (sampleBytes == 1) return uint32_t(samples[x]) * 257;
    if (sampleBytes == 2) return uint32_t(samples[2 * x] << 8 | samples[2 * x + 1]);
    const auto bits = static_cast<uint32_t>(ReadBigEndian(samples + 4 * x, 4));
    float value;
    std::memcpy(&value, &bits, 4);
    return ClampToQuantum(double{kQuantumRange} * double{value});
  };
  if (maskRows) maskRows->Seek(std::clamp<int64_t>(first - mask.y, 0, mask.height));
  const bool plain = direct && sampleBytes == 1 && !opacity && !mask.channel && !target.matted;

  for (int64_t row = first; row < last; ++row) {
    for (size_t c = 0; c < readers.size(); ++c) readers[c]->Next(rows.data() + static_cast<size_t>(lanes[c]) * rowBytes);
    uint32_t* out = target.pixels + static_cast<size_t>(target.bottomUp ? height - 1 - row : row) * static_cast<size_t>(width);
    if (plain) {
      for (int64_t x = 0; x < width; ++x) {
        out[x] = uint32_t{lane[0][x]} | uint32_t{lane[1][x]} << 8 | uint32_t{lane[2][x]} << 16 |
                 uint32_t{lane[kTransparency][x]} << 24;
      }
      continue;
    }
    if (!direct) {
      for (size_t c = 0; c < colors; ++c) {
        for (int64_t x = 0; x < width; ++x) {
          samples[static_cast<size_t>(x) * colors + c] = static_cast<uint16_t>(quantum(lane[c], x));
        }
      }
      conversion.Convert(samples.data(), static_cast<size_t>(width), rgba.data());
    }
    const auto color = [&](int c, int64_t x) {
      return direct ? quantum(lane[c], x) : uint32_t{rgba[4 * static_cast<size_t>(x) + static_cast<size_t>(c)]};
    };
    if (mask.channel) {
      const int64_t maskY = row - mask.y;
      const bool inside = maskY >= 0 && maskY < mask.height;
      if (inside && maskEnd > maskBegin) {
        maskRows->Next(maskRow.data(), static_cast<size_t>(maskBegin) * sampleBytes, static_cast<size_t>(maskEnd) * sampleBytes);
      }
      for (int64_t x = 0; x < width; ++x) {
        const int64_t maskX = x - mask.x;
        masks[static_cast<size_t>(x)] =
            inside && maskX >= maskBegin && maskX < maskEnd ? Dense(quantum(maskRow.data(), maskX - maskBegin), mask.density)
                                                            : mask.background;
      }
    }
    for (int64_t x = 0; x < width; ++x) {
      uint32_t alpha = hasTransparency ? quantum(lane[kTransparency], x) : kQuantumRange;
      if (!direct && rgba[4 * static_cast<size_t>(x) + 3] == 0) alpha = 0;  // the transparent index
      if (opacity) alpha = ApplyOpacity(alpha, uint32_t{record.opacity} * 257);
      if (mask.channel) alpha = ApplyMask(alpha, masks[static_cast<size_t>(x)]);
      uint32_t rgb[3] = {color(0, x), color(1, x), color(2, x)};
      if (target.matted) {
        for (uint32_t& c : rgb) c = Unmatte(c, alpha);
      }
      out[x] = uint32_t{QuantumToChar(rgb[0])} | uint32_t{QuantumToChar(rgb[1])} << 8 |
               uint32_t{QuantumToChar(rgb[2])} << 16 | uint32_t{QuantumToChar(alpha)} << 24;
    }
  }
}

void DecodeLayers(std::span<const uint8_t> file, const PsdLayout& layout, std::span<const LayerDecode> layers,
                  int threads, const std::string& name, const std::function<void(int64_t pixels)>& progress,
                  Reservation* held, const ColorConversion* conversion) {
  // Pieces of about a million pixels where rows decode apart, whole layers
  // where they do not; the whole layers go first, being the longest.
  struct Piece {
    size_t layer;
    int32_t first, last;
  };
  std::vector<Piece> pieces, apart;
  for (size_t j = 0; j < layers.size(); ++j) {
    const PsdLayerRecord& r = *layers[j].record;
    const int64_t width = int64_t{r.right} - r.left, height = int64_t{r.bottom} - r.top;
    if (width <= 0 || height <= 0) continue;
    const auto rows = static_cast<int32_t>(height);
    if (!RowsDecodeApart(file, r)) {
      pieces.push_back({j, 0, rows});
      continue;
    }
    const auto step = static_cast<int32_t>(std::clamp<int64_t>((1 << 20) / width, 1, rows));
    for (int32_t row = 0; row < rows; row += step) apart.push_back({j, row, std::min(rows, row + step)});
  }
  pieces.insert(pieces.end(), apart.begin(), apart.end());
  int64_t total = 0;
  for (const LayerDecode& layer : layers) total += static_cast<int64_t>(layer.record->width() * layer.record->height());
  threads = ThreadsFor(total, int64_t{1} << 17, threads);
  std::unique_ptr<ColorConversion> ownConversion;
  if (!conversion) conversion = (ownConversion = std::make_unique<ColorConversion>(layout, name)).get();

  // The layers' buffers, reserved all at once before any is allocated and
  // held with the document's; the buffers are sized on the workers, so that
  // their pages are first touched in parallel.
  if (held) held->Add(4 * static_cast<uint64_t>(total), name + ": decoding it");
  MemoryBudget* const budget = held ? held->budget() : nullptr;
  std::mutex mutex;
  int64_t done = 0;
  ParallelFor(layers.size(), threads, [&](size_t j) {
    const PsdLayerRecord& r = *layers[j].record;
    const int64_t width = int64_t{r.right} - r.left, height = int64_t{r.bottom} - r.top;
    layers[j].pixels->resize(width > 0 && height > 0 ? static_cast<size_t>(width * height) : 0);
  });
  ParallelFor(pieces.size(), threads, [&](size_t i) {
    const Piece& piece = pieces[i];
    const LayerDecode& layer = layers[piece.layer];
    DecodeLayerRows(file, layout, *layer.record, piece.first, piece.last,
                    {layer.pixels->data(), layer.bottomUp, layer.matted}, name, layer.what, *conversion, budget);
    if (progress) {
      const std::lock_guard lock(mutex);
      done += int64_t{piece.last - piece.first} * (int64_t{layer.record->right} - layer.record->left);
      progress(done);
    }
  });
}

}  // namespace psdcomp
