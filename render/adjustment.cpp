#include "render/adjustment.h"

#include <array>

namespace psdcomp {
namespace {

// An adjustment that maps each colour channel through a table of its own.
class ChannelTables : public Adjustment {
 public:
  ChannelTables(std::string description, const std::array<std::array<uint8_t, 256>, 3>& tables)
      : description_(std::move(description)), tables_(tables) {}
  void Apply(uint32_t* pixels, int32_t count) const override {
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t p = pixels[i];
      pixels[i] = (p & 0xFF000000u) | uint32_t{tables_[0][p & 255]} | uint32_t{tables_[1][p >> 8 & 255]} << 8 |
                  uint32_t{tables_[2][p >> 16 & 255]} << 16;
    }
  }
  std::string Describe() const override { return description_; }

 private:
  std::string description_;
  std::array<std::array<uint8_t, 256>, 3> tables_;
};

std::unique_ptr<Adjustment> Invert() {
  std::array<std::array<uint8_t, 256>, 3> tables{};
  for (auto& table : tables) {
    for (int v = 0; v < 256; ++v) table[static_cast<size_t>(v)] = static_cast<uint8_t>(255 - v);
  }
  return std::make_unique<ChannelTables>("invert", tables);
}

}  // namespace

std::unique_ptr<Adjustment> ReadAdjustment(const PsdLayerRecord& record, const PsdLayout&) {
  if (FindBlock(record.blocks, "nvrt")) return Invert();
  return nullptr;
}

}  // namespace psdcomp
