// Bad input to psdcomp: every case ends with one clear line on standard
// error and its exit code, never a crash, and leaves no file where the
// output would have gone.

#include <optional>

#include "psd_writer.h"
#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

std::string SampleBytes() { return ReadText(SamplePath("shapes.psd")); }

// The sample with `bytes` written over it at `offset`.
std::string Patched(size_t offset, const std::string& bytes) {
  std::string file = SampleBytes();
  file.replace(offset, bytes.size(), bytes);
  return file;
}

// The offset of the first layer record in the sample: after the 26-byte
// header, the colour mode data, the image resources, the section length,
// the layer information length and the layer count.
size_t FirstLayerRecord() {
  const std::string file = SampleBytes();
  const auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16 |
           uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
  };
  size_t at = 26;
  at += 4 + u32(at);
  at += 4 + u32(at);
  return at + 4 + 4 + 2;
}

std::string HugeLayer() {
  PsdWriter psd;
  psd.Header(64, 64);
  psd.Layers(
      {{.bottom = 16, .right = 16, .name = "small"}, {-20000, -20000, 30000, 30000, "big", {}, /*pixels=*/false}});
  psd.Merged(64, 64);
  return psd.bytes();
}

std::string HugeDocument() {
  PsdWriter psd(/*version=*/2);
  psd.Header(300000, 300000);
  psd.Layers({{.bottom = 16, .right = 16}});
  return psd.bytes();
}

// One bad run of psdcomp. In `args`, IN/ and OUT/ stand for two new folders,
// the input's and the output's, and SAMPLE for a sample document.
struct BadInput {
  std::string name;
  std::vector<std::string> args;
  int exitCode;
  std::string message;                       // what the one line must say
  std::optional<std::string> document = {};  // written as IN/doc.psd first
  std::vector<std::string> files = {};       // empty files made in IN/ first
  std::vector<std::string> folders = {};     // folders made in IN/ first
};

const std::vector<std::string> kFlattenDoc = {"flatten", "IN/doc.psd", "-o", "OUT/out.png"};

std::vector<std::string> OnSample(std::vector<std::string> args) {
  args.insert(args.begin() + 1, "SAMPLE");
  return args;
}

