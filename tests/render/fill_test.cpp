// Fill layers: the descriptor reader on bytes built by hand (every type,
// nesting, hostile lengths, counts and depth), the fill and pattern
// readers, gradients against values worked out by hand, pattern tiling, and
// real documents' fills against the pixels the editor stored with them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "psd/descriptor.h"
#include "psd/document.h"
#include "psd/fill.h"
#include "psd/pattern.h"
#include "render/effects.h"
#include "render/fill.h"

namespace psdcomp {
namespace {

// Big-endian bytes as the editor writes descriptors and patterns.
class Bytes {
 public:
  Bytes& U8(uint32_t v) { return Push(v, 1); }
  Bytes& U16(uint32_t v) { return Push(v, 2); }
  Bytes& U32(uint32_t v) { return Push(v, 4); }
  Bytes& U64(uint64_t v) { return Push(v, 8); }
  Bytes& Double(double v) { return U64(std::bit_cast<uint64_t>(v)); }
  Bytes& Raw(std::string_view text) {
    for (const char c : text) bytes.push_back(static_cast<uint8_t>(c));
    return *this;
  }
  Bytes& Append(const Bytes& other) {
    bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
    return *this;
  }
  // A key or class id: four characters as 0 and the code, longer ones with
  // their length.
  Bytes& Id(std::string_view id) { return (id.size() == 4 ? U32(0) : U32(static_cast<uint32_t>(id.size()))).Raw(id); }
  // A Unicode string of ASCII text, with its terminating NUL.
  Bytes& Unicode(std::string_view text) {
    U32(static_cast<uint32_t>(text.size() + 1));
    for (const char c : text) U16(static_cast<uint8_t>(c));
    return U16(0);
  }
  // An object's body: its class name and id and its item count.
  Bytes& ObjectHead(std::string_view classId, uint32_t items, std::string_view name = "") {
    return Unicode(name).Id(classId).U32(items);
  }
  Bytes& Key(std::string_view key, std::string_view type) { return Id(key).Raw(type); }

  std::vector<uint8_t> bytes;

