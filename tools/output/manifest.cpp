#include "output/manifest.h"

#include <cstdio>
#include <filesystem>

#include "psd/error.h"

namespace psdcomp {

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (c == '\n') {
      json += "\\n";
    } else if (c == '\t') {
      json += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

namespace {

std::string List(const std::vector<std::string>& items) {
  std::string json = "[";
  for (size_t i = 0; i < items.size(); ++i) json += (i > 0 ? ", " : "") + JsonString(items[i]);
  return json + "]";
}

std::string RectJson(const zinto::host::Rect& r) {
  return "{\"x\": " + std::to_string(r.x) + ", \"y\": " + std::to_string(r.y) + ", \"width\": " +
         std::to_string(r.width) + ", \"height\": " + std::to_string(r.height) + "}";
}

std::string FileJson(const std::optional<std::string>& file) { return file ? JsonString(*file) : "null"; }

std::string Percent(uint8_t value) { return std::to_string((value * 100 + 127) / 255) + " %"; }

}  // namespace

std::string InfoText(const Document& doc) {
  size_t folders = 0;
  for (const Layer& layer : doc.layers) folders += layer.isFolder() ? 1 : 0;
  std::string text = Printable(doc.path) + ": " + std::to_string(doc.width) + "x" + std::to_string(doc.height) + ", " +
                     std::to_string(doc.layout.depth) + " bits per channel, " + std::to_string(doc.layers.size()) +
                     (doc.layers.size() == 1 ? " record" : " records") + ", " + std::to_string(folders) +
                     (folders == 1 ? " folder\n" : " folders\n");
  if (doc.layers.empty()) text += "  no layers: only the stored composite\n";
  const size_t digits = std::to_string(doc.layers.size()).size();
  for (size_t j = doc.layers.size(); j-- > 0;) {
    const Layer& layer = doc.layers[j];
    const PsdLayerRecord& r = layer.record;
    const std::string index = std::to_string(j);
    text += std::string(digits + 2 - index.size(), ' ') + index + "  " +
            std::string(static_cast<size_t>(layer.place.depth) * 2, ' ') + std::string(KindName(r.kind));
    if (r.kind == PsdKind::kFolderEnd) {
      text += "\n";
      continue;
    }
    text += " '" + Printable(layer.name()) + "'";
    if (r.hidden())
      text += ", hidden";
    else if (!layer.place.visible)
      text += ", hidden by its folder";
    text += ": " + BlendName(r.blendMode);
    if (r.opacity < 255) text += ", opacity " + Percent(r.opacity);
    if (r.fill < 255) text += ", fill " + Percent(r.fill);
    if (r.clipping != 0) text += ", clipped";
    const zinto::host::Rect rect = doc.ImageRect(j);
    char place[64];
    std::snprintf(place, sizeof place, ", %dx%d at %+d%+d", rect.width, rect.height, rect.x, rect.y);
    text += place;
    std::string effects;
    for (const PsdEffect& effect : r.effects) effects += (effects.empty() ? "" : ", ") + effect.name + (effect.enabled ? "" : " (off)");
    if (r.effectsUnread) effects += (effects.empty() ? "" : ", ") + std::string("unread effects");
    if (!effects.empty()) text += "; effects: " + effects;
    text += "\n";
  }
  if (!doc.unreproduced.empty()) text += "not reproduced: " + doc.unreproduced + "\n";
  return text;
}

std::vector<RecordInfo> RecordInfos(const Document& doc) {
  std::vector<RecordInfo> infos;
  for (size_t j = 0; j < doc.layers.size(); ++j) {
    const Layer& layer = doc.layers[j];
    RecordInfo& info = infos.emplace_back();
    info.index = static_cast<int32_t>(j);
    info.name = layer.name();
    info.path = doc.FolderPath(j);
    info.kind = KindName(layer.record.kind);
    info.visible = layer.place.visible;
    info.opacity = layer.record.opacity;
    info.fill = layer.record.fill;
    info.blend = BlendName(layer.record.blendMode);
    info.rect = doc.ImageRect(j);
    for (const PsdEffect& effect : layer.record.effects) {
      if (effect.enabled) info.effects.push_back(effect.name);
    }
    info.unreproduced = layer.unreproduced;
  }
  return infos;
}

std::string ManifestJson(const Document& doc, const ManifestFiles* files) {
  std::string json = "{\n";
  json += "  \"document\": " + JsonString(std::filesystem::path(doc.path).filename().string()) + ",\n";
  json += "  \"width\": " + std::to_string(doc.width) + ",\n";
  json += "  \"height\": " + std::to_string(doc.height) + ",\n";
  json += "  \"unreproduced\": " + JsonString(doc.unreproduced) + ",\n";
  if (files) json += "  \"canvas\": " + FileJson(files->canvas) + ",\n";
  json += "  \"layers\": [";
  for (const RecordInfo& info : RecordInfos(doc)) {
    json += info.index > 0 ? ",\n    {" : "\n    {";
    json += "\"index\": " + std::to_string(info.index);
    json += ", \"name\": " + JsonString(info.name);
    json += ", \"path\": " + List(info.path);
    json += ", \"kind\": " + JsonString(info.kind);
    json += std::string(", \"visible\": ") + (info.visible ? "true" : "false");
    json += ", \"opacity\": " + std::to_string(info.opacity);
    json += ", \"fill\": " + std::to_string(info.fill);
    json += ", \"blend\": " + JsonString(info.blend);
    json += ", \"rect\": " + RectJson(info.rect);
    json += ", \"effects\": " + List(info.effects);
    json += ", \"unreproduced\": " + List(info.unreproduced);
    if (files) json += ", \"file\": " + FileJson(files->records[static_cast<size_t>(info.index)]);
    json += "}";
  }
  json += doc.layers.empty() ? "]" : "\n  ]";
  if (files && !files->ranges.empty()) {
    json += ",\n  \"ranges\": [";
    for (size_t i = 0; i < files->ranges.size(); ++i) {
      const ManifestFiles::Range& range = files->ranges[i];
      json += (i > 0 ? ",\n    {" : "\n    {") + std::string("\"first\": ") + std::to_string(range.first) +
              ", \"last\": " + std::to_string(range.last) + ", \"rect\": " + RectJson(range.rect) +
              ", \"file\": " + JsonString(range.file) + "}";
    }
    json += "\n  ]";
  }
  return json + "\n}\n";
}

}  // namespace psdcomp
