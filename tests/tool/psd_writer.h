// Writes PSD and PSB files byte by byte, for layouts that the tools at hand
// do not write: huge rectangles, PSB lengths, layers in the tagged block
// that Photoshop uses for 16-bit documents.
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
    std::string blendMode = "norm";
    uint8_t flags = 0;  // bit 1: hidden
  };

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

  // The merged image: raw, all zero.
  void Merged(uint32_t width, uint32_t height) {
    U16(0);
    Text(std::string(size_t{3} * width * height * static_cast<size_t>(depth_ / 8), '\0'));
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
      info.Text("8BIM" + layer.blendMode);
      info.U8(255), info.U8(0), info.U8(layer.flags), info.U8(0);
      std::string name = std::string(1, static_cast<char>(layer.name.size())) + layer.name;
      name.resize((name.size() + 3) / 4 * 4, '\0');
      info.U32(8 + name.size()), info.U32(0), info.U32(0), info.Text(name);
    }
    return info.bytes_ + data;
  }

  int version_, depth_;
  std::string bytes_;
};

}  // namespace psdcomp::test
