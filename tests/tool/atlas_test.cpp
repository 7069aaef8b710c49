// `psdcomp atlas`: the packer alone on sets of boxes, then the tool on real
// and written documents: every shown layer once, its frame's pixels those
// of its `groups` image trimmed, frames apart and inside their pages,
// names unique across documents, the sprite sheets' JSON as engines read
// it, extruded borders, and the same files from every run.

#include <map>
#include <random>
#include <set>

#include "pack.h"
#include "psd_writer.h"
#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

using nlohmann::json;

// ---- The packer ---------------------------------------------------------

bool PowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Every box on a page, inside it, the padding clear of every other box;
// every page no larger than asked, holding a box, and cut to the area its
// boxes use (rounded as asked).
void ExpectSound(std::span<const Box> boxes, const PackLimits& limits, const Packing& packing) {
  ASSERT_EQ(packing.places.size(), boxes.size());
  std::vector<PageSize> used(packing.pages.size());
  std::vector<std::vector<size_t>> onPage(packing.pages.size());
  for (size_t i = 0; i < boxes.size(); ++i) {
    const Placement& p = packing.places[i];
    ASSERT_GE(p.page, 0);
    ASSERT_LT(static_cast<size_t>(p.page), packing.pages.size());
    const PageSize& page = packing.pages[static_cast<size_t>(p.page)];
    EXPECT_TRUE(p.x >= 0 && p.y >= 0 && p.x + boxes[i].width <= page.width && p.y + boxes[i].height <= page.height)
        << "box " << i << " lies outside its page";
    PageSize& extent = used[static_cast<size_t>(p.page)];
    extent = {std::max(extent.width, p.x + boxes[i].width), std::max(extent.height, p.y + boxes[i].height)};
    onPage[static_cast<size_t>(p.page)].push_back(i);
  }
  for (size_t page = 0; page < packing.pages.size(); ++page) {
    const PageSize& size = packing.pages[page];
    EXPECT_FALSE(onPage[page].empty()) << "page " << page << " holds nothing";
    EXPECT_LE(size.width, limits.maxSize);
    EXPECT_LE(size.height, limits.maxSize);
    PageSize cut = used[page];
    if (limits.square) cut.width = cut.height = std::max(cut.width, cut.height);
    if (limits.pot) {
      EXPECT_TRUE(PowerOfTwo(size.width) && PowerOfTwo(size.height)) << size.width << "x" << size.height;
      EXPECT_TRUE(size.width >= cut.width && size.width < 2 * cut.width && size.height >= cut.height &&
                  size.height < 2 * cut.height);
    } else {
      EXPECT_EQ(size, cut) << "page " << page << " is not cut to the area its boxes use";
    }
    if (limits.square) {
      EXPECT_EQ(size.width, size.height);
    }
    const std::vector<size_t>& ids = onPage[page];
    for (size_t a = 0; a < ids.size(); ++a) {
      for (size_t b = a + 1; b < ids.size(); ++b) {
        const Placement &p = packing.places[ids[a]], &q = packing.places[ids[b]];
        const Box &s = boxes[ids[a]], &t = boxes[ids[b]];
        const bool apart = p.x + s.width + limits.padding <= q.x || q.x + t.width + limits.padding <= p.x ||
                           p.y + s.height + limits.padding <= q.y || q.y + t.height + limits.padding <= p.y;
        EXPECT_TRUE(apart) << "boxes " << ids[a] << " and " << ids[b] << " on page " << page << " are too close";
      }
    }
  }
}

struct PackCase {
  std::string name;
  std::vector<Box> boxes;
  PackLimits limits;
  size_t pages;                // how many the packer needs
  std::vector<PageSize> sizes = {};  // when given: the pages' sizes
};

void PrintTo(const PackCase& c, std::ostream* out) { *out << c.name; }

std::vector<Box> RandomBoxes(size_t count, int32_t largest, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> side(1, largest);
  std::vector<Box> boxes;
  for (size_t i = 0; i < count; ++i) boxes.push_back({side(random), side(random)});
  return boxes;
}

