// Bad input to psdcomp: every case ends with one clear line on standard
// error and its exit code, never a crash, and leaves no file where the
// output would have gone.

#include <sys/stat.h>

#include <zlib.h>

#include <cctype>
#include <optional>

#include "psd_writer.h"
#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

std::string SampleBytes() { return ReadText(SamplePath("shapes.psd")); }

// The sample with `bytes` written over it at `offset`.
std::string Patched(size_t offset, const std::string& bytes) {
  std::string file = SampleBytes();
  // Replaces as many bytes as it writes, so the file keeps its length and the offsets and length
  // fields elsewhere still hold. An offset past the end makes replace throw.
  file.replace(offset, bytes.size(), bytes);
  return file;
}

// The offset of the first layer record in the sample: after the 26-byte
// header, the colour mode data, the image resources, the section length,
// the layer information length and the layer count.
size_t FirstLayerRecord() {
  const std::string file = SampleBytes();
  // Reads a big-endian number, the byte order of PSD. Each byte goes through uint8_t first: where
  // char is signed, a byte such as 0xFF would otherwise widen to a negative number and set the
  // upper bits.
  const auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16 |
           uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
  };
  size_t at = 26;
  // Each of these two sections starts with a 4-byte length that does not count itself: a section
  // of length 0 moves the offset by 4, one of length 100 by 104.
  at += 4 + u32(at);
  at += 4 + u32(at);
  return at + 4 + 4 + 2;
}

std::string HugeLayer() {
  PsdWriter psd;
  psd.Header(64, 64);
  // The big layer is 30000 + 20000 = 50000 pixels on each side, 2 500 000 000 in all, above the
  // limit of 2 147 483 647 in the expected message. It comes second, so the message must name
  // layer 1, not 0, and it has no pixel data, so the file stays small.
  psd.Layers(
      {{.bottom = 16, .right = 16, .name = "small"}, {-20000, -20000, 30000, 30000, "big", {}, /*pixels=*/false}});
  psd.Merged(64, 64);
  return psd.bytes();
}

std::string HugeDocument() {
  // Version 2 is the large document format; version 1 allows at most 30000 pixels a side. The
  // canvas alone, 9 * 10^10 pixels, is past the limit, while the one layer is only 16 x 16.
  PsdWriter psd(/*version=*/2);
  psd.Header(300000, 300000);
  psd.Layers({{.bottom = 16, .right = 16}});
  return psd.bytes();
}

// A document with a hidden layer and one that blends as multiply: a run
// that goes on prints a note on each, a run that fails only why.
std::string NotedDocument() {
  PsdWriter psd;
  psd.Header(8, 8);
  psd.Layers({{.bottom = 4, .right = 4, .name = "hidden", .flags = 2},
              {.bottom = 4, .right = 4, .name = "multiplied", .blend = "mul "},
              {.bottom = 8, .right = 8, .name = "plain"}});
  psd.Merged(8, 8);
  return psd.bytes();
}

// A tiny file whose layers would decode to more memory than any machine
// that runs these tests has: eight layers of almost 2^31 pixels each.
std::string HugeDecode() {
  PsdWriter psd;
  psd.Header(64, 64);
  // 46000 x 46000 is 2 116 000 000 pixels, just under the limit of 2 147 483 647 for one layer, so
  // the size check that stops HugeLayer passes and the memory budget has to stop this one. At 4
  // bytes a pixel the eight layers come to about 68 GB.
  psd.Layers(std::vector<PsdWriter::Layer>(8, {0, 0, 46000, 46000, "wide", {}, /*pixels=*/false}));
  psd.Merged(64, 64);
  return psd.bytes();
}

// A 32-bit layer under a raw mask of 2^31 x 2^31 pixels, whose size in
// bytes, 2^64, wraps to 0 in 64 bits; the mask's data is empty. `near`:
// the layer lies on the mask's first row and column, where the wrapped
// offset of its row is 0, a read just past the mask's data; else on a row
// whose offset wraps to 2^63.
std::string WrappingMask(bool near) {
  PsdWriter psd(1, 32);
  psd.Header(4, 4);
  // The layer's row starts (at + 2^30) rows into the mask, each row 2^31 pixels of 4 bytes: 0 for
  // the near layer, 2^30 * 2^31 * 4 = 2^63 for the other. The mask's edges fit signed 32-bit
  // numbers, but its side of 2^31 does not.
  const int32_t at = near ? -(1 << 30) : 0;
  PsdWriter::Layer layer{.top = at, .left = at, .bottom = at + 1, .right = at + 4, .name = "masked",
                         .argb = {65535, 65535, 0, 0}};
  layer.mask = PsdWriter::Mask{.top = -(1 << 30), .left = -(1 << 30), .bottom = 1 << 30, .right = 1 << 30};
  psd.Layers({layer});
  psd.Merged(4, 4);
  return psd.bytes();
}