 private:
  Bytes& Push(uint64_t v, int size) {
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
  }
};

// The tagged block form: version 16, then the descriptor.
std::vector<uint8_t> Versioned(const Bytes& descriptor) {
  Bytes block;
  block.U32(16).Append(descriptor);
  return block.bytes;
}

Bytes RgbColor(double r, double g, double b) {
  Bytes color;
  color.ObjectHead("RGBC", 3).Key("Rd  ", "doub").Double(r).Key("Grn ", "doub").Double(g).Key("Bl  ", "doub").Double(b);
  return color;
}

// ---------------------------------------------------------------- descriptors

TEST(Descriptor, ReadsEveryType) {
  Bytes d;
  d.ObjectHead("null", 16, "Root");
  d.Key("doub", "doub").Double(-2.5);
  d.Key("Angl", "UntF").Raw("#Ang").Double(150);
  d.Key("Nm  ", "TEXT").Unicode("Custom");
  d.Key("Type", "enum").Id("GrdT").Id("Lnr ");
  d.Key("long", "long").U32(0xFFFFFFFE);
  d.Key("comp", "comp").U64(uint64_t{1} << 40);
  d.Key("bool", "bool").U8(1);
  d.Key("type", "type").Unicode("Class").Id("Clss");
  d.Key("GlbC", "GlbC").Unicode("").Id("globalClass");
  d.Key("tdta", "tdta").U32(3).Raw("abc");
  d.Key("alis", "alis").U32(2).Raw("xy");
  d.Key("Pth ", "Pth ").U32(1).Raw("p");
  d.Key("obj ", "obj ").U32(7);
  d.Raw("prop").Unicode("").Id("Lyr ").Id("Nm  ");
  d.Raw("Clss").Unicode("").Id("Dcmn");
  d.Raw("Enmr").Unicode("").Id("Lyr ").Id("Ordn").Id("Trgt");
  d.Raw("rele").Unicode("").Id("Lyr ").U32(0xFFFFFFFF);
  d.Raw("Idnt").U32(42);
  d.Raw("indx").U32(3);
  d.Raw("name").Unicode("").Id("Lyr ").Unicode("sky");
  d.Key("GlbO", "GlbO").ObjectHead("Pnt ", 1).Key("Hrzn", "doub").Double(1.5);
  d.Key("ObAr", "ObAr").U32(2).ObjectHead("rationalPoint", 1).Key("Hrzn", "UnFl").Raw("#Pxl").U32(2).Double(1).Double(
      2);
  d.Key("after", "bool").U8(0);

  const Descriptor read = ReadDescriptor(d.bytes);
  ASSERT_TRUE(read.complete);
  EXPECT_EQ(read.size, d.bytes.size());
  const DescriptorValue& root = read.root;
  EXPECT_EQ(root.type, DescriptorType::kObject);
  EXPECT_EQ(root.id, "null");
  EXPECT_EQ(root.name, "Root");
  EXPECT_EQ(root.Number("doub"), -2.5);
  EXPECT_EQ(root.Number("Angl"), 150);
  EXPECT_EQ(root.Unit("Angl"), "#Ang");
  EXPECT_EQ(root.Text("Nm  "), "Custom");
  EXPECT_EQ(root.Text("Type"), "Lnr ");
  EXPECT_EQ(root["Type"].id, "GrdT");
  EXPECT_EQ(root.Number("long"), -2);
  EXPECT_EQ(root.Number("comp"), 1099511627776.0);
  EXPECT_TRUE(root.Bool("bool"));
  EXPECT_EQ(root["type"].type, DescriptorType::kClass);
  EXPECT_EQ(root["type"].id, "Clss");
  EXPECT_EQ(root["type"].name, "Class");
  EXPECT_EQ(root["GlbC"].id, "globalClass");
  EXPECT_EQ(root["tdta"].bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(root["alis"].bytes.size(), 2u);
  EXPECT_EQ(root["Pth "].id, "Pth ");
  const DescriptorValue& ref = root["obj "];
  ASSERT_EQ(ref.size(), 7u);
  EXPECT_EQ(ref[0].id, "prop");
  EXPECT_EQ(ref[0].text, "Nm  ");
  EXPECT_EQ(ref[1].name, "Dcmn");
  EXPECT_EQ(ref[2].text, "Trgt");
  EXPECT_EQ(ref[3].number, -1);
  EXPECT_EQ(ref[4].number, 42);
  EXPECT_EQ(ref[5].number, 3);
  EXPECT_EQ(ref[6].text, "sky");
  EXPECT_EQ(root["GlbO"].id, "Pnt ");
  EXPECT_EQ(root["GlbO"].Number("Hrzn"), 1.5);
  EXPECT_EQ(root["ObAr"].number, 2);
  EXPECT_EQ(root["ObAr"]["Hrzn"].id, "#Pxl");
  EXPECT_EQ(root["ObAr"]["Hrzn"][1].number, 2);
  EXPECT_FALSE(root.Bool("after", true));
}

TEST(Descriptor, NestsAndLooksUpThroughMissingValues) {
  Bytes d;
  d.ObjectHead("null", 1).Key("Grad", "Objc").ObjectHead("Grdn", 1).Key("Clrs", "VlLs").U32(2);
  d.Raw("Objc").ObjectHead("Clrt", 2).Key("Clr ", "Objc").Append(RgbColor(1, 2, 3)).Key("Lctn", "long").U32(4096);
  d.Raw("long").U32(7);
  const Descriptor read = ReadDescriptor(d.bytes);
  ASSERT_TRUE(read.complete);
  const DescriptorValue& stops = read.root["Grad"]["Clrs"];
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0]["Clr "].Number("Grn "), 2);
  EXPECT_EQ(stops[0].Number("Lctn"), 4096);
  EXPECT_EQ(stops[1].number, 7);
  // Lookups that miss give a missing value and the fallbacks, never a fault.
  EXPECT_FALSE(read.root["Grad"]["nope"][3]["Clr "].present());
  EXPECT_EQ(stops[9].Number("Lctn", -1), -1);
  EXPECT_EQ(read.root.Number("Grad", 5), 5);  // not a number
  EXPECT_EQ(read.root.Find("nope"), nullptr);
  EXPECT_EQ(read.root.Text("Grad", "x"), "x");
}

// A descriptor cut anywhere, or with lengths and counts that claim more
// than there is, reads as far as it goes and says it is incomplete.
TEST(Descriptor, StopsAtBytesItCannotRead) {
  Bytes whole;
  whole.ObjectHead("null", 3).Key("Nm  ", "TEXT").Unicode("name").Key("Lst ", "VlLs").U32(2).Raw("doub").Double(1);
  whole.Raw("TEXT").Unicode("x").Key("Clr ", "Objc").Append(RgbColor(10, 20, 30));
  ASSERT_TRUE(ReadDescriptor(whole.bytes).complete);
  for (size_t cut = 0; cut < whole.bytes.size(); ++cut) {
    const Descriptor read = ReadDescriptor(std::span(whole.bytes).first(cut));
    EXPECT_FALSE(read.complete) << cut;
    EXPECT_LE(read.size, cut);
  }
  // What came before the unreadable bytes is kept.
  const Descriptor cut = ReadDescriptor(std::span(whole.bytes).first(whole.bytes.size() - 3));
  EXPECT_EQ(cut.root.Text("Nm  "), "name");
  EXPECT_EQ(cut.root["Lst "][1].text, "x");
  EXPECT_EQ(cut.root["Clr "].Number("Rd  "), 10);

  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"item count", Bytes().ObjectHead("null", 0xFFFFFFFF).Key("bool", "bool").U8(1)});
  cases.push_back({"list count", Bytes().ObjectHead("null", 1).Key("Lst ", "VlLs").U32(0xFFFFFFFF).Raw("bool").U8(1)});
  cases.push_back({"string length", Bytes().ObjectHead("null", 1).Key("Nm  ", "TEXT").U32(0x7FFFFFFF).U16('a')});
  cases.push_back({"name length", Bytes().U32(0xFFFFFFFF).U16('a')});
  cases.push_back({"key length", Bytes().ObjectHead("null", 1).U32(0xFFFFFFF0).Raw("Nm  ")});
  cases.push_back({"raw length", Bytes().ObjectHead("null", 1).Key("tdta", "tdta").U32(0xFFFFFFFF).Raw("abc")});
  cases.push_back({"unit floats", Bytes().ObjectHead("null", 1).Key("ObAr", "ObAr").U32(1).ObjectHead("n", 1).Key(
                                      "Hrzn", "UnFl").Raw("#Pxl").U32(0x40000000).Double(1)});
  cases.push_back({"reference entries", Bytes().ObjectHead("null", 1).Key("obj ", "obj ").U32(0xFFFFFFFF).Raw("Idnt").U32(1)});
  cases.push_back({"unknown type", Bytes().ObjectHead("null", 2).Key("a   ", "bool").U8(1).Key("b   ", "what").U32(0)});
  cases.push_back({"unknown reference form", Bytes().ObjectHead("null", 1).Key("obj ", "obj ").U32(1).Raw("what")});
  for (const Case& c : cases) {
    const Descriptor read = ReadDescriptor(c.bytes.bytes);
    EXPECT_FALSE(read.complete) << c.what;
    EXPECT_LE(read.size, c.bytes.bytes.size()) << c.what;
  }
  EXPECT_TRUE(ReadDescriptor(cases.back().bytes.bytes).root.Find("obj ") != nullptr);
  EXPECT_TRUE(ReadDescriptor(cases[cases.size() - 2].bytes.bytes).root.Bool("a   "));
}