std::vector<PackCase> PackCases() {
  return {
      {"one box, its page cut to it", {{10, 7}}, {}, 1, {{10, 7}}},
      {"one box, a power of two square", {{10, 7}}, {.pot = true, .square = true}, 1, {{16, 16}}},
      {"one per page", {{150, 150}, {140, 160}, {160, 140}}, {.maxSize = 256}, 3},
      {"boxes a page wide, padding only between them",
       {{64, 10}, {64, 10}, {64, 10}},
       {.maxSize = 64, .padding = 3},
       1,
       {{64, 36}}},
      {"equal squares tile whole pages", std::vector<Box>(64, Box{32, 32}), {.maxSize = 128, .padding = 0}, 4,
       std::vector<PageSize>(4, PageSize{128, 128})},
      // The boxes with their padding fill 9.6 pages of 64 x 64 (with the
      // padding at their edges, 65 x 65), 5.6 of 64 x 64 (the largest
      // power of two within 100) and 11.9 of 512 x 512: the least whole
      // numbers of pages, and one more.
      {"many tiny", RandomBoxes(2000, 6, 1), {.maxSize = 64, .padding = 1}, 10},
      {"many tiny, square pages of powers of two", RandomBoxes(500, 9, 2), {.maxSize = 100, .padding = 2, .pot = true, .square = true}, 6},
      {"mixed sizes", RandomBoxes(300, 200, 3), {.maxSize = 512}, 13},
  };
}

class PackTest : public testing::TestWithParam<PackCase> {};

TEST_P(PackTest, PlacesEveryBoxApartOnFewPages) {
  const PackCase& c = GetParam();
  const Packing packing = Pack(c.boxes, c.limits);
  ASSERT_NO_FATAL_FAILURE(ExpectSound(c.boxes, c.limits, packing));
  EXPECT_EQ(packing.pages.size(), c.pages);
  if (!c.sizes.empty()) {
    EXPECT_EQ(packing.pages, c.sizes);
  }
  EXPECT_EQ(Pack(c.boxes, c.limits).places, packing.places) << "another packing of the same boxes";
}

