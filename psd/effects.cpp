/*
 * Turns the effect blocks of a layer record into one LayerEffects list, and words a finished
 * effect as a line of text. ReadLayerEffects picks the block: a descriptor goes to
 * ReadEffectsDescriptor, which builds each entry with ReadEffect, while the older binary block
 * goes to ReadLegacyEffects; both fill the same LayerEffect fields. Both need the document's
 * GlobalLight beforehand, from ReadGlobalLight, because its angles are copied into the effects
 * that follow it. Stored percentages and opacity bytes become fractions, so 75 % is held as 0.75,
 * and missing values leave defaults instead of failing. DescribeEffect works on the result alone
 * and reads no file data.
 */
#include "psd/effects.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "psd/bytes.h"
#include "psd/tree.h"

namespace psdcomp {
namespace {

// Replaces NaN and infinities, which a descriptor's floating-point numbers can hold.
double Finite(double value, double fallback) { return std::isfinite(value) ? value : fallback; }
double Clamped(double value, double low, double high, double fallback) {
  // The fallback goes in before the clamp because std::clamp hands a NaN back unchanged: its
  // comparisons with both limits are false.
  return std::clamp(Finite(value, fallback), low, high);
}

// Descriptor blend mode values and the record keys they are.
constexpr std::pair<std::string_view, std::string_view> kModes[] = {
    {"Nrml", "norm"},         {"Dslv", "diss"},         {"Drkn", "dark"},        {"Mltp", "mul "},
    {"CBrn", "idiv"},         {"linearBurn", "lbrn"},   {"darkerColor", "dkCl"}, {"Lghn", "lite"},
    {"Scrn", "scrn"},         {"CDdg", "div "},         {"linearDodge", "lddg"}, {"lighterColor", "lgCl"},
    {"Ovrl", "over"},         {"SftL", "sLit"},         {"HrdL", "hLit"},        {"vividLight", "vLit"},
    {"linearLight", "lLit"},  {"pinLight", "pLit"},     {"hardMix", "hMix"},     {"Dfrn", "diff"},
    {"Xclu", "smud"},         {"blendSubtraction", "fsub"}, {"blendDivide", "fdiv"}, {"H   ", "hue "},
    {"Strt", "sat "},         {"Clr ", "colr"},         {"Lmns", "lum "},
};

// The key need not end in a zero, so at most four characters are copied and the terminator is set
// here. Keys are four characters with their padding spaces ("mul "); a shorter one would leave the
// old characters in the rest of the array.
void SetMode(char (&mode)[5], std::string_view key) {
  std::copy_n(key.data(), std::min<size_t>(4, key.size()), mode);
  mode[4] = 0;
}

// Points are held to 0..255 on both axes and sorted by x, whatever their stored order. The result
// has either no points, which Contour::linear() takes as the straight line, or at least two.
Contour ReadContour(const DescriptorValue& shape) {
  Contour contour;
  contour.name = std::string(shape.Text("Nm  "));
  for (const DescriptorValue& point : shape["Crv "].list) {
    if (point.type != DescriptorType::kObject) continue;
    // The file stores whether the curve is continuous at the point and the third field holds the
    // opposite, so a point without the flag gets false.
    contour.points.push_back({Clamped(point.Number("Hrzn"), 0, 255, 0), Clamped(point.Number("Vrtc"), 0, 255, 0),
                              !point.Bool("Cnty", true)});
  }
  // Stable, so points that share an x keep their stored order, and with it the direction of a
  // vertical step.
  std::ranges::stable_sort(contour.points, {}, &ContourPoint::x);
  // One point defines no curve; dropping it makes the contour count as linear.
  if (contour.points.size() < 2) contour.points.clear();
  return contour;
}

// Null without a pattern object, in which case the caller leaves the effect's paint as it was. The
// pixels are not read here, only the pattern's id and name and how it is placed.
std::optional<PatternFill> ReadPatternSettings(const DescriptorValue& d) {
  const DescriptorValue& pattern = d["Ptrn"];
  if (pattern.type != DescriptorType::kObject) return std::nullopt;
  PatternFill fill;
  fill.id = pattern.Text("Idnt");
  fill.name = pattern.Text("Nm  ");
  // Stored in percent and kept as a factor: 1 to 10000 % becomes 0.01 to 100, so the scale is
  // never zero.
  fill.scale = Clamped(d.Number("Scl ", 100), 1, 10000, 100) / 100;
  fill.angle = Finite(d.Number("Angl", 0), 0);
  fill.phaseX = Clamped(d["phase"].Number("Hrzn"), -1e6, 1e6, 0);
  fill.phaseY = Clamped(d["phase"].Number("Vrtc"), -1e6, 1e6, 0);
  fill.align = d.Bool("Algn", true);
  return fill;
}

// Links an effect kind to its descriptor keys: `key` holds a single effect, `multiKey` a list of
// them. An empty multiKey means that the kind has no list form, and must be tested for before it
// is compared with an item's key.
struct Kind {
  std::string_view key, multiKey;
  EffectKind kind;
};
constexpr Kind kKinds[] = {
    {"DrSh", "dropShadowMulti", EffectKind::kDropShadow},   {"IrSh", "innerShadowMulti", EffectKind::kInnerShadow},
    {"OrGl", "", EffectKind::kOuterGlow},                   {"IrGl", "", EffectKind::kInnerGlow},
    {"ebbl", "", EffectKind::kBevel},                       {"ChFX", "", EffectKind::kSatin},
    {"SoFi", "solidFillMulti", EffectKind::kColorOverlay},  {"GrFl", "gradientFillMulti", EffectKind::kGradientOverlay},
    {"patternFill", "", EffectKind::kPatternOverlay},       {"FrFX", "frameFXMulti", EffectKind::kStroke},
};

// One effect's descriptor; null when it is not present.
std::optional<LayerEffect> ReadEffect(EffectKind kind, const DescriptorValue& d, const GlobalLight& light) {
  // An effect without the "present" flag counts as present. One that is present but switched off
  // is still returned, with enabled false, so that it can be described.
  if (d.type != DescriptorType::kObject || !d.Bool("present", true)) return std::nullopt;
  LayerEffect e;
  e.kind = kind;
  e.enabled = d.Bool("enab", true);
  const bool bevel = kind == EffectKind::kBevel;
  // Defaults that differ by kind, set before the descriptor is read so that its values replace
  // them only where it has any.
  switch (kind) {
    case EffectKind::kDropShadow:
    case EffectKind::kInnerShadow:
      SetMode(e.mode, "mul ");
      e.opacity = 0.75;
      break;
    case EffectKind::kOuterGlow:
      SetMode(e.mode, "scrn");
      e.opacity = 0.75;
      break;
    default:
      break;
  }
  // A missing mode keeps the default set above, while a mode that is stored but unknown becomes
  // "norm" through ModeKeyOfEnum.
  if (const std::string_view mode = d.Text("Md  "); !mode.empty()) SetMode(e.mode, ModeKeyOfEnum(mode));
  // The default goes in as a percentage and comes out as a fraction: a drop shadow without a
  // stored opacity passes 75 and gets 0.75 back. A stored value that is not finite becomes 100 %.
  e.opacity = Clamped(d.Number("Opct", e.opacity * 100), 0, 100, 100) / 100;
  if (std::optional<FillColor> color = ReadFillColor(d["Clr "])) e.color = *color;
  // Glows and strokes may paint a gradient or a pattern instead.
  if (kind == EffectKind::kGradientOverlay ||
      ((kind == EffectKind::kOuterGlow || kind == EffectKind::kInnerGlow) && d["Grad"].present() &&
       !d["Clr "].present()) ||
      (kind == EffectKind::kStroke && d.Text("PntT") == "GrFl")) {
    // The paint changes only when the gradient can be read; otherwise the effect keeps its colour
    // and its default paint.
    if (std::optional<GradientFill> gradient = ReadGradientFill(d)) {
      e.gradient = std::move(*gradient);
      e.paint = EffectPaint::kGradient;
    }
  }
  if (kind == EffectKind::kPatternOverlay || (kind == EffectKind::kStroke && d.Text("PntT") == "Ptrn")) {
    if (std::optional<PatternFill> pattern = ReadPatternSettings(d)) {
      e.pattern = std::move(*pattern);
      e.paint = EffectPaint::kPattern;
    }
  }
  e.globalLight = d.Bool("uglg", false);
  e.angle = Finite(d.Number("lagl", 120), 120);
  e.altitude = Clamped(d.Number("Lald", 30), 0, 90, 30);
  // The document's light replaces the effect's own angle and altitude, so this must follow the
  // reading of both. From here on, users of the effect need not look at globalLight to know its
  // direction.
  if (e.globalLight) e.angle = light.angle, e.altitude = light.altitude;
  e.distance = Clamped(d.Number("Dstn"), 0, 30000, 0);
  e.spread = Clamped(d.Number("Ckmt"), 0, 100, 0) / 100;
  // Sizes within the editor's own limits (250 pixels).
  e.size = Clamped(d.Number(kind == EffectKind::kStroke ? "Sz  " : "blur"), 0, 250, 0);
  e.noise = Clamped(d.Number("Nose"), 0, 100, 0) / 100;
  e.jitter = Clamped(d.Number("ShdN"), 0, 100, 0) / 100;
  e.range = Clamped(d.Number("Inpr", 50), 0, 100, 50) / 100;
  // Satin keeps its contour under the key that a bevel uses for its shape contour, which is read
  // separately below.
  e.contour = ReadContour(d[kind == EffectKind::kSatin ? "MpgS" : "TrnS"]);
  e.antiAlias = d.Bool(bevel ? "antialiasGloss" : "AntA", false);
  e.knocksOut = d.Bool("layerConceals", true);
  e.invert = d.Bool("Invr", false);
  e.technique = d.Text("GlwT") == "PrBL" ? GlowTechnique::kPrecise : GlowTechnique::kSofter;
  e.source = d.Text("glwS") == "SrcC" ? GlowSource::kCenter : GlowSource::kEdge;
  const std::string_view position = d.Text("Styl");
  // A missing or unknown position counts as outside.
  e.position = position == "InsF"   ? StrokePosition::kInside
               : position == "CtrF" ? StrokePosition::kCenter
                                    : StrokePosition::kOutside;
  // The remaining fields are read for a bevel alone and keep their defaults in the other kinds.
  if (bevel) {
    const std::string_view style = d.Text("bvlS");
    e.style = style == "OtrB"           ? BevelStyle::kOuter
              : style == "Embs"         ? BevelStyle::kEmboss
              : style == "PlEb"         ? BevelStyle::kPillow
              : style == "strokeEmboss" ? BevelStyle::kStrokeEmboss
                                        : BevelStyle::kInner;
    const std::string_view technique = d.Text("bvlT");
    e.bevelTechnique = technique == "PrBL"   ? BevelTechnique::kChiselHard
                       : technique == "Slmt" ? BevelTechnique::kChiselSoft
                                             : BevelTechnique::kSmooth;
    // A factor from 0 to 10: a stored 250 % becomes 2.5.
    e.depth = Clamped(d.Number("srgR", 100), 0, 1000, 100) / 100;
    e.down = d.Text("bvlD") == "Out ";
    e.soften = Clamped(d.Number("Sftn"), 0, 250, 0);
    if (const std::string_view mode = d.Text("hglM"); !mode.empty()) SetMode(e.highlightMode, ModeKeyOfEnum(mode));
    if (const std::string_view mode = d.Text("sdwM"); !mode.empty()) SetMode(e.shadowMode, ModeKeyOfEnum(mode));
    if (std::optional<FillColor> color = ReadFillColor(d["hglC"])) e.highlightColor = *color;
    if (std::optional<FillColor> color = ReadFillColor(d["sdwC"])) e.shadowColor = *color;
    e.highlightOpacity = Clamped(d.Number("hglO", 75), 0, 100, 75) / 100;
    e.shadowOpacity = Clamped(d.Number("sdwO", 75), 0, 100, 75) / 100;
    e.useShapeContour = d.Bool("useShape", false);
    e.shapeContour = ReadContour(d["MpgS"]);
    e.shapeAntiAlias = d.Bool("AntA", false);
    e.glossAntiAlias = d.Bool("antialiasGloss", false);
  }
  return e;
}

// The legacy block, lrFX: a version, a count, then each effect's key and
// data (fixed layouts; colours as a space and four 16-bit components).
struct Legacy {
  // The reader only views the block, whose bytes must outlive it. Each read checks the bytes left
  // before it moves `pos`, so a failed read throws std::out_of_range and leaves the position where
  // it was.
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  bool Has(size_t n) const { return pos + n <= bytes.size(); }
  // Reads an unsigned big-endian number of n bytes; callers cast the result to int32_t where the
  // field is signed.
  uint64_t U(int n) {
    if (!Has(static_cast<size_t>(n))) throw std::out_of_range("lrFX");
    const uint64_t v = ReadBigEndian(bytes.data() + pos, n);
    pos += static_cast<size_t>(n);
    return v;
  }
  std::string Key() {
    if (!Has(4)) throw std::out_of_range("lrFX");
    std::string key(reinterpret_cast<const char*>(bytes.data() + pos), 4);
    pos += 4;
    return key;
  }
  // A size in pixels: whole, or 16.16 fixed point in later versions.
  double Size() {
    // Values up to 65535 are taken as whole pixels and larger ones as fixed point: 5 gives 5, and
    // 327680 (5 x 65536) gives 5 as well. The result is held to 0..250, so negative sizes become
    // 0.
    const auto v = static_cast<int32_t>(U(4));
    return std::clamp(std::abs(v) > 0xFFFF ? v / 65536.0 : v, 0.0, 250.0);
  }
  // Takes 10 bytes, the count that callers test with Has(10) before reading an optional second
  // colour.
  FillColor Color() {
    U(2);  // colour space: RGB
    // Keeps the high byte of each 16-bit component, so 0xFF00 gives 255. The initialisers run left
    // to right, which keeps the reads in the order red, green, blue.
    const double r = static_cast<double>(U(2) >> 8), g = static_cast<double>(U(2) >> 8),
                 b = static_cast<double>(U(2) >> 8);
    U(2);
    return {r, g, b};
  }
  std::string Mode() {
    // The mode key follows a four-byte signature, which has to be consumed though it is not
    // checked.
    Key();  // 8BIM
    return Key();
  }
};

// Damage costs as little as possible: an effect that ends early is skipped alone, and a block that
// ends early keeps the effects read before it. The inner try serves the first case, the outer one
// the second.
LayerEffects ReadLegacyEffects(std::span<const uint8_t> block, const GlobalLight& light) {
  LayerEffects all;
  all.legacy = true;
  Legacy in{block};
  try {
    in.U(2);
    const uint64_t count = in.U(2);
    // Each entry starts with 12 bytes (signature, key and length, four each), so the loop ends at
    // the last whole header even when the count promises more.
    for (uint64_t i = 0; i < count && in.Has(12); ++i) {
      in.Key();  // 8BIM
      const std::string key = in.Key();
      const size_t length = static_cast<size_t>(in.U(4));
      // A length that runs past the block leaves no way to find the next entry.
      if (!in.Has(length)) break;
      // Each effect gets a reader limited to its own bytes, so a short one cannot read into its
      // neighbour. The outer position moves on before the fields are parsed, so every `continue`
      // below lands on the next entry, however much of this one was read.
      Legacy data{block.subspan(in.pos, length)};
      in.pos += length;
      LayerEffect e;
      try {
        // The common state is not an effect: it carries the switch for all of them and adds
        // nothing to the list.
        if (key == "cmnS") {
          data.U(4);
          all.enabled = data.U(1) != 0;
          continue;
        }
        if (key == "dsdw" || key == "isdw") {
          e.kind = key == "dsdw" ? EffectKind::kDropShadow : EffectKind::kInnerShadow;
          data.U(4);
          e.size = data.Size();
          data.U(4);  // intensity
          e.angle = static_cast<int32_t>(data.U(4));
          e.distance = data.Size();
          e.color = data.Color();
          SetMode(e.mode, data.Mode());
          e.enabled = data.U(1) != 0;
          e.globalLight = data.U(1) != 0;
          // An opacity is one byte here, not a percentage: 255 gives 1 and 191 about 0.749.
          e.opacity = static_cast<double>(data.U(1)) / 255;
          // When the entry has room for a second colour, that one replaces the first.
          if (data.Has(10)) e.color = data.Color();
        } else if (key == "oglw" || key == "iglw") {
          e.kind = key == "oglw" ? EffectKind::kOuterGlow : EffectKind::kInnerGlow;
          const uint64_t version = data.U(4);
          e.size = data.Size();
          data.U(4);
          e.color = data.Color();
          SetMode(e.mode, data.Mode());
          e.enabled = data.U(1) != 0;
          e.opacity = static_cast<double>(data.U(1)) / 255;
          // The version is tested before the byte is read, so other glows do not consume it;
          // otherwise the colour after it would be read one byte off.
          if (version == 2 && e.kind == EffectKind::kInnerGlow) e.source = data.U(1) != 0 ? GlowSource::kCenter : GlowSource::kEdge;
          if (data.Has(10)) e.color = data.Color();
        } else if (key == "bevl") {
          e.kind = EffectKind::kBevel;
          const uint64_t version = data.U(4);
          e.angle = static_cast<int32_t>(data.U(4));
          e.depth = std::clamp(data.Size() / 100, 0.0, 10.0);
          e.size = data.Size();
          SetMode(e.highlightMode, data.Mode());
          SetMode(e.shadowMode, data.Mode());
          e.highlightColor = data.Color();
          e.shadowColor = data.Color();
          const uint64_t style = data.U(1);
          e.style = style == 1   ? BevelStyle::kOuter
                    : style == 3 ? BevelStyle::kEmboss
                    : style == 4 ? BevelStyle::kPillow
                                 : BevelStyle::kInner;
          e.highlightOpacity = static_cast<double>(data.U(1)) / 255;
          e.shadowOpacity = static_cast<double>(data.U(1)) / 255;
          e.enabled = data.U(1) != 0;
          e.globalLight = data.U(1) != 0;
          e.down = data.U(1) != 0;
          // Two colours of 10 bytes each, highlight first, replace those read above; both must fit
          // or neither is taken.
          if (version == 2 && data.Has(20)) e.highlightColor = data.Color(), e.shadowColor = data.Color();
        } else if (key == "sofi") {
          e.kind = EffectKind::kColorOverlay;
          data.U(4);
          SetMode(e.mode, data.Mode());
          e.color = data.Color();
          e.opacity = static_cast<double>(data.U(1)) / 255;
          e.enabled = data.U(1) != 0;
          if (data.Has(10)) e.color = data.Color();
        } else {
          continue;
        }
      } catch (const std::out_of_range&) {
        continue;  // an effect cut short is left out
      }
      // Done after parsing because globalLight comes later in the data than the angle it
      // overrides. The entries store no altitude, so without the global light the default stays.
      if (e.globalLight) e.angle = light.angle, e.altitude = light.altitude;
      all.effects.push_back(std::move(e));
    }
  } catch (const std::out_of_range&) {
    // what was read stands
  }
  return all;
}

// The first byte of the block is the flag; a block that is missing or empty gives the fallback.
bool BlockFlag(const PsdLayerRecord& record, std::string_view key, bool fallback) {
  const PsdBlock* block = FindBlock(record.blocks, key);
  if (!block || block->data.empty()) return fallback;
  return block->data[0] != 0;
}

}  // namespace

// The switch has no default, so compilers can warn when a new kind is not named here.
// DescribeEffect relies on the names holding no colon.
const char* EffectName(EffectKind kind) {
  switch (kind) {
    case EffectKind::kDropShadow: return "drop shadow";
    case EffectKind::kInnerShadow: return "inner shadow";
    case EffectKind::kOuterGlow: return "outer glow";
    case EffectKind::kInnerGlow: return "inner glow";
    case EffectKind::kBevel: return "bevel";
    case EffectKind::kSatin: return "satin";
    case EffectKind::kColorOverlay: return "color overlay";
    case EffectKind::kGradientOverlay: return "gradient overlay";
    case EffectKind::kPatternOverlay: return "pattern overlay";
    case EffectKind::kStroke: return "stroke";
  }
  return "effect";
}

// True for no points, or for exactly the two end points (0, 0) and (255, 255). A straight line
// with an extra point on it does not count.
bool Contour::linear() const {
  if (points.empty()) return true;
  return points.size() == 2 && points[0].x == 0 && points[0].y == 0 && points[1].x == 255 && points[1].y == 255;
}

bool LayerEffects::drawn() const {
  // The switch for all effects overrides their own; an empty list gives false.
  return enabled && std::ranges::any_of(effects, &LayerEffect::enabled);
}

// An exact match, including the padding spaces of names such as "Clr ". Unknown names fall back to
// normal blending instead of failing.
std::string ModeKeyOfEnum(std::string_view value) {
  for (const auto& [name, key] : kModes) {
    if (name == value) return std::string(key);
  }
  return "norm";
}

GlobalLight ReadGlobalLight(const PsdLayout& layout) {
  GlobalLight light;
  const auto read = [&](std::string_view id, double& value) {
    const PsdBlock* block = FindBlock(layout.resources, id);
    // The cast restores the sign: 0xFFFFFFE2 is -30 degrees. A block that is missing or shorter
    // than four bytes leaves the default.
    if (block && block->data.size() >= 4) value = static_cast<int32_t>(ReadBigEndian(block->data.data(), 4));
  };
  read("1037", light.angle);
  read("1049", light.altitude);
  // Only the altitude is limited; the angle stays as stored.
  light.altitude = std::clamp(light.altitude, 0.0, 90.0);
  return light;
}

// The effects keep the order of the descriptor's items, and within a list the order of its
// entries. Items that match no kind are passed over.
LayerEffects ReadEffectsDescriptor(const DescriptorValue& root, const GlobalLight& light) {
  LayerEffects all;
  all.enabled = root.Bool("masterFXSwitch", true);
  // The scale is kept beside the effects as a factor from 0.01 to 10; the sizes and distances in
  // the list are not multiplied by it here.
  all.scale = Clamped(root.Number("Scl ", 100), 1, 1000, 100) / 100;
  for (const DescriptorItem& item : root.items) {
    const auto kind = std::ranges::find_if(kKinds, [&](const Kind& k) {
      // Without the test for an empty multiKey, an item with an empty key would match the first
      // kind that has no list form.
      return k.key == item.key || (!k.multiKey.empty() && k.multiKey == item.key);
    });
    if (kind == std::end(kKinds)) continue;
    if (item.key == kind->multiKey) {
      for (const DescriptorValue& one : item.value.list) {
        if (std::optional<LayerEffect> e = ReadEffect(kind->kind, one, light)) all.effects.push_back(std::move(*e));
      }
    } else if (std::optional<LayerEffect> e = ReadEffect(kind->kind, item.value, light)) {
      // A kind stored both alone and as a list: the list holds all of them.
      const bool listed = !kind->multiKey.empty() && root.Find(kind->multiKey) != nullptr;
      // With both forms stored, adding the single one too would enter the same effect twice.
      if (!listed) all.effects.push_back(std::move(*e));
    }
  }
  return all;
}

// Prefers "lmfx", then "lfx2", then the older "lrFX". The last is also used when the descriptor
// block found has no more than its four leading bytes.
LayerEffects ReadLayerEffects(const PsdLayerRecord& record, const GlobalLight& light) {
  LayerEffects all;
  const PsdBlock* block = FindBlock(record.blocks, "lmfx");
  if (!block) block = FindBlock(record.blocks, "lfx2");
  if (block && block->data.size() > 4) {
    // The first four bytes come before the versioned descriptor and are skipped; the size test
    // above ensures that something follows them.
    const Descriptor d = ReadVersionedDescriptor(std::span(block->data).subspan(4));
    all = ReadEffectsDescriptor(d.root, light);
  } else if (const PsdBlock* legacy = FindBlock(record.blocks, "lrFX")) {
    all = ReadLegacyEffects(legacy->data, light);
  } else {
    // Without any effects block the flags below are not looked up and keep their defaults.
    return all;
  }
  all.interiorAsGroup = BlockFlag(record, "infx", false);
  all.layerMaskHides = BlockFlag(record, "lmgm", false);
  all.vectorMaskHides = BlockFlag(record, "vmgm", false);
  return all;
}

namespace {

// Four significant digits without trailing zeros: 2.50 gives "2.5".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// Components are expected in 0..255 and rounded to the nearest whole: 255, 127.6 and 0 give
// "#FF8000".
std::string ColorText(const FillColor& c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<unsigned>(std::lround(c.r)),
                static_cast<unsigned>(std::lround(c.g)), static_cast<unsigned>(std::lround(c.b)));
  return text;
}

// Rounded to a tenth of a percent: 191/255 is 0.74902, which rounds to 749 thousandths and gives
// "74.9 %".
std::string Percent(double fraction) { return Number(std::round(fraction * 1000) / 10) + " %"; }

}  // namespace

