// Writes PSD and PSB files byte by byte, for layouts that the tools at hand
// do not write: huge rectangles, PSB lengths, layers in the tagged block
// that Photoshop uses for 16-bit documents, every colour mode (with its
// colour mode data and image resources), every compression of channel data,
// opacity and layer masks, merged images of any channels, and what editors
// store beside a record: folders, Unicode names, fill opacity, kinds and
// effects.
#pragma once

#include <zlib.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace psdcomp::test {

class PsdWriter {
 public:
  // A 16-bit sample of channel `id` (-1 alpha, 0 .. 3 colour, -2 mask) at
  // column x and row y of its own rectangle; 8-bit documents keep its high
  // byte, 1-bit ones its highest bit.
  using Samples = std::function<uint16_t(int id, int64_t x, int64_t y)>;

  struct Mask {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    uint8_t defaultColor = 0, flags = 0;
    Samples samples = {};
    // Without samples: the channel's bytes after its compression field, as
    // given (rectangles too large to write sample by sample).
    std::string data = {};
    // What follows the flags in the record instead of its padding: mask
    // parameters, the real mask's flags, colour and rectangle.
    std::optional<std::string> extra = {};
  };

  struct Layer {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::string name = "layer";
    std::array<uint16_t, 4> argb{};  // every pixel's alpha, red, green, blue
    bool pixels = true;              // false: each channel holds only its compression field
    Samples samples = {};            // instead of argb
    uint16_t compression = 0;        // raw, run-length, deflated, deflated with prediction
    uint8_t opacity = 255, flags = 0;
    bool alpha = true;               // a transparency channel
    std::optional<Mask> mask = {};
    std::optional<Mask> realMask = {};  // channel -3, from its samples
    std::string blend = "norm";
    uint8_t clipping = 0;
    std::string blocks = {};  // additional layer information (Block, UnicodeName, ...)
  };

  // One block of additional layer information, its length padded to even.
  static std::string Block(const std::string& key, std::string data) {
    data.resize((data.size() + 1) / 2 * 2, '\0');
    return "8BIM" + key + Be(data.size(), 4) + data;
  }
  // The Unicode name: UTF-8 in, UTF-16 stored.
  static std::string UnicodeName(const std::string& utf8) {
    const std::string units = Utf16(utf8);
    return Block("luni", Be(units.size() / 2, 4) + units);
  }
  // A section divider: 1 opens a folder (in blend mode `blend`), 3 closes one.
  static std::string Section(int type, const std::string& blend = "") {
    return Block("lsct", Be(type, 4) + (blend.empty() ? "" : "8BIM" + blend));
  }
  static std::string FillOpacity(uint8_t fill) { return Block("iOpa", std::string(4, '\0').replace(0, 1, 1, char(fill))); }

  // An lfx2 effects descriptor: each effect by its key ("DrSh", "ebbl") with
  // its "enab" switch and a colour, as editors write them.
  static std::string Effects(const std::vector<std::pair<std::string, bool>>& effects, bool master = true) {
    std::string d = Be(0, 4) + Be(16, 4) + DescriptorHead("null", 2 + effects.size());
    d += Key("Scl ") + "UntF" + "#Prc" + std::string("\x40\x59\0\0\0\0\0\0", 8);
    d += Key("masterFXSwitch") + "bool" + char(master);
    for (const auto& [key, enabled] : effects) {
      d += Key(key) + "Objc" + DescriptorHead(key, 4);
      d += Key("enab") + "bool" + char(enabled);
      d += Key("present") + "bool" + char(1);
      d += Key("Md  ") + "enum" + Key("BlnM") + Key("Mltp");
      d += Key("Clr ") + "Objc" + DescriptorHead("RGBC", 1) + Key("Rd  ") + "doub" + std::string(8, '\0');
    }
    return Block("lfx2", d);
  }

  // One image resource (ICC profile 1039, transparent index 1047, ...).
  static std::string Resource(uint16_t id, std::string data) {
    const size_t size = data.size();
    data.resize((size + 1) / 2 * 2, '\0');
    return "8BIM" + Be(id, 2) + std::string(2, '\0') + Be(size, 4) + data;
  }

  // The colour channels of a layer in colour mode `mode`.
  static int Colors(int mode) { return mode == 3 || mode == 9 ? 3 : mode == 4 ? 4 : 1; }

