/*
 * Walks the tagged blocks of a layer record and fills in its name, blend mode, fill opacity,
 * effects and kind. ReadLayerInfoBlocks drives it: one cursor steps from block to block, a second
 * reads inside each, and effects and kind are settled from locals after the loop, since blocks may
 * come in any order. Effects come through DescriptorReader or LegacyEffects, which keep a name and
 * an on/off state per effect and step over the rest. An Unreadable raised inside a block costs
 * that block alone; one raised between blocks ends the walk.
 */
#include "psd/layer_info.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "psd/bytes.h"

namespace psdcomp {
namespace {

// A block that does not read as its key says.
struct Unreadable {};

using Cursor = BigEndianCursor<Unreadable>;

// The usual names of the effects, by the keys of the descriptor form (the
// "...Multi" keys hold lists of the same) and of the legacy form.
struct EffectKey {
  // An empty field means the effect has no such key. The search tests multiKey for that before
  // comparing; legacyKey needs no test because it is matched against 4-byte keys.
  std::string_view key, multiKey, legacyKey, name;
};
constexpr EffectKey kEffects[] = {
    {"DrSh", "dropShadowMulti", "dsdw", "drop shadow"},
    {"IrSh", "innerShadowMulti", "isdw", "inner shadow"},
    {"OrGl", "", "oglw", "outer glow"},
    {"IrGl", "", "iglw", "inner glow"},
    {"ebbl", "", "bevl", "bevel"},
    {"ChFX", "", "", "satin"},
    {"SoFi", "solidFillMulti", "sofi", "color overlay"},
    {"GrFl", "gradientFillMulti", "", "gradient overlay"},
    {"patternFill", "", "", "pattern overlay"},
    {"FrFX", "frameFXMulti", "", "stroke"},
};

// Action descriptors, the editor's generic key-value form: read as far as
// telling which effects a layer has and whether each is on.
class DescriptorReader {
 public:
  explicit DescriptorReader(Cursor& in) : in_(in) {}

  // The effects of an effects descriptor (lfx2 or lmfx), in its order.
  std::vector<PsdEffect> Effects() {
    std::vector<PsdEffect> effects;
    bool masterSwitch = true;
    UnicodeString();
    Id();  // class
    const uint32_t items = in_.U32();
    for (uint32_t i = 0; i < items; ++i) {
      const std::string key = Id();
      const std::string_view type = in_.Text(4);
      const auto effect = std::ranges::find_if(
          kEffects, [&](const EffectKey& e) { return e.key == key || (!e.multiKey.empty() && e.multiKey == key); });
      if (key == "masterFXSwitch" && type == "bool") {
        masterSwitch = in_.Unsigned(1) != 0;
      } else if (effect != std::end(kEffects) && type == "Objc") {
        AddEffect(effect->name, effects);
      } else if (effect != std::end(kEffects) && type == "VlLs") {
        // Each element of a list carries its own type. One that is not an object cannot be an
        // effect, and the throw gives up the whole block, effects read so far included.
        const uint32_t count = in_.U32();
        for (uint32_t j = 0; j < count; ++j) {
          if (in_.Text(4) != "Objc") throw Unreadable{};
          AddEffect(effect->name, effects);
        }
      } else {
        Value(type, 0);
      }
    }
    // Applied after the loop because the switch may follow the effects it governs. They stay
    // listed, only turned off.
    if (!masterSwitch) {
      for (PsdEffect& e : effects) e.enabled = false;
    }
    return effects;
  }

 private:
  // Nesting is read by recursion, so a limit keeps a document from exhausting the stack.
  static constexpr int kMaxDepth = 32;

  // One effect's descriptor: its "enab" and "present" switches.
  void AddEffect(std::string_view name, std::vector<PsdEffect>& effects) {
    // The layout is the one Descriptor steps over, but two flags are picked out. A missing flag
    // counts as true. An effect not present is left out altogether, while one with "enab" false is
    // listed as off.
    UnicodeString();
    Id();
    bool enabled = true, present = true;
    const uint32_t items = in_.U32();
    for (uint32_t i = 0; i < items; ++i) {
      const std::string key = Id();
      const std::string_view type = in_.Text(4);
      if ((key == "enab" || key == "present") && type == "bool") {
        (key == "enab" ? enabled : present) = in_.Unsigned(1) != 0;
      } else {
        Value(type, 1);
      }
    }
    if (present) effects.push_back({std::string(name), enabled});
  }

