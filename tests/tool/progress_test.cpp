// The run's progress bar: one bar over decoding, compositing and encoding,
// each stage weighted by its pixels, never moving back, erased at the end;
// nothing at all where standard error is not a terminal.

#include "progress.h"

#include <regex>

#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

// What a bar wrote into `file`: the percentages it showed, in order.
std::vector<int> Shown(std::FILE* file, std::string* text) {
  std::fflush(file);
  std::rewind(file);
  text->clear();
  for (int c; (c = std::fgetc(file)) != EOF;) *text += char(c);
  std::vector<int> shown;
  const std::regex percent(R"(\] +(\d+)%)");
  for (auto m = std::sregex_iterator(text->begin(), text->end(), percent); m != std::sregex_iterator(); ++m) {
    shown.push_back(std::stoi((*m)[1]));
  }
  return shown;
}

TEST(RunProgress, OneBarOverTheStagesWeightedByTheirPixels) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    RunProgress progress("flattening doc.psd", {.stream = file, .terminal = true, .delay = {}, .interval = {}});
    progress.plan(/*decode=*/100, /*composite=*/100, /*encode=*/200);
    const auto decode = progress.stage(RunProgress::kDecode), composite = progress.stage(RunProgress::kComposite),
               encode = progress.stage(RunProgress::kEncode);
    decode(0.5);
    decode(1);
    composite(1);
    decode(0.2);  // a stage told less than before: the bar does not move back
    encode(0.5);
    encode(1);
    std::string text;
    EXPECT_EQ(Shown(file, &text), (std::vector<int>{12, 25, 50, 50, 75, 100})) << text;
    EXPECT_TRUE(text.starts_with("\rflattening doc.psd [")) << text;
  }
  std::string text;
  Shown(file, &text);
  EXPECT_TRUE(text.ends_with("\r\033[K")) << "the bar is not erased: " << text;
  std::fclose(file);
}

TEST(RunProgress, DrawsNothingWhereStandardErrorIsNoTerminal) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    RunProgress progress("flattening doc.psd", {.stream = file, .terminal = false, .delay = {}, .interval = {}});
    progress.plan(1, 1, 1);
    EXPECT_FALSE(progress.stage(RunProgress::kDecode));
  }
  std::string text;
  EXPECT_TRUE(Shown(file, &text).empty());
  EXPECT_EQ(text, "");
  std::fclose(file);
}

}  // namespace
}  // namespace psdcomp::test
