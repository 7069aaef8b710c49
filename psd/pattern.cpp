#include "psd/pattern.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "psd/bytes.h"
#include "psd/fill.h"
#include "psd/layer_info.h"

namespace psdcomp {
namespace {

// Bytes that do not read as a pattern.
struct Unreadable {};

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Unsigned(int size) { return ReadBigEndian(Bytes(size).data(), size); }
  uint32_t U32() { return static_cast<uint32_t>(Unsigned(4)); }
  std::span<const uint8_t> Bytes(uint64_t size) {
    if (size > Remaining()) throw Unreadable{};
    const std::span<const uint8_t> bytes = bytes_.subspan(pos_, size);
    pos_ += size;
    return bytes;
  }
  uint64_t Remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// One stored channel: its place in the pattern and its samples (8-bit).
struct Channel {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<uint8_t> samples;  // (bottom - top) x (right - left)
};

// Unpacks PackBits runs into exactly `out.size()` bytes.
void UnpackBits(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t i = 0, o = 0;
  while (o < out.size()) {
    if (i >= in.size()) throw Unreadable{};
    const int header = static_cast<int8_t>(in[i++]);
    if (header >= 0) {
      const size_t count = static_cast<size_t>(header) + 1;
      if (count > in.size() - i || count > out.size() - o) throw Unreadable{};
      std::copy_n(in.begin() + i, count, out.begin() + o);
      i += count, o += count;
    } else if (header != -128) {
      const size_t count = static_cast<size_t>(1 - header);
      if (i >= in.size() || count > out.size() - o) throw Unreadable{};
      std::fill_n(out.begin() + o, count, in[i++]);
      o += count;
    }
  }
}

// 16- and 32-bit samples down to 8 bits (32-bit ones are floats on 0..1).
uint8_t Narrow(const uint8_t* sample, int depth) {
  if (depth == 8) return *sample;
  if (depth == 16) return static_cast<uint8_t>((ReadBigEndian(sample, 2) * 255 + 32767) / 65535);
  const float value = std::bit_cast<float>(static_cast<uint32_t>(ReadBigEndian(sample, 4)));
  return static_cast<uint8_t>(std::lround(std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f) * 255));
}

// One entry of the channel list: null when it is not written.
std::optional<Channel> ReadChannel(Cursor& in) {
  if (in.U32() == 0) return std::nullopt;  // not written
  const uint32_t length = in.U32();
  if (length == 0) return std::nullopt;
  Cursor entry(in.Bytes(length));
  Channel channel;
  const uint32_t depth = entry.U32();
  channel.top = static_cast<int32_t>(entry.U32());
  channel.left = static_cast<int32_t>(entry.U32());
  channel.bottom = static_cast<int32_t>(entry.U32());
  channel.right = static_cast<int32_t>(entry.U32());
  entry.Unsigned(2);  // the depth again
  const uint64_t compression = entry.Unsigned(1);
  if (depth != 8 && depth != 16 && depth != 32) throw Unreadable{};
  const int64_t width = int64_t{channel.right} - channel.left, height = int64_t{channel.bottom} - channel.top;
  if (width <= 0 || height <= 0 || width > kMaxPatternPixels / height) throw Unreadable{};
  const uint64_t rowBytes = static_cast<uint64_t>(width) * (depth / 8);
  std::vector<uint8_t> data;
  if (compression == 0) {
    const std::span<const uint8_t> raw = entry.Bytes(rowBytes * static_cast<uint64_t>(height));
    data.assign(raw.begin(), raw.end());
  } else if (compression == 1) {
    // Row byte counts, then each row's runs; runs give at most 128 bytes
    // from two, which bounds what a short entry can claim.
    const std::span<const uint8_t> counts = entry.Bytes(2 * static_cast<uint64_t>(height));
    if (rowBytes * static_cast<uint64_t>(height) > 64 * entry.Remaining() + 64) throw Unreadable{};
    data.resize(rowBytes * static_cast<uint64_t>(height));
    for (int64_t row = 0; row < height; ++row) {
      const std::span<const uint8_t> runs = entry.Bytes(ReadBigEndian(&counts[2 * row], 2));
      UnpackBits(runs, std::span(data).subspan(row * rowBytes, rowBytes));
    }
  } else {
    throw Unreadable{};
  }
  channel.samples.resize(static_cast<size_t>(width * height));
  for (size_t i = 0; i < channel.samples.size(); ++i) channel.samples[i] = Narrow(&data[i * (depth / 8)], depth);
  return channel;
}

// Colour channels of each image mode: gray, indexed, RGB, CMYK, -, -,
// multichannel, duotone, Lab.
int ColorChannels(uint32_t mode) {
  switch (mode) {
    case 0: case 1: case 2: case 7: case 8: return 1;  // bitmap, gray, indexed, multichannel, duotone
    case 3: case 9: return 3;                           // RGB, Lab
    case 4: return 4;                                   // CMYK
    default: return 0;
  }
}

uint32_t Pack(double r, double g, double b, uint8_t alpha) {
  const auto byte = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return byte(r) | byte(g) << 8 | byte(b) << 16 | uint32_t{alpha} << 24;
}

Pattern ReadOnePattern(std::span<const uint8_t> bytes) {
  Cursor in(bytes);
  Pattern pattern;
  if (in.U32() != 1) throw Unreadable{};  // version
  const uint32_t mode = in.U32();
  const int colors = ColorChannels(mode);
  if (colors == 0) throw Unreadable{};
  pattern.height = static_cast<int32_t>(in.Unsigned(2));
  pattern.width = static_cast<int32_t>(in.Unsigned(2));
  if (pattern.width == 0 || pattern.height == 0 || int64_t{pattern.width} * pattern.height > kMaxPatternPixels) {
    throw Unreadable{};
  }
  const uint32_t nameLength = in.U32();
  pattern.name = Utf16ToUtf8(in.Bytes(uint64_t{nameLength} * 2));
  const std::span<const uint8_t> id = in.Bytes(in.Unsigned(1));
  pattern.id.assign(id.begin(), id.end());
  std::span<const uint8_t> palette;
  if (mode == 2) palette = in.Bytes(768);

  if (in.U32() != 3) throw Unreadable{};  // version of the channel list
  Cursor list(in.Bytes(in.U32()));
  const int32_t top = static_cast<int32_t>(list.U32()), left = static_cast<int32_t>(list.U32());
  list.U32(), list.U32();  // bottom, right: the pattern's size again
  const uint32_t slots = list.U32();
  // The colour channels in order, then the first written one after them
  // is the transparency.
  std::vector<Channel> channels;
  for (uint64_t slot = 0; slot < uint64_t{slots} + 2 && list.Remaining() > 0 && channels.size() <= size_t(colors);
       ++slot) {
    std::optional<Channel> channel = ReadChannel(list);
    if (channel) {
      channels.push_back(std::move(*channel));
    } else if (channels.size() < size_t(colors)) {
      throw Unreadable{};
    }
  }
  if (channels.size() < size_t(colors)) throw Unreadable{};

  // The sample of channel c at pattern pixel (x, y); `outside` beyond the
  // channel's rectangle.
  const auto sample = [&](size_t c, int32_t x, int32_t y, uint8_t outside) -> uint8_t {
    const Channel& ch = channels[c];
    const int64_t cx = int64_t{x} + left - ch.left, cy = int64_t{y} + top - ch.top;
    const int64_t w = int64_t{ch.right} - ch.left, h = int64_t{ch.bottom} - ch.top;
    return cx < 0 || cy < 0 || cx >= w || cy >= h ? outside : ch.samples[static_cast<size_t>(cy * w + cx)];
  };
  const bool hasAlpha = channels.size() > size_t(colors);
  pattern.pixels.resize(static_cast<size_t>(pattern.width) * pattern.height);
  for (int32_t y = 0; y < pattern.height; ++y) {
    for (int32_t x = 0; x < pattern.width; ++x) {
      const uint8_t alpha = hasAlpha ? sample(colors, x, y, 0) : 255;
      const uint8_t c0 = sample(0, x, y, 0);
      uint32_t& out = pattern.pixels[static_cast<size_t>(y) * pattern.width + x];
      switch (mode) {
        case 2: out = Pack(palette[c0], palette[256 + c0], palette[512 + c0], alpha); break;
        case 3: out = Pack(c0, sample(1, x, y, 0), sample(2, x, y, 0), alpha); break;
        case 4: {
          // Stored inverted: 255 is no ink.
          const double k = sample(3, x, y, 255) / 255.0;
          out = Pack(c0 * k, sample(1, x, y, 255) * k, sample(2, x, y, 255) * k, alpha);
          break;
        }
        case 9: {
          const FillColor rgb =
              LabToRgb(c0 * 100.0 / 255, sample(1, x, y, 128) - 128.0, sample(2, x, y, 128) - 128.0);
          out = Pack(rgb.r, rgb.g, rgb.b, alpha);
          break;
        }
        default: out = Pack(c0, c0, c0, alpha); break;
      }
    }
  }
  return pattern;
}

}  // namespace

