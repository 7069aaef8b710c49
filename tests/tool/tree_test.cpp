// psdcomp follows the document's own tree: folders (nested, hidden, pass
// through and normal), hidden and empty records keeping their numbers,
// Unicode and long names, fill opacity, effects and a Color-mode layer, on
// a fixture whose tree is known; info --json, the manifest and the files
// agree with it and with each other, and flatten is the plain model of the
// layers the document shows.

#include <climits>
#include <tuple>

#include "psd/error.h"
#include "groups.h"
#include "output/manifest.h"
#include "psd/layer_info.h"
#include "psd_writer.h"
#include "render/blend_modes.h"
#include "support/pixels.h"
#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

using Layer = PsdWriter::Layer;

// Widens 8-bit channel values to 16 bits by repeating the byte: 200 * 257 = 51400 = 0xC8C8.
// Shifting right by 8 gives 200 back exactly, which ModelOf relies on to recover the colours it
// paints with.
std::array<uint16_t, 4> Argb(uint16_t a, uint16_t r, uint16_t g, uint16_t b) {
  return {uint16_t(a * 257), uint16_t(r * 257), uint16_t(g * 257), uint16_t(b * 257)};
}

// A zero-size record whose section block has type 3. Records run from the bottom up, so a folder's
// divider comes before its contents and the record that names the folder comes after them.
Layer Divider() { return {.name = "</Layer group>", .blocks = PsdWriter::Section(3)}; }

// Written to record 10 both as its plain name and as a Unicode name block, and expected back whole
// in the manifest, in the info listing and as a file name.
const std::string kLongName = "勇者 Hero body, a name longer than 31 bytes";

// Records from the bottom (0) up.
std::vector<Layer> TreeLayers() {
  // A record's place in this list is its number everywhere else: kShown, ExpectedTree, the special
  // cases in ModelOf and the --group arguments all count from here. Inserting or moving an entry
  // means renumbering them. Flag value 2 is what makes a record hidden; "ghost" does not carry it
  // and is hidden only through its folder.
  return {
      {.bottom = 8, .right = 8, .name = "background", .argb = Argb(255, 200, 200, 200)},
      {.top = 2, .left = 2, .bottom = 6, .right = 6, .name = "hidden layer", .argb = Argb(255, 255, 0, 0), .flags = 2},
      {.bottom = 8, .right = 4, .name = "tint", .argb = Argb(128, 0, 0, 255), .blend = "colr"},
      Divider(),  // 3: closes Characters
      {.top = 1, .left = 1, .bottom = 3, .right = 3, .name = "glow/halo: *", .argb = Argb(255, 0, 255, 0)},
      Divider(),  // 5: closes Hidden folder
      {.bottom = 8, .right = 8, .name = "ghost", .argb = Argb(255, 0, 0, 0)},
      {.name = "Hidden folder", .flags = 2, .blocks = PsdWriter::Section(1, "norm")},
      Divider(),  // 8: closes Hero
      {.top = 3, .left = 3, .bottom = 3, .right = 3, .name = "empty"},
      {.top = 4, .left = 4, .bottom = 8, .right = 8, .name = kLongName, .argb = Argb(255, 255, 0, 0), .opacity = 200,
       .blocks = PsdWriter::UnicodeName(kLongName) + PsdWriter::FillOpacity(128)},
      // A folder's effects are not drawn.
      {.name = "Hero", .blocks = PsdWriter::Section(1, "norm") + PsdWriter::Effects({{"OrGl", true}, {"DrSh", false}})},
      {.left = 5, .bottom = 3, .right = 8, .name = "Hero", .argb = Argb(255, 10, 20, 30)},
      {.name = "Characters", .blocks = PsdWriter::Section(1, "pass")},
  };
}

// The stored composite is a plain grey of 90, which no drawing of these layers gives, so an image
// made from the layers cannot be mistaken for the stored one in the --stored check.
std::string TreeDocument() {
  PsdWriter psd;
  psd.Header(8, 8);
  psd.Layers(TreeLayers());
  psd.Merged(8, 8, 90);
  return psd.bytes();
}

// What the tree must read as, record by record.
struct Expected {
  // The kind is the word the tool prints: "layer", "group" for the record that names a folder,
  // "group end" for its divider.
  std::string name, kind;
  // The enclosing folders, outermost first. A divider counts as inside the folder it closes, while
  // the folder's own record does not, so record 8 has {"Characters", "Hero"} and record 11 has
  // {"Characters"}.
  std::vector<std::string> path;
  // False also when a folder above hides the record, as with record 6.
  bool visible;
  std::string blend;
  // Both on the stored scale of 0 to 255; percentages appear only in the printed listing.
  int opacity, fill;
  // The first list describes every effect of the record, switched off or not; the second names
  // those that are on but missing from the image.
  std::vector<std::string> effects, unreproduced;
  // Empty where no image is written: hidden records, dividers and the layer without area.
  std::optional<std::string> file;
};

// The texts for the two effects on folder record 11. The manifest and the info listing must word
// them identically, so both tests compare against these strings.
const std::string kGlow = "outer glow: multiply 75 %, #000000, softer, size 0, range 50 %";
// A disabled effect is still listed, marked "off", but it costs nothing in the image and so
// appears in neither the unreproduced list nor the note.
const std::string kShadowOff = "drop shadow: multiply 75 %, #000000, 120°, distance 0, size 0, off";