INSTANTIATE_TEST_SUITE_P(Atlas, PackTest, testing::ValuesIn(PackCases()), [](const auto& info) {
  std::string name = info.param.name;
  std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

TEST(AtlasPack, RefusesABoxNoPageHolds) {
  EXPECT_THROW(Pack(std::vector<Box>{{10, 10}, {257, 1}}, {.maxSize = 256}), std::invalid_argument);
  EXPECT_THROW(Pack(std::vector<Box>{{0, 10}}, {}), std::invalid_argument);
  // With --pot the largest page of at most 300 is 256.
  EXPECT_EQ(LargestSide({.maxSize = 300, .pot = true}), 256);
  EXPECT_THROW(Pack(std::vector<Box>{{257, 1}}, {.maxSize = 300, .pot = true}), std::invalid_argument);
  EXPECT_EQ(Pack(std::vector<Box>{{300, 1}}, {.maxSize = 300}).pages, (std::vector<PageSize>{{300, 1}}));
}

// ---- The tool -----------------------------------------------------------

json ReadJson(const fs::path& path) { return json::parse(ReadText(path)); }

// A layer of a written document from a function of its pixels (RGBA words).
PsdWriter::Layer WordLayer(int32_t left, int32_t top, int32_t width, int32_t height, const std::string& name,
                           const std::function<uint32_t(int64_t, int64_t)>& pixel) {
  return {.top = top,
          .left = left,
          .bottom = top + height,
          .right = left + width,
          .name = name,
          .samples = [pixel](int id, int64_t x, int64_t y) {
            const uint32_t word = pixel(x, y), byte = id == -1 ? word >> 24 : (word >> (8 * id)) & 0xFF;
            return static_cast<uint16_t>(byte * 257);
          }};
}

std::string WrittenDocument(int32_t width, int32_t height, const std::vector<PsdWriter::Layer>& layers) {
  PsdWriter psd;
  psd.Header(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  psd.Layers(layers);
  psd.Merged(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  return psd.bytes();
}

uint32_t Opaque(int64_t x, int64_t y) { return 0xFF000000u | static_cast<uint32_t>(x * 16 + 1) | static_cast<uint32_t>(y * 16 + 1) << 8; }

struct Area {
  int64_t x = 0, y = 0, w = 0, h = 0;
};
Area AreaOf(const json& r) { return {r["x"], r["y"], r["w"], r["h"]}; }

// The pixels of `area` of `image`.
Pixels Cut(const Image& image, const Area& area) {
  Pixels pixels;
  for (int64_t y = area.y; y < area.y + area.h; ++y) {
    for (int64_t x = area.x; x < area.x + area.w; ++x) pixels.push_back(image.pixels[static_cast<size_t>(y * image.width + x)]);
  }
  return pixels;
}

// The region of `image` whose pixels are not fully transparent; w 0 when
// none is.
Area Trimmed(const Image& image) {
  int64_t left = image.width, top = image.height, right = 0, bottom = 0;
  for (int64_t y = 0; y < image.height; ++y) {
    for (int64_t x = 0; x < image.width; ++x) {
      if (image.pixels[static_cast<size_t>(y * image.width + x)] >> 24 == 0) continue;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
    }
  }
  return right > left ? Area{left, top, right - left, bottom - top} : Area{};
}

ToolRun Atlas(std::vector<std::string> args) {
  args.insert(args.begin(), "atlas");
  return RunTool(args);
}

// The atlas in `folder` as a whole: its pages hold every sprite the
// manifest lists, at the frame its page's sheet gives, inside the page and,
// with its extruded border, `padding` clear of every other; the pages are
// at most `maxSize`. Returns the pages' images by file name.
std::map<std::string, Image> ExpectSoundAtlas(const fs::path& folder, int64_t padding, int64_t extrude, int64_t maxSize) {
  const json manifest = ReadJson(folder / "atlas.manifest.json");
  std::map<std::string, Image> pages;
  std::map<std::string, json> sheets;
  std::set<std::string> files = {"atlas.manifest.json"};
  for (const json& page : manifest["pages"]) {
    const std::string image = page["image"], data = page["data"];
    files.insert(image), files.insert(data);
    pages[image] = ReadPng(folder / image);
    sheets[image] = ReadJson(folder / data);
    EXPECT_EQ(page["size"]["w"], pages[image].width);
    EXPECT_EQ(page["size"]["h"], pages[image].height);
    EXPECT_LE(pages[image].width, maxSize);
    EXPECT_LE(pages[image].height, maxSize);
    EXPECT_EQ(sheets[image]["frames"].size(),
              static_cast<size_t>(std::ranges::count_if(manifest["sprites"], [&](const json& s) { return s["image"] == image; })));
  }
  std::vector<std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) contents.push_back(entry.path().lexically_relative(folder).string());
  EXPECT_EQ(std::set<std::string>(contents.begin(), contents.end()), files) << "the manifest lists exactly the folder's files";

  std::map<std::string, std::vector<Area>> boxes;
  std::set<std::string> names;
  for (const json& sprite : manifest["sprites"]) {
    const std::string name = sprite["name"], image = sprite["image"];
    EXPECT_TRUE(names.insert(name).second) << "two sprites named " << name;
    const json& entry = sheets[image]["frames"][name];
    EXPECT_EQ(entry["frame"], sprite["frame"]) << name;
    const Area frame = AreaOf(sprite["frame"]);
    const Area box{frame.x - extrude, frame.y - extrude, frame.w + 2 * extrude, frame.h + 2 * extrude};
    EXPECT_TRUE(box.x >= 0 && box.y >= 0 && box.x + box.w <= pages[image].width && box.y + box.h <= pages[image].height)
        << name << " lies outside its page";
    for (const Area& other : boxes[image]) {
      EXPECT_TRUE(box.x + box.w + padding <= other.x || other.x + other.w + padding <= box.x ||
                  box.y + box.h + padding <= other.y || other.y + other.h + padding <= box.y)
          << name << " lies too close to another sprite";
    }
    boxes[image].push_back(box);
  }
  return pages;
}

struct GroupsCase {
  std::string name;
  std::string document;  // in the fixtures or the samples
  std::vector<std::string> options;
  int64_t padding = 2, extrude = 0, maxSize = 2048;
};

void PrintTo(const GroupsCase& c, std::ostream* out) { *out << c.name; }

std::string DocumentPath(const std::string& name) {
  return fs::exists(fs::path(FIXTURES_DIR) / name) ? (fs::path(FIXTURES_DIR) / name).string() : SamplePath(name).string();
}

class AtlasOfGroups : public testing::TestWithParam<GroupsCase> {};

// Each image that `groups` writes for a shown layer or folder is one sprite
// whose frame holds its pixels that are not fully transparent, placed back
// where they lie in the document by spriteSourceSize and rect.
TEST_P(AtlasOfGroups, EverySpriteIsItsGroupsImageTrimmed) {
  const GroupsCase& c = GetParam();
  TempFolder temp;
  const std::string document = DocumentPath(c.document);
  std::vector<std::string> groupsArgs = {"groups", document, "-o", temp / "groups"};
  for (const std::string& option : c.options) {
    if (option == "--layers-only" || option == "--groups-only") groupsArgs.push_back(option);
  }
  ASSERT_EQ(RunTool(groupsArgs).exitCode, 0);
  std::vector<std::string> args = {document, "-o", temp / "atlas"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const ToolRun run = Atlas(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::map<std::string, Image> pages;
  ASSERT_NO_FATAL_FAILURE(pages = ExpectSoundAtlas(temp.path() / "atlas", c.padding, c.extrude, c.maxSize));

  const json manifest = ReadJson(temp.path() / "atlas/atlas.manifest.json");
  std::map<int64_t, json> sprites;
  for (const json& sprite : manifest["sprites"]) {
    EXPECT_EQ(sprite["document"], document);
    EXPECT_TRUE(sprites.emplace(sprite["index"].get<int64_t>(), sprite).second) << "record " << sprite["index"] << " twice";
  }
  size_t expected = 0;
  const json groups = ReadManifest(temp.path() / "groups");
  for (const json& record : groups["layers"]) {
    if (record["file"].is_null()) {
      EXPECT_FALSE(sprites.contains(record["index"].get<int64_t>())) << "record " << record["index"] << " has no groups image";
      continue;
    }
    const std::string file = record["file"];
    SCOPED_TRACE(file);
    const Image image = ReadPng(temp.path() / "groups" / file);
    const Area trimmed = Trimmed(image);
    if (trimmed.w == 0) {
      EXPECT_FALSE(sprites.contains(record["index"].get<int64_t>())) << "a sprite of no pixels";
      continue;
    }
    ++expected;
    ASSERT_TRUE(sprites.contains(record["index"].get<int64_t>()));
    const json& sprite = sprites[record["index"].get<int64_t>()];
    EXPECT_EQ(sprite["name"], file.substr(0, file.size() - 4));
    EXPECT_EQ(sprite["kind"], record["kind"]);
    EXPECT_EQ(sprite["layer"], record["name"]);
    EXPECT_EQ(sprite["path"], record["path"]);
    const Area source = AreaOf(sprite["spriteSourceSize"]), frame = AreaOf(sprite["frame"]);
    EXPECT_EQ((std::vector<int64_t>{source.x, source.y, source.w, source.h}),
              (std::vector<int64_t>{trimmed.x, trimmed.y, trimmed.w, trimmed.h}));
    // Where the untrimmed image lies: what the record draws, effects included.
    const json& drawn = record["drawnRect"];
    EXPECT_EQ(sprite["rect"], (json{{"x", drawn["x"]}, {"y", drawn["y"]}, {"w", drawn["width"]}, {"h", drawn["height"]}}));
    EXPECT_EQ(frame.w, source.w);
    EXPECT_EQ(frame.h, source.h);
    EXPECT_TRUE(SamePixels(Cut(pages[sprite["image"]], frame), Cut(image, trimmed)));
  }
  EXPECT_EQ(sprites.size(), expected) << "sprites that are no groups image";
  EXPECT_GT(expected, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Atlas, AtlasOfGroups,
    testing::Values(GroupsCase{"a real sprite sheet", "sprites07.psd", {}},
                    GroupsCase{"nested folders, tight pages", "explanations.psd", {"--max-size", "400", "--padding", "0"}, 0, 0, 400},
                    GroupsCase{"layers only, extruded, square", "explanations.psd",
                               {"--layers-only", "--extrude", "2", "--padding", "3", "--square", "--pot"}, 3, 2},
                    GroupsCase{"folders only", "explanations.psd", {"--groups-only"}},
                    GroupsCase{"layers off the canvas", "shapes.psd", {"--threads", "3"}}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

// The JSON-hash layout as engines load it: every field with its type.
TEST(Atlas, SheetsAndManifestHaveTheLayoutEnginesRead) {
  TempFolder temp;
  const std::string document = DocumentPath("sprites07.psd");
  // All but the background, which is larger than these pages.
  ASSERT_EQ(Atlas({document, "-o", temp / "atlas", "--max-size", "64", "--group", "1-16"}).exitCode, 0);
  const json manifest = ReadJson(temp.path() / "atlas/atlas.manifest.json");
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["documents"], (json::array({{{"document", document}, {"width", 256}, {"height", 128}}})));
  ASSERT_GE(manifest["pages"].size(), 2u);
  const auto isRect = [](const json& r, bool place) {
    bool sound = r.is_object() && r.size() == (place ? 4u : 2u) && r["w"].is_number_integer() && r["h"].is_number_integer();
    if (place) sound = sound && r["x"].is_number_integer() && r["y"].is_number_integer();
    return sound;
  };
  for (size_t p = 0; p < manifest["pages"].size(); ++p) {
    const json& page = manifest["pages"][p];
    EXPECT_EQ(page["image"], "atlas-" + std::to_string(p) + ".png");
    EXPECT_EQ(page["data"], "atlas-" + std::to_string(p) + ".json");
    const json sheet = ReadJson(temp.path() / "atlas" / page["data"].get<std::string>());
    ASSERT_TRUE(sheet["frames"].is_object());
    EXPECT_EQ(sheet["meta"]["image"], page["image"]);
    EXPECT_EQ(sheet["meta"]["format"], "RGBA8888");
    EXPECT_EQ(sheet["meta"]["scale"], "1");
    EXPECT_EQ(sheet["meta"]["size"], page["size"]);
    for (const auto& [name, frame] : sheet["frames"].items()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(frame.size(), 5u);
      EXPECT_TRUE(isRect(frame["frame"], true));
      EXPECT_EQ(frame["rotated"], false);
      EXPECT_TRUE(frame["trimmed"].is_boolean());
      EXPECT_TRUE(isRect(frame["spriteSourceSize"], true));
      EXPECT_TRUE(isRect(frame["sourceSize"], false));
      // Trimmed when the frame is less than the whole image.
      const json& source = frame["spriteSourceSize"];
      EXPECT_EQ(frame["trimmed"], source["x"] != 0 || source["y"] != 0 || source["w"] != frame["sourceSize"]["w"] ||
                                      source["h"] != frame["sourceSize"]["h"]);
    }
  }
  for (const json& sprite : manifest["sprites"]) {
    for (const char* key : {"document", "name", "layer", "kind", "image"}) EXPECT_TRUE(sprite[key].is_string()) << key;
    EXPECT_TRUE(sprite["index"].is_number_integer());
    EXPECT_TRUE(sprite["path"].is_array());
    for (const char* key : {"frame", "spriteSourceSize", "rect"}) EXPECT_TRUE(isRect(sprite[key], true)) << key;
    const json sheet = ReadJson(temp.path() / "atlas" / (sprite["image"].get<std::string>().substr(0, 7) + ".json"));
    EXPECT_EQ(sheet["frames"][sprite["name"].get<std::string>()]["spriteSourceSize"], sprite["spriteSourceSize"]);
  }
}

// Names from several documents: each document's name before its layers',
// made unique whatever its folder (compared as a case-blind file system
// compares them), and layers of one name told apart as `groups` names their
// files.
TEST(Atlas, NamesAreUniqueAcrossDocuments) {
  TempFolder temp;
  fs::create_directories(temp.path() / "a"), fs::create_directories(temp.path() / "b");
  const std::string document = WrittenDocument(
      16, 16,
      {WordLayer(0, 0, 4, 4, "hero", Opaque), WordLayer(4, 0, 4, 4, "Hero", Opaque),
       WordLayer(8, 0, 4, 4, "run/1", Opaque), WordLayer(0, 8, 4, 4, "hero", Opaque)});
  WriteBytes(temp / "a/Doc.psd", document);
  WriteBytes(temp / "b/doc.psd", document);
  WriteBytes(temp / "c.psd", document);
  const ToolRun run = Atlas({temp / "a/Doc.psd", temp / "b/doc.psd", temp / "c.psd", "-o", temp / "atlas"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::set<std::string> names;
  const json manifest = ReadJson(temp.path() / "atlas/atlas.manifest.json");
  for (const json& sprite : manifest["sprites"]) names.insert(sprite["name"].get<std::string>());
  std::set<std::string> expected;
  for (const std::string prefix : {"Doc/", "doc (2)/", "c/"}) {
    for (const std::string name : {"hero", "Hero (2)", "run_1", "hero (3)"}) expected.insert(prefix + name);
  }
  EXPECT_EQ(names, expected);
  ExpectSoundAtlas(temp.path() / "atlas", 2, 0, 2048);
}

// A layer with no pixel that is not fully transparent is no sprite, and a
// note says so; --no-trim keeps it, and every sprite's whole image.
TEST(Atlas, FullyTransparentLayersAreLeftOutWithANote) {
  TempFolder temp;
  WriteBytes(temp / "doc.psd",
             WrittenDocument(32, 32,
                             {WordLayer(0, 0, 8, 8, "clear", [](int64_t, int64_t) { return 0x00FFFFFFu; }),
                              WordLayer(10, 10, 12, 9, "framed", [](int64_t x, int64_t y) {
                                return x >= 3 && x < 7 && y >= 2 && y < 8 ? Opaque(x, y) : 0u;
                              })}));
  const ToolRun trimmed = Atlas({temp / "doc.psd", "-o", temp / "trimmed"});
  ASSERT_EQ(trimmed.exitCode, 0) << trimmed.err;
  EXPECT_NE(trimmed.err.find("doc.psd: note: no sprite for 1 image with no pixel left that is not fully transparent: "
                             "record 0 'clear'"),
            std::string::npos)
      << trimmed.err;
  const json sheet = ReadJson(temp.path() / "trimmed/atlas-0.json");
  ASSERT_EQ(sheet["frames"].size(), 1u);
  const json& framed = sheet["frames"]["framed"];
  EXPECT_EQ(framed["trimmed"], true);
  EXPECT_EQ(framed["spriteSourceSize"], (json{{"x", 3}, {"y", 2}, {"w", 4}, {"h", 6}}));
  EXPECT_EQ(framed["sourceSize"], (json{{"w", 12}, {"h", 9}}));
  EXPECT_EQ(sheet["meta"]["size"], (json{{"w", 4}, {"h", 6}}));

  const ToolRun whole = Atlas({temp / "doc.psd", "-o", temp / "whole", "--no-trim"});
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(whole.err.find("no sprite"), std::string::npos) << whole.err;
  const json frames = ReadJson(temp.path() / "whole/atlas-0.json")["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames["clear"]["trimmed"], false);
  EXPECT_EQ(frames["framed"]["spriteSourceSize"], (json{{"x", 0}, {"y", 0}, {"w", 12}, {"h", 9}}));
}

// Around each frame its border pixels repeat --extrude times, the corners
// repeating the corner pixels; --clip cuts what lies off the canvas.
TEST(Atlas, ExtrudedBordersRepeatTheEdges) {
  TempFolder temp;
  WriteBytes(temp / "doc.psd", WrittenDocument(16, 16, {WordLayer(-2, 13, 5, 4, "corner", Opaque),
                                                        WordLayer(5, 5, 3, 2, "small", Opaque)}));
  for (const bool clip : {false, true}) {
    SCOPED_TRACE(clip ? "clipped" : "whole");
    const std::string out = temp / (clip ? "clipped" : "whole");
    std::vector<std::string> args = {temp / "doc.psd", "-o", out, "--extrude", "3", "--padding", "1"};
    if (clip) args.push_back("--clip");
    const ToolRun run = Atlas(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::map<std::string, Image> pages;
    ASSERT_NO_FATAL_FAILURE(pages = ExpectSoundAtlas(out, 1, 3, 2048));
    const json frames = ReadJson(fs::path(out) / "atlas-0.json")["frames"];
    // The corner layer lies 2 columns left of the canvas and 1 row below it.
    const Area corner = clip ? Area{2, 0, 3, 3} : Area{0, 0, 5, 4};
    EXPECT_EQ(AreaOf(frames["corner"]["spriteSourceSize"]).w, corner.w);
    EXPECT_EQ(AreaOf(frames["corner"]["spriteSourceSize"]).x, corner.x);
    for (const auto& [name, area] : {std::pair{std::string("corner"), corner}, std::pair{std::string("small"), Area{0, 0, 3, 2}}}) {
      const Area frame = AreaOf(frames[name]["frame"]);
      const Image& page = pages["atlas-0.png"];
      for (int64_t y = -3; y < frame.h + 3; ++y) {
        for (int64_t x = -3; x < frame.w + 3; ++x) {
          const int64_t sx = area.x + std::clamp<int64_t>(x, 0, frame.w - 1), sy = area.y + std::clamp<int64_t>(y, 0, frame.h - 1);
          ASSERT_EQ(page.pixels[static_cast<size_t>((frame.y + y) * page.width + frame.x + x)], Opaque(sx, sy))
              << name << " at " << x << ", " << y << " of its frame";
        }
      }
    }
  }
}

// --group keeps the sprites inside the folders and ranges chosen.
TEST(Atlas, GroupChoosesAFolderAndAllItHolds) {
  TempFolder temp;
  const std::string document = DocumentPath("explanations.psd");
  const auto indices = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args = {document, "-o", temp / "atlas"};
    args.insert(args.end(), options.begin(), options.end());
    const ToolRun run = Atlas(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::set<int64_t> found;
    const json manifest = ReadJson(temp.path() / "atlas/atlas.manifest.json");
    for (const json& sprite : manifest["sprites"]) found.insert(sprite["index"].get<int64_t>());
    return found;
  };
  // Records 3 and 5 keep no pixel (their shapes' fill is off): they show
  // through their effects alone.
  EXPECT_EQ(indices({"--group", "Group 3"}), (std::set<int64_t>{3, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(indices({"--group", "Close Button/Group 3/Group 2", "--layers-only"}), (std::set<int64_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(indices({"--group", "0-4", "--group", "17"}), (std::set<int64_t>{0, 3, 13, 14, 15, 16, 17}));
}

// The same documents and options give the same files, on any number of
// threads; a later run replaces the atlas folder whole.
TEST(Atlas, RunsGiveTheSameFiles) {
  TempFolder temp;
  const auto tree = [](const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename().string()] = ReadText(entry.path());
    return files;
  };
  const std::vector<std::string> documents = {DocumentPath("sprites07.psd"), DocumentPath("explanations.psd"),
                                              DocumentPath("shapes.psd")};
  std::vector<std::map<std::string, std::string>> runs;
  for (const std::string threads : {"1", "7", "7"}) {
    std::vector<std::string> args = documents;
    args.insert(args.end(), {"-o", temp / "atlas", "--max-size", "512", "--threads", threads});
    const ToolRun run = Atlas(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    runs.push_back(tree(temp.path() / "atlas"));
  }
  EXPECT_GT(runs[0].size(), 3u);
  EXPECT_EQ(runs[1], runs[0]) << "another number of threads";
  EXPECT_EQ(runs[2], runs[0]) << "another run";
}

}  // namespace
}  // namespace psdcomp::test
