/*
 * Lists in words what drawing a document will lose: effects, unknown blend modes and adjustments
 * that cannot be read. One pass over the layers writes each visible layer's own notes and,
 * alongside, counts equal losses for the whole document. Those counts are then joined into a
 * single line, grouped by kind of loss.
 */
#include "render/undrawn.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "psd/error.h"
#include "render/adjustment.h"
#include "render/blend_modes.h"

namespace psdcomp {
namespace {

std::string Plural(int count, const std::string& what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// The usual name of an adjustment by the key of its block.
std::string AdjustmentName(const PsdLayerRecord& record) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"brit", "brightness/contrast"}, {"levl", "levels"},         {"curv", "curves"},
      {"expA", "exposure"},            {"vibA", "vibrance"},       {"hue2", "hue/saturation"},
      {"hue ", "hue/saturation"},      {"blnc", "color balance"},  {"blwh", "black & white"},
      {"phfl", "photo filter"},        {"mixr", "channel mixer"},  {"clrL", "color lookup"},
      {"nvrt", "invert"},              {"post", "posterize"},      {"thrs", "threshold"},
      {"grdm", "gradient map"},        {"selc", "selective color"}};
  // The table's order decides when a record carries several of these blocks: the first key found
  // names it.
  for (const auto& [key, name] : kNames) {
    if (FindBlock(record.blocks, key)) return std::string(name);
  }
  return "adjustment";
}

}  // namespace

void NoteUndrawn(Document& doc) {
  // Per kind of loss, the things lost in order of first appearance and their counts.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> lost = {
      {"not drawn", {}}, {"laid as normal", {}}, {"not applied", {}}};
  // `kind` is an index into `lost`, so the 0, 1 and 2 passed below must follow the order of its
  // entries.
  const auto add = [&](size_t kind, const std::string& what) {
    auto& counts = lost[kind].second;
    const auto it = std::ranges::find(counts, what, &std::pair<std::string, int>::first);
    if (it == counts.end())
      counts.emplace_back(what, 1);
    else
      ++it->second;
  };
  doc.unreproduced.clear();
  const GlobalLight light = ReadGlobalLight(doc.layout);
  for (Layer& layer : doc.layers) {
    // Cleared before the visibility test, so a layer that is now hidden keeps no notes from an
    // earlier call.
    layer.unreproduced.clear();
    const PsdLayerRecord& r = layer.record;
    if (!layer.place.visible || r.kind == PsdKind::kFolderEnd) continue;
    const std::string noun = layer.isFolder() ? "group" : "layer";
    // What the renderer draws of the effects (render/effects.h): all of a
    // bare layer's but a stroke emboss; none of a folder's or of a layer
    // the tool's decoder did not decode.
    const LayerEffects effects = ReadLayerEffects(r, light);
    const bool drawn = DecodesBare(doc.layout, layer, effects);
    for (const LayerEffect& effect : effects.effects) {
      // An effect counts as lost only if both its own switch and the one for the layer's whole set
      // are on.
      if (!effect.enabled || !effects.enabled) continue;
      const bool strokeEmboss = effect.kind == EffectKind::kBevel && effect.style == BevelStyle::kStrokeEmboss;
      // A stroke emboss is reported even where the layer's other effects are drawn.
      if (drawn && !strokeEmboss) continue;
      const std::string name = strokeEmboss ? "stroke emboss" : EffectName(effect.kind);
      layer.unreproduced.push_back(name + " not drawn");
      add(0, name);
    }
    if (r.effectsUnread) {
      layer.unreproduced.push_back("effects not drawn");
      add(0, "unread effects block");
    }
    if (!BlendModeOfKey(r.blendMode)) {
      // The length is given because the key is four bytes, read without counting on a terminator.
      const std::string key = "'" + Printable(std::string_view(r.blendMode, 4)) + "'";
      layer.unreproduced.push_back("unknown blend mode " + key + " laid as normal");
      // The " in " in this text matters: the summary below splits there to place the plural.
      add(1, "layer in the unknown mode " + key);
    }
    if (r.kind == PsdKind::kAdjustment && !ReadAdjustment(r, doc.layout)) {
      const std::string name = AdjustmentName(r);
      layer.unreproduced.push_back(name + " not applied");
      add(2, name + " adjustment layer");
    }
  }
  for (const auto& [kind, counts] : lost) {
    if (counts.empty()) continue;
    std::string part = kind + ": ";
    for (size_t i = 0; i < counts.size(); ++i) {
      const auto& [what, count] = counts[i];
      // "1 vibrance adjustment layer", "2 layers in the unknown mode 'xxxx'"
      const size_t in = what.find(" in ");
      // The "s" belongs to the noun, not the end of the phrase: for "layer in the unknown mode
      // 'xxxx'" `in` is 5, so "layer" is made plural and the rest follows unchanged.
      part += (i > 0 ? ", " : "") +
              (in == std::string::npos ? Plural(count, what) : Plural(count, what.substr(0, in)) + what.substr(in));
    }
    // Kinds with no losses were skipped, so "; " stands only between parts that have text, and the
    // line stays empty when nothing is lost.
    doc.unreproduced += (doc.unreproduced.empty() ? "" : "; ") + part;
  }
}

}  // namespace psdcomp
