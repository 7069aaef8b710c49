// psdcomp: flattens and extracts the layers of layered PSD documents through
// the compositing library, writing PNG files.

#include <Magick++.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "budget.h"
#include "cli.h"
#include "composite.h"
#include "psd/decode.h"
#include "psd/document.h"
#include "error.h"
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

// Loads a document within the memory limit. Before anything is decoded,
// `prepare` checks what the run asks of the document against its scan and
// returns the bytes that the run holds beside the loaded document.
Document Load(const Arguments& a, const std::string& path, LoadOptions options,
              const std::function<uint64_t(const PsdLayout&)>& prepare) {
  const uint64_t limit = a.maxMemory.value_or(DefaultMemoryLimit());
  ProgressBar bar("decoding " + Printable(fs::path(path).filename().string()));
  options.progress = bar.callback();
  options.memoryLimit = limit;
  options.beforeDecode = [&](const PsdLayout& layout, uint64_t loadMemory) {
    CheckMemory(Printable(path), "decoding and compositing it", loadMemory + prepare(layout), limit);
  };
  return LoadDocument(path, options);
}

uint64_t PrepareFlatten(const PsdLayout& layout) { return FlattenMemory(layout.width, layout.height); }

// The groups of a run: those asked for, or by default every layer and all
// of them.
std::vector<GroupRange> Groups(const Arguments& a, size_t layerCount) {
  return a.groups.empty() ? DefaultGroups(layerCount) : a.groups;
}

uint64_t PrepareGroups(const Arguments& a, const std::string& path, const PsdLayout& layout) {
  const std::vector<zinto::host::Rect> rects = LayerRects(layout);
  const std::vector<GroupRange> groups = Groups(a, rects.size());
  CheckGroupRanges(Printable(path), groups, rects.size());
  // Layers that the tool's decoder decodes bottom-up need no copy.
  return GroupsMemory(rects, groups, /*layerCopies=*/!DecodesNatively(layout));
}

// The notes on what the tool left out or changed, once the run is done: a
// run that fails says only why.
void PrintNotes(const Document& doc) {
  for (const std::string& note : doc.notes) {
    std::fprintf(stderr, "psdcomp: %s: note: %s\n", Printable(doc.path).c_str(), note.c_str());
  }
}

// The identity of the input documents, which no output may replace.
std::vector<FileId> Inputs(const std::vector<std::string>& documents) {
  std::vector<FileId> ids;
  for (const std::string& document : documents) {
    if (const std::optional<FileId> id = IdOf(document)) ids.push_back(*id);
  }
  return ids;
}