// One entry per record of TreeLayers, in the same order. File names show two rules: characters a
// path cannot hold become '_', so "glow/halo: *" is written as "glow_halo_ _.png", and names that
// clash in one folder are numbered. Layer 12 and folder 11 are both "Hero" inside "Characters";
// the layer keeps the name, and the folder's image and the directory for its contents both take
// "Hero (2)".
const std::vector<Expected>& ExpectedTree() {
  static const std::vector<Expected> tree = {
      {"background", "layer", {}, true, "normal", 255, 255, {}, {}, "background.png"},
      {"hidden layer", "layer", {}, false, "normal", 255, 255, {}, {}, std::nullopt},
      {"tint", "layer", {}, true, "color", 255, 255, {}, {}, "tint.png"},
      {"</Layer group>", "group end", {"Characters"}, true, "normal", 255, 255, {}, {}, std::nullopt},
      {"glow/halo: *", "layer", {"Characters"}, true, "normal", 255, 255, {}, {}, "Characters/glow_halo_ _.png"},
      {"</Layer group>", "group end", {"Characters", "Hidden folder"}, false, "normal", 255, 255, {}, {}, std::nullopt},
      {"ghost", "layer", {"Characters", "Hidden folder"}, false, "normal", 255, 255, {}, {}, std::nullopt},
      {"Hidden folder", "group", {"Characters"}, false, "normal", 255, 255, {}, {}, std::nullopt},
      {"</Layer group>", "group end", {"Characters", "Hero"}, true, "normal", 255, 255, {}, {}, std::nullopt},
      {"empty", "layer", {"Characters", "Hero"}, true, "normal", 255, 255, {}, {}, std::nullopt},
      {kLongName, "layer", {"Characters", "Hero"}, true, "normal", 200, 128, {}, {},
       "Characters/Hero (2)/" + kLongName + ".png"},
      {"Hero", "group", {"Characters"}, true, "normal", 255, 255, {kGlow, kShadowOff}, {"outer glow not drawn"},
       "Characters/Hero (2).png"},
      {"Hero", "layer", {"Characters"}, true, "normal", 255, 255, {}, {}, "Characters/Hero.png"},
      {"Characters", "group", {}, true, "pass through", 255, 255, {}, {}, "Characters.png"},
  };
  return tree;
}

// The count covers the enabled outer glow of record 11 and leaves out its disabled drop shadow.
// The same text is expected on the error stream, in the manifest and in the info listing.
const std::string kNote = "not drawn: 1 outer glow";

// The plain model of the layers the document shows, over `rect`: each laid
// layer is one colour, its alpha times opacity and fill.
Pixels ModelOf(const std::vector<size_t>& records, const zinto::model::Rect& rect) {
  // Rebuilt from the same source as the document, so the expected pixels follow any change to a
  // layer's rectangle, colour or opacity without reading the file back.
  const std::vector<Layer> layers = TreeLayers();
  std::vector<zinto::model::Layer> model;
  for (const size_t j : records) {
    const Layer& l = layers[j];
    const int32_t width = l.right - l.left, height = l.bottom - l.top;
    // Alpha, opacity and fill multiply on a 0 to 255 scale, so the product is divided by 255 * 255
    // = 65025, with 32512 added to round to nearest. Record 10 gives 255 * 200 * 128 = 6528000,
    // plus 32512, over 65025 = 100. The largest product, 255 cubed, fits in 32 bits. Fill lies
    // inside the record's encoded blocks and cannot be read from a field here, so the 128 of
    // record 10 is repeated by hand and must change with TreeLayers.
    const auto alpha = uint8_t((uint32_t(l.argb[0] >> 8) * l.opacity * (j == 10 ? 128 : 255) + 32512) / 65025);
    const uint32_t pixel = zinto::test::Rgba(l.argb[1] >> 8, l.argb[2] >> 8, l.argb[3] >> 8, alpha);
    // Positions become relative to the image being modelled: record 12 starts at x = 5, so in the
    // "Characters" image, which starts at x = 1, it lies at x = 4.
    model.push_back({Pixels(size_t(width) * height, pixel), {l.left - rect.x, l.top - rect.y, width, height}, true});
  }
  // Starts fully transparent. The loop then lays one layer at a time on this same buffer, because
  // record 2 must blend with exactly what lies beneath it and be covered by what comes after.
  Pixels out(size_t(rect.width) * rect.height, 0);
  // Record 2 is laid in its blend mode by the renderer's kernel (its
  // formulas are tested on their own); the rest as the library lays them.
  for (size_t i = 0; i < records.size(); ++i) {
    // The test is on the record number, not on the position in the list, so the colour layer is
    // recognised in any selection of records.
    if (records[i] != 2) {
      zinto::model::Flatten({model[i]}, 1, false, 0, rect.width, rect.height, out);
      continue;
    }
    // The row kernel does no clipping, so the layer is cut to the image first. Rows and columns
    // outside it are dropped, and the left < right condition skips a layer that lies wholly to one
    // side, where the count would be negative.
    const zinto::model::Rect& r = model[i].rect;
    const int32_t left = std::max(r.x, 0), right = std::min(r.x + r.width, rect.width);
    for (int32_t y = std::max(r.y, 0); y < std::min(r.y + r.height, rect.height) && left < right; ++y) {
      // The two pointers advance by different strides: the destination by the image's width, the
      // source by the layer's own, with the clipped columns (left - r.x) skipped in the source
      // row.
      psdcomp::BlendRowScalar(psdcomp::BlendMode::kColor,
                              {.dst = out.data() + size_t(y) * rect.width + left,
                               .src = model[i].pixels.data() + size_t(y - r.y) * r.width + (left - r.x),
                               .count = right - left});
    }
  }
  return out;
}

// What remains of the 14 records after taking out the hidden ones (1, 6, 7), the dividers (3, 5,
// 8), the empty layer (9) and the folder records (11, 13). The order is bottom to top, because
// ModelOf lays them as listed.
const std::vector<size_t> kShown = {0, 2, 4, 10, 12};

// A fresh fixture object, and with it a fresh folder and document, is made for each test, so a
// test may overwrite the document without disturbing the others.
class TreeTest : public testing::Test {
 protected:
  void SetUp() override { WriteBytes(doc(), TreeDocument()); }
  std::string doc() const { return temp / "tree.psd"; }
  TempFolder temp;
};