// A 1 x 1 layer under a deflated mask one pixel wide whose top row lies 400
// million rows above it: a true stream of that many rows of zeros, 390 KB,
// one compressed block of zeros repeated (each block starts afresh).
std::string FarReachingMask() {
  constexpr int32_t kRowsAbove = 400'000'000;
  const std::string zeros(size_t{1} << 20, '\0');
  z_stream stream{};
  deflateInit(&stream, 9);
  const auto block = [&] {
    std::string out(zeros.size(), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // A full flush ends the block on a byte boundary and makes the compressor forget what came
    // before. Without it a block could refer back to earlier data or stop in the middle of a byte,
    // and copies of it could not simply be joined.
    deflate(&stream, Z_FULL_FLUSH);
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  // The first block also carries the zlib header, so it may appear only once. The second, from the
  // same stream, is bare compressed data and is the one to repeat.
  std::string data = block();
  const std::string repeated = block();
  deflateEnd(&stream);
  // A row is one byte, so a block holds 2^20 rows. The count starts at two blocks: the first,
  // already in data, and the last, added after the loop. The mask needs 400 000 001 rows; 382
  // blocks give 400 556 032, so the loop adds 380.
  for (size_t rows = 2 * zeros.size(); rows < size_t{kRowsAbove} + 1; rows += zeros.size()) data += repeated;
  data += repeated;
  PsdWriter psd;
  psd.Header(4, 4);
  PsdWriter::Layer layer{.bottom = 1, .right = 1, .name = "dot", .argb = {65535, 65535, 0, 0}, .compression = 2};
  layer.mask = PsdWriter::Mask{.top = -kRowsAbove, .bottom = 1, .right = 1, .data = data};
  psd.Layers({layer});
  psd.Merged(4, 4);
  return psd.bytes();
}

// A layer of 50 000 000 x 1 predicted floats: 200 MB of pixels, and rows of
// every channel, prediction and all, for the decoder (no data: the budget
// stops it first).
std::string WideFloats() {
  PsdWriter psd(1, 32);
  psd.Header(4, 4);
  // The 200 MB of pixels alone would fit the 400M that the case allows. Only with the decoder's
  // row buffers added does the need pass it, so the case fails if the estimate leaves them out.
  // Compression 3 is deflated data with prediction.
  psd.Layers({{.bottom = 1, .right = 50'000'000, .name = "wide", .pixels = false, .compression = 3}});
  psd.Merged(4, 4);
  return psd.bytes();
}

// `depth` folders, each inside the one before, around one layer: every
// record's manifest entry lists the folders above it.
std::string DeepFolders(int depth) {
  // Records are stored from the bottom up, so a folder's closing divider, section type 3, comes
  // before what the folder holds, and the folder's own record, type 1, comes after. That makes 2 *
  // depth + 1 records: a depth of 16383 gives 32767, the most a signed 16-bit layer count can
  // hold.
  std::vector<PsdWriter::Layer> layers(static_cast<size_t>(depth), {.name = "f", .blocks = PsdWriter::Section(3)});
  layers.push_back({.bottom = 1, .right = 1, .name = "dot"});
  // The last record is the outermost folder, which is why the case on nesting names layer 32766,
  // with 16382 levels below it. The lists of the folders alone add up to 0 + 1 + ... + 16382,
  // about 134 million entries from a small file.
  layers.insert(layers.end(), static_cast<size_t>(depth), {.name = "f", .blocks = PsdWriter::Section(1)});
  PsdWriter psd;
  psd.Header(4, 4);
  psd.Layers(layers);
  psd.Merged(4, 4);
  return psd.bytes();
}

std::string ZeroRunLengths() {
  PsdWriter psd;
  psd.Header(4, 4);
  psd.Layers({{.bottom = 4, .right = 4}});
  // The zero counts sit in the merged image only, so the case needs --stored: a plain flatten
  // draws the layers and is not stopped by them.
  psd.MergedRunLength(4, 0);
  return psd.bytes();
}

// One bad run of psdcomp. In `args`, IN/ and OUT/ stand for two new folders,
// the input's and the output's, and SAMPLE for a sample document.
struct BadInput {
  // The cases fill the fields by position, so their order matters, and a case that needs a later
  // field writes {} for those it skips. The name also becomes part of the test's name, so two
  // cases may not differ in punctuation alone.
  std::string name;
  std::vector<std::string> args;
  // In the cases below, 2 stands for a command line that cannot be carried out as written, such as
  // an unknown option or a group outside the document, and 1 for a failure met in the documents,
  // the output or a size limit.
  int exitCode;
  std::string message;                       // what the one line must say
  std::optional<std::string> document = {};  // written as IN/doc.psd first, and still there after
  // Made in IN/ first: "file:NAME" (empty), "folder:NAME", "fifo:NAME",
  // "link:NAME=TARGET" (a hard link), "symlink:NAME=TARGET", "groups:NAME"
  // (what psdcomp groups writes of the sample). Files are still there after.
  std::vector<std::string> setup = {};
  std::vector<std::string> environment = {};
};

// Returns void because ASSERT_EQ and FAIL return from the function they stand in; the caller wraps
// the call in ASSERT_NO_FATAL_FAILURE to stop as well. Entries are made in the order listed, so a
// folder must come before the files in it.
void MakeEntry(const TempFolder& in, const std::string& entry) {
  // For link:copy.psd=doc.psd the colon is at 4 and the equals sign at 13, so the name takes 13 -
  // 4 - 1 = 8 characters. Without an equals sign find gives npos, the count becomes huge, and
  // substr stops at the end of the entry.
  const size_t colon = entry.find(':'), equals = entry.find('=');
  const std::string kind = entry.substr(0, colon), name = entry.substr(colon + 1, equals - colon - 1);
  // A symbolic link keeps this text as it stands, relative to the link's own folder, and may point
  // to nothing; a hard link's target is looked up in IN/ and must exist.
  const std::string target = equals == std::string::npos ? "" : entry.substr(equals + 1);
  if (kind == "file")
    WriteBytes(in / name, "");
  else if (kind == "folder")
    fs::create_directory(in / name);
  else if (kind == "fifo")
    ASSERT_EQ(mkfifo((in / name).c_str(), 0644), 0);
  else if (kind == "link")
    fs::create_hard_link(in / target, in / name);
  else if (kind == "symlink")
    fs::create_symlink(target, in / name);
  else if (kind == "groups")
    ASSERT_EQ(RunTool({"groups", SamplePath("shapes.psd").string(), "-o", in / name}).exitCode, 0);
  else
    FAIL() << "unknown setup " << entry;
}

const std::vector<std::string> kFlattenDoc = {"flatten", "IN/doc.psd", "-o", "OUT/out.png"};
// A document's layers are drawn without its stored composite: what is wrong
// with the composite stops only what needs it.
const std::vector<std::string> kStoredDoc = {"flatten", "IN/doc.psd", "-o", "OUT/out.png", "--stored"};

// Puts the document right after the command, so args must hold at least the command. The case
// flatten -- -o OUT/a.png becomes flatten SAMPLE -- -o OUT/a.png: behind the double dash -o and
// its value count as documents too, hence the 3 in its message.
std::vector<std::string> OnSample(std::vector<std::string> args) {
  args.insert(args.begin() + 1, "SAMPLE");
  return args;
}

// The patched offsets follow the layout of a layer record: 16 bytes of rectangle, 2 of channel
// count, then 6 for each channel, a 2-byte id and a 4-byte length. So + 16 + 2 is the first
// channel's id, 2 more its length, and behind four channels, + 16 + 2 + 4 * 6, lies the 8BIM
// signature. The new channel id is built with an explicit size of 2, since its first byte is 0 and
// would end a plain literal.
const std::vector<BadInput>& Cases() {
  // Some cases sit right at a limit: the 480x320 sprite fits a page of 480 until --extrude 1 adds
  // a pixel on each side and makes it 482x322, and --max-size 400 with --pot comes down to 256.
  // Where the tool reports how much memory it needs, the message here stops before the figure, so
  // a change in the estimate does not break the case.
  static const std::vector<BadInput> cases = {
      {"missing file",
       {"flatten", "IN/nothing.psd", "-o", "OUT/out.png"},
       1,
       "nothing.psd: cannot read: No such file or directory"},
      {"input is a folder", kFlattenDoc, 1, "doc.psd: cannot read: it is a folder, not a document", {},
       {"folder:doc.psd"}},
      {"input is a device", {"flatten", "/dev/zero", "-o", "OUT/z.png"}, 1,
       "/dev/zero: cannot read: it is a character device, not a document file"},
      {"input is a pipe", kFlattenDoc, 1, "doc.psd: cannot read: it is a pipe, not a document file", {},
       {"fifo:doc.psd"}},
      {"input path escaped", {"flatten", "IN/new\nline\xff\xc2\x85.psd", "-o", "OUT/x.png"}, 1,
       "/new\\x0Aline\\xFF\\xC2\\x85.psd: not a PSD document", {}, {"file:new\nline\xff\xc2\x85.psd"}},
      {"not a PSD", kFlattenDoc, 1, "doc.psd: not a PSD document (it does not start with the 8BPS signature)",
       "\x89PNG\r\n\x1a\n"},
      {"empty file", kFlattenDoc, 1, "doc.psd: not a PSD document", ""},
      {"truncated header", kFlattenDoc, 1, "doc.psd: truncated PSD: the file ends inside the file header",
       SampleBytes().substr(0, 20)},
      {"truncated in the layers", kFlattenDoc, 1,
       "doc.psd: truncated PSD: the file ends inside the layer and mask information",
       SampleBytes().substr(0, FirstLayerRecord() + 100)},
      {"truncated in the merged image", kStoredDoc, 1,
       "doc.psd: truncated PSD: the file ends inside the merged image data",
       SampleBytes().substr(0, SampleBytes().size() - 100)},
      {"corrupt layer record", kFlattenDoc, 1, "doc.psd: corrupt PSD: the record of layer 0 has no 8BIM signature",
       Patched(FirstLayerRecord() + 16 + 2 + 4 * 6, "XXXX")},
      {"corrupt channel length", kFlattenDoc, 1,
       "doc.psd: corrupt PSD: the pixel data of the layers runs past the end of its section",
       Patched(FirstLayerRecord() + 16 + 2 + 2, "\x7f\xff\xff\xff")},
      {"corrupt channel id", kFlattenDoc, 1, "doc.psd: corrupt PSD: layer 0 'background': a channel of unknown id 9",
       Patched(FirstLayerRecord() + 16 + 2, std::string("\x00\x09", 2))},
      {"merged run-length counts of 0", kStoredDoc, 1,
       "doc.psd: corrupt PSD: row 0 of channel 0 of the merged image has 0 bytes of run-length data, too few for 4 "
       "pixels",
       ZeroRunLengths()},
      {"layer too large", kFlattenDoc, 1,
       "doc.psd: layer 1 'big' is 50000 x 50000 pixels, too large for 32-bit pixel indexing (at most 2147483647 "
       "pixels)",
       HugeLayer()},
      {"document too large", kFlattenDoc, 1,
       "doc.psd: the document is 300000 x 300000 pixels, too large for 32-bit pixel indexing", HugeDocument()},
      {"more memory than the limit", kFlattenDoc, 1, "doc.psd: decoding it needs at least ", HugeDecode()},
      {"more memory than --max-memory", OnSample({"groups", "-o", "OUT/g", "--max-memory", "1M"}), 1,
       " of memory, more than the limit of 1.0 MiB (--max-memory changes it)"},
      {"file larger than --max-memory", OnSample({"groups", "-o", "OUT/g", "--max-memory", "2K"}), 1,
       "shapes.psd: reading it needs at least "},
      {"decoder's buffers past --max-memory", {"flatten", "IN/doc.psd", "-o", "OUT/x.png", "--max-memory", "400M"}, 1,
       "doc.psd: decoding it needs at least ", WideFloats()},
      {"deep tree's listing past --max-memory", {"info", "IN/doc.psd", "--json", "--max-memory", "64M"}, 1,
       "doc.psd: listing it needs at least ", DeepFolders(16383)},
      {"folders nested too deep for paths", {"groups", "IN/doc.psd", "-o", "OUT/g", "--max-memory", "64M"}, 1,
       "doc.psd: layer 32766 'f' holds folders 16382 levels deep: too deep for the file names and paths of the output "
       "folder",
       DeepFolders(16383)},
      {"mask size wraps, far", kFlattenDoc, 1, "doc.psd: corrupt PSD: layer 0 'masked': the data of channel -2 ends early",
       WrappingMask(false)},
      {"mask size wraps, near", {"groups", "IN/doc.psd", "-o", "OUT/g"}, 1,
       "doc.psd: corrupt PSD: layer 0 'masked': the data of channel -2 ends early", WrappingMask(true)},
      {"deflated mask far beyond its layer", kFlattenDoc, 1,
       "doc.psd: corrupt PSD: layer 0 'dot': the layer mask of 1 x 400000001 pixels reaches too far beyond its layer",
       FarReachingMask()},
      {"ImageMagick's policy", OnSample({"flatten", "-o", "OUT/x.png", "--compare"}), 1,
       "shapes.psd: cannot decode: ImageMagick's resource policy stopped it (cache resources exhausted): raise its "
       "memory, map, area and disk limits in its policy.xml",
       {}, {}, {"MAGICK_AREA_LIMIT=1", "MAGICK_DISK_LIMIT=1"}},
      {"output folder missing", OnSample({"flatten", "-o", "OUT/no/out.png"}), 1,
       "no/out.png: cannot write: its folder "},
      {"output under a file", OnSample({"flatten", "-o", "IN/file/out.png"}), 1,
       "file/out.png: cannot write: Not a directory", {}, {"file:file"}},
      {"output is a folder", OnSample({"flatten", "-o", "OUT/"}), 1, "cannot write: it is a folder"},
      {"output names a missing folder", OnSample({"flatten", "-o", "OUT/new/"}), 1,
       "new/: cannot write: a path ending in '/' names a folder, and there is none"},
      {"output path empty", OnSample({"flatten", "-o", ""}), 1, "psdcomp: cannot write to an empty output path"},
      {"groups path empty", OnSample({"groups", "-o", ""}), 1,
       "psdcomp: cannot make a folder at an empty output path"},
      {"output path escaped", OnSample({"flatten", "-o", "OUT/a\rb/x.png"}), 1,
       "/a\\x0Db/x.png: cannot write: its folder "},
      {"output is the input", {"flatten", "IN/doc.psd", "-o", "IN/./doc.psd"}, 1,
       "/./doc.psd: cannot write: it is the input document", SampleBytes()},
      {"output is a hard link to the input", {"flatten", "IN/doc.psd", "-o", "IN/copy.psd"}, 1,
       "copy.psd: cannot write: it is the input document", SampleBytes(), {"link:copy.psd=doc.psd"}},
      {"output is a symbolic link to the input", {"flatten", "IN/doc.psd", "-o", "IN/link.png"}, 1,
       "link.png: cannot write: it is the input document", SampleBytes(), {"symlink:link.png=doc.psd"}},
      {"output is a symbolic link to nothing", OnSample({"flatten", "-o", "IN/link.png"}), 1,
       "link.png: cannot write: it is a symbolic link to a missing file", {}, {"symlink:link.png=gone/x.png"}},
      {"output is a pipe", OnSample({"flatten", "-o", "IN/pipe.png"}), 1,
       "pipe.png: cannot write: it is not a regular file", {}, {"fifo:pipe.png"}},
      {"groups folder holds the input", {"groups", "IN/doc.psd", "-o", "IN/"}, 1,
       ": cannot replace the folder: it holds the input document (doc.psd)", SampleBytes()},
      {"groups folder holds other files", OnSample({"groups", "-o", "IN/work"}), 1,
       "work: cannot replace the folder: it holds notes.txt, which psdcomp did not write", {},
       {"folder:work", "file:work/notes.txt"}},
      {"groups folder holds the user's images", OnSample({"groups", "-o", "IN/photos"}), 1,
       "photos: cannot replace the folder: it holds ", {},
       {"folder:photos", "file:photos/holiday.png", "file:photos/album.json"}},
      {"psdcomp's folder with an image of the user's", OnSample({"groups", "-o", "IN/g"}), 1,
       "g: cannot replace the folder: it holds mine.png, which psdcomp did not write", {},
       {"groups:g", "file:g/mine.png"}},
      {"groups folder is a file", OnSample({"groups", "-o", "IN/file"}), 1,
       "file: cannot make the folder: it is a file", {}, {"file:file"}},
      {"groups folder under a file", OnSample({"groups", "-o", "IN/file/groups"}), 1,
       "file/groups: cannot make the folder: Not a directory", {}, {"file:file"}},
      {"bad groups folder, notes withheld", {"groups", "IN/doc.psd", "-o", "IN/file/groups"}, 1,
       "file/groups: cannot make the folder: Not a directory", NotedDocument(), {"file:file"}},
      {"group outside, notes withheld", {"groups", "IN/doc.psd", "-o", "OUT/g", "--group", "1-3"}, 2,
       "doc.psd: group 1-3 is outside the document's records 0-2", NotedDocument()},
      {"group past the last layer", OnSample({"groups", "-o", "OUT/g", "--group", "2-7"}), 2,
       "shapes.psd: group 2-7 is outside the document's records 0-6"},
      {"group upside down", OnSample({"groups", "-o", "OUT/g", "--group", "3-1"}), 2, "--group takes FIRST-LAST or N"},
      {"group names no folder", OnSample({"groups", "-o", "OUT/g", "--group", "-1"}), 2,
       "shapes.psd: --group '-1': the document has no folder of that name or path, and it is not FIRST-LAST or N"},
      {"group range misspelt", OnSample({"groups", "-o", "OUT/g", "--group", "1-2-3"}), 2,
       "--group '1-2-3': the document has no folder"},
      {"group given twice", OnSample({"groups", "-o", "OUT/g", "--group", "1-2", "--group", "1-2"}), 2,
       "shapes.psd: --group '1-2' and --group '1-2' name the same records: give each image once"},
      {"no output", OnSample({"flatten"}), 2, "flatten needs -o OUT.png (see psdcomp flatten --help)"},
      {"output given twice", OnSample({"flatten", "-o", "OUT/a.png", "--output=OUT/b.png"}), 2,
       "-o is given twice (see psdcomp flatten --help)"},
      {"options end at double dash", OnSample({"flatten", "--", "-o", "OUT/a.png"}), 2, "flatten takes one document, not 3"},
      {"unknown command", {"flaten", "SAMPLE"}, 2, "unknown command 'flaten' (see psdcomp --help)"},
      {"unknown option", OnSample({"flatten", "-o", "OUT/x.png", "--fast"}), 2, "'--fast' is not an option of flatten"},
      {"bad memory limit", OnSample({"flatten", "-o", "OUT/x.png", "--max-memory", "lots"}), 2,
       "--max-memory takes a size such as 512M or 4G, not 'lots'"},
      {"bad thread count", OnSample({"flatten", "-o", "OUT/x.png", "--threads", "0"}), 2,
       "--threads takes a number from 1 to 1024, not '0'"},
      {"bad PNG level", OnSample({"groups", "-o", "OUT", "--png-level", "10"}), 2,
       "--png-level takes a number from 0 to 9, not '10'"},
      {"no command", {}, 2, "no command given"},
      {"atlas sprite larger than a page", OnSample({"atlas", "-o", "OUT/a", "--max-size", "100"}), 1,
       "shapes.psd: layer 6 'soft vignette': its sprite of 480x320 pixels does not fit a page of at most 100x100 "
       "(--max-size)"},
      {"atlas sprite larger than a page with its extrusion", OnSample({"atlas", "-o", "OUT/a", "--max-size", "480", "--extrude", "1"}), 1,
       "shapes.psd: layer 6 'soft vignette': its sprite of 480x320 pixels (482x322 with --extrude 1) does not fit a page "
       "of at most 480x480 (--max-size)"},
      {"atlas page of powers of two too small", OnSample({"atlas", "-o", "OUT/a", "--max-size", "400", "--pot"}), 1,
       "does not fit a page of at most 256x256 (with --pot, the largest power of two within --max-size)"},
      {"atlas bad page size", OnSample({"atlas", "-o", "OUT/a", "--max-size", "0"}), 2,
       "--max-size takes a number from 1 to 16384, not '0'"},
      {"atlas bad padding", OnSample({"atlas", "-o", "OUT/a", "--padding", "-1"}), 2,
       "--padding takes a number from 0 to 1024, not '-1'"},
      {"atlas bad extrusion", OnSample({"atlas", "-o", "OUT/a", "--extrude", "two"}), 2,
       "--extrude takes a number from 0 to 1024, not 'two'"},
      {"atlas of nothing", {"atlas", "-o", "OUT/a"}, 2, "atlas takes one or more documents (see psdcomp atlas --help)"},
      {"atlas without output", {"atlas", "SAMPLE", "SAMPLE"}, 2, "atlas needs -o DIR"},
      {"atlas layers and folders only", OnSample({"atlas", "-o", "OUT/a", "--layers-only", "--groups-only"}), 2,
       "--layers-only and --groups-only exclude each other (see psdcomp atlas --help)"},
      {"atlas group in no document", OnSample({"atlas", "-o", "OUT/a", "--group", "Hero"}), 2,
       "shapes.psd: --group 'Hero': the document has no folder of that name or path"},
      {"atlas folder not psdcomp's", OnSample({"atlas", "-o", "IN/g"}), 1,
       "g: cannot replace the folder: it holds mine.png, which psdcomp did not write", {},
       {"groups:g", "file:g/mine.png"}},
  };
  return cases;
}

// GoogleTest finds this through the type's namespace and uses it to show a parameter. Without it a
// failure would print the raw bytes of the struct.
void PrintTo(const BadInput& bad, std::ostream* out) { *out << bad.name; }

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, GivesOneClearLineAndNoOutput) {
  const BadInput& bad = GetParam();
  TempFolder in, out;
  // Comes before the setup, since a hard link to doc.psd can only be made once the file is there.
  if (bad.document) WriteBytes(in / "doc.psd", *bad.document);
  for (const std::string& entry : bad.setup) ASSERT_NO_FATAL_FAILURE(MakeEntry(in, entry));
  std::vector<std::string> args = bad.args;
  // Replaces only a whole SAMPLE or a leading IN/ or OUT/. The rest is joined as it stands, so a
  // closing slash survives: OUT/new/ still ends in one, and OUT/ alone becomes the folder's path
  // with a slash after it, which the cases on folders rely on.
  for (std::string& arg : args) {
    if (arg == "SAMPLE")
      arg = SamplePath("shapes.psd").string();
    else if (arg.starts_with("IN/"))
      arg = in / arg.substr(3);
    else if (arg.starts_with("OUT/"))
      arg = out / arg.substr(4);
  }
  const ToolRun run = RunTool(args, {.environment = bad.environment});
  // Stops the test after a signal, as there is then no exit code worth comparing.
  ASSERT_TRUE(run.exited) << "psdcomp was ended by a signal";
  EXPECT_EQ(run.exitCode, bad.exitCode);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("psdcomp: ")) << run.err;
  EXPECT_NE(run.err.find(bad.message), std::string::npos) << run.err;
  // Exactly one newline: a note printed before the failure, or a line break from a file name
  // passed on unescaped, would make it two.
  EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  EXPECT_EQ(FolderContents(out.path()), std::vector<std::string>{});
  // No setup entry has a name that starts with a dot, so one found here was left by psdcomp, for
  // example a temporary file beside an output in IN/.
  for (const std::string& name : FolderContents(in.path())) EXPECT_FALSE(name.starts_with(".")) << name;
  if (bad.document) {
    EXPECT_EQ(ReadText(in / "doc.psd"), *bad.document) << "the input changed";
  }
  for (const std::string& entry : bad.setup) {
    // Looks for the files by name, not by content; 5 is the length of the "file:" prefix. This
    // shows that a folder the tool refused to replace was not emptied first.
    if (entry.starts_with("file:")) {
      EXPECT_TRUE(fs::exists(in / entry.substr(5))) << entry;
    }
  }
}

// GoogleTest wants only letters, digits and underscores in these names, so any other byte becomes
// an underscore: "mask size wraps, far" turns into mask_size_wraps__far. The cast is needed
// because isalnum is undefined for a negative char.
INSTANTIATE_TEST_SUITE_P(Psdcomp, BadInputTest, testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name = info.param.name;
  std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

}  // namespace
}  // namespace psdcomp::test