std::string Count(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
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

int RunFlatten(const Arguments& a) {
  const std::vector<FileId> inputs = Inputs(a.documents);
  OutputFile out(*a.output, inputs);
  const Document doc = Load(a, a.documents[0], {.imageMagickFlatten = a.compare, .threads = a.threads}, PrepareFlatten);
  const zinto::host::Runtime runtime = OpenRuntime();
  Flattened flat;
  {
    ProgressBar bar("flattening " + Printable(fs::path(doc.path).filename().string()));
    flat = Flatten(runtime, doc, a.flipY, {.threads = a.threads, .progress = bar.callback()});
  }
  out.commit(EncodePng(doc.width, doc.height, flat.pixels));
  PrintNotes(doc);
  std::printf("%s: %s, %s flattened in %.2f ms on %s\n", Printable(out.path()).c_str(),
              Size(doc.width, doc.height).c_str(), Count(doc.layers.size(), "layer").c_str(),
              flat.stats.seconds * 1e3, Count(static_cast<size_t>(flat.stats.workers), "thread").c_str());
  if (a.compare) {
    const Pixels upright = a.flipY ? MirrorRows(flat.pixels, doc.width, doc.height) : flat.pixels;
    const Difference stored = Compare(upright, doc.composite), magick = Compare(upright, doc.imageMagickFlatten);
    std::printf(
        "difference on premultiplied values, in 8-bit steps:\n"
        "  from the stored composite      max %.2f  mean %.4f\n"
        "  from ImageMagick's flatten     max %.2f  mean %.4f\n",
        stored.max, stored.mean, magick.max, magick.mean);
  }
  return kExitOk;
}

std::string GroupFileName(const GroupRange& range, size_t layerCount) {
  const int digits = static_cast<int>(std::to_string(layerCount - 1).size());
  char name[64];
  if (range.first == range.last)
    std::snprintf(name, sizeof name, "layer-%0*d.png", digits, range.first);
  else
    std::snprintf(name, sizeof name, "layers-%0*d-%0*d.png", digits, range.first, digits, range.last);
  return name;
}

// Writes every group that has pixels into `folder` under `prefix`, one file
// open at a time, and returns a line on each for after the commit.
std::vector<std::string> WriteGroups(const Document& doc, const Converted& converted, OutputFolder& folder,
                                     const std::string& prefix) {
  std::vector<std::string> lines;
  for (const GroupImage& group : converted.groups) {
    std::string layers = "layer " + std::to_string(group.range.first) + " '" +
                         doc.layers[static_cast<size_t>(group.range.first)].name + "'";
    if (group.range.last != group.range.first) {
      layers = "layers " + std::to_string(group.range.first) + "-" + std::to_string(group.range.last);
    }
    if (group.pixels.empty()) {
      lines.push_back(layers + ": no pixels, no file written");
      continue;
    }
    const std::string name = prefix + GroupFileName(group.range, doc.layers.size());
    folder.write(name, EncodePng(group.rect.width, group.rect.height, group.pixels));
    char place[64];
    std::snprintf(place, sizeof place, " at %+d%+d", group.rect.x, group.rect.y);
    lines.push_back(Printable(folder.pathOf(name)) + ": " + layers + ", " + Size(group.rect.width, group.rect.height) +
                    place);
  }
  return lines;
}

int RunGroups(const Arguments& a) {
  const std::vector<FileId> inputs = Inputs(a.documents);
  OutputFolder folder(*a.output, inputs);
  const Document doc = Load(a, a.documents[0], {.bottomUp = true, .threads = a.threads},
                            [&](const PsdLayout& layout) { return PrepareGroups(a, a.documents[0], layout); });
  const std::vector<GroupRange> groups = Groups(a, doc.layers.size());
  const zinto::host::Runtime runtime = OpenRuntime();
  Converted converted;
  {
    ProgressBar bar("compositing groups of " + Printable(fs::path(doc.path).filename().string()));
    converted = ConvertGroups(runtime, doc, groups, {.threads = a.threads, .progress = bar.callback()});
  }
  const std::vector<std::string> lines = WriteGroups(doc, converted, folder, "");
  folder.commit();
  PrintNotes(doc);
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("%s of %s composited in %.2f ms on %s\n", Count(groups.size(), "group").c_str(),
              Printable(doc.path).c_str(), converted.stats.seconds * 1e3,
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
    const Document doc = Load(a, path.string(), {.imageMagickFlatten = true, .threads = a.threads},
                              [&](const PsdLayout& layout) {
                                return PrepareFlatten(layout) + PrepareGroups(a, path.string(), layout);
                              });
    const Flattened flat = Fastest([&] { return Flatten(runtime, doc, false, {.threads = a.threads}); });
    const Converted groups =
        Fastest([&] { return ConvertGroups(runtime, doc, DefaultGroups(doc), {.threads = a.threads}); });
    const std::string name = path.stem().string();
    out.write(name + ".png", EncodePng(doc.width, doc.height, flat.pixels));
    WriteGroups(doc, groups, out, name + "-groups/");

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
      "Wrote %s/NAME.png (flatten) and %s/NAME-groups/ (one PNG per layer, and all layers).\n",
      Printable(folder).c_str(), Printable(folder).c_str());
  return kExitOk;
}

int Run(const std::vector<std::string>& args) {
  const Arguments a = ParseArguments(args);
  if (a.help) {
    std::fputs(a.help->c_str(), stdout);
    return kExitOk;
  }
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