TEST(Descriptor, BoundsDepthAndValueCount) {
  const auto nested = [](int depth) {
    Bytes d;
    for (int i = 0; i < depth; ++i) d.ObjectHead("null", 1).Key("in  ", "Objc");
    d.ObjectHead("null", 0);
    return d;
  };
  EXPECT_TRUE(ReadDescriptor(nested(kMaxDescriptorDepth / 2 - 1).bytes).complete);
  EXPECT_FALSE(ReadDescriptor(nested(kMaxDescriptorDepth + 1).bytes).complete);
  // Lists nest as deep as objects do.
  Bytes lists;
  lists.ObjectHead("null", 1).Key("Lst ", "VlLs");
  for (int i = 0; i < 2 * kMaxDescriptorDepth; ++i) lists.U32(1).Raw("VlLs");
  lists.U32(0);
  EXPECT_FALSE(ReadDescriptor(lists.bytes).complete);

  // More values than the limit, each a few bytes.
  Bytes many;
  many.ObjectHead("null", 1).Key("Lst ", "VlLs").U32(kMaxDescriptorValues + 10);
  for (size_t i = 0; i < kMaxDescriptorValues + 10; ++i) many.Raw("bool").U8(0);
  const Descriptor read = ReadDescriptor(many.bytes);
  EXPECT_FALSE(read.complete);
  EXPECT_LT(read.root["Lst "].size(), kMaxDescriptorValues);
}

TEST(Descriptor, VersionedBlocks) {
  Bytes d;
  d.ObjectHead("null", 1).Key("Clr ", "Objc").Append(RgbColor(1, 2, 3));
  const std::vector<uint8_t> block = Versioned(d);
  const Descriptor read = ReadVersionedDescriptor(block);
  EXPECT_TRUE(read.complete);
  EXPECT_EQ(read.size, block.size());
  std::vector<uint8_t> other = block;
  other[3] = 15;
  EXPECT_FALSE(ReadVersionedDescriptor(other).complete);
  EXPECT_FALSE(ReadVersionedDescriptor(std::span(block).first(3)).complete);
}

// ---------------------------------------------------------------- fill readers

Bytes Object(std::string_view classId, std::initializer_list<std::pair<std::string_view, double>> doubles) {
  Bytes o;
  o.ObjectHead(classId, static_cast<uint32_t>(doubles.size()));
  for (const auto& [key, value] : doubles) o.Key(key, "doub").Double(value);
  return o;
}

