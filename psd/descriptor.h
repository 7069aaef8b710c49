// Action descriptors, the editor's generic key-value form, as it stores them
// in tagged blocks (fill layers, adjustments, effects, text): read whole
// into a small tree of values with lookups by key.
//
// A descriptor is a class (a Unicode name and an id) and items, each a key
// and a typed value; values nest (objects, lists, references). Keys and ids
// are four-character codes ("Clr ", "Grad") or longer names ("phase").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace psdcomp {

enum class DescriptorType : uint8_t {
  kNone,          // missing (what a failed lookup gives) or not read
  kObject,        // "Objc", "GlbO": id (class id), name (class name), items
  kList,          // "VlLs": list
  kDouble,        // "doub": number
  kUnitFloat,     // "UntF": number, id the unit ("#Ang", "#Prc", "#Pxl", ...)
  kText,          // "TEXT": text as UTF-8
  kEnum,          // "enum": id the enumeration's type, text its value
  kInteger,       // "long": number
  kLargeInteger,  // "comp": number (exact up to 2^53)
  kBool,          // "bool": number 0 or 1
  kClass,         // "type", "GlbC": id (class id), name (class name)
  kRawData,       // "tdta", "alis", "Pth ": bytes, id the type
  kReference,     // "obj ": list of parts, each a kReferencePart
  kReferencePart, // id the form ("prop", "Clss", "Enmr", "rele", "Idnt", "indx", "name"),
                  // name the class id, text the key / enum value / name, number the offset / index
  kObjectArray,   // "ObAr": number the count of objects, id, name and items as an object
  kUnitFloats,    // "UnFl": id the unit, list of kDouble
};

struct DescriptorItem;

struct DescriptorValue {
  DescriptorType type = DescriptorType::kNone;
  std::string id;    // see DescriptorType
  std::string name;
  std::string text;
  double number = 0;
  std::vector<uint8_t> bytes;
  std::vector<DescriptorItem> items;  // object: in stored order
  std::vector<DescriptorValue> list;  // list, reference, unit floats

  bool present() const { return type != DescriptorType::kNone; }
  bool isNumber() const {
    return type == DescriptorType::kDouble || type == DescriptorType::kUnitFloat || type == DescriptorType::kInteger ||
           type == DescriptorType::kLargeInteger || type == DescriptorType::kBool;
  }

  // The item with `key` of an object (the first when repeated), or null.
  const DescriptorValue* Find(std::string_view key) const;
  // The item with `key`, or a missing value: lookups chain, d["Grad"]["Clrs"][0].
  const DescriptorValue& operator[](std::string_view key) const;
  const DescriptorValue& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  // Element `index` of a list, or a missing value.
  const DescriptorValue& operator[](size_t index) const;
  const DescriptorValue& operator[](int index) const {
    return index < 0 ? (*this)[list.size()] : (*this)[static_cast<size_t>(index)];
  }
  size_t size() const { return list.size(); }

  // The number of item `key` when it is one (double, unit float, integer,
  // bool), else `fallback`.
  double Number(std::string_view key, double fallback = 0) const;
  bool Bool(std::string_view key, bool fallback = false) const;
  // The value of enum item `key`, the text of a text item, else `fallback`.
  std::string_view Text(std::string_view key, std::string_view fallback = {}) const;
  // The unit of a unit float item ("#Prc"), empty otherwise.
  std::string_view Unit(std::string_view key) const;
};

struct DescriptorItem {
  std::string key;
  DescriptorValue value;
};

struct Descriptor {
  DescriptorValue root;  // an object
  size_t size = 0;       // bytes read
  // False when reading stopped at bytes that do not read as a descriptor
  // (cut short, an unknown type, too deep or too many values): root then
  // holds what came before, and the value being read may be partial.
  bool complete = false;
};

// Limits that keep a hostile descriptor's tree small and its reading shallow.
inline constexpr int kMaxDescriptorDepth = 32;
inline constexpr size_t kMaxDescriptorValues = size_t{1} << 16;

// The descriptor that starts at bytes[0]: class name, class id, items.
Descriptor ReadDescriptor(std::span<const uint8_t> bytes);

// As tagged blocks hold one: a four-byte version (16), then the descriptor.
// A different version reads as an empty, incomplete descriptor.
Descriptor ReadVersionedDescriptor(std::span<const uint8_t> bytes);

}  // namespace psdcomp