// Gives the effect's name, a colon, then its parts separated by commas. The blend mode and paint
// come first, then what matters to the kind, then the contour, the noise and "off" where they
// apply.
std::string DescribeEffect(const LayerEffect& e) {
  std::string text = EffectName(e.kind);
  // The first part is recognised by the text having no colon yet, so the order of the calls alone
  // decides which part follows the name.
  const auto add = [&](const std::string& part) { text += (text.find(':') == std::string::npos ? ": " : ", ") + part; };
  const auto paint = [&] {
    if (e.paint == EffectPaint::kGradient)
      add("gradient");
    else if (e.paint == EffectPaint::kPattern)
      add("pattern '" + (e.pattern.name.empty() ? e.pattern.id : e.pattern.name) + "'");
    else
      add(ColorText(e.color));
  };
  // A bevel has no single mode and paint to show; its highlight and shadow are worded with their
  // own in the switch.
  if (e.kind != EffectKind::kBevel) {
    add(BlendName(e.mode) + " " + Percent(e.opacity));
    paint();
  }
  switch (e.kind) {
    case EffectKind::kDropShadow:
    case EffectKind::kInnerShadow:
    case EffectKind::kSatin:
      add(Number(e.angle) + "°" + (e.globalLight ? " (global)" : ""));
      add("distance " + Number(e.distance));
      // Spread and choke share one field; only the word differs, for effects inside the layer.
      if (e.spread > 0) add((e.kind == EffectKind::kInnerShadow ? "choke " : "spread ") + Percent(e.spread));
      add("size " + Number(e.size));
      break;
    case EffectKind::kOuterGlow:
    case EffectKind::kInnerGlow:
      add(e.technique == GlowTechnique::kPrecise ? "precise" : "softer");
      if (e.kind == EffectKind::kInnerGlow) add(e.source == GlowSource::kCenter ? "center" : "edge");
      if (e.spread > 0) add((e.kind == EffectKind::kInnerGlow ? "choke " : "spread ") + Percent(e.spread));
      add("size " + Number(e.size));
      add("range " + Percent(e.range));
      break;
    case EffectKind::kStroke:
      add(e.position == StrokePosition::kInside ? "inside" : e.position == StrokePosition::kCenter ? "center" : "outside");
      add("size " + Number(e.size));
      break;
    case EffectKind::kBevel: {
      // Both tables are indexed by the enumerators' values, so their order must follow the
      // declarations of BevelStyle and BevelTechnique. A new enumerator needs an entry here, or
      // the index would run past the table.
      static constexpr const char* kStyles[] = {"outer bevel", "inner bevel", "emboss", "pillow emboss", "stroke emboss"};
      static constexpr const char* kTechniques[] = {"smooth", "chisel hard", "chisel soft"};
      add(kStyles[static_cast<int>(e.style)]);
      add(kTechniques[static_cast<int>(e.bevelTechnique)]);
      add("depth " + Percent(e.depth));
      add(e.down ? "down" : "up");
      add("size " + Number(e.size));
      if (e.soften > 0) add("soften " + Number(e.soften));
      add(Number(e.angle) + "°/" + Number(e.altitude) + "°" + (e.globalLight ? " (global)" : ""));
      add("highlight " + BlendName(e.highlightMode) + " " + ColorText(e.highlightColor) + " " + Percent(e.highlightOpacity));
      add("shadow " + BlendName(e.shadowMode) + " " + ColorText(e.shadowColor) + " " + Percent(e.shadowOpacity));
      break;
    }
    default:
      break;
  }
  // Only a contour that changes something is named; for a color overlay it is never mentioned.
  if (!e.contour.linear() && e.kind != EffectKind::kColorOverlay) add("contour '" + e.contour.name + "'");
  if (e.noise > 0) add("noise " + Percent(e.noise));
  if (!e.enabled) add("off");
  return text;
}

}  // namespace psdcomp