  // mode 0 bitmap, 1 grayscale, 2 indexed, 3 RGB, 4 CMYK, 7 multichannel,
  // 8 duotone, 9 Lab.
  explicit PsdWriter(int version = 1, int depth = 8, int mode = 3) : version_(version), depth_(depth), mode_(mode) {}

  // No colour mode data and no image resources; RGB's merged image has 3
  // channels, the others' one more than their colours.
  void Header(uint32_t width, uint32_t height) { Header(width, height, Colors(mode_) + (mode_ == 3 ? 0 : 1)); }

  void Header(uint32_t width, uint32_t height, int channels, const std::string& colorModeData = "",
              const std::string& resources = "") {
    Text("8BPS");
    U16(version_);
    Text(std::string(6, '\0'));
    U16(channels), U32(height), U32(width), U16(depth_), U16(mode_);
    U32(colorModeData.size()), Text(colorModeData);
    U32(resources.size()), Text(resources);
  }

  // The layer and mask section with the layers in its layer block; a
  // negative layer count (`mergedTransparency`) makes the merged image's
  // first channel past its colours its transparency.
  void Layers(const std::vector<Layer>& layers, bool mergedTransparency = false) {
    std::string info = LayerInfo(layers);
    if (mergedTransparency) info.replace(0, 2, Be(static_cast<uint16_t>(-static_cast<int>(layers.size())), 2));
    PsdWriter section(version_, depth_);
    section.Length(info.size());
    section.Text(info);
    Length(section.bytes_.size());
    Text(section.bytes_);
  }

  // The layer and mask section with an empty layer block, no global mask
  // and the layers in an Lr16 block after them.
  void TaggedLayers(const std::vector<Layer>& layers) {
    std::string info = LayerInfo(layers);
    info.resize((info.size() + 3) / 4 * 4, '\0');
    PsdWriter section(version_, depth_);
    section.Length(0), section.U32(0);
    section.Text("8BIMLr16");
    section.Length(info.size());
    section.Text(info);
    Length(section.bytes_.size());
    Text(section.bytes_);
  }

  void NoLayers() { Length(0); }

  // The merged image: raw, every sample `value`.
  void Merged(uint32_t width, uint32_t height, uint8_t value = 0) {
    U16(0);
    Text(std::string(size_t{mode_ == 3 ? 3u : 2u} * width * height * static_cast<size_t>(depth_ / 8),
                     static_cast<char>(value)));
  }

  // The merged image: `channels` channels (sample(c, x, y) of channel c),
  // raw, run-length (every channel's row lengths before every channel's
  // rows) or deflated (one stream of every channel's rows).
  void MergedImage(uint32_t width, uint32_t height, int channels, const Samples& sample, uint16_t compression = 1) {
    U16(compression);
    std::string counts, data;
    for (int c = 0; c < channels; ++c) {
      const std::string channel = Channel(compression, width, height, [&](int64_t x, int64_t y) { return sample(c, x, y); });
      const size_t rows = compression == 1 ? (version_ == 1 ? 2 : 4) * size_t{height} : 0;
      counts += channel.substr(2, rows);
      if (compression < 2) {
        data += channel.substr(2 + rows);
        continue;
      }
      std::string plane((depth_ == 1 ? (width + 7) / 8 : size_t{width} * size_t(depth_ / 8)) * height, '\0');
      uLongf size = plane.size();
      uncompress(reinterpret_cast<Bytef*>(plane.data()), &size, reinterpret_cast<const Bytef*>(channel.data() + 2),
                 channel.size() - 2);
      data += plane;
    }
    if (compression >= 2) {
      std::string packed(compressBound(data.size()), '\0');
      uLongf size = packed.size();
      compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
      data = packed.substr(0, size);
    }
    Text(counts + data);
  }

  // The merged image: run-length data giving every row `count` bytes, all
  // zero.
  void MergedRunLength(uint32_t height, uint16_t count) {
    U16(1);
    for (uint32_t row = 0; row < 3 * height; ++row) version_ == 1 ? U16(count) : U32(count);
    Text(std::string(size_t{3} * height * count, '\0'));
  }

  const std::string& bytes() const { return bytes_; }

