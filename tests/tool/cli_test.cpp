// psdcomp's command line: help for each command, the version, and `--`
// before documents whose names start with a dash.

#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

TEST(CommandLine, EveryCommandShowsItsOwnHelp) {
  for (const std::string command : {"flatten", "groups", "atlas", "demo"}) {
    // The last form puts --help behind an output path in a folder that does not exist and a thread
    // count of 0, which is out of range: help must win over any check of the other arguments.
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

// The project's version, and the library the tool would load, which it
// names without loading: found or not.
TEST(CommandLine, VersionNamesTheLibraryItWouldLoad) {
  const std::string first = "psdcomp " PROJECT_VERSION "\n";
  const ToolRun beside = RunTool({"--version"}, {.environment = {"ZINTO_LIBRARY="}});
  EXPECT_EQ(beside.exitCode, 0);
  EXPECT_EQ(beside.err, "");
  ASSERT_TRUE(beside.out.starts_with(first + "library: ")) << beside.out;
  // The text "library: " has 9 characters, so what remains is the path and the newline that ends
  // it.
  const std::string library = beside.out.substr(first.size() + 9);
  ASSERT_TRUE(library.ends_with("\n")) << beside.out;
  // Compares the files, not the spelling of their paths, so a link or another path to the same
  // library passes. The closing newline has to go first, or it would count as part of the name.
  EXPECT_TRUE(fs::equivalent(library.substr(0, library.size() - 1), ZINTO_LIBRARY_PATH)) << library;

  const ToolRun elsewhere = RunTool({"--version"}, {.environment = {"ZINTO_LIBRARY=/nonexistent/x.so"}});
  EXPECT_EQ(elsewhere.exitCode, 0);
  EXPECT_EQ(elsewhere.out, first + "library: /nonexistent/x.so (not found)\n");

  const ToolRun more = RunTool({"--version", "info"});
  EXPECT_EQ(more.exitCode, 2);
  EXPECT_EQ(more.out, "");
  EXPECT_NE(more.err.find("--version takes nothing after it"), std::string::npos) << more.err;
  EXPECT_NE(RunTool({"--help"}).out.find("\n       psdcomp --version\n"), std::string::npos);
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  TempFolder folder;
  fs::copy_file(SamplePath("shapes.psd"), folder / "-doc.psd");
  // The run starts inside the folder so that the document can go by its bare name; an absolute
  // path would start with a slash, and no argument would then begin with the dash.
  const ToolRun dashed = RunTool({"flatten", "-o", "flat.png", "--", "-doc.psd"}, {.folder = folder.path()});
  EXPECT_EQ(dashed.exitCode, 0) << dashed.err;
  EXPECT_TRUE(fs::exists(folder / "flat.png"));

  // The same name without the double dash is taken for an option, so this is a usage error, exit
  // code 2, though the file exists.
  const ToolRun plain = RunTool({"flatten", "-o", "flat2.png", "-doc.psd"}, {.folder = folder.path()});
  EXPECT_EQ(plain.exitCode, 2);
  EXPECT_NE(plain.err.find("'-doc.psd' is not an option of flatten"), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace psdcomp::test