// Compares three views of one document: the expected table against the manifest, the manifest
// against the files on disk, and finally the manifest against info --json. The last step edits the
// manifest in place, so it has to stay after the other checks.
TEST_F(TreeTest, InfoJsonAndTheManifestListEveryRecordAsTheDocumentHasIt) {
  const ToolRun info = RunTool({"info", doc(), "--json"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  const ToolRun groups = RunTool({"groups", doc(), "-o", temp / "out"});
  ASSERT_EQ(groups.exitCode, 0) << groups.err;
  // The run succeeds and still writes to the error stream: what cannot be drawn is a note here,
  // and becomes an error only with --strict.
  EXPECT_EQ(groups.err, "psdcomp: " + doc() + ": note: " + kNote + "\n");

  nlohmann::json manifest = ReadManifest(temp.path() / "out");
  EXPECT_EQ(manifest["document"], "tree.psd");
  EXPECT_EQ(manifest["width"], 8);
  EXPECT_EQ(manifest["height"], 8);
  EXPECT_EQ(manifest["unreproduced"], kNote);
  EXPECT_EQ(manifest["canvas"], "all-layers.png");
  const std::vector<Expected>& tree = ExpectedTree();
  ASSERT_EQ(manifest["layers"].size(), tree.size());
  // The walk over the output further down also returns directories, so the two folders are listed
  // beside the files. "Characters/Hero (2)" is the directory; the image "Characters/Hero (2).png"
  // is added from the table.
  std::vector<std::string> files = {"Characters", "Characters/Hero (2)", "all-layers.png", "manifest.json"};
  for (size_t j = 0; j < tree.size(); ++j) {
    const nlohmann::json& entry = manifest["layers"][j];
    const Expected& e = tree[j];
    SCOPED_TRACE(testing::Message() << "record " << j);
    EXPECT_EQ(entry["index"], j);
    EXPECT_EQ(entry["name"], e.name);
    EXPECT_EQ(entry["kind"], e.kind);
    EXPECT_EQ(entry["path"], e.path);
    EXPECT_EQ(entry["visible"], e.visible);
    EXPECT_EQ(entry["blend"], e.blend);
    EXPECT_EQ(entry["opacity"], e.opacity);
    EXPECT_EQ(entry["fill"], e.fill);
    EXPECT_EQ(entry["effects"], e.effects);
    EXPECT_EQ(entry["unreproduced"], e.unreproduced);
    // A record without an image has an explicit null, not a missing key or an empty string.
    if (!e.file) {
      EXPECT_TRUE(entry["file"].is_null());
      continue;
    }
    // Stops the test on a mismatch, since the name is used next to open the image.
    ASSERT_EQ(entry["file"], *e.file);
    files.push_back(*e.file);
    // Each file: the entry's size, and the model of what it shows.
    const Image png = ReadPng(temp.path() / "out" / *e.file);
    const nlohmann::json& r = entry["rect"];
    const zinto::model::Rect rect{r["x"], r["y"], r["width"], r["height"]};
    EXPECT_EQ(png.width, rect.width);
    EXPECT_EQ(png.height, rect.height);
    // A layer's image shows itself; a folder's shows its visible descendants. "Characters" (13) is
    // drawn from 4, 10 and 12, without the hidden "ghost" or the empty layer, and the inner "Hero"
    // (11) from 10 alone.
    const std::vector<size_t> shown = j == 13 ? std::vector<size_t>{4, 10, 12} : j == 11 ? std::vector<size_t>{10}
                                                                                          : std::vector<size_t>{j};
    EXPECT_TRUE(SamePixels(png.pixels, ModelOf(shown, rect)));
  }
  // The union of the visible contents: x from 1 (record 4) to 8 (records 10 and 12), y from 0
  // (record 12) to 8 (record 10). The hidden 8x8 "ghost" must not count; with it the rectangle
  // would be 8x8 at the origin.
  EXPECT_EQ(manifest["layers"][13]["rect"], nlohmann::json::parse(R"({"x": 1, "y": 0, "width": 7, "height": 8})"));

  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(temp.path() / "out"))
    written.push_back(fs::relative(entry.path(), temp.path() / "out").string());
  // Directory order is unspecified, so both lists are sorted. Comparing them whole also catches
  // files that the manifest does not mention.
  std::ranges::sort(written);
  std::ranges::sort(files);
  EXPECT_EQ(written, files);

  // info --json: the manifest without files.
  manifest.erase("canvas");
  // With the canvas and file entries gone, everything else has to be equal, rectangles and the
  // unreproduced note included.
  for (nlohmann::json& entry : manifest["layers"]) entry.erase("file");
  EXPECT_EQ(nlohmann::json::parse(info.out), manifest);
}

// The listing runs from the top record down, the reverse of the manifest, with two more spaces of
// indentation for each enclosing folder.
TEST_F(TreeTest, InfoPrintsTheTreeIndentedByFolder) {
  const ToolRun info = RunTool({"info", doc()});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  // Opacity and fill are printed only where they are below 255, as rounded percentages: 200 / 255
  // is 78 % and 128 / 255 is 50 %. The hidden folder is 0x0 because its one layer does not show,
  // though that layer still lists its own 8x8. "Hero" takes its 4x4 from record 10; the empty
  // layer at +3+3 does not stretch it.
  const std::vector<std::string> expected = {
      doc() + ": 8x8, 8 bits per channel, 14 records, 3 folders",
      "  13  group 'Characters': pass through, 7x8 at +1+0",
      "  12    layer 'Hero': normal, 3x3 at +5+0",
      "  11    group 'Hero': normal, 4x4 at +4+4; effects: " + kGlow + "; " + kShadowOff,
      "  10      layer '" + kLongName + "': normal, opacity 78 %, fill 50 %, 4x4 at +4+4",
      "   9      layer 'empty': normal, 0x0 at +3+3",
      "   8      group end",
      "   7    group 'Hidden folder', hidden: normal, 0x0 at +0+0",
      "   6      layer 'ghost', hidden by its folder: normal, 8x8 at +0+0",
      "   5      group end",
      "   4    layer 'glow/halo: *': normal, 2x2 at +1+1",
      "   3    group end",
      "   2  layer 'tint': color, 4x8 at +0+0",
      "   1  layer 'hidden layer', hidden: normal, 4x4 at +2+2",
      "   0  layer 'background': normal, 8x8 at +0+0",
      "not reproduced: " + kNote,
  };
  std::vector<std::string> lines;
  // Takes only text that ends in a newline, so a last line without one would be missing from the
  // list and fail the comparison.
  for (size_t at = 0, end; (end = info.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(info.out.substr(at, end - at));
  EXPECT_EQ(lines, expected);
}

// Three ways to one picture of the document: flatten from the layers, the canvas image of groups,
// and the stored composite. The first two must agree pixel for pixel, the third must ignore the
// layers.
TEST_F(TreeTest, FlattenIsTheModelOfTheShownLayersWithOneNote) {
  const ToolRun run = RunTool({"flatten", doc(), "-o", temp / "flat.png"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "psdcomp: " + doc() + ": note: " + kNote + "\n");
  const Image png = ReadPng(temp / "flat.png");
  EXPECT_TRUE(SamePixels(png.pixels, ModelOf(kShown, {0, 0, 8, 8})));

  const ToolRun groups = RunTool({"groups", doc(), "-o", temp / "groups", "--groups-only"});
  ASSERT_EQ(groups.exitCode, 0) << groups.err;
  EXPECT_TRUE(SamePixels(ReadPng(temp.path() / "groups" / "all-layers.png").pixels, png.pixels));

  const ToolRun stored = RunTool({"flatten", doc(), "-o", temp / "stored.png", "--stored"});
  ASSERT_EQ(stored.exitCode, 0) << stored.err;
  // The stored composite involves no drawing, so the glow that the layers cannot reproduce is not
  // worth a note here.
  EXPECT_EQ(stored.err, "");
  EXPECT_TRUE(SamePixels(ReadPng(temp / "stored.png").pixels, Pixels(64, zinto::test::Rgba(90, 90, 90, 255))));
}

// Both commands must refuse before writing: no file, no output folder and nothing on standard
// output. The reason given is the same note that a run without --strict prints before carrying on.
TEST_F(TreeTest, StrictRefusesWhatTheLibraryCannotReproduce) {
  for (const std::string command : {"flatten", "groups"}) {
    SCOPED_TRACE(command);
    const ToolRun run = RunTool({command, doc(), "-o", temp / "out", "--strict"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "psdcomp: " + doc() + ": the library cannot reproduce what the document shows (--strict): " +
                           kNote + "\n");
    EXPECT_FALSE(fs::exists(temp / "out"));
  }
}

// Notes come only with a run that goes on: a failure is its one line.
TEST_F(TreeTest, AFailingRunPrintsOnlyItsError) {
  std::string bytes = TreeDocument();
  // A channel's data opens with a two-byte big-endian compression number, so the byte at offset +
  // 1 is its low half. The offset is taken from parsing the intact file that SetUp wrote, which is
  // why this precedes the overwrite. Record 10 is visible, so both commands have to decode it.
  bytes[ReadDocument(doc()).layers[10].record.channels[0].offset + 1] = 9;  // an unknown compression
  WriteBytes(doc(), bytes);
  for (const std::string command : {"flatten", "groups"}) {
    SCOPED_TRACE(command);
    const ToolRun run = RunTool({command, doc(), "-o", temp / "out"});
    EXPECT_EQ(run.exitCode, 1);
    // The document still has its undrawn glow, so a second line here would be the note, printed
    // although the run failed.
    EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("unknown compression 9"), std::string::npos) << run.err;
  }
}

TEST_F(TreeTest, GroupTakesRecordNumbersAndFolderNamesOrPaths) {
  struct Case {
    std::vector<std::string> groups;
    std::vector<std::string> files;  // besides manifest.json
  };
  // A name is matched against folders, so "Hero" finds folder 11 and not the layer of the same
  // name. Images chosen by folder keep the folder's usual file name; those chosen by number are
  // named after the range, with a single record written as "10-10". Choosing a hidden folder
  // succeeds and leaves just the manifest.
  const Case cases[] = {
      {{"Characters/Hero"}, {"Characters/Hero (2).png"}},
      {{"Hero"}, {"Characters/Hero (2).png"}},  // the only folder of that name
      {{"Hidden folder"}, {}},                 // hidden: nothing to show
      {{"10", "12-13"}, {"records 10-10.png", "records 12-13.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.groups));
    // A new folder per case, so the listing below holds one run's files.
    TempFolder out;
    std::vector<std::string> args = {"groups", doc(), "-o", out / "g"};
    // The option is repeated for each choice; it does not take a list.
    for (const std::string& group : c.groups) args.insert(args.end(), {"--group", group});
    const ToolRun run = RunTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(out.path() / "g")) {
      // Directories made for nested names are left out, so the expected list needs image names
      // alone.
      if (entry.is_regular_file()) written.push_back(fs::relative(entry.path(), out.path() / "g").string());
    }
    std::vector<std::string> expected = c.files;
    expected.push_back("manifest.json");
    std::ranges::sort(written);
    std::ranges::sort(expected);
    EXPECT_EQ(written, expected);
  }
  // Record 10 alone is the long-named layer's own image.
  TempFolder out;
  ASSERT_EQ(RunTool({"groups", doc(), "-o", out / "g", "--group", "10"}).exitCode, 0);
  // The image covers the layer's own rectangle, 4x4 at (4, 4), with opacity and fill already
  // applied to its alpha.
  EXPECT_TRUE(SamePixels(ReadPng(out.path() / "g" / "records 10-10.png").pixels, ModelOf({10}, {4, 4, 4, 4})));
}

// Bytes of the document that are not text: blend mode keys holding a
// terminal's escape sequence and bytes that are not UTF-8, in a file whose
// name is not UTF-8 either. Every line a terminal gets shows them escaped
// as names are, and every JSON text stays valid.
TEST(Escaping, KeysAndPathsReachTheTerminalAndJsonEscaped) {
  PsdWriter psd;
  psd.Header(4, 4);
  // Both keys are exactly four bytes, as a blend mode key must be. The second is built with an
  // explicit length.
  psd.Layers({{.bottom = 4, .right = 4, .name = "clear", .blend = "\x1b[2J"},
              {.bottom = 4, .right = 4, .name = "odd", .blend = std::string("\xff\xfe\x9b\x07", 4)}});
  psd.Merged(4, 4);
  TempFolder temp;
  // File names here are plain bytes to the system, so one that is not valid UTF-8 can still be
  // created and passed as an argument.
  const std::string doc = temp / "doc\xff\xfe.psd";
  WriteBytes(doc, psd.bytes());
  // Looks for the raw bytes and for the character U+009B, which a terminal may take as the start
  // of an escape sequence and which is C2 9B in UTF-8. The byte 9B alone is not searched for,
  // because it also occurs inside ordinary multi-byte characters.
  const auto terminalSafe = [](const std::string& text) {
    return text.find_first_of("\x1b\x07\xff\xfe") == std::string::npos && text.find("\xc2\x9b") == std::string::npos;
  };

  const ToolRun info = RunTool({"info", doc});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_TRUE(terminalSafe(info.out)) << info.out;
  // The doubled backslash stands for one in the output: the listing shows the four visible
  // characters \x1B where the key holds a single byte.
  EXPECT_NE(info.out.find("layer 'clear': \\x1B[2J, 4x4"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("layer 'odd': \\xFF\\xFE\\x9B\\x07, 4x4"), std::string::npos) << info.out;

  const ToolRun flat = RunTool({"flatten", doc, "-o", temp / "flat.png"});
  ASSERT_EQ(flat.exitCode, 0) << flat.err;
  EXPECT_TRUE(terminalSafe(flat.err + flat.out)) << flat.err;
  // An unknown mode does not stop a run: the layer is laid as normal and counted in the note, per
  // mode.
  EXPECT_NE(flat.err.find("laid as normal: 1 layer in the unknown mode '\\x1B[2J', 1 layer in the unknown mode '\\xFF\\xFE\\x9B\\x07'"), std::string::npos) << flat.err;
  const ToolRun strict = RunTool({"groups", doc, "-o", temp / "strict", "--strict"});
  EXPECT_EQ(strict.exitCode, 1);
  EXPECT_TRUE(terminalSafe(strict.err)) << strict.err;
  // With --strict the same unknown modes end the run, and a newline hidden in a key or path would
  // show up here as a second line.
  EXPECT_EQ(std::ranges::count(strict.err, '\n'), 1) << strict.err;

  const ToolRun json = RunTool({"info", doc, "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  ASSERT_EQ(RunTool({"groups", doc, "-o", temp / "groups"}).exitCode, 0);
  for (const std::string& text : {json.out, ReadText(temp.path() / "groups" / "manifest.json")}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(terminalSafe(text));
    const nlohmann::json parsed = nlohmann::json::parse(text);  // throws on bytes that are not UTF-8
    EXPECT_EQ(parsed["document"], "doc\\xFF\\xFE.psd");
    // The two kinds of byte travel differently. Control characters are valid in JSON once escaped,
    // so parsing returns the original ESC. Bytes that are not UTF-8 have no JSON form, so they
    // were turned into visible text such as \xFF beforehand and stay that way after parsing.
    EXPECT_EQ(parsed["layers"][0]["blend"], "\x1b[2J");
    EXPECT_EQ(parsed["layers"][1]["blend"], "\\xFF\\xFE\\x9B\x07");
  }
}

// Two 1 x 1 layers far apart in one folder: the folder's rectangle is more
// than one image can be, which is no reason not to list the document or
// write its layers; only drawing the folder as one image is refused.
TEST(FarApartLayers, AreListedAndWrittenAndOnlyTheirFolderImageIsRefused) {
  PsdWriter psd;
  psd.Header(4, 4);
  // The folder runs from -2000000000 to 1 on both axes, a side of 2000000001. That still fits a
  // signed 32-bit integer, whose limit is 2147483647, but the area of about 4 * 10^18 pixels does
  // not fit 32-bit indexing.
  psd.Layers({{.name = "end", .blocks = PsdWriter::Section(3)},
              {.top = -2'000'000'000, .left = -2'000'000'000, .bottom = -1'999'999'999, .right = -1'999'999'999,
               .name = "far"},
              {.bottom = 1, .right = 1, .name = "near"},
              {.name = "apart", .blocks = PsdWriter::Section(1)}});
  psd.Merged(4, 4);
  TempFolder temp;
  WriteBytes(temp / "apart.psd", psd.bytes());

  const ToolRun info = RunTool({"info", temp / "apart.psd"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  // The position is printed with its signs as separators, so the two negative coordinates follow
  // each other directly.
  EXPECT_NE(info.out.find("group 'apart': normal, 2000000001x2000000001 at -2000000000-2000000000"), std::string::npos)
      << info.out;
  const ToolRun json = RunTool({"info", temp / "apart.psd", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["layers"][3]["rect"]["width"], 2'000'000'001);

  // Leaves out the folder's image, the one part that cannot be made. The folder still gives its
  // name to the directory that holds its layers.
  const ToolRun layers = RunTool({"groups", temp / "apart.psd", "-o", temp / "layers", "--layers-only"});
  ASSERT_EQ(layers.exitCode, 0) << layers.err;
  // One pixel although the layer lies far outside the 4x4 canvas: a layer's own image is not cut
  // to the canvas.
  EXPECT_EQ(ReadPng(temp.path() / "layers" / "apart" / "far.png").pixels.size(), size_t{1});
  EXPECT_EQ(ReadPng(temp.path() / "layers" / "apart" / "near.png").pixels.size(), size_t{1});
  EXPECT_EQ(ReadManifest(temp.path() / "layers")["layers"][3]["rect"]["height"], 2'000'000'001);

  const ToolRun all = RunTool({"groups", temp / "apart.psd", "-o", temp / "all"});
  EXPECT_EQ(all.exitCode, 1);
  EXPECT_NE(all.err.find("layer 3 'apart' is 2000000001 x 2000000001 pixels, too large for 32-bit pixel indexing"),
            std::string::npos)
      << all.err;
  // The size is refused before any output exists, so the two layers that could have been written
  // are not left behind as a partial result.
  EXPECT_FALSE(fs::exists(temp / "all"));
}

// Names may hold '/': a folder named "a/b" at the top and a folder "b" in
// "a" have one path. Naming it is refused, naming both; each record number
// names its folder alone, and one image chosen twice is refused too.
TEST(GroupChoice, APathOfTwoFoldersIsRefusedAndRecordNumbersNameEach) {
  PsdWriter psd;
  psd.Header(4, 4);
  // The first divider closes "a" (4) and the second closes "b" (3), which puts "b" inside "a".
  // "inner" has 1 pixel and "outer" has 4, so the size of an image tells which folder was drawn.
  psd.Layers({{.name = "end", .blocks = PsdWriter::Section(3)},
              {.name = "end", .blocks = PsdWriter::Section(3)},
              {.bottom = 1, .right = 1, .name = "inner"},
              {.name = "b", .blocks = PsdWriter::Section(1)},  // 3
              {.name = "a", .blocks = PsdWriter::Section(1)},  // 4
              {.name = "end", .blocks = PsdWriter::Section(3)},
              {.bottom = 2, .right = 2, .name = "outer"},
              {.name = "a/b", .blocks = PsdWriter::Section(1)}});  // 7
  psd.Merged(4, 4);
  TempFolder temp;
  const std::string doc = temp / "slash.psd";
  WriteBytes(doc, psd.bytes());
  // Every call writes to the same output folder, which the file count further down depends on.
  const auto groups = [&](const std::vector<std::string>& choices) {
    std::vector<std::string> args = {"groups", doc, "-o", temp / "g"};
    for (const std::string& choice : choices) args.insert(args.end(), {"--group", choice});
    return RunTool(args);
  };

  const ToolRun both = groups({"a/b"});
  // A choice that does not fit the document ends with 2, like a mistake in the arguments, where a
  // document that cannot be handled ends with 1.
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_EQ(both.err, "psdcomp: " + doc + ": --group 'a/b': 2 folders have that path (record 7 'a/b', record 3 'b' in "
                                          "'a'): give the folder's record number instead\n");
  // The file names keep the two apart even though their paths read the same: the slash inside a
  // name becomes '_', the one between folders becomes a directory.
  for (const auto& [record, file, pixels] : {std::tuple{"7", "a_b.png", 4}, std::tuple{"3", "a/b.png", 1}}) {
    SCOPED_TRACE(record);
    const ToolRun run = groups({record});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadPng(temp.path() / "g" / file).pixels.size(), size_t(pixels));
    const auto files = std::ranges::count_if(fs::recursive_directory_iterator(temp.path() / "g"),
                                             [](const fs::directory_entry& entry) { return entry.is_regular_file(); });
    // Record 3 is written after record 7 into the same folder, so a count of 2 also requires that
    // a_b.png is gone by then.
    EXPECT_EQ(files, 2);  // and the manifest
  }

  // Duplicates are judged by what is chosen, not by spelling: "a" and "4" are the same folder. The
  // first element spells out its type so that the whole list can be deduced from it.
  for (const std::vector<std::string>& twice : {std::vector<std::string>{"a", "a"}, {"a", "4"}, {"0-2", "0-2"}}) {
    SCOPED_TRACE(testing::PrintToString(twice));
    const ToolRun run = groups(twice);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(": --group '" + twice[0] + "' and --group '" + twice[1] + "' name the same "),
              std::string::npos)
        << run.err;
  }
}

// FIXTURES_DIR is a path set when the tests are built, so the tests do not depend on the folder
// they are started from.
fs::path Fixture(const std::string& name) { return fs::path(FIXTURES_DIR) / name; }

// Documents written by image editors: their folders, names and numbers come
// out as the document has them, the files as the manifest lists them.
TEST(RealDocuments, GroupsFollowTheDocument) {
  struct Case {
    std::string file;
    size_t records, folders, files;  // files: images written, the canvas included
    std::vector<std::string> someFiles;
    // Record numbers expected to be invisible; the remaining records must be visible.
    std::vector<size_t> hidden;
    std::string unreproduced;
    std::string grade;  // against the stored composite
  };
  // The counts fit together. In the first document 19 records less 4 dividers leave 15 images, and
  // the canvas makes 16. In the second, 17 records less the 2 hidden ones leave 15, again 16 with
  // the canvas.
  const Case cases[] = {
      {"explanations.psd", 19, 4, 16,
       {"Close Button.png", "Close Button/Group 3/Group 2/\u03b1.png", "Close Button/Group 4/cos(\u03b1) =.png"},
       {},
       "",
       "close"},
      {"sprites07.psd", 17, 0, 16, {"HEADMETALTHING.png", "BACKREST rev.png"}, {7, 13},
       "",
       "exact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempFolder temp;
    const ToolRun groups = RunTool({"groups", Fixture(c.file).string(), "-o", temp / "out"});
    ASSERT_EQ(groups.exitCode, 0) << groups.err;
    const nlohmann::json manifest = ReadManifest(temp.path() / "out");
    EXPECT_EQ(manifest["unreproduced"], c.unreproduced);
    ASSERT_EQ(manifest["layers"].size(), c.records);
    // Starts at 1 for the canvas when the manifest names one; the images of the records are added
    // in the loop.
    size_t folders = 0, files = manifest["canvas"].is_null() ? 0 : 1;
    for (size_t j = 0; j < c.records; ++j) {
      const nlohmann::json& entry = manifest["layers"][j];
      EXPECT_EQ(entry["index"], j);
      folders += entry["kind"] == "group" ? 1 : 0;
      EXPECT_EQ(entry["visible"], std::ranges::find(c.hidden, j) == c.hidden.end()) << j;
      if (entry["file"].is_null()) continue;
      ++files;
      const Image png = ReadPng(temp.path() / "out" / std::string(entry["file"]));
      // The size is held against drawnRect, not rect, since effects may paint beyond the layer's
      // own pixels.
      EXPECT_EQ(png.width, entry["drawnRect"]["width"]);  // grown by its effects
      EXPECT_EQ(png.height, entry["drawnRect"]["height"]);
    }
    EXPECT_EQ(folders, c.folders);
    EXPECT_EQ(files, c.files);
    for (const std::string& file : c.someFiles) {
      // The name goes through the JSON string parser, so an entry may be written with JSON
      // escapes. Plain UTF-8 passes unchanged, but a quote or backslash in a name would have to be
      // escaped in the table.
      EXPECT_TRUE(fs::exists(temp.path() / "out" / nlohmann::json::parse("\"" + file + "\"").get<std::string>()))
          << file;
    }
    // Nothing else that it shows is lost: the flatten grades as it does
    // against the stored composite (explanations.psd close: its type's
    // anti-aliased edges and its unfilled shapes' strokes are a few steps off).
    const ToolRun flatten = RunTool({"flatten", Fixture(c.file).string(), "-o", temp / "flat.png", "--compare"});
    ASSERT_EQ(flatten.exitCode, 0) << flatten.err;
    // The grade is printed on standard output with exit code 0, so a poor match shows up in the
    // text and not in the exit code.
    EXPECT_NE(flatten.out.find("grade against the stored composite: " + c.grade), std::string::npos) << flatten.out;
  }
}

TEST(RealDocuments, FlattenOfALayerlessDocumentIsItsStoredImage) {
  TempFolder temp;
  const ToolRun run = RunTool({"flatten", Fixture("shadows.psd").string(), "-o", temp / "flat.png"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Magick::Image stored;
  // The suffix [0] asks ImageMagick for the first image of the file, which for a PSD is the merged
  // composite.
  stored.read(Fixture("shadows.psd").string() + "[0]");
  const Image expected = ExportImage(stored);
  const Image png = ReadPng(temp / "flat.png");
  EXPECT_EQ(png.width, 256);
  EXPECT_EQ(png.height, 128);
  EXPECT_TRUE(SamePixels(png.pixels, expected.pixels));
}

TEST(Layerless, FlattenAndGroupsGiveTheStoredComposite) {
  PsdWriter psd;
  psd.Header(3, 2);
  psd.NoLayers();
  psd.Merged(3, 2, 77);
  TempFolder temp;
  WriteBytes(temp / "flat.psd", psd.bytes());
  // Six pixels for the 3x2 canvas, opaque because the composite is read as having no transparency
  // of its own.
  const Pixels stored(6, zinto::test::Rgba(77, 77, 77, 255));

  const ToolRun flatten = RunTool({"flatten", temp / "flat.psd", "-o", temp / "flat.png"});
  ASSERT_EQ(flatten.exitCode, 0) << flatten.err;
  // The slash binds tighter than the plus signs, so the path is complete before the text around it
  // is joined.
  EXPECT_EQ(flatten.err, "psdcomp: " + temp / "flat.psd" + ": note: the document has no layers: wrote its stored composite\n");
  EXPECT_TRUE(SamePixels(ReadPng(temp / "flat.png").pixels, stored));

  const ToolRun groups = RunTool({"groups", temp / "flat.psd", "-o", temp / "groups"});
  ASSERT_EQ(groups.exitCode, 0) << groups.err;
  EXPECT_EQ(FolderContents(temp.path() / "groups"), (std::vector<std::string>{"all-layers.png", "manifest.json"}));
  EXPECT_TRUE(SamePixels(ReadPng(temp.path() / "groups" / "all-layers.png").pixels, stored));
  const nlohmann::json manifest = ReadManifest(temp.path() / "groups");
  // An empty array, not null or a missing key, so a reader of the manifest can loop over the
  // layers without a special case.
  EXPECT_EQ(manifest["layers"], nlohmann::json::array());
  EXPECT_EQ(manifest["canvas"], "all-layers.png");
}

// Records that the scan must keep and place, and lengths it must refuse.
TEST(Scan, KeepsEveryRecordAndChecksEveryChannelLength) {
  TempFolder temp;
  // Only zero-size layers: records all the same, not "no layers".
  PsdWriter empty;
  empty.Header(4, 4);
  // The values are top, left, bottom, right and name, so both layers have no area.
  empty.Layers({{1, 1, 1, 1, "a"}, {2, 2, 2, 2, "b"}});
  empty.Merged(4, 4);
  WriteBytes(temp / "empty.psd", empty.bytes());
  const Document doc = ReadDocument(temp / "empty.psd");
  ASSERT_EQ(doc.layers.size(), 2u);
  EXPECT_EQ(doc.layers[1].name(), "b");
  const ToolRun flat = RunTool({"flatten", temp / "empty.psd", "-o", temp / "empty.png"});
  ASSERT_EQ(flat.exitCode, 0) << flat.err;
  // Transparent, because layers exist and simply show nothing. Falling back on the stored
  // composite is for documents without any layer records.
  EXPECT_TRUE(SamePixels(ReadPng(temp / "empty.png").pixels, Pixels(16, 0)));

  // Wholly outside the canvas at the far end of 32-bit coordinates, above
  // as to the left: nothing to lay.
  for (const bool above : {true, false}) {
    SCOPED_TRACE(above ? "above" : "left");
    PsdWriter far;
    far.Header(4, 4);
    // The opaque base fills the canvas, so any pixel wrongly laid from the far layer would show in
    // the comparison.
    far.Layers({{0, 0, 4, 4, "base", Argb(255, 1, 2, 3)},
                above ? Layer{INT32_MIN, 0, INT32_MIN + 2, 2, "far", Argb(255, 9, 9, 9)}
                      : Layer{0, INT32_MIN, 2, INT32_MIN + 2, "far", Argb(255, 9, 9, 9)}});
    far.Merged(4, 4);
    WriteBytes(temp / "far.psd", far.bytes());
    const ToolRun run = RunTool({"flatten", temp / "far.psd", "-o", temp / "far.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The far layer's edges sit at the lowest 32-bit values, where stepping further down or
    // negating the coordinate overflows; the result must be the base alone.
    EXPECT_TRUE(SamePixels(ReadPng(temp / "far.png").pixels, Pixels(16, zinto::test::Rgba(1, 2, 3, 255))));
  }

  // PSB channel lengths whose sum wraps past 2^64 to what the file holds.
  PsdWriter psb(2);
  psb.Header(4, 4);
  psb.Layers({{0, 0, 4, 4, "wrap", Argb(255, 1, 2, 3)}});
  psb.Merged(4, 4);
  std::string bytes = psb.bytes();
  // The bytes ahead of the first length: the 26-byte header, two empty sections of a 4-byte length
  // each, two 8-byte lengths (the layer and mask section and the layer info in it), the layer
  // count, the 16-byte rectangle, the channel count and the first channel's id. That makes 72, and
  // each later length follows after another id of 2 bytes.
  const size_t firstLength = 26 + 4 + 4 + 8 + 8 + 2 + 16 + 2 + 2;  // then every 10 bytes
  // The first is 2^64 - 100 and the second 118, so their 64-bit sum wraps to 18. A check on the
  // total alone would accept them; each length has to be held against the space that is left.
  const uint64_t lengths[] = {~uint64_t{0} - 99, 100 + 18};      // sum 18 (mod 2^64)
  for (size_t c = 0; c < 2; ++c) {
    // Big-endian, as the format stores numbers: the first byte written is the top one, shifted
    // down by 56 bits.
    for (int i = 0; i < 8; ++i) bytes[firstLength + c * 10 + size_t(i)] = char(lengths[c] >> (56 - 8 * i));
  }
  WriteBytes(temp / "wrap.psb", bytes);
  const ToolRun wrap = RunTool({"flatten", temp / "wrap.psb", "-o", temp / "wrap.png"});
  EXPECT_EQ(wrap.exitCode, 1);
  EXPECT_NE(wrap.err.find("corrupt PSD: the pixel data of the layers runs past the end of its section"),
            std::string::npos)
      << wrap.err;
}

// Tagged blocks one by one, as editors write them.
TEST(LayerInfoBlocks, TellNamesFoldersKindsAndEffects) {
  using W = PsdWriter;
  const auto legacyEffects = [] {
    // The strings are built with explicit lengths because a plain literal would end at its first
    // zero byte.
    std::string data = std::string("\0\0\0\3", 4);
    data += "8BIMcmnS" + std::string("\0\0\0\7", 4) + std::string(4, '\0') + "\1" + std::string(2, '\0');
    // The length is octal: \51 is 41, made up of 38 zero bytes, the byte 1 that makes the shadow
    // read as enabled, and 2 more.
    data += "8BIMdsdw" + std::string("\0\0\0\51", 4) + std::string(38, '\0') + "\1" + std::string(2, '\0');
    data += "8BIMbevl" + std::string("\0\0\0\72", 4) + std::string(55, '\0') + "\0" + std::string(2, '\0');
    return W::Block("lrFX", data);
  };
  struct Case {
    std::string name, blocks;
    std::string recordName;  // expected
    PsdKind kind;
    std::string blend;
    int fill;
    std::vector<std::pair<std::string, bool>> effects;
    // Defaults to false, so the cases that leave it out also require that the effects were read.
    bool effectsUnread = false;
  };
  // "legacy" is the name set before reading, so seeing it again means that no block replaced it. A
  // one-byte body is enough for the kinds, which go by the block's key: "SoCo" alone is a fill,
  // together with "vmsk" a shape. Switching effects off as a whole turns the single ones off too.
  // For the damaged input, substr(12, 40) drops the block's 12-byte header and keeps the start of
  // its data: the effects count as unread, yet the name after them is found. A block that claims
  // more bytes than remain, or a wrong signature, ends the reading and keeps what came before.
  const Case cases[] = {
      {"unicode name with a surrogate pair", W::UnicodeName("smile \xF0\x9F\x98\x80"), "smile \xF0\x9F\x98\x80",
       PsdKind::kPixel, "norm", 255, {}},
      {"folder, pass through", W::Section(1, "pass"), "legacy", PsdKind::kFolder, "pass", 255, {}},
      {"closed folder", W::Section(2), "legacy", PsdKind::kFolder, "norm", 255, {}},
      {"divider", W::Section(3), "legacy", PsdKind::kFolderEnd, "norm", 255, {}},
      {"fill opacity", W::FillOpacity(64), "legacy", PsdKind::kPixel, "norm", 64, {}},
      {"text", W::Block("TySh", "x"), "legacy", PsdKind::kText, "norm", 255, {}},
      {"smart object", W::Block("SoLd", "x"), "legacy", PsdKind::kSmartObject, "norm", 255, {}},
      {"shape", W::Block("SoCo", "x") + W::Block("vmsk", "x"), "legacy", PsdKind::kShape, "norm", 255, {}},
      {"fill", W::Block("SoCo", "x"), "legacy", PsdKind::kFill, "norm", 255, {}},
      {"adjustment", W::Block("levl", "x"), "legacy", PsdKind::kAdjustment, "norm", 255, {}},
      {"effects", W::Effects({{"DrSh", true}, {"ebbl", false}, {"FrFX", true}}), "legacy", PsdKind::kPixel, "norm",
       255, {{"drop shadow", true}, {"bevel", false}, {"stroke", true}}},
      {"effects switched off", W::Effects({{"DrSh", true}}, false), "legacy", PsdKind::kPixel, "norm", 255,
       {{"drop shadow", false}}},
      {"legacy effects", legacyEffects(), "legacy", PsdKind::kPixel, "norm", 255,
       {{"drop shadow", true}, {"bevel", false}}},
      {"effects cut short, then a name", W::Block("lfx2", W::Effects({{"DrSh", true}}).substr(12, 40)) +
                                              W::UnicodeName("after"),
       "after", PsdKind::kPixel, "norm", 255, {}, true},
      {"blocks cut short", W::UnicodeName("kept") + "8BIMluni" + std::string("\0\0\1\0", 4), "kept", PsdKind::kPixel,
       "norm", 255, {}},
      {"a folder, then bytes that are no block", W::Section(1) + "XXXXXXXXXXXXXXXX", "legacy", PsdKind::kFolder, "norm",
       255, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record per case, because the reader changes the one it is given and leaves untouched
    // what no block mentions.
    PsdLayerRecord record;
    record.name = "legacy";
    ReadLayerInfoBlocks({reinterpret_cast<const uint8_t*>(c.blocks.data()), c.blocks.size()}, 1, record);
    EXPECT_EQ(record.name, c.recordName);
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(std::string(record.blendMode), c.blend);
    EXPECT_EQ(record.fill, c.fill);
    // Reduced to name and state, so the remaining settings of an effect are not compared here.
    std::vector<std::pair<std::string, bool>> effects;
    for (const PsdEffect& e : record.effects) effects.emplace_back(e.name, e.enabled);
    EXPECT_EQ(effects, c.effects);
    EXPECT_EQ(record.effectsUnread, c.effectsUnread);
  }
  EXPECT_EQ(LegacyName("caf\xE9"), "caf\xC3\xA9");  // not UTF-8: Latin-1
  // Already valid UTF-8, so it is kept; converting it again as Latin-1 would double the bytes of
  // the accented letter.
  EXPECT_EQ(LegacyName("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(SafeFileName, KeepsNamesAPathCanHold) {
  // A name with nothing usable left, such as "" or "..", gives way to the fallback, while a
  // leading dot in a longer name becomes '_' so the file is not hidden. Dots and spaces at the end
  // are trimmed, and "CON" is altered because Windows reserves it as a device name. In the last
  // case 198 + 3 = 201 bytes is over the limit, and the whole character goes.
  const std::pair<std::string, std::string> cases[] = {
      {"hero", "hero"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there", "tab_here"},
      {".hidden", "_hidden"},
      {"..", "fallback"},
      {"  trailing. . ", "trailing"},
      {"", "fallback"},
      {"CON", "CON_"},
      {"勇者", "勇者"},
      {std::string(198, 'x') + "勇", std::string(198, 'x')},  // cut before a character, not inside it
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(SafeFileName(name, "fallback"), safe) << name;
}

TEST(GroupChoice, RangesByDigitsAndFoldersByAnythingElse) {
  // A single number becomes a range with equal ends, so later code has just one form to handle.
  EXPECT_EQ(ParseGroupChoice("4"), (GroupChoice{GroupRange{4, 4}, ""}));
  EXPECT_EQ(ParseGroupChoice("2-9"), (GroupChoice{GroupRange{2, 9}, ""}));
  EXPECT_EQ(ParseGroupChoice("Characters/Hero"), (GroupChoice{std::nullopt, "Characters/Hero"}));
  // A range must begin with a digit, so this is taken as a folder name and not as a negative
  // number.
  EXPECT_EQ(ParseGroupChoice("-1"), (GroupChoice{std::nullopt, "-1"}));
  // A range given backwards is an error; it is neither swapped nor taken for a folder name.
  EXPECT_THROW(ParseGroupChoice("9-2"), Error);
}

}  // namespace
}  // namespace psdcomp::test