TEST(FillColor, ConvertsEachColourModel) {
  struct Case {
    const char* what;
    Bytes color;
    FillColor rgb;
  };
  Bytes hsb;
  hsb.ObjectHead("HSBC", 3).Key("H   ", "UntF").Raw("#Ang").Double(120).Key("Strt", "doub").Double(50).Key(
      "Brgh", "doub").Double(80);
  Bytes book;  // a book colour carrying its Lab equivalent
  book.ObjectHead("BkCl", 2).Key("Bk  ", "TEXT").Unicode("Some Book").Key("Clr ", "Objc").Append(
      Object("LbCl", {{"Lmnc", 100}, {"A   ", 0}, {"B   ", 0}}));
  const Case cases[] = {
      {"rgb", RgbColor(255, 128.5, 0), {255, 128.5, 0}},
      {"rgb out of range", RgbColor(300, -4, 12), {255, 0, 12}},
      {"rgb floats", Object("RGBC", {{"redFloat", 1}, {"greenFloat", 0.5}, {"blueFloat", 0}}), {255, 127.5, 0}},
      {"gray: percent of ink", Object("Grsc", {{"Gry ", 25}}), {191.25, 191.25, 191.25}},
      {"cmyk", Object("CMYC", {{"Cyn ", 100}, {"Mgnt", 50}, {"Ylw ", 0}, {"Blck", 20}}), {0, 102, 204}},
      {"lab white", Object("LbCl", {{"Lmnc", 100}, {"A   ", 0}, {"B   ", 0}}), {255, 255, 255}},
      {"lab black", Object("LbCl", {{"Lmnc", 0}, {"A   ", 0}, {"B   ", 0}}), {0, 0, 0}},
      {"hsb", hsb, {102, 204, 102}},
      {"book", book, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    const std::optional<FillColor> read = ReadFillColor(ReadDescriptor(c.color.bytes).root);
    ASSERT_TRUE(read) << c.what;
    EXPECT_NEAR(read->r, c.rgb.r, 0.6) << c.what;
    EXPECT_NEAR(read->g, c.rgb.g, 0.6) << c.what;
    EXPECT_NEAR(read->b, c.rgb.b, 0.6) << c.what;
  }
  // Lab's middle gray and a saturated red, as sRGB (D50 white).
  const FillColor gray = LabToRgb(50, 0, 0);
  EXPECT_NEAR(gray.r, 119, 1);
  EXPECT_NEAR(gray.g, 119, 1);
  EXPECT_NEAR(gray.b, 119, 1);
  const FillColor red = LabToRgb(54.29, 80.8, 69.89);
  EXPECT_GT(red.r, 250);
  EXPECT_LT(red.g, 20);
  EXPECT_FALSE(ReadFillColor(ReadDescriptor(Object("what", {{"Rd  ", 1}}).bytes).root));
  EXPECT_FALSE(ReadFillColor(DescriptorValue{}));
}

// A gradient fill's descriptor: two stops black to white unless given.
struct GradientRecipe {
  std::string type = "Lnr ";
  double angle = 0, scale = 100;
  bool reverse = false, align = true, withAlign = false;
  double smoothness = 0;  // of 4096
  std::string method;     // "" for none
  std::vector<std::pair<int, double>> colorStops = {{0, 0}, {4096, 255}};  // location, gray value 0..255
  std::vector<int> midpoints = {50, 50};
  std::vector<std::pair<int, double>> opacityStops = {{0, 100}, {4096, 100}};
};

std::vector<uint8_t> GradientBlock(const GradientRecipe& recipe) {
  Bytes d;
  const uint32_t items = 5 + (recipe.withAlign ? 1 : 0) + (recipe.method.empty() ? 0 : 1);
  d.ObjectHead("null", items);
  if (!recipe.method.empty()) d.Key("gradientsInterpolationMethod", "enum").Id("gradientInterpolationMethodType").Id(recipe.method);
  d.Key("Angl", "UntF").Raw("#Ang").Double(recipe.angle);
  d.Key("Type", "enum").Id("GrdT").Id(recipe.type);
  d.Key("Rvrs", "bool").U8(recipe.reverse);
  if (recipe.withAlign) d.Key("Algn", "bool").U8(recipe.align);
  d.Key("Scl ", "UntF").Raw("#Prc").Double(recipe.scale);
  d.Key("Grad", "Objc").ObjectHead("Grdn", 4, "Gradient");
  d.Key("GrdF", "enum").Id("GrdF").Id("CstS");
  d.Key("Intr", "doub").Double(recipe.smoothness);
  d.Key("Clrs", "VlLs").U32(static_cast<uint32_t>(recipe.colorStops.size()));
  for (size_t i = 0; i < recipe.colorStops.size(); ++i) {
    const auto [location, value] = recipe.colorStops[i];
    d.Raw("Objc").ObjectHead("Clrt", 4).Key("Clr ", "Objc").Append(RgbColor(value, value, value));
    d.Key("Type", "enum").Id("Clry").Id("UsrS").Key("Lctn", "long").U32(location).Key("Mdpn", "long").U32(
        recipe.midpoints[i]);
  }
  d.Key("Trns", "VlLs").U32(static_cast<uint32_t>(recipe.opacityStops.size()));
  for (const auto& [location, opacity] : recipe.opacityStops) {
    d.Raw("Objc").ObjectHead("TrnS", 3).Key("Opct", "UntF").Raw("#Prc").Double(opacity);
    d.Key("Lctn", "long").U32(location).Key("Mdpn", "long").U32(50);
  }
  return Versioned(d);
}

TEST(FillReader, ReadsEachKind) {
  Bytes solid;
  solid.ObjectHead("null", 1).Key("Clr ", "Objc").Append(RgbColor(255, 0, 10));
  const std::optional<FillSettings> color = ReadFill({{"SoCo", Versioned(solid)}});
  ASSERT_TRUE(color);
  EXPECT_EQ(color->kind, FillKind::kSolid);
  EXPECT_EQ(color->color, (FillColor{255, 0, 10}));

  GradientRecipe recipe;
  recipe.type = "Rflc";
  recipe.angle = 30;
  recipe.scale = 150;
  recipe.reverse = true;
  recipe.withAlign = true;
  recipe.align = false;
  recipe.smoothness = 2048;
  recipe.method = "Lnr ";
  recipe.colorStops = {{4096, 255}, {0, 0}, {2048, 64}};  // stored out of order
  recipe.midpoints = {13, 50, 70};
  recipe.opacityStops = {{0, 100}, {4096, 25}};
  const std::optional<FillSettings> fill = ReadFill({{"lnsr", {1, 2, 3, 4}}, {"GdFl", GradientBlock(recipe)}});
  ASSERT_TRUE(fill);
  ASSERT_EQ(fill->kind, FillKind::kGradient);
  const GradientFill& g = fill->gradient;
  EXPECT_EQ(g.type, GradientType::kReflected);
  EXPECT_EQ(g.method, GradientMethod::kLinear);
  EXPECT_EQ(g.angle, 30);
  EXPECT_EQ(g.scale, 1.5);
  EXPECT_TRUE(g.reverse);
  EXPECT_FALSE(g.align);
  EXPECT_FALSE(g.dither);
  EXPECT_EQ(g.smoothness, 0.5);
  ASSERT_EQ(g.colors.size(), 3u);
  EXPECT_EQ(g.colors[0].location, 0);
  EXPECT_EQ(g.colors[1].location, 0.5);
  EXPECT_EQ(g.colors[1].color.r, 64);
  EXPECT_EQ(g.colors[1].midpoint, 0.7);
  EXPECT_EQ(g.colors[2].midpoint, 0.13);
  ASSERT_EQ(g.opacities.size(), 2u);
  EXPECT_EQ(g.opacities[1].opacity, 0.25);

  // Align is on unless stored off; the method is classic unless stored.
  const std::optional<FillSettings> plain = ReadFill({{"GdFl", GradientBlock({})}});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->gradient.align);
  EXPECT_EQ(plain->gradient.method, GradientMethod::kClassic);
  EXPECT_EQ(plain->gradient.type, GradientType::kLinear);

  Bytes pattern;
  pattern.ObjectHead("null", 4).Key("Ptrn", "Objc").ObjectHead("Ptrn", 2).Key("Nm  ", "TEXT").Unicode("Dots").Key(
      "Idnt", "TEXT").Unicode("abc-123");
  pattern.Key("Scl ", "UntF").Raw("#Prc").Double(200).Key("Algn", "bool").U8(0);
  pattern.Key("phase", "Objc").Append(Object("Pnt ", {{"Hrzn", 3}, {"Vrtc", -2}}));
  const std::optional<FillSettings> tiles = ReadFill({{"PtFl", Versioned(pattern)}});
  ASSERT_TRUE(tiles);
  ASSERT_EQ(tiles->kind, FillKind::kPattern);
  EXPECT_EQ(tiles->pattern.id, "abc-123");
  EXPECT_EQ(tiles->pattern.name, "Dots");
  EXPECT_EQ(tiles->pattern.scale, 2);
  EXPECT_FALSE(tiles->pattern.align);
  EXPECT_EQ(tiles->pattern.phaseX, 3);
  EXPECT_EQ(tiles->pattern.phaseY, -2);
}