  // The length counts 16-bit units. It is widened before doubling, as 0x80000000 * 2 would wrap to
  // 0 in 32 bits.
  void UnicodeString() { in_.Skip(uint64_t{in_.U32()} * 2); }

  // A key or class: a length and that many bytes, or length 0 and 4 bytes.
  std::string Id() {
    const uint32_t length = in_.U32();
    return std::string(in_.Text(length == 0 ? 4 : length));
  }

  void Descriptor(int depth) {
    UnicodeString();
    Id();
    const uint32_t items = in_.U32();
    for (uint32_t i = 0; i < items; ++i) {
      Id();
      Value(in_.Text(4), depth + 1);
    }
  }

  // Steps over one value without decoding it. The size follows from the type, so an unknown type
  // has to throw: there is no telling where the next item begins.
  void Value(std::string_view type, int depth) {
    if (depth > kMaxDepth) throw Unreadable{};
    if (type == "Objc" || type == "GlbO") {
      Descriptor(depth);
    } else if (type == "VlLs") {
      const uint32_t count = in_.U32();
      for (uint32_t i = 0; i < count; ++i) Value(in_.Text(4), depth + 1);
    } else if (type == "doub" || type == "comp") {
      in_.Skip(8);
    } else if (type == "UntF") {
      in_.Skip(12);
    } else if (type == "UnFl") {
      in_.Skip(4);
      in_.Skip(uint64_t{in_.U32()} * 8);
    } else if (type == "long") {
      in_.Skip(4);
    } else if (type == "bool") {
      in_.Skip(1);
    } else if (type == "TEXT") {
      UnicodeString();
    } else if (type == "enum") {
      Id(), Id();
    } else if (type == "type" || type == "GlbC") {
      UnicodeString(), Id();
    } else if (type == "alis" || type == "tdta" || type == "Pth ") {
      in_.Skip(in_.U32());
    } else if (type == "obj ") {
      Reference();
    } else {
      throw Unreadable{};
    }
  }

  void Reference() {
    const uint32_t count = in_.U32();
    for (uint32_t i = 0; i < count; ++i) {
      const std::string_view form = in_.Text(4);
      if (form == "prop") {
        UnicodeString(), Id(), Id();
      } else if (form == "Clss") {
        UnicodeString(), Id();
      } else if (form == "Enmr") {
        UnicodeString(), Id(), Id(), Id();
      } else if (form == "rele") {
        UnicodeString(), Id(), in_.Skip(4);
      } else if (form == "Idnt" || form == "indx") {
        in_.Skip(4);
      } else if (form == "name") {
        UnicodeString();
      } else {
        throw Unreadable{};
      }
    }
  }

