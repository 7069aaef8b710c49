// psdcomp: flattens and extracts the layers of layered PSD documents through
// the compositing library, writing PNG files.

#include <Magick++.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "cli.h"
#include "composite.h"
#include "psd/document.h"
#include "error.h"
#include "groups.h"
#include "output/manifest.h"
#include "output/output.h"
#include "progress.h"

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

// With --strict, what the library cannot reproduce of the document ends
// the run before anything is decoded.
void RefuseIfStrict(const Document& doc, bool strict) {
  if (!strict || doc.unreproduced.empty()) return;
  throw Error(kExitBadInput, Printable(doc.path) + ": the library cannot reproduce what the document shows (--strict): " +
                                 doc.unreproduced);
}

// Notes go out once the run has done its work, so that a failure is one line.
void Note(const Document& doc, const std::string& note) {
  if (!note.empty()) std::fprintf(stderr, "psdcomp: %s: note: %s\n", Printable(doc.path).c_str(), note.c_str());
}

void Decode(Document& doc, LoadOptions options) {
  ProgressBar bar("decoding " + fs::path(doc.path).filename().string());
  options.progress = bar.callback();
  DecodeDocument(doc, options);
}

int RunInfo(const Arguments& a) {
  const Document doc = ReadDocument(a.documents[0]);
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
  OutputFile out(*a.output);
  Document doc = ReadDocument(a.documents[0]);
  const bool stored = a.stored || doc.layers.empty();
  if (!stored) RefuseIfStrict(doc, a.strict);
  Decode(doc, {.imageMagickFlatten = a.compare, .storedComposite = stored || a.compare, .threads = a.threads});
  Flattened flat;
  if (stored) {
    flat.pixels = a.flipY ? MirrorRows(doc.composite, doc.width, doc.height) : doc.composite;
  } else {
    const zinto::host::Runtime runtime = OpenRuntime();
    ProgressBar bar("flattening " + fs::path(doc.path).filename().string());
    flat = Flatten(runtime, doc, a.flipY, {.threads = a.threads, .progress = bar.callback()});
  }
  out.commit(EncodePng(doc.width, doc.height, flat.pixels));
  Note(doc, doc.layers.empty() ? "the document has no layers: wrote its stored composite"
            : stored           ? ""
                               : doc.unreproduced);
  if (stored) {
    std::printf("%s: %s, the stored composite\n", Printable(out.path()).c_str(), Size(doc.width, doc.height).c_str());
  } else {
    std::printf("%s: %s, %s flattened in %.2f ms on %d threads\n", Printable(out.path()).c_str(),
                Size(doc.width, doc.height).c_str(), Count(LaidLayers(doc), "layer").c_str(), flat.stats.seconds * 1e3,
                flat.stats.workers);
  }
  if (a.compare) {
    const Pixels upright = a.flipY ? MirrorRows(flat.pixels, doc.width, doc.height) : flat.pixels;
    const Difference fromStored = Compare(upright, doc.composite), magick = Compare(upright, doc.imageMagickFlatten);
    std::printf(
        "difference on premultiplied values, in 8-bit steps:\n"
        "  from the composite stored in the document        max %6.2f  mean %.4f\n"
        "  from ImageMagick's flatten, its blend modes too  max %6.2f  mean %.4f\n",
        fromStored.max, fromStored.mean, magick.max, magick.mean);
  }
  return kExitOk;
}

int RunGroups(const Arguments& a) {
  Document doc = ReadDocument(a.documents[0]);
  const GroupsPlan plan = PlanGroups(doc, a.groups, a.selection);
  RefuseIfStrict(doc, a.strict);
  Decode(doc, {.bottomUp = true, .threads = a.threads});
  Converted converted;
  if (!plan.images.empty()) {
    std::vector<GroupRequest> requests;
    for (const PlannedImage& image : plan.images) requests.push_back(image.request);
    const zinto::host::Runtime runtime = OpenRuntime();
    ProgressBar bar("compositing groups of " + fs::path(doc.path).filename().string());
    converted = ConvertGroups(runtime, doc, requests, {.threads = a.threads, .progress = bar.callback()});
  }
  WriteGroups(doc, plan, converted, *a.output, true);
  Note(doc, doc.layers.empty() ? "the document has no layers: its stored composite is the canvas image"
                               : doc.unreproduced);
  std::printf("%zu images of %s composited in %.2f ms on %d threads\n", plan.images.size(), Printable(doc.path).c_str(),
              converted.stats.seconds * 1e3, converted.stats.workers);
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
  if (error) throw Error(kExitBadInput, samples + ": cannot list the samples: " + error.message());
  if (documents.empty()) throw Error(kExitBadInput, samples + ": no .psd documents in this folder");
  std::ranges::sort(documents);
  MakeFolder(folder);
  const zinto::host::Runtime runtime = OpenRuntime();

  std::printf("psdcomp demo: %zu sample documents from %s, %d threads, PNGs in %s/\n\n", documents.size(),
              samples.c_str(), a.threads, folder.c_str());
  std::printf("%-14s %6s  %-10s %10s %8s %14s %8s   %s\n", "document", "layers", "size", "flatten", "Mpx/s", "groups",
              "Mpx/s", "vs ImageMagick");
  for (const fs::path& path : documents) {
    Document doc = ReadDocument(path.string());
    Note(doc, doc.unreproduced);
    Decode(doc, {.imageMagickFlatten = true, .threads = a.threads});
    const GroupsPlan plan = PlanGroups(doc, {}, GroupSelection::kAll);
    std::vector<GroupRequest> requests;
    for (const PlannedImage& image : plan.images) requests.push_back(image.request);
    const Flattened flat = Fastest([&] { return Flatten(runtime, doc, false, {.threads = a.threads}); });
    const Converted groups = Fastest([&] { return ConvertGroups(runtime, doc, requests, {.threads = a.threads}); });
    const std::string name = path.stem().string();
    OutputFile out((fs::path(folder) / (name + ".png")).string());
    out.commit(EncodePng(doc.width, doc.height, flat.pixels));
    WriteGroups(doc, plan, groups, (fs::path(folder) / (name + "-groups")).string(), false);

    const Difference magick = Compare(flat.pixels, doc.imageMagickFlatten);
    const auto rate = [](const RunStats& s) { return s.seconds > 0 ? s.blendedPixels / s.seconds / 1e6 : 0.0; };
    char groupTime[32];
    std::snprintf(groupTime, sizeof groupTime, "%zu in %.2f ms", groups.groups.size(), groups.stats.seconds * 1e3);
    std::printf("%-14s %6zu  %-10s %7.2f ms %8.0f %14s %8.0f   max %.2f, mean %.4f\n", path.filename().c_str(),
                doc.layers.size(), Size(doc.width, doc.height).c_str(), flat.stats.seconds * 1e3, rate(flat.stats),
                groupTime, rate(groups.stats), magick.max, magick.mean);
  }
  std::printf(
      "\nMpx/s: layer megapixels laid over an output per second by the library's jobs (fastest of 3 runs).\n"
      "vs ImageMagick: largest and mean per-channel difference of the flatten from ImageMagick's own,\n"
      "on premultiplied values in 8-bit steps.\n"
      "Wrote %s/NAME.png (flatten) and %s/NAME-groups/ (one PNG per layer and folder, all layers, manifest.json).\n",
      folder.c_str(), folder.c_str());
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
  Magick::InitializeMagick(argc > 0 ? argv[0] : nullptr);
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