TEST(FillReader, RefusesWhatIsNotAFill) {
  Bytes noColor;
  noColor.ObjectHead("null", 1).Key("Clr ", "doub").Double(1);
  Bytes noGradient;
  noGradient.ObjectHead("null", 1).Key("Angl", "UntF").Raw("#Ang").Double(90);
  GradientRecipe noStops;
  noStops.colorStops.clear();
  const std::vector<uint8_t> gradient = GradientBlock({});
  const std::vector<std::vector<PsdBlock>> cases = {
      {},
      {{"lnsr", {0, 0, 0, 1}}},
      {{"SoCo", Versioned(noColor)}},
      {{"SoCo", {0, 0, 0, 16}}},
      {{"GdFl", Versioned(noGradient)}},
      {{"GdFl", GradientBlock(noStops)}},
      {{"GdFl", std::vector<uint8_t>(gradient.begin(), gradient.begin() + 40)}},
      {{"PtFl", Versioned(noColor)}},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(ReadFill(cases[i])) << i;
  // A block cut anywhere never reads out of bounds.
  for (size_t cut = 0; cut < gradient.size(); ++cut) {
    ReadFill({{"GdFl", std::vector<uint8_t>(gradient.begin(), gradient.begin() + static_cast<ptrdiff_t>(cut))}});
  }
}

// ---------------------------------------------------------------- gradients

// The red channel of pixel (x, y) of a black-to-white gradient over
// `bounds` in a docWidth x docHeight document.
uint8_t GrayAt(const GradientRecipe& recipe, zinto::host::Rect bounds, int32_t x, int32_t y, int32_t docWidth = 64,
               int32_t docHeight = 64) {
  const std::optional<FillSettings> fill = ReadFill({{"GdFl", GradientBlock(recipe)}});
  EXPECT_TRUE(fill);
  const Pixels pixel = DrawFill(*fill, {}, docWidth, docHeight, {x, y, 1, 1}, bounds);
  EXPECT_EQ(pixel.size(), 1u);
  return static_cast<uint8_t>(pixel[0] & 255);
}

// Each gradient's ends lie on the line through the centre of its bounds at
// its angle, from edge to edge, rounded down to whole pixels; pixels are
// sampled at their top-left corner. The values are worked out by hand.
TEST(Gradient, PlacesEachTypeAndAngle) {
  struct Case {
    const char* what;
    std::string type;
    double angle;
    bool reverse;
    zinto::host::Rect bounds;
    int32_t x, y;
    int expected;
    double scale = 100;
    bool align = true;
  };
  const zinto::host::Rect square{0, 0, 8, 8};
  const Case cases[] = {
      // 0°: from (0, 4) to (8, 4): t = x / 8.
      {"linear 0", "Lnr ", 0, false, square, 3, 1, 96},
      {"linear 0 reversed", "Lnr ", 0, true, square, 3, 1, 159},
      {"linear 0 before the start", "Lnr ", 0, false, {4, 0, 8, 8}, 1, 1, 0},
      {"linear 0 past the end", "Lnr ", 0, false, square, 20, 1, 255},
      // 90°: upwards, from (4, 8) to (4, 0): t = (8 - y) / 8.
      {"linear 90", "Lnr ", 90, false, square, 2, 2, 191},
      // 45°: from (0, 8) to (8, 0): t = (x + 8 - y) / 16.
      {"linear 45", "Lnr ", 45, false, square, 2, 5, 80},
      // 150° over 64 x 64: the ends (64, 50.48) and (0, 13.52) round down
      // to (64, 50) and (0, 13), which moves the middle off (32, 32).
      {"linear 150 at the centre", "Lnr ", 150, false, {0, 0, 64, 64}, 32, 32, 127},
      {"linear 150", "Lnr ", 150, false, {0, 0, 64, 64}, 10, 20, 213},
      {"linear 150 reversed", "Lnr ", 150, true, {0, 0, 64, 64}, 10, 20, 42},
      // Half the scale: from (2, 4) to (6, 4).
      {"linear 0 at 50 %", "Lnr ", 0, false, square, 3, 0, 64, 50},
      // Not aligned: the document's 16 x 8 instead: from (0, 4) to (16, 4).
      {"linear 0 over the document", "Lnr ", 0, false, square, 4, 0, 64, 100, false},
      // Reflected at 30° over 4 x 4: from the centre (2, 2) to (4, 0.85),
      // rounded down to (4, 0): t = |x - y| / 4.
      {"reflected 30", "Rflc", 30, false, {0, 0, 4, 4}, 3, 0, 191},
      {"reflected 30 other side", "Rflc", 30, false, {0, 0, 4, 4}, 0, 3, 191},
      {"reflected 30 on the axis", "Rflc", 30, false, {0, 0, 4, 4}, 1, 1, 0},
      // Radial: from (4, 4) out to (8, 4): t = distance / 4.
      {"radial", "Rdl ", 0, false, square, 6, 7, 230},
      {"radial reversed", "Rdl ", 0, true, square, 6, 7, 25},
      {"diamond", "Dmnd", 0, false, square, 5, 6, 191},
      // Angle: a turn clockwise on screen from the angle's direction.
      {"angle above", "Angl", 0, false, square, 4, 2, 191},
      {"angle below", "Angl", 0, false, square, 4, 6, 64},
      {"angle behind", "Angl", 0, false, square, 2, 4, 128},
      {"angle at the centre", "Angl", 0, false, square, 4, 4, 0},
      {"angle 90 at the centre: east is a quarter", "Angl", 90, false, square, 4, 4, 64},
      {"angle reversed", "Angl", 0, true, square, 4, 6, 191},
  };
  for (const Case& c : cases) {
    GradientRecipe recipe;
    recipe.type = c.type;
    recipe.angle = c.angle;
    recipe.reverse = c.reverse;
    recipe.scale = c.scale;
    recipe.withAlign = true;
    recipe.align = c.align;
    EXPECT_EQ(GrayAt(recipe, c.bounds, c.x, c.y, 16, 8), c.expected) << c.what;
  }
}

// A shape layer's gradient spans its path's curves, not only its anchors.
TEST(Gradient, SpansTheBoundsOfAShapesCurves) {
  const auto fixed = [](double fraction) { return static_cast<uint32_t>(std::lround(fraction * (1 << 24))); };
  Bytes vmsk;
  vmsk.U32(3).U32(0);
  vmsk.U16(0).U16(2).U16(1);  // a closed subpath of two knots, combined
  for (int i = 0; i < 20; ++i) vmsk.U8(0);
  // Points as (y, x) fractions of a 100 x 100 document: from (20, 50),
  // leaving upwards, to (80, 50), arriving from above, then straight back:
  // the curve's top is y = 20, while both anchors lie on y = 50.
  const auto knot = [&](double beforeX, double beforeY, double x, double y, double afterX, double afterY) {
    vmsk.U16(1);
    for (const double v : {beforeY, beforeX, y, x, afterY, afterX}) vmsk.U32(fixed(v));
  };
  knot(0.2, 0.5, 0.2, 0.5, 0.2, 0.1);
  knot(0.8, 0.1, 0.8, 0.5, 0.8, 0.5);
  PsdLayerRecord shape;
  shape.blocks.push_back({"vmsk", vmsk.bytes});
  const zinto::host::Rect bounds = FillBounds(shape, 100, 100);
  EXPECT_EQ(bounds.x, 20);
  EXPECT_EQ(bounds.y, 20);
  EXPECT_EQ(bounds.width, 60);
  EXPECT_EQ(bounds.height, 30);
  const zinto::host::Rect document = FillBounds(PsdLayerRecord{}, 100, 80);
  EXPECT_EQ(document.width, 100);
  EXPECT_EQ(document.height, 80);
}

// Between two stops the mix follows the midpoint (kept with the second
// stop) linearly on each side, then smoothness bends it halfway to the
// smoothstep curve; the linear method mixes in linear light.
TEST(Gradient, MixesBetweenStops) {
  const auto at = [](const GradientRecipe& recipe, double t) {
    return SampleGradient(ReadFill({{"GdFl", GradientBlock(recipe)}})->gradient, t);
  };
  GradientRecipe plain;
  EXPECT_DOUBLE_EQ(at(plain, 0.25).r, 63.75);
  EXPECT_DOUBLE_EQ(at(plain, -1).r, 0);
  EXPECT_DOUBLE_EQ(at(plain, 2).r, 255);

  GradientRecipe midpoint;
  midpoint.midpoints = {90, 25};  // the first stop's midpoint is not used
  EXPECT_DOUBLE_EQ(at(midpoint, 0.25).r, 127.5);
  EXPECT_DOUBLE_EQ(at(midpoint, 0.625).r, 191.25);  // 0.5 + 0.5 * 0.375 / 0.75

  GradientRecipe smooth;
  smooth.smoothness = 4096;
  // 0.5 * 0.25 + 0.5 * 0.25² (3 - 0.5) = 0.203125
  EXPECT_DOUBLE_EQ(at(smooth, 0.25).r, 255 * 0.203125);
  EXPECT_DOUBLE_EQ(at(smooth, 0.5).r, 127.5);
  smooth.smoothness = 1638.4;  // 40 %: a fifth of the way to smoothstep
  EXPECT_NEAR(at(smooth, 0.25).r, 255 * (0.8 * 0.25 + 0.2 * 0.15625), 1e-9);

  GradientRecipe linear;
  linear.method = "Lnr ";
  // Half of linear white is 0.5, sRGB-encoded 0.7354.
  EXPECT_NEAR(at(linear, 0.5).r, 187.52, 0.01);
  linear.method = "Gcls";
  EXPECT_DOUBLE_EQ(at(linear, 0.5).r, 127.5);

  GradientRecipe three;
  three.colorStops = {{0, 0}, {1024, 200}, {4096, 50}};
  three.midpoints = {50, 50, 50};
  EXPECT_DOUBLE_EQ(at(three, 0.125).r, 100);
  EXPECT_DOUBLE_EQ(at(three, 0.625).r, 125);

  GradientRecipe fading;
  fading.opacityStops = {{0, 100}, {2048, 20}, {4096, 0}};
  EXPECT_DOUBLE_EQ(at(fading, 0.25).a, 0.6);
  EXPECT_DOUBLE_EQ(at(fading, 0.75).a, 0.1);
  const Pixels pixel = DrawFill(*ReadFill({{"GdFl", GradientBlock(fading)}}), {}, 8, 8, {2, 0, 1, 1}, {0, 0, 8, 8});
  EXPECT_EQ(pixel[0] >> 24, 153u);  // t = 0.25
}

// With more than two stops, smoothness bends each segment towards a
// Catmull-Rom spline through the stops taken in order: the slope at a stop,
// per segment, is half the difference of its neighbours (an end stop is its
// own neighbour), whatever the segments' lengths; and the curve is cut to
// the range of the segment's two stops. Worked out by hand from the cubic
// a + (b - a)(3m² - 2m³) + Ta (m³ - 2m² + m) + Tb (m³ - m²).
TEST(Gradient, FollowsASplineThroughTheStops) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, double>> stops;
    double smoothness, t, value;
  };
  const Case cases[] = {
      // Slopes 50 and 125 at 0 and 100: 50 + (50 - 125) / 8 (the grayscale
      // documents' stops, 23.85, 94.54 and 241.42, give their stored 50.01).
      {"first segment", {{0, 0}, {2048, 100}, {4096, 250}}, 4096, 0.25, 40.625},
      // Slopes 125 and 75: 175 + (125 - 75) / 8.
      {"second segment", {{0, 0}, {2048, 100}, {4096, 250}}, 4096, 0.75, 181.25},
      // The same values when the first segment is a third as long: the
      // slopes count per segment, not per location.
      {"short segment", {{0, 0}, {1024, 100}, {4096, 250}}, 4096, 0.125, 40.625},
      {"long segment", {{0, 0}, {1024, 100}, {4096, 250}}, 4096, 0.625, 181.25},
      // At 40 %, the slopes are 0.6 of the chord and 0.4 of the spline's:
      // 50 + (0.6·100 + 0.4·50 − 0.6·100 − 0.4·125) / 8.
      {"part smooth", {{0, 0}, {2048, 100}, {4096, 250}}, 1638.4, 0.25, 46.25},
      {"not smooth", {{0, 0}, {2048, 100}, {4096, 250}}, 0, 0.25, 50},
      // From the peak at 200 down to 190 the slope at 200 is still +95:
      // the curve rises to 212 a quarter of the way and is cut at 200.
      {"overshoot cut", {{0, 0}, {2048, 200}, {4096, 190}}, 4096, 0.625, 200},
      {"before the peak", {{0, 0}, {2048, 200}, {4096, 190}}, 4096, 0.25, 100.625},
  };
  for (const Case& c : cases) {
    GradientRecipe recipe;
    recipe.colorStops = c.stops;
    recipe.midpoints.assign(c.stops.size(), 50);
    recipe.smoothness = c.smoothness;
    EXPECT_NEAR(SampleGradient(ReadFill({{"GdFl", GradientBlock(recipe)}})->gradient, c.t).r, c.value, 1e-9)
        << c.what;
  }
}

