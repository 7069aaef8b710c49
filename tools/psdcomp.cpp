// psdcomp: flattens and extracts the layers of layered PSD documents through
// the compositing library, writing PNG files.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "psd/budget.h"
#include "cli.h"
#include "render/composite.h"
#include "render/render.h"
#include "psd/decode.h"
#include "psd/document.h"
#include "psd/error.h"
#include "groups.h"
#include "output/manifest.h"
#include "output/output.h"
#include "progress.h"
#include "temporary.h"

namespace psdcomp {
namespace {

namespace fs = std::filesystem;

zinto::host::Runtime OpenRuntime() {
  try {
    return zinto::host::Runtime(zinto::host::Runtime::defaultLibraryPath());
  } catch (const std::exception& error) {
    throw Error(kExitBadInput, std::string("cannot load the compositing library: ") + error.what());
  }
}

// Notes on what the tool left out or changed, printed once the run is done:
// a run that fails says only why.
class Notes {
 public:
  explicit Notes(const Document& doc) : path_(Printable(doc.path)) {}
  void add(const std::string& note) { notes_.push_back(note); }
  void print() const {
    for (const std::string& note : notes_) std::fprintf(stderr, "psdcomp: %s: note: %s\n", path_.c_str(), note.c_str());
  }

 private:
  std::string path_;
  std::vector<std::string> notes_;
};

// What the library cannot reproduce of the document: one note, or with
// --strict the error that ends the run.
void TellUnreproduced(const Document& doc, bool strict, Notes& notes) {
  if (doc.unreproduced.empty()) return;
  if (strict) {
    throw Error(kExitBadInput, Printable(doc.path) + ": the library cannot reproduce what the document shows (--strict): " +
                                   doc.unreproduced);
  }
  notes.add(doc.unreproduced);
}

uint64_t MemoryLimit(const Arguments& a) { return a.maxMemory.value_or(DefaultMemoryLimit()); }

// The document's records, read within the memory limit.
Document Read(const Arguments& a, const std::string& path) { return ReadDocument(path, MemoryLimit(a)); }

// Decodes the document once the memory the run needs, the decoding's and
// `outputs` bytes beside it, is within the limit.
void Decode(const Arguments& a, Document& doc, const LoadOptions& options, uint64_t outputs) {
  CheckMemory(Printable(doc.path), "decoding and compositing it", DecodeMemory(doc, options) + outputs, MemoryLimit(a));
  DecodeDocument(doc, options);
}

// The whole run is timed from the program's start.
const auto kStart = std::chrono::steady_clock::now();

double Elapsed() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count(); }

// The pixels of the layers that are laid.
int64_t DrawnPixels(const Document& doc) {
  int64_t pixels = 0;
  for (const Layer& layer : doc.layers) {
    if (layer.drawn()) pixels += int64_t{layer.rect.width} * layer.rect.height;
  }
  return pixels;
}

// The identity of the input documents, which no output may replace.
std::vector<FileId> Inputs(const std::vector<std::string>& documents) {
  std::vector<FileId> ids;
  for (const std::string& document : documents) {
    if (const std::optional<FileId> id = IdOf(document)) ids.push_back(*id);
  }
  return ids;
}

// Layers that the tool's decoder decodes bottom-up need no copy.
uint64_t GroupsOutputMemory(const Document& doc, std::span<const GroupRequest> requests, int encoders) {
  return GroupsMemory(doc, requests, /*layerCopies=*/!DecodesNatively(doc.layout), encoders);
}

int RunInfo(const Arguments& a) {
  const Document doc = Read(a, a.documents[0]);
  const std::string text = a.json ? ManifestJson(doc, nullptr) : InfoText(doc);
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

Pixels MirrorRows(const Pixels& pixels, int32_t width, int32_t height) {
  Pixels mirrored(pixels.size());
  for (int32_t row = 0; row < height; ++row) {
    std::copy_n(pixels.begin() + static_cast<ptrdiff_t>(height - 1 - row) * width, width,
                mirrored.begin() + static_cast<ptrdiff_t>(row) * width);
  }
  return mirrored;
}

std::string Size(int32_t width, int32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

std::string Count(size_t count, const std::string& what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

size_t LaidLayers(const Document& doc) {
  return static_cast<size_t>(std::ranges::count_if(doc.layers, [](const Layer& layer) { return !layer.pixels.empty(); }));
}

int RunFlatten(const Arguments& a) {
  const std::vector<FileId> inputs = Inputs(a.documents);
  OutputFile out(*a.output, inputs);
  Document doc = Read(a, a.documents[0]);
  Notes notes(doc);
  const bool stored = a.stored || doc.layers.empty();
  if (!stored) TellUnreproduced(doc, a.strict, notes);
  Rendered flat;
  {
    RunProgress progress("flattening " + Printable(fs::path(doc.path).filename().string()));
    const int64_t layers = DrawnPixels(doc), canvas = int64_t{doc.width} * doc.height;
    progress.plan(stored ? canvas : layers, stored ? 0 : layers, canvas);
    Decode(a, doc,
           {.imageMagickFlatten = a.compare,
            .storedComposite = stored || a.compare,
            .threads = a.threads,
            .progress = progress.stage(RunProgress::kDecode)},
           FlattenMemory(doc.width, doc.height));
    if (stored) {
      flat.pixels = doc.composite;
      if (doc.layers.empty()) notes.add("the document has no layers: wrote its stored composite");
    } else {
      const zinto::host::Runtime runtime = OpenRuntime();
      flat = RenderDocument(runtime, doc, {.threads = a.threads, .progress = progress.stage(RunProgress::kComposite)});
    }
    Pixels mirrored;
    const Pixels& written = a.flipY ? (mirrored = MirrorRows(flat.pixels, doc.width, doc.height)) : flat.pixels;
    out.commit(EncodePng(doc.width, doc.height, written, a.pngLevel, progress.stage(RunProgress::kEncode)));
  }
  notes.print();
  if (stored) {
    std::printf("%s: %s, the stored composite, in %.2f s\n", Printable(out.path()).c_str(),
                Size(doc.width, doc.height).c_str(), Elapsed());
  } else {
    std::printf("%s: %s, %s flattened in %.2f s, of which the library %.2f ms on %s\n", Printable(out.path()).c_str(),
                Size(doc.width, doc.height).c_str(), Count(LaidLayers(doc), "layer").c_str(), Elapsed(),
                flat.stats.librarySeconds * 1e3, Count(static_cast<size_t>(flat.stats.workers), "thread").c_str());
  }
  if (a.compare) {
    const Difference fromStored = Compare(flat.pixels, doc.composite), magick = Compare(flat.pixels, doc.imageMagickFlatten);
    std::printf(
        "difference on premultiplied values, in 8-bit steps:\n"
        "  from the composite stored in the document        max %6.2f  mean %.4f\n"
        "  from ImageMagick's flatten, its blend modes too  max %6.2f  mean %.4f\n",
        fromStored.max, fromStored.mean, magick.max, magick.mean);
  }
  return kExitOk;
}

int RunGroups(const Arguments& a) {
  const std::vector<FileId> inputs = Inputs(a.documents);
  OutputFolder folder(*a.output, inputs);
  Document doc = Read(a, a.documents[0]);
  Notes notes(doc);
  const GroupsPlan plan = PlanGroups(doc, a.groups, a.selection);
  const std::vector<GroupRequest> requests = Requests(plan);
  TellUnreproduced(doc, a.strict, notes);
  Converted converted;
  std::vector<std::string> lines;
  {
    RunProgress progress("writing the groups of " + Printable(fs::path(doc.path).filename().string()));
    // Each image lays its layers once and encodes about as many pixels.
    int64_t laid = 0;
    for (const GroupRequest& request : requests) {
      for (int32_t j = request.range.first; j <= request.range.last; ++j) {
        const Layer& layer = doc.layers[static_cast<size_t>(j)];
        if (layer.drawn()) laid += int64_t{layer.rect.width} * layer.rect.height;
      }
    }
    progress.plan(DrawnPixels(doc), laid, laid);
    Decode(a, doc, {.bottomUp = true, .threads = a.threads, .progress = progress.stage(RunProgress::kDecode)},
           GroupsOutputMemory(doc, requests, a.threads));
    if (!plan.images.empty()) {
      const zinto::host::Runtime runtime = OpenRuntime();
      converted = DrawGroups(runtime, doc, plan, {.threads = a.threads, .progress = progress.stage(RunProgress::kComposite)});
    }
    if (doc.layers.empty()) notes.add("the document has no layers: its stored composite is the canvas image");
    lines = WriteGroups(doc, plan, converted, folder, "", {a.pngLevel, a.threads, progress.stage(RunProgress::kEncode)});
    folder.commit();
  }
  notes.print();
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("%s of %s written in %.2f s, of which the library %.2f ms on %s\n", Count(plan.images.size(), "image").c_str(),
              Printable(doc.path).c_str(), Elapsed(), converted.stats.seconds * 1e3,
              Count(static_cast<size_t>(converted.stats.workers), "thread").c_str());
  return kExitOk;
}

std::string SamplesFolder() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error && fs::is_directory(exe.parent_path() / ".." / "share" / "zinto" / "samples", error)) {
    return (exe.parent_path() / ".." / "share" / "zinto" / "samples").lexically_normal().string();
  }
  return PSDCOMP_SAMPLES_DIR;
}

// The fastest of a few runs, each on fresh outputs.
template <class Run>
auto Fastest(const Run& run) {
  auto best = run();
  for (int i = 1; i < 3; ++i) {
    auto next = run();
    if (next.stats.seconds < best.stats.seconds) best = std::move(next);
  }
  return best;
}

int RunDemo(const Arguments& a) {
  const std::string samples = a.samples.value_or(SamplesFolder());
  const std::string folder = a.output.value_or("psdcomp-demo");
  std::vector<fs::path> documents;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(samples, error)) {
    if (entry.path().extension() == ".psd") documents.push_back(entry.path());
  }
  if (error) throw Error(kExitBadInput, Printable(samples) + ": cannot list the samples: " + error.message());
  if (documents.empty()) throw Error(kExitBadInput, Printable(samples) + ": no .psd documents in this folder");
  std::ranges::sort(documents);
  std::vector<std::string> paths;
  for (const fs::path& path : documents) paths.push_back(path.string());
  const std::vector<FileId> inputs = Inputs(paths);
  OutputFolder out(folder, inputs);
  const zinto::host::Runtime runtime = OpenRuntime();

  std::printf("psdcomp demo: %zu sample documents from %s, %d threads, PNGs in %s/\n\n", documents.size(),
              Printable(samples).c_str(), a.threads, Printable(folder).c_str());
  std::printf("%-14s %6s  %-10s %10s %8s %14s %8s   %s\n", "document", "layers", "size", "flatten", "Mpx/s", "groups",
              "Mpx/s", "vs ImageMagick");
  for (const fs::path& path : documents) {
    Document doc = Read(a, path.string());
    Notes notes(doc);
    TellUnreproduced(doc, false, notes);
    const GroupsPlan plan = PlanGroups(doc, {}, GroupSelection::kAll);
    const std::vector<GroupRequest> requests = Requests(plan);
    Decode(a, doc, {.imageMagickFlatten = true, .threads = a.threads},
           FlattenMemory(doc.width, doc.height) + GroupsOutputMemory(doc, requests, a.threads));
    notes.print();
    const Flattened flat = Fastest([&] { return Flatten(runtime, doc, false, {.threads = a.threads}); });
    const Converted groups = Fastest([&] { return DrawGroups(runtime, doc, plan, {.threads = a.threads}); });
    const std::string name = path.stem().string();
    out.write(name + ".png", EncodePng(doc.width, doc.height, flat.pixels, a.pngLevel));
    WriteGroups(doc, plan, groups, out, name + "-groups/", {a.pngLevel, a.threads});

    const Difference magick = Compare(flat.pixels, doc.imageMagickFlatten);
    const auto rate = [](const RunStats& s) { return s.seconds > 0 ? s.blendedPixels / s.seconds / 1e6 : 0.0; };
    char groupTime[32];
    std::snprintf(groupTime, sizeof groupTime, "%zu in %.2f ms", groups.groups.size(), groups.stats.seconds * 1e3);
    std::printf("%-14s %6zu  %-10s %7.2f ms %8.0f %14s %8.0f   max %.2f, mean %.4f\n",
                Printable(path.filename().string()).c_str(),
                doc.layers.size(), Size(doc.width, doc.height).c_str(), flat.stats.seconds * 1e3, rate(flat.stats),
                groupTime, rate(groups.stats), magick.max, magick.mean);
  }
  out.commit();
  std::printf(
      "\nMpx/s: layer megapixels laid over an output per second by the library's jobs (fastest of 3 runs).\n"
      "vs ImageMagick: largest and mean per-channel difference of the flatten from ImageMagick's own,\n"
      "on premultiplied values in 8-bit steps.\n"
      "Wrote %s/NAME.png (flatten) and %s/NAME-groups/ (one PNG per layer and folder, all layers, manifest.json).\n",
      Printable(folder).c_str(), Printable(folder).c_str());
  return kExitOk;
}

int Run(const std::vector<std::string>& args) {
  const Arguments a = ParseArguments(args);
  if (a.help) {
    std::fputs(a.help->c_str(), stdout);
    return kExitOk;
  }
  if (a.command == "info") return RunInfo(a);
  if (a.command == "flatten") return RunFlatten(a);
  if (a.command == "groups") return RunGroups(a);
  return RunDemo(a);
}

}  // namespace
}  // namespace psdcomp

int main(int argc, char** argv) {
  psdcomp::RemoveTemporariesOnInterrupt();
  // ImageMagick's pixel caches go into a folder of this run, removed at its
  // end, whether it ends by returning, by an error or by an interrupt.
  const psdcomp::TemporaryFolder magickTemporaries("psdcomp");
  if (!magickTemporaries.path().empty()) setenv("MAGICK_TEMPORARY_PATH", magickTemporaries.path().c_str(), 1);
  try {
    return psdcomp::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const psdcomp::Error& error) {
    std::fprintf(stderr, "psdcomp: %s\n", error.what());
    return error.code;
  } catch (const std::bad_alloc&) {
    std::fputs("psdcomp: out of memory\n", stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "psdcomp: %s\n", error.what());
  }
  return psdcomp::kExitBadInput;
}