 private:
  void U8(uint64_t v) { bytes_.push_back(static_cast<char>(v)); }
  void U16(uint64_t v) { U8(v >> 8), U8(v); }
  void U32(uint64_t v) { U16(v >> 16), U16(v); }
  void Length(uint64_t v) { version_ == 1 ? U32(v) : (U32(v >> 32), U32(v)); }
  void Text(const std::string& text) { bytes_ += text; }

  static std::string Be(uint64_t v, int size) {
    std::string bytes;
    for (int i = size - 1; i >= 0; --i) bytes += static_cast<char>(v >> (8 * i));
    return bytes;
  }
  // A descriptor key or class: 4-byte ones as length 0 and the key.
  static std::string Key(const std::string& key) { return key.size() == 4 ? Be(0, 4) + key : Be(key.size(), 4) + key; }
  static std::string DescriptorHead(const std::string& classId, size_t items) {
    return Be(1, 4) + Be(0, 2) + Key(classId) + Be(items, 4);
  }
  static std::string Utf16(const std::string& utf8) {
    std::string units;
    for (size_t i = 0; i < utf8.size();) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
      uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
      for (int k = 1; k <= extra; ++k) code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      i += static_cast<size_t>(extra) + 1;
      if (code >= 0x10000) {
        units += Be(0xD800 + ((code - 0x10000) >> 10), 2) + Be(0xDC00 + ((code - 0x10000) & 0x3FF), 2);
      } else {
        units += Be(code, 2);
      }
    }
    return units;
  }

  // PackBits: runs of three or more equal bytes repeated, the rest literal.
  static std::string PackRow(const std::string& row) {
    std::string packed;
    for (size_t i = 0; i < row.size();) {
      size_t run = 1;
      while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
      if (run >= 3) {
        packed += static_cast<char>(257 - run), packed += row[i];
        i += run;
        continue;
      }
      size_t literal = 0;
      while (i + literal < row.size() && literal < 128 &&
             !(i + literal + 2 < row.size() && row[i + literal] == row[i + literal + 1] &&
               row[i + literal] == row[i + literal + 2])) {
        ++literal;
      }
      packed += static_cast<char>(literal - 1), packed += row.substr(i, literal);
      i += literal;
    }
    return packed;
  }

  // Channel data: the compression field, then the samples of a width x
  // height rectangle stored that way.
  std::string Channel(uint16_t compression, int64_t width, int64_t height,
                      const std::function<uint16_t(int64_t, int64_t)>& sample) const {
    PsdWriter channel(version_, depth_);
    channel.U16(compression);
    std::vector<std::string> rows;
    for (int64_t y = 0; y < height; ++y) {
      PsdWriter row(version_, depth_);
      for (int64_t x = 0; x < width && depth_ == 1; x += 8) {
        uint8_t bits = 0;
        for (int64_t b = 0; b < 8 && x + b < width; ++b) bits |= static_cast<uint8_t>((sample(x + b, y) >> 15) << (7 - b));
        row.U8(bits);
      }
      for (int64_t x = 0; x < width && depth_ != 1; ++x) {
        if (depth_ == 32) {  // the sample as a fraction of 65535, a big-endian float
          const float value = static_cast<float>(sample(x, y)) / 65535.0f;
          uint32_t bits;
          std::memcpy(&bits, &value, 4);
          row.U32(bits);
        } else {
          depth_ == 16 ? row.U16(sample(x, y)) : row.U8(sample(x, y) >> 8);
        }
      }
      rows.push_back(row.bytes_);
    }
    if (compression == 1) {
      std::string data;
      for (const std::string& row : rows) {
        const std::string packed = PackRow(row);
        version_ == 1 ? channel.U16(packed.size()) : channel.U32(packed.size());
        data += packed;
      }
      channel.Text(data);
    } else if (compression >= 2) {
      std::string data;
      for (std::string row : rows) {
        if (compression == 3 && depth_ == 32) {
          // The samples' bytes in four planes (all first bytes, then all
          // second bytes, ...), then each byte less the one before it.
          std::string planes(row.size(), '\0');
          const size_t count = row.size() / 4;
          for (size_t x = 0; x < count; ++x) {
            for (size_t b = 0; b < 4; ++b) planes[b * count + x] = row[4 * x + b];
          }
          for (size_t x = planes.size(); x >= 2; --x) planes[x - 1] = static_cast<char>(planes[x - 1] - planes[x - 2]);
          row = planes;
        } else if (compression == 3 && depth_ == 16) {
          for (size_t x = row.size(); x >= 4; x -= 2) {
            const uint16_t d = static_cast<uint16_t>((uint8_t(row[x - 2]) << 8 | uint8_t(row[x - 1])) -
                                                     (uint8_t(row[x - 4]) << 8 | uint8_t(row[x - 3])));
            row[x - 2] = static_cast<char>(d >> 8), row[x - 1] = static_cast<char>(d);
          }
        } else if (compression == 3) {
          for (size_t x = row.size(); x >= 2; --x) row[x - 1] = static_cast<char>(row[x - 1] - row[x - 2]);
        }
        data += row;
      }
      std::string packed(compressBound(data.size()), '\0');
      uLongf size = packed.size();
      compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
      packed.resize(size);
      channel.Text(packed);
    } else {
      for (const std::string& row : rows) channel.Text(row);
    }
    return channel.bytes_;
  }

  std::string Channel(const Layer& layer, int id) const {
    if (!layer.pixels) {
      PsdWriter channel(version_, depth_);
      channel.U16(layer.compression);
      return channel.bytes_;
    }
    if (id == -2 && !layer.mask->samples) {
      PsdWriter channel(version_, depth_);
      channel.U16(layer.compression);
      channel.Text(layer.mask->data);
      return channel.bytes_;
    }
    if (id == -2 || id == -3) {
      const Mask& m = id == -2 ? *layer.mask : *layer.realMask;
      return Channel(layer.compression, int64_t{m.right} - m.left, int64_t{m.bottom} - m.top,
                     [&](int64_t x, int64_t y) { return m.samples(id, x, y); });
    }
    return Channel(layer.compression, int64_t{layer.right} - layer.left, int64_t{layer.bottom} - layer.top,
                   [&](int64_t x, int64_t y) {
                     return layer.samples ? layer.samples(id, x, y) : layer.argb[static_cast<size_t>(id + 1)];
                   });
  }

  std::string LayerInfo(const std::vector<Layer>& layers) const {
    PsdWriter info(version_, depth_);
    std::string data;
    info.U16(layers.size());
    for (const Layer& layer : layers) {
      info.U32(static_cast<uint32_t>(layer.top)), info.U32(static_cast<uint32_t>(layer.left));
      info.U32(static_cast<uint32_t>(layer.bottom)), info.U32(static_cast<uint32_t>(layer.right));
      std::vector<int> ids;
      if (layer.alpha) ids.push_back(-1);
      for (int c = 0; c < Colors(mode_); ++c) ids.push_back(c);
      if (layer.mask) ids.push_back(-2);
      if (layer.realMask) ids.push_back(-3);
      info.U16(ids.size());
      for (const int id : ids) {
        const std::string channel = Channel(layer, id);
        info.U16(static_cast<uint16_t>(id));
        info.Length(channel.size());
        data += channel;
      }
      info.Text("8BIM" + layer.blend);
      info.U8(layer.opacity), info.U8(layer.clipping), info.U8(layer.flags), info.U8(0);
      const std::string legacy = layer.name.substr(0, 31);  // longer names only in a Unicode block
      std::string name = std::string(1, static_cast<char>(legacy.size())) + legacy;
      name.resize((name.size() + 3) / 4 * 4, '\0');
      PsdWriter mask(version_, depth_);
      if (layer.mask) {
        const Mask& m = *layer.mask;
        mask.U32(static_cast<uint32_t>(m.top)), mask.U32(static_cast<uint32_t>(m.left));
        mask.U32(static_cast<uint32_t>(m.bottom)), mask.U32(static_cast<uint32_t>(m.right));
        mask.U8(m.defaultColor), mask.U8(m.flags);
        if (m.extra) {
          mask.Text(*m.extra);
        } else {
          mask.U16(0);
        }
      }
      info.U32(4 + mask.bytes_.size() + 4 + name.size() + layer.blocks.size()), info.U32(mask.bytes_.size());
      info.Text(mask.bytes_), info.U32(0), info.Text(name), info.Text(layer.blocks);
    }
    return info.bytes_ + data;
  }

  int version_, depth_, mode_;
  std::string bytes_;
};

}  // namespace psdcomp::test
