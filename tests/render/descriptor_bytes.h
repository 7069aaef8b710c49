// Descriptor bytes, as the editor writes them, for the tests that build
// tagged blocks by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace psdcomp {

struct DescriptorBytes {
  std::vector<uint8_t> data;
  DescriptorBytes& U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  DescriptorBytes& Raw(std::string_view text) {
    data.insert(data.end(), text.begin(), text.end());
    return *this;
  }
  DescriptorBytes& Key(std::string_view key) { return key.size() == 4 ? U32(0).Raw(key) : U32(static_cast<uint32_t>(key.size())).Raw(key); }
  DescriptorBytes& Double(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return U32(static_cast<uint32_t>(bits >> 32)).U32(static_cast<uint32_t>(bits));
  }
  // A descriptor: an empty Unicode name (one NUL), a class, the item count.
  DescriptorBytes& Start(std::string_view cls, uint32_t items) {
    U32(1);
    data.insert(data.end(), {0, 0});
    return Key(cls).U32(items);
  }
  DescriptorBytes& Unit(std::string_view key, std::string_view unit, double v) { return Key(key).Raw("UntF").Raw(unit).Double(v); }
  DescriptorBytes& Bool(std::string_view key, bool v) {
    Key(key).Raw("bool");
    data.push_back(v ? 1 : 0);
    return *this;
  }
  DescriptorBytes& Enum(std::string_view key, std::string_view type, std::string_view value) {
    return Key(key).Raw("enum").Key(type).Key(value);
  }
  // A colour item: an RGB object of three doubles.
  DescriptorBytes& Rgb(std::string_view key, double r, double g, double b) {
    Key(key).Raw("Objc").Start("RGBC", 3);
    Key("Rd  ").Raw("doub").Double(r);
    Key("Grn ").Raw("doub").Double(g);
    return Key("Bl  ").Raw("doub").Double(b);
  }
};

}  // namespace psdcomp
