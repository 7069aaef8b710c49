// Fuzzes the tool's PSD input: each input is a document file, most of them
// mutated sample documents, loaded as psdcomp loads it (its structural scan,
// then ImageMagick's decoder) and, when it loads, flattened and split into
// layer groups through the host and the library as psdcomp does.
//
// Every input must end in one of two ways: a clear error (the tool's own
// Error, one line, naming the file, for bad input and never for a failure of
// the library), or images that the plain model of tests/support/models.h
// confirms: the flatten of all laid layers over a transparent document, and
// each planned group's layers over a transparent image of its rectangle.
// A crash, a hang or any other exception is a fault. Documents that the scan
// finds larger than kMaxPixels stop after the scan.
//
// The corpus grew from six small documents that ImageMagick wrote the way
// samples/make-samples.sh writes the samples: three overlapping layers, one
// of them partly outside, of a 12 x 10 document in 8 and 16 bits with zip,
// run-length and raw merged data (zip8.psd ... raw8.psd), a document of
// one layer (one.psd), and one that tests/tool/psd_writer.h wrote with what
// editors store beside the records: a hidden folder and its divider, a
// Unicode name, fill opacity, an effects descriptor (folders.psd); and the
// documents of tests/tool's hardening cases: layer masks whose size in
// bytes wraps 64 bits (mask_wraps_far.psd, mask_wraps_near.psd), a deflated
// mask reaching 400 million rows above its layer (mask_far_above.psd),
// folders nested 400 deep (deep_folders.psd), blend mode keys of control
// characters and bytes that are not UTF-8 (blend_keys.psd), a folder of two
// layers far apart (far_apart.psd) and folders named with '/'
// (slash_folders.psd).
#include <Magick++.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "render/composite.h"
#include "groups.h"
#include "psd/document.h"
#include "psd/error.h"
#include "fuzz_support.h"
#include "psd/scan.h"
#include "support/models.h"
#include "test_support.h"