std::vector<Pattern> ReadPatternBlock(std::span<const uint8_t> block) {
  std::vector<Pattern> patterns;
  Cursor in(block);
  while (in.Remaining() >= 4) {
    const uint32_t length = in.U32();
    if (length > in.Remaining()) break;
    const std::span<const uint8_t> bytes = in.Bytes(length);
    try {
      patterns.push_back(ReadOnePattern(bytes));
    } catch (const Unreadable&) {
    }
    in.Bytes(std::min<uint64_t>((4 - length % 4) % 4, in.Remaining()));  // padding to four bytes
  }
  return patterns;
}

std::vector<Pattern> ReadPatterns(const PsdLayout& layout) {
  std::vector<Pattern> patterns;
  for (const PsdBlock& block : layout.globalBlocks) {
    if (block.key != "Patt" && block.key != "Pat2" && block.key != "Pat3") continue;
    std::vector<Pattern> read = ReadPatternBlock(block.data);
    std::ranges::move(read, std::back_inserter(patterns));
  }
  return patterns;
}

const Pattern* FindPattern(const std::vector<Pattern>& patterns, std::string_view id, std::string_view name) {
  for (const Pattern& pattern : patterns) {
    if (!id.empty() && pattern.id == id) return &pattern;
  }
  for (const Pattern& pattern : patterns) {
    if (!name.empty() && pattern.name == name) return &pattern;
  }
  return nullptr;
}

}  // namespace psdcomp
