// Writes PSD and PSB files byte by byte, for layouts that the tools at hand
// do not write: huge rectangles, PSB lengths, layers in the tagged block
// that Photoshop uses for 16-bit documents, and what editors store beside a
// record: folders, Unicode names, fill opacity, kinds and effects.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace psdcomp::test {

class PsdWriter {
 public:
  struct Layer {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::string name = "layer";
    std::array<uint16_t, 4> argb{};  // every pixel's alpha, red, green, blue
    bool pixels = true;              // false: each channel holds only its compression field
    std::string blend = "norm";
    uint8_t opacity = 255, clipping = 0, flags = 0;  // flags 2: hidden
    std::string blocks = {};                         // additional layer information (Block, ...)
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

  explicit PsdWriter(int version = 1, int depth = 8) : version_(version), depth_(depth) {}

  // RGB, with no colour mode data and no image resources.
  void Header(uint32_t width, uint32_t height) {
    Text("8BPS");
    U16(version_);
    Text(std::string(6, '\0'));
    U16(3), U32(height), U32(width), U16(depth_), U16(3);
    U32(0), U32(0);
  }

  // The layer and mask section with the layers in its layer block.
  void Layers(const std::vector<Layer>& layers) {
    const std::string info = LayerInfo(layers);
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

  // The merged image: raw, every channel's samples `value`.
  void Merged(uint32_t width, uint32_t height, uint8_t value = 0) {
    U16(0);
    Text(std::string(size_t{3} * width * height * static_cast<size_t>(depth_ / 8), static_cast<char>(value)));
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

  // Raw channel data: the compression field, then every pixel's value.
  std::string Channel(const Layer& layer, uint16_t value) const {
    PsdWriter channel(version_, depth_);
    channel.U16(0);
    if (layer.pixels) {
      const int64_t count = (int64_t{layer.bottom} - layer.top) * (int64_t{layer.right} - layer.left);
      for (int64_t i = 0; i < count; ++i) depth_ == 16 ? channel.U16(value) : channel.U8(value >> 8);
    }
    return channel.bytes_;
  }

  std::string LayerInfo(const std::vector<Layer>& layers) const {
    PsdWriter info(version_, depth_);
    std::string data;
    info.U16(layers.size());
    for (const Layer& layer : layers) {
      info.U32(static_cast<uint32_t>(layer.top)), info.U32(static_cast<uint32_t>(layer.left));
      info.U32(static_cast<uint32_t>(layer.bottom)), info.U32(static_cast<uint32_t>(layer.right));
      info.U16(4);
      for (int c = 0; c < 4; ++c) {
        const std::string channel = Channel(layer, layer.argb[static_cast<size_t>(c)]);
        info.U16(static_cast<uint16_t>(c - 1));  // -1 is alpha
        info.Length(channel.size());
        data += channel;
      }
      info.Text("8BIM" + layer.blend);
      info.U8(layer.opacity), info.U8(layer.clipping), info.U8(layer.flags), info.U8(0);
      const std::string legacy = layer.name.substr(0, 31);  // longer names only in a Unicode block
      std::string name = std::string(1, static_cast<char>(legacy.size())) + legacy;
      name.resize((name.size() + 3) / 4 * 4, '\0');
      info.U32(8 + name.size() + layer.blocks.size()), info.U32(0), info.U32(0), info.Text(name);
      info.Text(layer.blocks);
    }
    return info.bytes_ + data;
  }

  int version_, depth_;
  std::string bytes_;
};

}  // namespace psdcomp::test