const std::vector<BadInput>& Cases() {
  static const std::vector<BadInput> cases = {
      {"missing file",
       {"flatten", "IN/nothing.psd", "-o", "OUT/out.png"},
       1,
       "nothing.psd: cannot read: No such file or directory"},
      {"unreadable file", kFlattenDoc, 1, "doc.psd: cannot read: Is a directory", {}, {}, {"doc.psd"}},
      {"not a PSD", kFlattenDoc, 1, "doc.psd: not a PSD document (it does not start with the 8BPS signature)",
       "\x89PNG\r\n\x1a\n"},
      {"empty file", kFlattenDoc, 1, "doc.psd: not a PSD document", ""},
      {"truncated header", kFlattenDoc, 1, "doc.psd: truncated PSD: the file ends inside the file header",
       SampleBytes().substr(0, 20)},
      {"truncated in the layers", kFlattenDoc, 1,
       "doc.psd: truncated PSD: the file ends inside the layer and mask information",
       SampleBytes().substr(0, FirstLayerRecord() + 100)},
      {"truncated in the merged image", kFlattenDoc, 1,
       "doc.psd: truncated PSD: the file ends inside the merged image data",
       SampleBytes().substr(0, SampleBytes().size() - 100)},
      {"corrupt layer record", kFlattenDoc, 1, "doc.psd: corrupt PSD: the record of layer 0 has no 8BIM signature",
       Patched(FirstLayerRecord() + 16 + 2 + 4 * 6, "XXXX")},
      {"corrupt channel length", kFlattenDoc, 1,
       "doc.psd: corrupt PSD: the pixel data of the layers runs past the end of its section",
       Patched(FirstLayerRecord() + 16 + 2 + 2, "\x7f\xff\xff\xff")},
      {"corrupt channel id", kFlattenDoc, 1, "doc.psd: corrupt PSD: layer 0 'background': a channel of unknown id 9",
       Patched(FirstLayerRecord() + 16 + 2, std::string("\x00\x09", 2))},
      {"layer too large", kFlattenDoc, 1,
       "doc.psd: layer 1 'big' is 50000 x 50000 pixels, too large for 32-bit pixel indexing (at most 2147483647 "
       "pixels)",
       HugeLayer()},
      {"document too large", kFlattenDoc, 1,
       "doc.psd: the document is 300000 x 300000 pixels, too large for 32-bit pixel indexing", HugeDocument()},
      {"output folder missing", OnSample({"flatten", "-o", "OUT/no/out.png"}), 1,
       "no/out.png: cannot write: No such file or directory"},
      {"output under a file",
       OnSample({"flatten", "-o", "IN/file/out.png"}),
       1,
       "file/out.png: cannot write: Not a directory",
       {},
       {"file"}},
      {"output is a folder", OnSample({"flatten", "-o", "OUT/"}), 1, "cannot write: it is a folder"},
      {"groups folder under a file",
       OnSample({"groups", "-o", "IN/file/groups"}),
       1,
       "file/groups: cannot make the folder: Not a directory",
       {},
       {"file"}},
      {"group past the last layer", OnSample({"groups", "-o", "OUT/g", "--group", "2-7"}), 2,
       "shapes.psd: group 2-7 is outside the document's records 0-6"},
      {"group upside down", OnSample({"groups", "-o", "OUT/g", "--group", "3-1"}), 2, "--group takes FIRST-LAST or N"},
      {"group names no folder", OnSample({"groups", "-o", "OUT/g", "--group", "-1"}), 2,
       "shapes.psd: --group '-1': the document has no folder of that name or path, and it is not FIRST-LAST or N"},
      {"group range misspelt", OnSample({"groups", "-o", "OUT/g", "--group", "1-2-3"}), 2,
       "--group '1-2-3': the document has no folder"},
      {"no output", OnSample({"flatten"}), 2, "flatten needs -o OUT.png (see psdcomp flatten --help)"},
      {"output given twice", OnSample({"flatten", "-o", "OUT/a.png", "--output=OUT/b.png"}), 2,
       "-o is given twice (see psdcomp flatten --help)"},
      {"options end at double dash", OnSample({"flatten", "--", "-o", "OUT/a.png"}), 2, "flatten takes one document, not 3"},
      {"unknown command", {"flaten", "SAMPLE"}, 2, "unknown command 'flaten' (see psdcomp --help)"},
      {"unknown option", OnSample({"flatten", "-o", "OUT/x.png", "--fast"}), 2, "'--fast' is not an option of flatten"},
      {"bad thread count", OnSample({"flatten", "-o", "OUT/x.png", "--threads", "0"}), 2,
       "--threads takes a number from 1 to 1024, not '0'"},
      {"no command", {}, 2, "no command given"},
  };
  return cases;
}

void PrintTo(const BadInput& bad, std::ostream* out) { *out << bad.name; }

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, GivesOneClearLineAndNoOutput) {
  const BadInput& bad = GetParam();
  TempFolder in, out;
  if (bad.document) WriteBytes(in / "doc.psd", *bad.document);
  for (const std::string& file : bad.files) WriteBytes(in / file, "");
  for (const std::string& folder : bad.folders) fs::create_directory(in / folder);
  std::vector<std::string> args = bad.args;
  for (std::string& arg : args) {
    if (arg == "SAMPLE")
      arg = SamplePath("shapes.psd").string();
    else if (arg.starts_with("IN/"))
      arg = in / arg.substr(3);
    else if (arg.starts_with("OUT/"))
      arg = out / arg.substr(4);
  }
  const ToolRun run = RunTool(args);
  ASSERT_TRUE(run.exited) << "psdcomp was ended by a signal";
  EXPECT_EQ(run.exitCode, bad.exitCode);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("psdcomp: ")) << run.err;
  EXPECT_NE(run.err.find(bad.message), std::string::npos) << run.err;
  EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  EXPECT_EQ(FolderContents(out.path()), std::vector<std::string>{});
  for (const std::string& name : FolderContents(in.path())) EXPECT_FALSE(name.starts_with(".")) << name;
}

INSTANTIATE_TEST_SUITE_P(Psdcomp, BadInputTest, testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name = info.param.name;
  std::ranges::replace(name, ' ', '_');
  return name;
});

}  // namespace
}  // namespace psdcomp::test
