/*
 * Turns the bytes of a descriptor into a tree of values by recursive descent and answers lookups
 * by key or index on that tree. ReadDescriptor lets a Reader fill the root in place, each nested
 * value being read by a recursive call that moves the same cursor on, so the order of the reads is
 * the stored layout. A throw of Unreadable unwinds the whole descent and is caught in
 * ReadDescriptor, which keeps what was filled so far. The lookups don't throw on a missing key or
 * a wrong type but give a missing value, null or the caller's fallback.
 */
#include "psd/descriptor.h"

#include <bit>
#include <cstring>

#include "psd/bytes.h"
#include "psd/layer_info.h"

namespace psdcomp {
namespace {

// Bytes that do not read as a descriptor, or one beyond the limits.
struct Unreadable {};

// One Reader serves one tree, as its position and its count of values run on through all nesting.
class Reader : public BigEndianCursor<Unreadable> {
 public:
  using BigEndianCursor::BigEndianCursor;

  // Class name, class id, then the items, into `object`.
  void Object(DescriptorValue& object, int depth) {
    // The root is counted here because ObjectBody does not count: a nested object has already been
    // counted by Value.
    Enter(depth);
    ObjectBody(object, depth);
  }

 private:
  void ObjectBody(DescriptorValue& object, int depth) {
    object.type = DescriptorType::kObject;
    object.name = UnicodeString();
    object.id = Id();
    Items(object, depth);
  }

  void Items(DescriptorValue& object, int depth) {
    const uint32_t count = U32();
    for (uint32_t i = 0; i < count; ++i) {
      std::string key = Id();
      const std::string_view type = Text(4);
      // The item is added after its key is read but before its value, so a value cut short leaves
      // an item with its key and the type kNone.
      DescriptorItem& item = object.items.emplace_back();
      item.key = std::move(key);
      Value(type, item.value, depth + 1);
    }
  }

  // A value of `type` into `value`, whose type is set once its bytes are read
  // (objects and lists: before their contents, which may then be cut short).
  void Value(std::string_view type, DescriptorValue& value, int depth) {
    Enter(depth);
    if (type == "Objc" || type == "GlbO") {
      ObjectBody(value, depth);
    } else if (type == "VlLs") {
      value.type = DescriptorType::kList;
      const uint32_t count = U32();
      for (uint32_t i = 0; i < count; ++i) {
        const std::string_view elementType = Text(4);
        Value(elementType, value.list.emplace_back(), depth + 1);
      }
    } else if (type == "doub") {
      value.number = Double();
      value.type = DescriptorType::kDouble;
    } else if (type == "UntF") {
      value.id = Text(4);
      value.number = Double();
      value.type = DescriptorType::kUnitFloat;
    } else if (type == "UnFl") {
      value.id = Text(4);
      const uint32_t count = U32();
      // Checked before any element is added: with 20 bytes left a count of 2 passes and 3 throws.
      // Dividing the remainder avoids a product that could overflow.
      if (count > Remaining() / 8) throw Unreadable{};
      value.type = DescriptorType::kUnitFloats;
      for (uint32_t i = 0; i < count; ++i) {
        Enter(depth + 1);
        DescriptorValue& element = value.list.emplace_back();
        element.number = Double();
        element.type = DescriptorType::kDouble;
      }
    } else if (type == "TEXT") {
      value.text = UnicodeString();
      value.type = DescriptorType::kText;
    } else if (type == "enum") {
      value.id = Id();
      value.text = Id();
      value.type = DescriptorType::kEnum;
    } else if (type == "long") {
      // Through the signed type, so 0xFFFFFFFF reads as -1.
      value.number = static_cast<int32_t>(U32());
      value.type = DescriptorType::kInteger;
    } else if (type == "comp") {
      value.number = static_cast<double>(static_cast<int64_t>(Unsigned(8)));
      value.type = DescriptorType::kLargeInteger;
    } else if (type == "bool") {
      value.number = Unsigned(1) != 0 ? 1 : 0;
      value.type = DescriptorType::kBool;
    } else if (type == "type" || type == "GlbC") {
      value.name = UnicodeString();
      value.id = Id();
      value.type = DescriptorType::kClass;
    } else if (type == "tdta" || type == "alis" || type == "Pth ") {
      const std::span<const uint8_t> data = Bytes(U32());
      value.bytes.assign(data.begin(), data.end());
      value.id = type;
      value.type = DescriptorType::kRawData;
    } else if (type == "obj ") {
      value.type = DescriptorType::kReference;
      const uint32_t count = U32();
      for (uint32_t i = 0; i < count; ++i) {
        // ReferenceEntry does not count itself, so its entries are counted here.
        Enter(depth + 1);
        ReferenceEntry(value.list.emplace_back());
      }
    } else if (type == "ObAr") {
      // A count of objects, then one object whose items hold an array of
      // that many values each (unit floats, mostly).
      value.number = U32();
      value.type = DescriptorType::kObjectArray;
      value.name = UnicodeString();
      value.id = Id();
      // Not ObjectBody, which would set the type back to kObject. The count of objects is stored
      // but does not steer the reading.
      Items(value, depth);
    } else {
      // An unknown type gives no length to skip by, so nothing after it can be located.
      throw Unreadable{};
    }
  }

