#include "output/manifest.h"

#include <cstdio>
#include <filesystem>

#include "psd/effects.h"
#include "psd/error.h"
#include "render/effects.h"

namespace psdcomp {

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  ScanText(
      text,
      [&](std::string_view character) {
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

std::string FileJson(const std::optional<std::string>& file) { return file ? JsonString(*file) : "null"; }

// Each effect of the record with its main settings ("drop shadow: multiply
// 75 %, ..."), those switched off marked so; all marked off when the
// master switch is.
std::vector<std::string> EffectList(const PsdLayerRecord& record, const GlobalLight& light) {
  const LayerEffects all = ReadLayerEffects(record, light);
  std::vector<std::string> list;
  for (const LayerEffect& effect : all.effects) {
    std::string text = DescribeEffect(effect);
    if (!all.enabled && effect.enabled) text += ", off (all effects off)";
    list.push_back(text);
  }
  if (list.empty()) {
    for (const PsdEffect& effect : record.effects) list.push_back(effect.name + (effect.enabled ? "" : ", off"));
  }
  if (record.effectsUnread) list.emplace_back("unread effects");
  return list;
}

std::string Percent(uint8_t value) { return std::to_string((value * 100 + 127) / 255) + " %"; }

}  // namespace

std::string InfoText(const Document& doc, Reservation* memory) {
  std::string text;
  // Each line as a terminal may show it: the names and keys of the
  // document escaped.
  const auto line = [&](const std::string& content) {
    text += Printable(content) + "\n";
    if (memory) memory->Resize(text.capacity(), Printable(doc.path) + ": listing it");
  };
  size_t folders = 0;
  for (const Layer& layer : doc.layers) folders += layer.isFolder() ? 1 : 0;
  line(doc.path + ": " + std::to_string(doc.width) + "x" + std::to_string(doc.height) + ", " +
       std::to_string(doc.layout.depth) + " bits per channel, " + std::to_string(doc.layers.size()) +
       (doc.layers.size() == 1 ? " record" : " records") + ", " + std::to_string(folders) +
       (folders == 1 ? " folder" : " folders"));
  if (doc.layers.empty()) line("  no layers: only the stored composite");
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
    if (r.hidden())
      entry += ", hidden";
    else if (!layer.place.visible)
      entry += ", hidden by its folder";
    entry += ": " + BlendName(r.blendMode);
    if (r.opacity < 255) entry += ", opacity " + Percent(r.opacity);
    if (r.fill < 255) entry += ", fill " + Percent(r.fill);
    if (r.clipping != 0) entry += ", clipped";
    const Bounds rect = doc.ImageBounds(j);
    char place[96];
    std::snprintf(place, sizeof place, ", %lldx%lld at %+lld%+lld", static_cast<long long>(rect.width),
                  static_cast<long long>(rect.height), static_cast<long long>(rect.x), static_cast<long long>(rect.y));
    entry += place;
    std::string effects;
    for (const std::string& effect : EffectList(r, light)) effects += (effects.empty() ? "" : "; ") + effect;
    if (!effects.empty()) entry += "; effects: " + effects;
    line(entry);
  }
  if (!doc.unreproduced.empty()) line("not reproduced: " + doc.unreproduced);
  return text;
}

std::string ManifestJson(const Document& doc, const ManifestFiles* files, Reservation* memory) {
  std::string json = "{\n";
  json += "  \"document\": " + JsonString(std::filesystem::path(doc.path).filename().string()) + ",\n";
  json += "  \"width\": " + std::to_string(doc.width) + ",\n";
  json += "  \"height\": " + std::to_string(doc.height) + ",\n";
  json += "  \"unreproduced\": " + JsonString(doc.unreproduced) + ",\n";
  if (files) json += "  \"canvas\": " + FileJson(files->canvas) + ",\n";
  json += "  \"layers\": [";
  const GlobalLight light = ReadGlobalLight(doc.layout);
  for (size_t j = 0; j < doc.layers.size(); ++j) {
    const Layer& layer = doc.layers[j];
    const std::vector<std::string> effects = EffectList(layer.record, light);
    json += j > 0 ? ",\n    {" : "\n    {";
    json += "\"index\": " + std::to_string(j);
    json += ", \"name\": " + JsonString(layer.name());
    json += ", \"path\": " + List(doc.FolderPath(j));
    json += ", \"kind\": " + JsonString(KindName(layer.record.kind));
    json += std::string(", \"visible\": ") + (layer.place.visible ? "true" : "false");
    json += ", \"opacity\": " + std::to_string(layer.record.opacity);
    json += ", \"fill\": " + std::to_string(layer.record.fill);
    json += ", \"blend\": " + JsonString(BlendName(layer.record.blendMode));
    json += ", \"rect\": " + RectJson(doc.ImageBounds(j));
    // What it draws: its pixels' rectangle grown by its effects.
    if (DrawsEffects(layer)) {
      const zinto::host::Rect drawn = EffectsRect(doc, layer);
      json += ", \"drawnRect\": " + RectJson({drawn.x, drawn.y, drawn.width, drawn.height});
    } else {
      json += ", \"drawnRect\": " + RectJson(doc.ImageBounds(j));
    }
    json += ", \"effects\": " + List(effects);
    json += ", \"unreproduced\": " + List(layer.unreproduced);
    if (files) json += ", \"file\": " + FileJson(files->records[j]);
    json += "}";
    if (memory) memory->Resize(json.capacity(), Printable(doc.path) + ": listing it");
  }
  json += doc.layers.empty() ? "]" : "\n  ]";
  if (files && !files->ranges.empty()) {
    json += ",\n  \"ranges\": [";
    for (size_t i = 0; i < files->ranges.size(); ++i) {
      const ManifestFiles::Range& range = files->ranges[i];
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