  // The caller's cursor, moved on by every read. Each method has to consume exactly the bytes of
  // its value; one byte off and the next key is read from the wrong place.
  Cursor& in_;
};

// lfx2 and lmfx: two version words, then the descriptor.
std::vector<PsdEffect> DescriptorEffects(Cursor block) {
  block.Skip(8);
  return DescriptorReader(block).Effects();
}

// lrFX, the legacy effects block: a version, a count, then each effect's
// key and data. Where the enabled byte lies depends on the effect.
std::vector<PsdEffect> LegacyEffects(Cursor block) {
  block.Skip(2);
  const uint64_t count = block.Unsigned(2);
  std::vector<PsdEffect> effects;
  bool visible = true;
  for (uint64_t i = 0; i < count; ++i) {
    if (block.Text(4) != "8BIM") throw Unreadable{};
    const std::string_view key = block.Text(4);
    // A cursor limited to this entry's data: however little of it is read, `block` already stands
    // at the next entry.
    Cursor data(block.Bytes(block.U32()));
    const auto enabledAt = [&]() -> std::optional<uint64_t> {
      if (key == "dsdw" || key == "isdw") return 38;
      if (key == "oglw" || key == "iglw") return 30;
      if (key == "bevl") return 55;
      if (key == "sofi") return 23;
      return std::nullopt;
    }();
    // One switch for all effects of the block, kept until the loop ends because effects may come
    // before or after it.
    if (key == "cmnS") {
      data.Skip(4);
      visible = data.Unsigned(1) != 0;
    } else if (const auto effect = std::ranges::find(kEffects, key, &EffectKey::legacyKey);
               effect != std::end(kEffects) && enabledAt) {
      data.Skip(*enabledAt);
      effects.push_back({std::string(effect->name), data.Unsigned(1) != 0});
    }
  }
  if (!visible) {
    for (PsdEffect& e : effects) e.enabled = false;
  }
  return effects;
}

bool IsOneOf(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::ranges::find(keys, key) != keys.end();
}

// Blocks whose length takes 8 bytes in a PSB.
bool HasLongLength(std::string_view key) {
  // A wrong width would also put the cursor in the wrong place for the blocks that follow.
  return IsOneOf(key, {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn", "Alph", "FMsk", "lnk2", "FEid", "FXid",
                       "PxSD"});
}

// Every lead byte followed by its continuation bytes; no overlong forms,
// surrogates or code points past U+10FFFF.
bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    // `least` is the smallest code that needs this many bytes. E0 80 80 decodes to 0, below 0x800,
    // and is refused as overlong.
    uint32_t code = c, least = 0;
    if (c >= 0xC2 && c < 0xE0)
      extra = 1, code = c & 0x1F, least = 0x80;
    else if (c >= 0xE0 && c < 0xF0)
      extra = 2, code = c & 0x0F, least = 0x800;
    else if (c >= 0xF0 && c < 0xF5)
      extra = 3, code = c & 0x07, least = 0x10000;
    else if (c >= 0x80)
      return false;
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    if (code < least || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

// Bytes that are not valid UTF-8 are taken as Latin-1, one character per byte: E9 becomes C3 A9.
// Latin-1 text that happens to be valid UTF-8 is kept as it is.
std::string LegacyName(std::string_view bytes) {
  if (ValidUtf8(bytes)) return std::string(bytes);
  std::string text;
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

std::string Utf16ToUtf8(std::span<const uint8_t> bigEndian) {
  std::vector<uint32_t> units;
  // An odd last byte is ignored. Zero units at the end are then dropped, so a terminator or
  // padding does not become part of the text; zeros in the middle stay.
  for (size_t i = 0; i + 1 < bigEndian.size(); i += 2) units.push_back(static_cast<uint32_t>(ReadBigEndian(&bigEndian[i], 2)));
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string text;
  const auto put = [&](uint32_t code) {
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | code >> 6);
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += static_cast<char>(0xE0 | code >> 12);
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | code >> 18);
      text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  };
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t unit = units[i];
    // A high and a low surrogate make one character: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. The second unit is then skipped.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      put(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      // A surrogate without its partner becomes U+FFFD, which keeps the result well-formed UTF-8.
      put(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
  }
  return text;
}

void ReadLayerInfoBlocks(std::span<const uint8_t> blocks, int version, PsdLayerRecord& record) {
  Cursor in(blocks);
  // Unset means no such block was read; set but empty means one was read and lists no effects,
  // which for the descriptor form still outranks the legacy one below.
  std::optional<std::vector<PsdEffect>> descriptorEffects, legacyEffects;
  bool text = false, smartObject = false, fillContent = false, vectorMask = false, vectorShape = false,
       adjustment = false;
  int section = 0;
  try {
    while (in.Remaining() >= 12) {
      // Blocks are padded to an even or a 4-byte length, not always counted
      // in the length: skip up to 3 zero bytes to the next signature.
      for (int pad = 0; pad < 3 && in.Peek(4) != "8BIM" && in.Peek(4) != "8B64" && in.Peek(1) == std::string_view("\0", 1);
           ++pad) {
        in.Skip(1);
      }
      const std::string_view signature = in.Text(4), key = in.Text(4);
      if (signature != "8BIM" && signature != "8B64") break;  // not a block: what was read stands
      // Takes the whole body off `in` first, so a failure inside it leaves the walk at the next
      // block. Version 2 is the PSB format.
      const std::span<const uint8_t> bytes = in.Bytes(in.Unsigned(version == 2 && HasLongLength(key) ? 8 : 4));
      // Blocks of pixels and linked files are the decoder's; the rest are
      // kept for the readers of masks, fills, adjustments and effects.
      if (!IsOneOf(key, {"Lr16", "Lr32", "Layr", "lnk2", "lnk3", "lnkD", "FMsk", "Txt2", "SoLd", "SoLE", "PlLd", "plLd"}))
        record.blocks.push_back({std::string(key), std::vector<uint8_t>(bytes.begin(), bytes.end())});
      Cursor block(bytes);
      try {
        if (key == "luni") {
          const uint64_t units = block.U32();
          // The count is held to the whole units that are there: a count of 10 with 15 bytes left
          // takes 14 bytes, 7 units. An empty result leaves the name the record already has.
          const std::string name = Utf16ToUtf8(block.Bytes(std::min(units * 2, block.Remaining() / 2 * 2)));
          if (!name.empty()) record.name = name;
        } else if (key == "lsct" || key == "lsdk") {
          section = static_cast<int>(block.U32());
          if (block.Remaining() >= 8 && block.Text(4) == "8BIM") {
            const std::string_view blend = block.Text(4);
            std::copy(blend.begin(), blend.end(), record.blendMode);
          }
        } else if (key == "iOpa") {
          record.fill = static_cast<uint8_t>(block.Unsigned(1));
        } else if (key == "lmfx" || (key == "lfx2" && !descriptorEffects)) {
          // "lmfx" replaces an "lfx2" read before it, and an "lfx2" after it is passed over. A
          // block that throws assigns nothing, so the other can still supply the effects.
          descriptorEffects = DescriptorEffects(block);
        } else if (key == "lrFX") {
          legacyEffects = LegacyEffects(block);
        } else if (IsOneOf(key, {"TySh", "tySh"})) {
          // For this and the kinds below, presence alone counts; the contents are not read here.
          text = true;
        } else if (IsOneOf(key, {"SoLd", "SoLE", "PlLd", "plLd"})) {
          smartObject = true;
        } else if (IsOneOf(key, {"SoCo", "GdFl", "PtFl"})) {
          fillContent = true;
        } else if (IsOneOf(key, {"vmsk", "vsms"})) {
          vectorMask = true;
        } else if (IsOneOf(key, {"vscg", "vstk", "vogk"})) {
          vectorShape = true;
        } else if (IsOneOf(key, {"brit", "levl", "curv", "expA", "vibA", "hue ", "hue2", "blnc", "blwh", "phfl", "mixr",
                                 "clrL", "nvrt", "post", "thrs", "grdm", "selc"})) {
          adjustment = true;
        }
      } catch (const Unreadable&) {
        if (IsOneOf(key, {"lmfx", "lfx2", "lrFX"})) record.effectsUnread = true;
      }
    }
  } catch (const Unreadable&) {
    // The blocks end inside a length or a key: what was read stands.
  }

  // The descriptor form wins over the legacy one, and one good read clears a failure noted for
  // another block. The legacy branch leaves the flag up, so a failed "lfx2" stays visible.
  if (descriptorEffects) {
    record.effects = std::move(*descriptorEffects);
    record.effectsUnread = false;
  } else if (legacyEffects) {
    record.effects = std::move(*legacyEffects);
  }
  // The order is the precedence. A folder marker beats everything, then text. A "SoCo" block alone
  // makes a fill, with "vmsk" a shape; an adjustment with "vstk" stays an adjustment. With none of
  // these the record keeps the kind it came with.
  if (section == 1 || section == 2)
    record.kind = PsdKind::kFolder;
  else if (section == 3)
    record.kind = PsdKind::kFolderEnd;
  else if (text)
    record.kind = PsdKind::kText;
  else if (adjustment && !fillContent)  // an adjustment may keep live-shape data for its vector mask
    record.kind = PsdKind::kAdjustment;
  else if (vectorShape || (fillContent && vectorMask))
    record.kind = PsdKind::kShape;
  else if (fillContent)
    record.kind = PsdKind::kFill;
  else if (smartObject)
    record.kind = PsdKind::kSmartObject;
  else if (adjustment)
    record.kind = PsdKind::kAdjustment;
}

}  // namespace psdcomp