// ---------------------------------------------------------------- patterns

// One pattern: version, mode, size, name, id, the channel list.
Bytes PatternBytes(uint32_t mode, int width, int height, const std::vector<std::vector<uint8_t>>& channels,
                   bool rle, std::string_view id) {
  Bytes list;
  list.U32(0).U32(0).U32(static_cast<uint32_t>(height)).U32(static_cast<uint32_t>(width)).U32(24);
  for (const std::vector<uint8_t>& samples : channels) {
    Bytes entry;
    entry.U32(8).U32(0).U32(0).U32(static_cast<uint32_t>(height)).U32(static_cast<uint32_t>(width)).U16(8).U8(rle);
    if (rle) {
      // Each row as one literal run.
      for (int row = 0; row < height; ++row) entry.U16(static_cast<uint32_t>(width + 1));
      for (int row = 0; row < height; ++row) {
        entry.U8(static_cast<uint32_t>(width - 1));
        for (int x = 0; x < width; ++x) entry.U8(samples[static_cast<size_t>(row * width + x)]);
      }
    } else {
      for (const uint8_t s : samples) entry.U8(s);
    }
    list.U32(1).U32(static_cast<uint32_t>(entry.bytes.size())).Append(entry);
  }
  list.U32(0);  // a slot not written
  Bytes pattern;
  pattern.U32(1).U32(mode).U16(static_cast<uint32_t>(height)).U16(static_cast<uint32_t>(width)).Unicode("tiles");
  pattern.U8(static_cast<uint32_t>(id.size())).Raw(id);
  pattern.U32(3).U32(static_cast<uint32_t>(list.bytes.size())).Append(list);
  return pattern;
}

