/*
 * Turns the pattern entries of a document's global blocks into RGBA pixels and looks them up by id
 * or name. ReadPatterns picks the blocks by key, ReadPatternBlock cuts each into length-prefixed
 * entries, and ReadOnePattern reads an entry's header, then has ReadChannel decode its planes one
 * by one before it mixes them into pixels. Input that breaks a check throws Unreadable, which
 * ReadPatternBlock catches per entry, so a bad pattern costs only itself. FindPattern works on the
 * finished list.
 */
#include "psd/pattern.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <optional>

#include "psd/bytes.h"
#include "psd/fill.h"
#include "psd/layer_info.h"

namespace psdcomp {
namespace {

// Bytes that do not read as a pattern.
struct Unreadable {};

using Cursor = BigEndianCursor<Unreadable>;

// Unpacks PackBits runs into exactly `out.size()` bytes.
void UnpackBits(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t i = 0, o = 0;
  while (o < out.size()) {
    if (i >= in.size()) throw Unreadable{};
    // The signed header picks the run: 2 copies the next 3 bytes as they are, 0xFE (-2) repeats
    // the next byte 3 times, and -128 does nothing but use up its own byte.
    const int header = static_cast<int8_t>(in[i++]);
    if (header >= 0) {
      const size_t count = static_cast<size_t>(header) + 1;
      // Compares against what is left instead of adding to i or o; both stay within their spans,
      // so the subtractions cannot wrap.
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
  // Adding 32767, half the divisor, rounds to nearest: 32768 gives 8388607 / 65535 = 128.
  if (depth == 16) return static_cast<uint8_t>((ReadBigEndian(sample, 2) * 255 + 32767) / 65535);
  const float value = std::bit_cast<float>(static_cast<uint32_t>(ReadBigEndian(sample, 4)));
  // NaN is tested first because clamp would pass it through, and lround has no defined result for
  // it.
  return static_cast<uint8_t>(std::lround(std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f) * 255));
}

// One entry of the channel list, its samples narrowed to 8 bits: null when
// it is not written. A written channel covers the whole pattern.
std::optional<std::vector<uint8_t>> ReadChannel(Cursor& in, int32_t width, int32_t height) {
  if (in.U32() == 0) return std::nullopt;  // not written
  const uint32_t length = in.U32();
  // A zero length counts as not written too, but has used eight bytes of the list where a zero
  // flag uses four.
  if (length == 0) return std::nullopt;
  // A cursor of its own keeps reads inside this entry and leaves `in` at the next one, however
  // much of the entry is used.
  Cursor entry(in.Bytes(length));
  const uint32_t depth = entry.U32();
  // Held in 64 bits so that the differences below cannot overflow for extreme corners.
  const int64_t top = static_cast<int32_t>(entry.U32()), left = static_cast<int32_t>(entry.U32());
  const int64_t bottom = static_cast<int32_t>(entry.U32()), right = static_cast<int32_t>(entry.U32());
  entry.Unsigned(2);  // the depth again
  const uint64_t compression = entry.Unsigned(1);
  if ((depth != 8 && depth != 16 && depth != 32) || right - left != width || bottom - top != height) {
    throw Unreadable{};
  }
  const uint64_t rowBytes = static_cast<uint64_t>(width) * (depth / 8), size = rowBytes * static_cast<uint64_t>(height);
  std::vector<uint8_t> data;
  if (compression == 0) {
    const std::span<const uint8_t> raw = entry.Bytes(size);
    data.assign(raw.begin(), raw.end());
  } else if (compression == 1) {
    // Row byte counts, then each row's runs; runs give at most 128 bytes
    // from two, which bounds what a short entry can claim.
    const std::span<const uint8_t> counts = entry.Bytes(2 * static_cast<uint64_t>(height));
    // Tested before the resize, so that an oversized claim fails without being allocated.
    if (size > 64 * entry.Remaining() + 64) throw Unreadable{};
    data.resize(size);
    for (int32_t row = 0; row < height; ++row) {
      const std::span<const uint8_t> runs = entry.Bytes(ReadBigEndian(&counts[2 * static_cast<size_t>(row)], 2));
      UnpackBits(runs, std::span(data).subspan(row * rowBytes, rowBytes));
    }
  } else {
    throw Unreadable{};
  }
  std::vector<uint8_t> samples(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = Narrow(&data[i * (depth / 8)], depth);
  return samples;
}

// Colour channels of each image mode: gray, indexed, RGB, CMYK, -, -,
// multichannel, duotone, Lab.
int ColorChannels(uint32_t mode) {
  // Zero marks a mode that is not read; ReadOnePattern rejects the pattern on it.
  switch (mode) {
    case 0:
    case 1:
    case 2:
    case 7:
    case 8: return 1;  // bitmap, gray, indexed, multichannel, duotone
    case 3:
    case 9: return 3;  // RGB, Lab
    case 4: return 4;  // CMYK
    default: return 0;
  }
}

uint32_t Pack(double r, double g, double b, uint8_t alpha) {
  const auto byte = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return byte(r) | byte(g) << 8 | byte(b) << 16 | uint32_t{alpha} << 24;
}

// Null when `wanted` names patterns and not this one.
std::optional<Pattern> ReadOnePattern(std::span<const uint8_t> bytes, std::span<const PatternFill> wanted) {
  Cursor in(bytes);
  Pattern pattern;
  if (in.U32() != 1) throw Unreadable{};  // version
  const uint32_t mode = in.U32();
  const int colors = ColorChannels(mode);
  if (colors == 0) throw Unreadable{};
  pattern.height = static_cast<int32_t>(in.Unsigned(2));
  pattern.width = static_cast<int32_t>(in.Unsigned(2));
  // Also bounds the allocations below, as every plane and the pixel array are sized from these two
  // numbers.
  if (pattern.width == 0 || pattern.height == 0 || int64_t{pattern.width} * pattern.height > kMaxPatternPixels) {
    throw Unreadable{};
  }
  // Counts UTF-16 units, so the bytes are twice as many, multiplied in 64 bits to avoid wrapping.
  const uint32_t nameLength = in.U32();
  pattern.name = Utf16ToUtf8(in.Bytes(uint64_t{nameLength} * 2));
  const std::span<const uint8_t> id = in.Bytes(in.Unsigned(1));
  pattern.id.assign(id.begin(), id.end());
  // An empty id or name matches nothing, else two patterns lacking one would seem equal. Testing
  // here spares unwanted patterns the decoding of their channels.
  if (!wanted.empty() && std::ranges::none_of(wanted, [&](const PatternFill& fill) {
        return (!fill.id.empty() && fill.id == pattern.id) || (!fill.name.empty() && fill.name == pattern.name);
      })) {
    return std::nullopt;
  }
  std::span<const uint8_t> palette;
  if (mode == 2) palette = in.Bytes(768);

  if (in.U32() != 3) throw Unreadable{};  // version of the channel list
  Cursor list(in.Bytes(in.U32()));
  list.Bytes(16);  // the pattern's rectangle
  const uint32_t slots = list.U32();
  // The colour channels in order, then the first written one after them
  // is the transparency.
  std::vector<std::vector<uint8_t>> channels;
  // Ends at one channel more than the colours, or when the slots or bytes run out. The sum is
  // 64-bit so that a huge `slots` cannot wrap to a small one.
  for (uint64_t slot = 0; slot < uint64_t{slots} + 2 && list.Remaining() > 0 && channels.size() <= size_t(colors);
       ++slot) {
    std::optional<std::vector<uint8_t>> channel = ReadChannel(list, pattern.width, pattern.height);
    if (channel) {
      channels.push_back(std::move(*channel));
    } else if (channels.size() < size_t(colors)) {
      // A gap among the colours would shift later channels into the wrong place; past them, empty
      // slots are just skipped in search of transparency.
      throw Unreadable{};
    }
  }
  if (channels.size() < size_t(colors)) throw Unreadable{};

  const bool hasAlpha = channels.size() > size_t(colors);
  pattern.pixels.resize(static_cast<size_t>(pattern.width) * pattern.height);
  for (size_t i = 0; i < pattern.pixels.size(); ++i) {
    const uint8_t alpha = hasAlpha ? channels[colors][i] : 255;
    const uint8_t c0 = channels[0][i];
    uint32_t& out = pattern.pixels[i];
    switch (mode) {
      // The palette holds 256 reds, then the greens, then the blues: index 5 reads bytes 5, 261
      // and 517.
      case 2: out = Pack(palette[c0], palette[256 + c0], palette[512 + c0], alpha); break;
      case 3: out = Pack(c0, channels[1][i], channels[2][i], alpha); break;
      case 4: {
        // Stored inverted: 255 is no ink.
        const double k = channels[3][i] / 255.0;
        // Ink 200 with black 128 gives 200 * 128 / 255, about 100.
        out = Pack(c0 * k, channels[1][i] * k, channels[2][i] * k, alpha);
        break;
      }
      case 9: {
        // Bytes map to lightness 0..100 and to a and b around zero: 255 is lightness 100, 128 is
        // neutral.
        const FillColor rgb = LabToRgb(c0 * 100.0 / 255, channels[1][i] - 128.0, channels[2][i] - 128.0);
        out = Pack(rgb.r, rgb.g, rgb.b, alpha);
        break;
      }
      default: out = Pack(c0, c0, c0, alpha); break;
    }
  }
  return pattern;
}

}  // namespace

std::vector<Pattern> ReadPatternBlock(std::span<const uint8_t> block, std::span<const PatternFill> wanted) {
  std::vector<Pattern> patterns;
  Cursor in(block);
  while (in.Remaining() >= 4) {
    const uint32_t length = in.U32();
    // Without a usable length the next entry cannot be found, so reading stops and keeps the
    // patterns so far.
    if (length > in.Remaining()) break;
    const std::span<const uint8_t> bytes = in.Bytes(length);
    try {
      if (std::optional<Pattern> pattern = ReadOnePattern(bytes, wanted)) patterns.push_back(std::move(*pattern));
    } catch (const Unreadable&) {
    }
    // A length of 10 skips 2 bytes, 12 skips none; the last entry may lack its padding, hence the
    // min.
    in.Bytes(std::min<uint64_t>((4 - length % 4) % 4, in.Remaining()));  // padding to four bytes
  }
  return patterns;
}

std::vector<Pattern> ReadPatterns(const PsdLayout& layout, std::span<const PatternFill> wanted) {
  std::vector<Pattern> patterns;
  for (const PsdBlock& block : layout.globalBlocks) {
    if (block.key != "Patt" && block.key != "Pat2" && block.key != "Pat3") continue;
    std::vector<Pattern> read = ReadPatternBlock(block.data, wanted);
    std::ranges::move(read, std::back_inserter(patterns));
  }
  return patterns;
}

// Every id is tried before any name, so a name match early in the list cannot hide an id match
// later on. The first of duplicates wins, and the pointer holds only while `patterns` is
// unchanged.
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
