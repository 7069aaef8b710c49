// psdcomp's command line: help for each command, and `--` before documents
// whose names start with a dash.

#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

TEST(CommandLine, EveryCommandShowsItsOwnHelp) {
  for (const std::string command : {"flatten", "groups", "atlas", "demo"}) {
    const std::vector<std::vector<std::string>> asks = {
        {command, "--help"},
        {command, "-h"},
        {"help", command},
        {command, SamplePath("shapes.psd").string(), "-o", "/nonexistent/x", "--threads", "0", "--help"},
    };
    for (const std::vector<std::string>& args : asks) {
      SCOPED_TRACE(testing::PrintToString(args));
      const ToolRun run = RunTool(args);
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(run.out.starts_with("usage: psdcomp " + command + " ")) << run.out;
      EXPECT_NE(run.out.find("\n  --threads N "), std::string::npos) << run.out;
    }
  }
  const ToolRun all = RunTool({"--help"});
  EXPECT_EQ(all.exitCode, 0);
  for (const std::string command : {"flatten", "groups", "atlas", "demo"}) {
    EXPECT_NE(all.out.find("psdcomp " + command + " "), std::string::npos) << all.out;
  }
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  TempFolder folder;
  fs::copy_file(SamplePath("shapes.psd"), folder / "-doc.psd");
  const ToolRun dashed = RunTool({"flatten", "-o", "flat.png", "--", "-doc.psd"}, {.folder = folder.path()});
  EXPECT_EQ(dashed.exitCode, 0) << dashed.err;
  EXPECT_TRUE(fs::exists(folder / "flat.png"));

  const ToolRun plain = RunTool({"flatten", "-o", "flat2.png", "-doc.psd"}, {.folder = folder.path()});
  EXPECT_EQ(plain.exitCode, 2);
  EXPECT_NE(plain.err.find("'-doc.psd' is not an option of flatten"), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace psdcomp::test