  void ReferenceEntry(DescriptorValue& entry) {
    entry.id = Text(4);
    if (entry.id == "prop") {
      // Read and dropped, here and in the forms below, to bring the cursor to the class id.
      UnicodeString();
      entry.name = Id();
      entry.text = Id();
    } else if (entry.id == "Clss") {
      UnicodeString();
      entry.name = Id();
    } else if (entry.id == "Enmr") {
      UnicodeString();
      entry.name = Id();
      Id();  // the enumeration's type
      entry.text = Id();
    } else if (entry.id == "rele") {
      UnicodeString();
      entry.name = Id();
      entry.number = static_cast<int32_t>(U32());
    } else if (entry.id == "Idnt" || entry.id == "indx") {
      entry.number = static_cast<int32_t>(U32());
    } else if (entry.id == "name") {
      UnicodeString();
      entry.name = Id();
      entry.text = UnicodeString();
    } else {
      throw Unreadable{};
    }
    entry.type = DescriptorType::kReferenceEntry;
  }

  // Counts a value against the limits.
  void Enter(int depth) {
    // The depth is per branch, the count for the whole tree: depth 32 and the 65536th value still
    // pass, depth 33 or one more value throws.
    if (depth > kMaxDescriptorDepth || ++values_ > kMaxDescriptorValues) throw Unreadable{};
  }

  // A key or class id: a length, or 0 for a four-character code.
  std::string Id() {
    const uint32_t length = U32();
    return std::string(Text(length == 0 ? 4 : length));
  }
  std::string UnicodeString() {
    const uint32_t characters = U32();
    // The count is in 16-bit units: 7 bytes left hold at most 3. The product below is taken in 64
    // bits, as 2^31 units would wrap to 0 in 32.
    if (characters > Remaining() / 2) throw Unreadable{};
    return Utf16ToUtf8(Bytes(uint64_t{characters} * 2));
  }
  double Double() { return std::bit_cast<double>(Unsigned(8)); }
  size_t values_ = 0;
};

// Shared by all failed lookups. It has no items and no list, so a further lookup on it returns it
// again and a chain needs no checks between its steps.
const DescriptorValue kMissing{};

}  // namespace

const DescriptorValue* DescriptorValue::Find(std::string_view key) const {
  for (const DescriptorItem& item : items) {
    if (item.key == key) return &item.value;
  }
  return nullptr;
}

const DescriptorValue& DescriptorValue::operator[](std::string_view key) const {
  const DescriptorValue* value = Find(key);
  return value != nullptr ? *value : kMissing;
}

const DescriptorValue& DescriptorValue::operator[](size_t index) const {
  return index < list.size() ? list[index] : kMissing;
}

double DescriptorValue::Number(std::string_view key, double fallback) const {
  const DescriptorValue* value = Find(key);
  return value != nullptr && value->isNumber() ? value->number : fallback;
}

bool DescriptorValue::Bool(std::string_view key, bool fallback) const {
  const DescriptorValue* value = Find(key);
  // Strict about the type: an integer item of 1 gives the fallback, though Number accepts a bool.
  return value != nullptr && value->type == DescriptorType::kBool ? value->number != 0 : fallback;
}

std::string_view DescriptorValue::Text(std::string_view key, std::string_view fallback) const {
  const DescriptorValue* value = Find(key);
  // The view points into the tree or at the caller's fallback, so it must not outlive either.
  return value != nullptr && (value->type == DescriptorType::kEnum || value->type == DescriptorType::kText)
             ? std::string_view(value->text)
             : fallback;
}

std::string_view DescriptorValue::Unit(std::string_view key) const {
  const DescriptorValue* value = Find(key);
  return value != nullptr && value->type == DescriptorType::kUnitFloat ? std::string_view(value->id)
                                                                       : std::string_view();
}

Descriptor ReadDescriptor(std::span<const uint8_t> bytes) {
  Descriptor descriptor;
  Reader reader(bytes);
  try {
    // Filled in place rather than returned, so that the part read before a throw survives in the
    // root.
    reader.Object(descriptor.root, 0);
    descriptor.complete = true;
  } catch (const Unreadable&) {
  }
  descriptor.size = reader.position();
  return descriptor;
}

Descriptor ReadVersionedDescriptor(std::span<const uint8_t> bytes) {
  // The length is tested first, so fewer than four bytes are never read as a version.
  if (bytes.size() < 4 || ReadBigEndian(bytes.data(), 4) != 16) return {};
  Descriptor descriptor = ReadDescriptor(bytes.subspan(4));
  // Counts the version too, also for an incomplete descriptor, so the size is measured from the
  // start of the bytes passed in.
  descriptor.size += 4;
  return descriptor;
}

}  // namespace psdcomp