namespace {

using zinto::fuzz::Check;
using zinto::fuzz::Fail;

// Documents whose canvas and layers hold more pixels than this go through
// the structural scan only: decoding and checking them would cost more time
// than the fuzzing gains (the fuzzer finds small files that decode to large
// layers).
constexpr int64_t kMaxPixels = 1 << 18;

// The input as a file the tool opens by name: a memory file of this process.
class InputFile {
 public:
  InputFile() : fd_(memfd_create("psd-fuzz-input", MFD_CLOEXEC)), path_("/proc/self/fd/" + std::to_string(fd_)) {
    if (fd_ < 0) Fail("memfd_create failed");
  }
  const std::string& write(const uint8_t* data, size_t size) {
    Check(ftruncate(fd_, 0) == 0 && pwrite(fd_, data, size, 0) == ssize_t(size), "cannot write the input file");
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

// A clear error: the tool's Error for bad input, one line, naming the file.
void ExpectClear(const psdcomp::Error& error, const std::string& path, const char* stage) {
  const std::string message = error.what();
  Check(error.code == psdcomp::kExitBadInput, [&] {
    return std::string(stage) + " ended with exit code " + std::to_string(error.code) + ": " + message;
  });
  Check(message.starts_with(path + ": ") && message.size() > path.size() + 2 &&
            message.find_first_of("\r\n") == std::string::npos,
        [&] { return std::string(stage) + " gave an unclear error: " + zinto::fuzz::Quoted(message); });
}

[[noreturn]] void Unexpected(const std::exception& error, const char* stage) {
  Fail(std::string(stage) + " threw " + typeid(error).name() + ": " + error.what());
}

std::vector<zinto::model::Layer> ModelLayers(const psdcomp::Document& doc, size_t first, size_t last, int32_t dx,
                                             int32_t dy) {
  std::vector<zinto::model::Layer> layers;
  for (size_t j = first; j <= last; ++j) {
    const psdcomp::Layer& layer = doc.layers[j];
    if (layer.pixels.empty()) continue;
    layers.push_back({layer.pixels, {layer.rect.x + dx, layer.rect.y + dy, layer.rect.width, layer.rect.height}, true});
  }
  return layers;
}

psdcomp::RunOptions Threads(int threads) {
  psdcomp::RunOptions options;
  options.threads = threads;
  return options;
}

void CheckFlatten(const zinto::host::Runtime& runtime, const psdcomp::Document& doc, bool flipY, int threads) {
  psdcomp::Flattened flat;
  try {
    flat = psdcomp::Flatten(runtime, doc, flipY, Threads(threads));
  } catch (const psdcomp::Error& error) {
    return ExpectClear(error, doc.path, "flatten");
  }
  std::vector<uint32_t> expected(size_t(doc.width) * size_t(doc.height), 0);
  const auto layers = ModelLayers(doc, 0, doc.layers.size() - 1, 0, 0);
  if (!layers.empty()) {
    zinto::model::Flatten(layers, int32_t(layers.size()), flipY, 0, doc.width, doc.height, expected);
  }
  Check(flat.pixels == expected, [&] {
    return "the flatten of " + std::to_string(doc.layers.size()) + " layers over " + std::to_string(doc.width) + " x " +
           std::to_string(doc.height) + (flipY ? " (flipY)" : "") + " differs from the model";
  });
}

void CheckGroups(const zinto::host::Runtime& runtime, const psdcomp::Document& doc, int threads) {
  std::vector<psdcomp::GroupRequest> ranges;
  psdcomp::Converted converted;
  try {
    for (const psdcomp::PlannedImage& image : psdcomp::PlanGroups(doc, {}, psdcomp::GroupSelection::kAll).images)
      ranges.push_back(image.request);
    converted = psdcomp::ConvertGroups(runtime, doc, ranges, Threads(threads));
  } catch (const psdcomp::Error& error) {
    return ExpectClear(error, doc.path, "layer groups");
  }
  Check(converted.groups.size() == ranges.size(), "a group is missing");
  for (const psdcomp::GroupImage& group : converted.groups) {
    const auto& r = group.rect;
    std::vector<uint32_t> expected(size_t(std::max(r.width, 0)) * size_t(std::max(r.height, 0)), 0);
    const auto layers = ModelLayers(doc, size_t(group.range.first), size_t(group.range.last), -r.x, -r.y);
    if (!layers.empty()) zinto::model::Flatten(layers, int32_t(layers.size()), false, 0, r.width, r.height, expected);
    Check(group.pixels == expected, [&] {
      return "group " + std::to_string(group.range.first) + "-" + std::to_string(group.range.last) +
             " differs from the model";
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  Magick::InitializeMagick(*argc > 0 ? (*argv)[0] : nullptr);
  // One thread for the decoder: its OpenMP threads would only slow each
  // input down, and ThreadSanitizer cannot follow them (libgomp is not
  // built with it), so it would report races that are not there.
  Magick::ResourceLimits::thread(1);
  zinto::test::LibraryRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InputFile file;
  const std::string& path = file.write(data, size);
  try {
    const psdcomp::PsdLayout layout = psdcomp::ScanPsd({data, size}, path);
    int64_t pixels = int64_t{layout.width} * layout.height;
    for (const psdcomp::PsdLayerRecord& r : layout.layers) {
      pixels += (int64_t{r.right} - r.left) * (int64_t{r.bottom} - r.top);
    }
    if (pixels > kMaxPixels) return 0;
  } catch (const psdcomp::Error&) {
    // Refused: LoadDocument, which scans first, must refuse it clearly.
  } catch (const std::exception& error) {
    Unexpected(error, "scanning");
  }
  psdcomp::Document doc;
  try {
    doc = psdcomp::LoadDocument(path);
  } catch (const psdcomp::Error& error) {
    ExpectClear(error, path, "loading");
    return 0;
  } catch (const std::exception& error) {
    Unexpected(error, "loading");
  }
  if (doc.layers.empty()) return 0;  // written as stored: nothing to composite
  // The last byte picks the rows' direction and the number of workers.
  const uint8_t pick = size > 0 ? data[size - 1] : 0;
  try {
    CheckFlatten(zinto::test::LibraryRuntime(), doc, pick & 1, 1 + (pick >> 1) % 3);
    CheckGroups(zinto::test::LibraryRuntime(), doc, 1 + (pick >> 3) % 3);
  } catch (const std::exception& error) {
    Unexpected(error, "compositing");
  }
  return 0;
}
