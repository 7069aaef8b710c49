/*
 * Turns a document's layer records into two descriptions: an indented listing for people and a
 * JSON text for programs. The listing walks the records from the top down and words each line
 * itself. The JSON goes up by index and first gathers each record into a RecordInfo. Both draw on
 * the same helpers for effects and adjustments, but they escape differently: whole lines of the
 * listing pass through Printable, and JSON strings through JsonString. The document is only read,
 * and a caller's reservation is resized as either text grows.
 */
#include "output/manifest.h"

#include <cstdio>
#include <filesystem>

#include "psd/effects.h"
#include "psd/fill.h"
#include "psd/error.h"
#include "psd/vector_mask.h"
#include "render/adjustment.h"
#include "render/effects.h"

namespace psdcomp {

// ScanText splits the text between two callbacks: characters to keep go to the first, and control
// characters or bytes that are not UTF-8 to the second, where a negative code marks the latter.
std::string JsonString(std::string_view text) {
  std::string json = "\"";
  ScanText(
      text,
      [&](std::string_view character) {
        // A quote would end the JSON string early and a backslash would start an escape, so each
        // gets a backslash before it.
        if (character == "\"" || character == "\\") json += '\\';
        json += character;
      },
      [&](std::string_view bytes, int code) {
        char escaped[8];
        if (code == '\n' || code == '\t') {
          json += code == '\n' ? "\\n" : "\\t";
        } else if (code >= 0) {
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
          json += escaped;
        } else {  // not UTF-8: spelt as Printable spells it, a valid JSON text
          // Two backslashes are written, so that a JSON reader gets one back: the byte FF becomes
          // \\xFF in the text and the four characters \xFF once parsed.
          std::snprintf(escaped, sizeof escaped, "\\\\x%02X", static_cast<unsigned char>(bytes[0]));
          json += escaped;
        }
      });
  return json + "\"";
}

namespace {

std::string List(const std::vector<std::string>& items) {
  std::string json = "[";
  for (size_t i = 0; i < items.size(); ++i) json += (i > 0 ? ", " : "") + JsonString(items[i]);
  return json + "]";
}

std::string RectJson(const Bounds& r) {
  return "{\"x\": " + std::to_string(r.x) + ", \"y\": " + std::to_string(r.y) + ", \"width\": " +
         std::to_string(r.width) + ", \"height\": " + std::to_string(r.height) + "}";
}

// A file that was not written stays in the JSON as null, so its key is present either way.
std::string FileJson(const std::optional<std::string>& file) { return file ? JsonString(*file) : "null"; }

// Each effect of the record with its main settings ("drop shadow: multiply
// 75 %, ..."), those switched off marked so; all marked off when the
// master switch is.
std::vector<std::string> EffectList(const PsdLayerRecord& record, const GlobalLight& light) {
  const LayerEffects all = ReadLayerEffects(record, light);
  std::vector<std::string> list;
  for (const LayerEffect& effect : all.effects) {
    std::string text = DescribeEffect(effect);
    // Only effects switched on by themselves get this note, since the master switch is what keeps
    // them from drawing.
    if (!all.enabled && effect.enabled) text += ", off (all effects off)";
    list.push_back(text);
  }
  // When no effect settings could be listed, the names kept in the record itself still show that
  // it has effects.
  if (list.empty()) {
    for (const PsdEffect& effect : record.effects) list.push_back(effect.name + (effect.enabled ? "" : ", off"));
  }
  if (record.effectsUnread) list.emplace_back("unread effects");
  return list;
}

// Rounds to the nearest whole percent: 128 gives (12800 + 127) / 255 = 50. The sum is done in int,
// so it does not overflow a byte. 254 also reads as 100 %.
std::string Percent(uint8_t value) { return std::to_string((value * 100 + 127) / 255) + " %"; }

// "2.5 px".
std::string Radius(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g px", value);
  return text;
}

}  // namespace

// The record a clipped record is clipped to (the nearest unclipped one
// below it in its folder), or -1.
int64_t ClippingBase(const Document& doc, size_t j) {
  const Layer& layer = doc.layers[j];
  if (layer.record.clipping == 0) return -1;
  // Starts just below j and ends after record 0; for j = 0 the body does not run.
  for (size_t k = j; k-- > 0;) {
    const Layer& below = doc.layers[k];
    // Contents of a neighbouring folder lie between siblings in the list but have another parent,
    // so they are passed over. Closing dividers cannot be a base.
    if (below.place.parent != layer.place.parent || below.record.kind == PsdKind::kFolderEnd) continue;
    // Clipped siblings are stepped over, so a run shares one base: with 0 unclipped and 1 and 2
    // clipped in the same folder, both give 0.
    if (below.record.clipping == 0) return static_cast<int64_t>(k);
  }
  return -1;
}

// The masks a record has: "layer" (pixels), "vector" (a path).
std::vector<std::string> MaskKinds(const Layer& layer) {
  std::vector<std::string> kinds;
  // The flag bit tested here and in the next line chooses which of the two pixel masks counts, so
  // "layer" is listed at most once.
  if (layer.record.mask.present && (layer.record.mask.flags & 8) == 0) kinds.push_back("layer");
  if (layer.record.mask.real.present && (layer.record.mask.flags & 8) != 0) kinds.push_back("layer");
  if (ReadVectorMask(layer.record)) kinds.push_back("vector");
  return kinds;
}

// What an adjustment layer does ("curves", "levels"), empty for any other
// record or one the renderer does not apply.
std::string AdjustmentOf(const Document& doc, const Layer& layer) {
  if (layer.record.kind != PsdKind::kAdjustment) return "";
  const std::unique_ptr<Adjustment> adjustment = ReadAdjustment(layer.record, doc.layout);
  return adjustment ? adjustment->Describe() : "";
}

std::string InfoText(const Document& doc, Reservation* memory) {
  std::string text;
  // Each line as a terminal may show it: the names and keys of the
  // document escaped.
  const auto line = [&](const std::string& content) {
    text += Printable(content) + "\n";
    // Capacity rather than size is reserved, because the string holds that much even where it is
    // not yet filled.
    if (memory) memory->Resize(text.capacity(), Printable(doc.path) + ": listing it");
  };
  size_t folders = 0;
  for (const Layer& layer : doc.layers) folders += layer.isFolder() ? 1 : 0;
  line(doc.path + ": " + std::to_string(doc.width) + "x" + std::to_string(doc.height) + ", " +
       std::to_string(doc.layout.depth) + " bits per channel, " + std::to_string(doc.layers.size()) +
       (doc.layers.size() == 1 ? " record" : " records") + ", " + std::to_string(folders) +
       (folders == 1 ? " folder" : " folders"));
  if (doc.layers.empty()) line("  no layers: only the stored composite");
  // The highest index is one less than the count, so no index has more digits than this and the
  // padding below cannot go negative. With 12 records, index 7 gets three spaces and index 11 two.
  const size_t digits = std::to_string(doc.layers.size()).size();
  const GlobalLight light = ReadGlobalLight(doc.layout);
  for (size_t j = doc.layers.size(); j-- > 0;) {
    const Layer& layer = doc.layers[j];
    const PsdLayerRecord& r = layer.record;
    const std::string index = std::to_string(j);
    std::string entry = std::string(digits + 2 - index.size(), ' ') + index + "  " +
                        std::string(static_cast<size_t>(layer.place.depth) * 2, ' ') + std::string(KindName(r.kind));
    if (r.kind == PsdKind::kFolderEnd) {
      line(entry);
      continue;
    }
    entry += " '" + layer.name() + "'";
    // A record's own hidden flag comes first; the folder is named as the cause only when the
    // record itself is shown.
    if (r.hidden())
      entry += ", hidden";
    else if (!layer.place.visible)
      entry += ", hidden by its folder";
    entry += ": " + BlendName(r.blendMode);
    if (r.opacity < 255) entry += ", opacity " + Percent(r.opacity);
    if (r.fill < 255) entry += ", fill " + Percent(r.fill);
    if (r.clipping != 0) entry += ", clipped";
    // A clipping base's settings stored off, and feathered masks.
    if (IsClippingBase(doc, j)) {
      if (!RecordFlag(r, "clbl", true)) entry += ", clipped layers blended one by one";
      if (!RecordFlag(r, "tsly", true)) entry += ", transparency does not shape it";
    }
    if (r.mask.feather > 0) entry += ", mask feathered " + Radius(r.mask.feather);
    if (r.mask.vectorFeather > 0) entry += ", vector mask feathered " + Radius(r.mask.vectorFeather);
    const Bounds rect = doc.ImageBounds(j);
    char place[96];
    // Offsets carry their sign, as in ", 640x480 at +10-20". Four 64-bit numbers of up to 20
    // characters each, with the text between them, fit in the buffer.
    std::snprintf(place, sizeof place, ", %lldx%lld at %+lld%+lld", static_cast<long long>(rect.width),
                  static_cast<long long>(rect.height), static_cast<long long>(rect.x), static_cast<long long>(rect.y));
    entry += place;
    std::string effects;
    for (const std::string& effect : EffectList(r, light)) effects += (effects.empty() ? "" : "; ") + effect;
    if (!effects.empty()) entry += "; effects: " + effects;
    if (const std::string adjustment = AdjustmentOf(doc, layer); !adjustment.empty()) entry += "; " + adjustment;
    line(entry);
  }
  if (!doc.unreproduced.empty()) line("not reproduced: " + doc.unreproduced);
  return text;
}

// The index is not checked: it must be below the number of layers.
RecordInfo DescribeRecord(const Document& doc, size_t index) {
  const Layer& layer = doc.layers[index];
  RecordInfo info;
  info.index = static_cast<int32_t>(index);
  info.name = layer.name();
  info.path = doc.FolderPath(index);
  info.kind = KindName(layer.record.kind);
  info.visible = layer.place.visible;
  info.opacity = layer.record.opacity;
  info.fill = layer.record.fill;
  info.blend = BlendName(layer.record.blendMode);
  info.rect = doc.ImageBounds(index);
  // What it draws: its pixels' rectangle grown by its effects.
  if (DrawsEffects(layer)) {
    const zinto::host::Rect drawn = EffectsRect(doc, layer);
    info.drawnRect = {drawn.x, drawn.y, drawn.width, drawn.height};
  } else {
    info.drawnRect = info.rect;
  }
  info.effects = EffectList(layer.record, ReadGlobalLight(doc.layout));
  info.clippingBase = ClippingBase(doc, index);
  info.masks = MaskKinds(layer);
  info.adjustment = AdjustmentOf(doc, layer);
  if (const std::optional<FillSettings> fill = ReadFill(layer.record.blocks)) {
    info.fillKind = fill->kind == FillKind::kSolid ? "solid color" : fill->kind == FillKind::kGradient ? "gradient" : "pattern";
  }
  info.unreproduced = layer.unreproduced;
  return info;
}

// With files given, their records must have one entry per layer, in the same order, because they
// are read by layer index.
std::string ManifestJson(const Document& doc, const ManifestFiles* files, Reservation* memory) {
  std::string json = "{\n";
  // Only the last part of the path is written, so the manifest does not show where the document
  // was stored.
  json += "  \"document\": " + JsonString(std::filesystem::path(doc.path).filename().string()) + ",\n";
  json += "  \"width\": " + std::to_string(doc.width) + ",\n";
  json += "  \"height\": " + std::to_string(doc.height) + ",\n";
  json += "  \"unreproduced\": " + JsonString(doc.unreproduced) + ",\n";
  if (files) json += "  \"canvas\": " + FileJson(files->canvas) + ",\n";
  json += "  \"layers\": [";
  for (size_t j = 0; j < doc.layers.size(); ++j) {
    const RecordInfo info = DescribeRecord(doc, j);
    json += j > 0 ? ",\n    {" : "\n    {";
    json += "\"index\": " + std::to_string(info.index);
    json += ", \"name\": " + JsonString(info.name);
    json += ", \"path\": " + List(info.path);
    json += ", \"kind\": " + JsonString(info.kind);
    json += std::string(", \"visible\": ") + (info.visible ? "true" : "false");
    json += ", \"opacity\": " + std::to_string(info.opacity);
    json += ", \"fill\": " + std::to_string(info.fill);
    json += ", \"blend\": " + JsonString(info.blend);
    json += ", \"rect\": " + RectJson(info.rect);
    json += ", \"drawnRect\": " + RectJson(info.drawnRect);
    json += ", \"effects\": " + List(info.effects);
    // Record 0 can be a base, so the test is for zero or more; -1 leaves the key out. Masks,
    // adjustment and fill kind are likewise left out when empty.
    if (info.clippingBase >= 0) json += ", \"clippingBase\": " + std::to_string(info.clippingBase);
    if (!info.masks.empty()) json += ", \"masks\": " + List(info.masks);
    if (!info.adjustment.empty()) json += ", \"adjustment\": " + JsonString(info.adjustment);
    if (!info.fillKind.empty()) json += ", \"fillKind\": " + JsonString(info.fillKind);
    json += ", \"unreproduced\": " + List(info.unreproduced);
    if (files) json += ", \"file\": " + FileJson(files->records[j]);
    json += "}";
    if (memory) memory->Resize(json.capacity(), Printable(doc.path) + ": listing it");
  }
  // Without layers the list closes on the same line, as [].
  json += doc.layers.empty() ? "]" : "\n  ]";
  if (files && !files->ranges.empty()) {
    json += ",\n  \"ranges\": [";
    for (size_t i = 0; i < files->ranges.size(); ++i) {
      const ManifestFiles::Range& range = files->ranges[i];
      // One side has to be a std::string here, since two plain character pointers cannot be added.
      json += (i > 0 ? ",\n    {" : "\n    {") + std::string("\"first\": ") + std::to_string(range.first) +
              ", \"last\": " + std::to_string(range.last) +
              ", \"rect\": " + RectJson({range.rect.x, range.rect.y, range.rect.width, range.rect.height}) +
              ", \"file\": " + JsonString(range.file) + "}";
    }
    json += "\n  ]";
  }
  return json + "\n}\n";
}

}  // namespace psdcomp