Bytes PatternBlock(const std::vector<Bytes>& patterns) {
  Bytes block;
  for (const Bytes& p : patterns) {
    block.U32(static_cast<uint32_t>(p.bytes.size())).Append(p);
    while (block.bytes.size() % 4 != 0) block.U8(0);
  }
  return block;
}

uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) { return r | g << 8 | b << 16 | a << 24; }

TEST(Pattern, ReadsModesAndCompressions) {
  const Bytes rgb = PatternBytes(3, 3, 2, {{1, 2, 3, 4, 5, 6}, {10, 20, 30, 40, 50, 60}, {7, 7, 7, 8, 8, 8}}, true, "rgb");
  const Bytes grayAlpha = PatternBytes(1, 2, 1, {{100, 200}, {255, 0}}, false, "gray");
  const Bytes cmyk = PatternBytes(4, 1, 1, {{0}, {255}, {255}, {255}}, false, "cmyk");  // stored inverted: full cyan
  Bytes broken = PatternBytes(3, 2, 2, {{1, 2, 3, 4}}, false, "broken");  // colour channels missing
  const Bytes block = PatternBlock({rgb, broken, grayAlpha, cmyk});
  const std::vector<Pattern> patterns = ReadPatternBlock(block.bytes);
  ASSERT_EQ(patterns.size(), 3u);
  EXPECT_EQ(patterns[0].id, "rgb");
  EXPECT_EQ(patterns[0].name, "tiles");
  EXPECT_EQ(patterns[0].width, 3);
  EXPECT_EQ(patterns[0].height, 2);
  EXPECT_EQ(patterns[0].pixels, (Pixels{Rgba(1, 10, 7), Rgba(2, 20, 7), Rgba(3, 30, 7), Rgba(4, 40, 8), Rgba(5, 50, 8),
                                        Rgba(6, 60, 8)}));
  EXPECT_EQ(patterns[1].pixels, (Pixels{Rgba(100, 100, 100, 255), Rgba(200, 200, 200, 0)}));
  EXPECT_EQ(patterns[2].pixels, (Pixels{Rgba(0, 255, 255)}));
  EXPECT_EQ(FindPattern(patterns, "gray"), &patterns[1]);
  EXPECT_EQ(FindPattern(patterns, "none", "tiles"), &patterns[0]);
  EXPECT_EQ(FindPattern(patterns, "none"), nullptr);
  // Asked for by id, only that one is decoded.
  PatternFill wanted;
  wanted.id = "cmyk";
  const std::vector<Pattern> one = ReadPatternBlock(block.bytes, std::span(&wanted, 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "cmyk");

  // Cut anywhere, the block gives the patterns before the cut.
  for (size_t cut = 0; cut < block.bytes.size(); ++cut) {
    const std::vector<Pattern> read = ReadPatternBlock(std::span(block.bytes).first(cut));
    EXPECT_LE(read.size(), 3u);
    for (const Pattern& p : read) EXPECT_EQ(p.pixels.size(), static_cast<size_t>(p.width) * p.height);
  }
  // A size beyond the limit, run-length rows that claim more than the entry
  // holds, and a channel smaller than the pattern are refused before
  // anything that large is made.
  Bytes huge;
  huge.U32(1).U32(3).U16(0xFFFF).U16(0xFFFF).Unicode("").U8(0).U32(3).U32(0);
  EXPECT_TRUE(ReadPatternBlock(PatternBlock({huge}).bytes).empty());
  Bytes claims = PatternBytes(1, 1, 1, {{0}}, false, "x");
  Bytes bigEntry;
  bigEntry.U32(1).U32(1).U16(8000).U16(8000).Unicode("").U8(0);
  Bytes list;
  list.U32(0).U32(0).U32(1).U32(1).U32(1);
  Bytes entry;
  entry.U32(8).U32(0).U32(0).U32(8000).U32(8000).U16(8).U8(1);
  for (int row = 0; row < 8000; ++row) entry.U16(0);
  list.U32(1).U32(static_cast<uint32_t>(entry.bytes.size())).Append(entry);
  bigEntry.U32(3).U32(static_cast<uint32_t>(list.bytes.size())).Append(list);
  Bytes small = PatternBytes(1, 2, 1, {{1, 2}}, false, "small");
  small.bytes[9] = 2;  // the pattern's height: 2 rows, the channel's 1
  EXPECT_EQ(ReadPatternBlock(PatternBlock({bigEntry, small, claims}).bytes).size(), 1u);
}

TEST(Pattern, TilesFromTheDocumentOrigin) {
  const std::vector<Pattern> patterns = ReadPatternBlock(
      PatternBlock({PatternBytes(1, 3, 2, {{0, 1, 2, 10, 11, 12}}, true, "p")}).bytes);
  ASSERT_EQ(patterns.size(), 1u);
  FillSettings fill;
  fill.kind = FillKind::kPattern;
  fill.pattern.id = "p";
  const auto gray = [&](zinto::host::Rect area) {
    std::vector<int> values;
    for (const uint32_t p : DrawFill(fill, patterns, 32, 32, area, area)) values.push_back(static_cast<int>(p & 255));
    return values;
  };
  // Rows 1 and 2, columns -2 .. 4: the pattern repeats every 3 columns and
  // 2 rows from (0, 0), whatever the area.
  EXPECT_EQ(gray({-2, 1, 7, 2}), (std::vector<int>{11, 12, 10, 11, 12, 10, 11, 1, 2, 0, 1, 2, 0, 1}));
  fill.pattern.phaseX = 1;
  fill.pattern.phaseY = 1;
  EXPECT_EQ(gray({0, 0, 4, 1}), (std::vector<int>{12, 10, 11, 12}));
  fill.pattern.phaseX = fill.pattern.phaseY = 0;
  fill.pattern.scale = 2;
  EXPECT_EQ(gray({0, 2, 7, 1}), (std::vector<int>{10, 10, 11, 11, 12, 12, 10}));
  fill.pattern.id = "missing";
  EXPECT_EQ(gray({0, 0, 2, 1}), (std::vector<int>{0, 0}));
  EXPECT_EQ(DrawFill(fill, patterns, 32, 32, {0, 0, 2, 1}, {})[0] >> 24, 0u);
}

// ---------------------------------------------------------------- documents

// The fill layers of documents the editor saved against the pixels it
// stored for them (their own channels, at full opacity, under a white mask).
TEST(FillDocument, MatchesTheStoredPixels) {
  struct Case {
    const char* file;
    int maxDifference;
    double maxMean;
  };
  const Case cases[] = {
      // Two linear gradients mixed in linear light, midpoint 13 %,
      // smoothness 40 %, over the document, scaled and moved.
      {"gradient-linear-light.psd", 1, 0.05},
      // Red to transparent upwards at full smoothness.
      {"gradient-transparent.psd", 0, 0},
      // A 128 x 128 RGB pattern, run-length compressed.
      {"pattern.psd", 0, 0},
      // Three gray stops at full smoothness, reflected over 4 x 4: the
      // mid-segment values lie on the spline (50 and 172), not the line.
      {"gradient-gray-three-stops.psd", 1, 0.5},
  };
  for (const Case& c : cases) {
    Document doc = ReadDocument(std::string(FILL_FIXTURES_DIR) + "/" + c.file);
    const std::vector<Pattern> patterns = ReadPatterns(doc.layout);
    DecodeDocument(doc);
    int fills = 0;
    for (const Layer& layer : doc.layers) {
      const std::optional<FillSettings> fill = ReadFill(layer.record.blocks);
      if (!fill) continue;
      ++fills;
      ASSERT_FALSE(layer.pixels.empty()) << c.file;
      const Pixels drawn =
          DrawFill(*fill, patterns, doc.width, doc.height, layer.rect, FillBounds(layer.record, doc.width, doc.height));
      ASSERT_EQ(drawn.size(), layer.pixels.size());
      int worst = 0;
      double sum = 0;
      for (size_t i = 0; i < drawn.size(); ++i) {
        for (int shift = 0; shift < 32; shift += 8) {
          const int d = std::abs(static_cast<int>(drawn[i] >> shift & 255) - static_cast<int>(layer.pixels[i] >> shift & 255));
          worst = std::max(worst, d);
          sum += d;
        }
      }
      EXPECT_LE(worst, c.maxDifference) << c.file << " " << layer.name();
      EXPECT_LE(sum / (4.0 * drawn.size()), c.maxMean) << c.file << " " << layer.name();
    }
    EXPECT_GT(fills, 0) << c.file;
  }
}

// A pattern overlay linked with the layer tiles from the layer's effects
// reference point ("fxrp"), not from the layer's origin.
TEST(Pattern, ALinkedOverlayStartsAtTheLayersReferencePoint) {
  Document doc;
  doc.path = "pattern.psd";
  doc.width = doc.height = 12;
  const Bytes tiles = PatternBytes(3, 3, 2, {{1, 2, 3, 4, 5, 6}, {10, 20, 30, 40, 50, 60}, {7, 7, 7, 8, 8, 8}}, false, "rgb");
  doc.layout.globalBlocks.push_back({"Patt", PatternBlock({tiles}).bytes});
  Layer& layer = doc.layers.emplace_back();
  layer.rect = {4, 4, 4, 4};
  layer.pixels.assign(16, Rgba(200, 0, 0));
  layer.place.visible = true;
  layer.place.parent = -1;
  layer.bare = true;
  LayerEffect overlay;
  overlay.kind = EffectKind::kPatternOverlay;
  std::copy_n("norm", 4, overlay.mode);
  overlay.paint = EffectPaint::kPattern;
  overlay.pattern.id = "rgb";
  layer.effects.effects = {overlay};
  const auto at = [&](int32_t x, int32_t y) {
    std::vector<uint32_t> canvas(144, 0);
    DrawLayerEffects(canvas, doc, 0, nullptr, {});
    return canvas[static_cast<size_t>(y * 12 + x)];
  };
  // Without a reference point the tiles start at the layer's origin (4, 4):
  // pixel (5, 5) takes the pattern's (1, 1).
  EXPECT_EQ(at(5, 5), Rgba(5, 50, 8));
  // With it at (2, 1), the pattern's (0, 0).
  layer.record.blocks.push_back({"fxrp", Bytes().Double(2).Double(1).bytes});
  EXPECT_EQ(at(5, 5), Rgba(1, 10, 7));
}

}  // namespace
}  // namespace psdcomp
