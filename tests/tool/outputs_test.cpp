// What psdcomp leaves on disk: outputs that replace what was there whole or
// not at all, keep its permissions and links, never leave temporary files
// (not even when the run is interrupted), and a bounded number of open files
// however many layers a document has.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "psd_writer.h"
#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

// Every file below `folder` with its bytes, by relative path.
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = ReadText(entry.path());
  }
  return files;
}

fs::perms Permissions(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

bool IsPng(const fs::path& path) { return ReadText(path).starts_with("\x89PNG"); }

TEST(Outputs, ReplacedOutputKeepsItsPermissionsAndItsLink) {
  TempFolder temp;
  const std::string sample = SamplePath("shapes.psd").string();
  WriteBytes(temp / "out.png", "earlier");
  fs::permissions(temp / "out.png", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(RunTool({"flatten", sample, "-o", temp / "out.png"}).exitCode, 0);
  EXPECT_TRUE(IsPng(temp / "out.png"));
  EXPECT_EQ(Permissions(temp / "out.png"), fs::perms::owner_read | fs::perms::owner_write);

  WriteBytes(temp / "real.png", "earlier");
  fs::create_symlink("real.png", temp / "link.png");
  ASSERT_EQ(RunTool({"flatten", sample, "-o", temp / "link.png"}).exitCode, 0);
  EXPECT_TRUE(fs::is_symlink(temp / "link.png"));
  EXPECT_TRUE(IsPng(temp / "real.png"));

  const fs::perms folderPerms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  fs::create_directory(temp / "groups");
  fs::permissions(temp / "groups", folderPerms);
  ASSERT_EQ(RunTool({"groups", sample, "-o", temp / "groups"}).exitCode, 0);
  EXPECT_EQ(Permissions(temp / "groups"), folderPerms);
  EXPECT_EQ(FolderContents(temp.path()), (std::vector<std::string>{"groups", "link.png", "out.png", "real.png"}));
}

// Three layers of other names than the sample's.
std::string OtherDocument() {
  PsdWriter psd;
  psd.Header(8, 8);
  psd.Layers({{.bottom = 4, .right = 4, .name = "old 0"}, {.bottom = 8, .right = 8, .name = "old 1"},
              {.top = 2, .bottom = 5, .right = 5, .name = "old 2"}});
  psd.Merged(8, 8);
  return psd.bytes();
}

// Only a folder that psdcomp wrote is replaced (one with anything else in
// it is refused, see BadInputTest), and then whole: nothing of the earlier
// run is left.
TEST(Outputs, GroupsAndTheDemoReplaceTheirOwnEarlierFolderWhole) {
  TempFolder temp;
  const std::string sample = SamplePath("shapes.psd").string();
  WriteBytes(temp / "other.psd", OtherDocument());
  ASSERT_EQ(RunTool({"groups", sample, "-o", temp / "fresh"}).exitCode, 0);
  const fs::path folder = temp.path() / "groups";
  ASSERT_EQ(RunTool({"groups", temp / "other.psd", "-o", folder.string()}).exitCode, 0);
  ASSERT_TRUE(fs::exists(folder / "old 1.png"));

  const ToolRun run = RunTool({"groups", sample, "-o", folder.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Tree(folder), Tree(temp.path() / "fresh"));

  fs::create_directories(temp.path() / "samples");
  WriteBytes(temp / "samples/other.psd", OtherDocument());
  for (int round = 0; round < 2; ++round) {
    const ToolRun demo = RunTool({"demo", "--samples", temp / "samples", "-o", temp / "demo", "--threads", "1"});
    ASSERT_EQ(demo.exitCode, 0) << demo.err;
  }
  EXPECT_EQ(FolderContents(temp.path() / "demo"), (std::vector<std::string>{"manifest.json", "other-groups", "other.png"}));
  EXPECT_EQ(FolderContents(temp.path()), (std::vector<std::string>{"demo", "fresh", "groups", "other.psd", "samples"}));
}

// A write that passes the file size limit (ulimit -f) fails as a full disk
// does: one line, the earlier output as it was, no temporary file left
// beside it or in $TMPDIR.
TEST(Outputs, AWriteThatFailsLeavesTheEarlierOutputAsItWas) {
  for (const std::string command : {"flatten", "groups"}) {
    SCOPED_TRACE(command);
    TempFolder temp;
    fs::create_directory(temp.path() / "tmp");
    const std::string sample = SamplePath("shapes.psd").string();
    const std::string output = temp / (command == "flatten" ? "flat.png" : "groups");
    ASSERT_EQ(RunTool({command, sample, "-o", output}).exitCode, 0);
    const auto snapshot = [&] {
      return command == "flatten" ? std::map<std::string, std::string>{{"flat.png", ReadText(output)}} : Tree(output);
    };
    const auto earlier = snapshot();

    // Small layers fit under the limit, the group of all of them does not: the
    // run fails after writing some of its files.
    const ToolRun run = RunTool({command, sample, "-o", output}, {.environment = {"TMPDIR=" + temp / "tmp"}, .fileSize = 8 << 10});
    ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot write: File too large"), std::string::npos) << run.err;
    EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
    EXPECT_EQ(snapshot(), earlier);
    EXPECT_EQ(FolderContents(temp.path()), (std::vector<std::string>{fs::path(output).filename().string(), "tmp"}));
    EXPECT_EQ(FolderContents(temp.path() / "tmp"), std::vector<std::string>{});
  }
}

// Names as long as the file system takes: an output of a 254-byte name,
// and folders nested as deep as paths allow, their deepest names shortened
// while the manifest keeps the real ones.
TEST(Outputs, NamesFitTheFileSystem) {
  TempFolder temp;
  const std::string sample = SamplePath("shapes.psd").string();
  const std::string longest(250, 'n');
  const ToolRun flat = RunTool({"flatten", sample, "-o", temp / (longest + ".png")});
  EXPECT_EQ(flat.exitCode, 0) << flat.err;
  EXPECT_TRUE(IsPng(temp / (longest + ".png")));
  const ToolRun groups = RunTool({"groups", sample, "-o", temp / std::string(255, 'g')});
  EXPECT_EQ(groups.exitCode, 0) << groups.err;

  // 21 folders of 200-byte names, each holding the next and a layer, the
  // deepest a layer of a 200-byte name too.
  constexpr int kDepth = 21;
  std::vector<PsdWriter::Layer> layers;
  const auto name = [](int level) { return std::to_string(level) + std::string(198, 'a' + level % 26); };
  for (int level = 0; level < kDepth; ++level) layers.push_back({.name = "end", .blocks = PsdWriter::Section(3)});
  layers.push_back({.bottom = 1, .right = 1, .name = name(kDepth), .blocks = PsdWriter::UnicodeName(name(kDepth))});
  for (int level = kDepth - 1; level >= 0; --level) {
    layers.push_back({.bottom = 2, .right = 2, .name = "dot"});
    layers.push_back({.name = name(level), .blocks = PsdWriter::UnicodeName(name(level)) + PsdWriter::Section(1)});
  }
  PsdWriter psd;
  psd.Header(4, 4);
  psd.Layers(layers);
  psd.Merged(4, 4);
  WriteBytes(temp / "deep.psd", psd.bytes());
  const ToolRun deep = RunTool({"groups", temp / "deep.psd", "-o", temp / "deep"});
  ASSERT_EQ(deep.exitCode, 0) << deep.err;
  const nlohmann::json manifest = ReadManifest(temp.path() / "deep");
  const nlohmann::json& deepest = manifest["layers"][kDepth];
  EXPECT_EQ(deepest["name"], name(kDepth));
  EXPECT_EQ(deepest["path"].size(), size_t{kDepth});
  EXPECT_EQ(deepest["path"].back(), name(kDepth - 1));
  EXPECT_LT(deepest["file"].get<std::string>().size(), size_t{kDepth} * 201) << "no name was shortened";
  size_t files = 0;
  for (const nlohmann::json& entry : manifest["layers"]) {
    if (entry["file"].is_null()) continue;
    ++files;
    EXPECT_TRUE(IsPng(temp.path() / "deep" / entry["file"].get<std::string>())) << entry["file"];
  }
  EXPECT_EQ(files, size_t{2 * kDepth + 1});
}

TEST(Outputs, ThousandsOfLayersNeedFewOpenFiles) {
  constexpr int kLayers = 1100;
  PsdWriter psd;
  psd.Header(40, 30);
  std::vector<PsdWriter::Layer> layers;
  for (int i = 0; i < kLayers; ++i) {
    const int32_t x = i % 40, y = i / 40;
    layers.push_back({y, x, y + 1, x + 1, "dot", {255, 255, 0, 0}});
  }
  psd.Layers(layers);
  psd.Merged(40, 30);
  TempFolder temp;
  WriteBytes(temp / "dots.psd", psd.bytes());

  const ToolRun flat = RunTool({"flatten", temp / "dots.psd", "-o", temp / "flat.png"}, {.openFiles = 64});
  EXPECT_EQ(flat.exitCode, 0) << flat.err;
  const ToolRun groups = RunTool({"groups", temp / "dots.psd", "-o", temp / "groups"}, {.openFiles = 64});
  ASSERT_EQ(groups.exitCode, 0) << groups.err;
  EXPECT_EQ(Tree(temp / "groups").size(), size_t{kLayers + 2});  // and the image of all layers, the manifest
}

TEST(Outputs, CountsOfOneReadAsOne) {
  PsdWriter psd;
  psd.Header(4, 4);
  psd.Layers({{.bottom = 4, .right = 4, .argb = {255, 255, 255, 255}}});
  psd.Merged(4, 4);
  TempFolder temp;
  WriteBytes(temp / "one.psd", psd.bytes());
  const ToolRun flat = RunTool({"flatten", temp / "one.psd", "-o", temp / "flat.png", "--threads", "1"});
  EXPECT_NE(flat.out.find(", 1 layer flattened in "), std::string::npos) << flat.out;
  EXPECT_NE(flat.out.find(" on 1 thread\n"), std::string::npos) << flat.out;
  const ToolRun groups = RunTool({"groups", temp / "one.psd", "-o", temp / "groups", "--threads", "1"});
  EXPECT_NE(groups.out.find("manifest.json: 1 record\n"), std::string::npos) << groups.out;
}

// True once a file named magick-* (ImageMagick's pixel cache) is somewhere
// in `folder`.
bool HoldsPixelCache(const fs::path& folder) {
  std::error_code error;
  for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename().string().starts_with("magick-")) return true;
  }
  return false;
}

std::string OneLayerDocument(int32_t side) {
  PsdWriter psd;
  psd.Header(side, side);
  psd.Layers({{.bottom = side, .right = side, .argb = {255, 40, 80, 120}}});
  psd.Merged(side, side);
  return psd.bytes();
}

// An interrupted run: flatten with ImageMagick's decode beside the tool's
// (--compare) over an earlier PNG, or the demo over an earlier folder,
// interrupted while ImageMagick holds pixel caches on disk (and, for the
// demo, the folder of the first document's PNGs is half written); or
// killed, which no run can clean up after.
struct Interruption {
  int signal;
  std::string command;
};

void PrintTo(const Interruption& interruption, std::ostream* out) {
  *out << sigabbrev_np(interruption.signal) << " " << interruption.command;
}

class Interrupted : public testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, RunRemovesItsTemporaryFilesAndLeavesTheOutputAsItWas) {
  const int signal = GetParam().signal;
  const std::string command = GetParam().command;
  TempFolder temp;
  fs::create_directories(temp.path() / "samples");
  WriteBytes(temp / "samples/a.psd", OneLayerDocument(64));
  WriteBytes(temp / "samples/b.psd", OneLayerDocument(2048));
  fs::create_directories(temp.path() / "tmp");
  fs::create_directories(temp.path() / "out");
  WriteBytes(temp / "out/a.png", "earlier");
  // An earlier demo's folder, which the demo may replace.
  const std::string manifest = R"({"documents": [{"document": "a.psd", "flatten": "a.png", "groups": "a-groups"}]})";
  WriteBytes(temp / "out/manifest.json", manifest);
  const std::vector<std::string> args =
      command == "flatten" ? std::vector<std::string>{"flatten", temp / "samples/b.psd", "-o", temp / "out/a.png", "--compare"}
                           : std::vector<std::string>{"demo", "--samples", temp / "samples", "-o", temp / "out"};
  // Every image of more than one pixel gets a pixel cache on disk.
  ToolProcess tool(args, {.environment = {"TMPDIR=" + temp / "tmp", "MAGICK_AREA_LIMIT=1"}});
  const auto ready = [&] {
    const std::vector<std::string> beside = FolderContents(temp.path());
    const bool halfWritten = std::ranges::any_of(beside, [](const std::string& name) { return name.starts_with(".out."); });
    return HoldsPixelCache(temp.path() / "tmp") && (command == "flatten" || halfWritten);
  };
  // Seen once is enough: the caches come and go as ImageMagick works.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool seen = false;
  while (!(seen = ready()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(seen) << tool.errorsSoFar();
  kill(tool.pid(), signal);
  const ToolRun run = tool.finish();

  EXPECT_EQ(run.signal, signal) << run.err;
  if (signal != SIGKILL) {
    EXPECT_TRUE(run.err.ends_with(std::string("psdcomp: interrupted by SIG") + sigabbrev_np(signal) +
                                  ": its temporary files are removed\n"))
        << run.err;
    EXPECT_EQ(FolderContents(temp.path() / "tmp"), std::vector<std::string>{});
  }
  // Killed, it removes nothing, so it had made no temporary file yet.
  EXPECT_EQ(FolderContents(temp.path()), (std::vector<std::string>{"out", "samples", "tmp"}));
  EXPECT_EQ(FolderContents(temp.path() / "out"), (std::vector<std::string>{"a.png", "manifest.json"}));
  EXPECT_EQ(ReadText(temp / "out/a.png"), "earlier");
  EXPECT_EQ(ReadText(temp / "out/manifest.json"), manifest);
}

INSTANTIATE_TEST_SUITE_P(Outputs, Interrupted,
                         testing::Values(Interruption{SIGINT, "flatten"}, Interruption{SIGTERM, "demo"},
                                         Interruption{SIGKILL, "flatten"}),
                         [](const auto& info) {
                           return std::string("SIG") + sigabbrev_np(info.param.signal) + "_" + info.param.command;
                         });

}  // namespace
}  // namespace psdcomp::test
