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

TEST(Outputs, GroupsReplaceAnEarlierFolderWhole) {
  TempFolder temp;
  const std::string sample = SamplePath("shapes.psd").string();
  ASSERT_EQ(RunTool({"groups", sample, "-o", temp / "fresh"}).exitCode, 0);
  const fs::path folder = temp.path() / "groups";
  fs::create_directories(folder / "old");
  for (int i = 0; i < 10; ++i) WriteBytes(folder / ("layer-" + std::to_string(i) + ".png"), "stale");
  WriteBytes(folder / "all-layers.png", "stale");
  WriteBytes(folder / "manifest.json", "stale");
  WriteBytes(folder / "old" / "layer-0.png", "stale");

  const ToolRun run = RunTool({"groups", sample, "-o", folder.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Tree(folder), Tree(temp.path() / "fresh"));
  EXPECT_EQ(FolderContents(temp.path()), (std::vector<std::string>{"fresh", "groups"}));
}

TEST(Outputs, GroupsLeaveAnEarlierFolderAsItWasWhenAWriteFails) {
  TempFolder temp;
  const fs::path folder = temp.path() / "groups";
  fs::create_directory(folder);
  WriteBytes(folder / "layer-0.png", "earlier");

  // Small layers fit under the limit, the group of all of them does not: the
  // run fails after writing some of its files, as on a full disk.
  const ToolRun run =
      RunTool({"groups", SamplePath("shapes.psd").string(), "-o", folder.string()}, {.fileSize = 8 << 10});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot write: File too large"), std::string::npos) << run.err;
  EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
  EXPECT_EQ(FolderContents(folder), std::vector<std::string>{"layer-0.png"});
  EXPECT_EQ(ReadText(folder / "layer-0.png"), "earlier");
  EXPECT_EQ(FolderContents(temp.path()), std::vector<std::string>{"groups"});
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
  EXPECT_EQ(FolderContents(temp.path() / "out"), std::vector<std::string>{"a.png"});
  EXPECT_EQ(ReadText(temp / "out/a.png"), "earlier");
}

INSTANTIATE_TEST_SUITE_P(Outputs, Interrupted,
                         testing::Values(Interruption{SIGINT, "flatten"}, Interruption{SIGTERM, "demo"},
                                         Interruption{SIGKILL, "flatten"}),
                         [](const auto& info) {
                           return std::string("SIG") + sigabbrev_np(info.param.signal) + "_" + info.param.command;
                         });

}  // namespace
}  // namespace psdcomp::test
