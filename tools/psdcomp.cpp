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

Document Load(const std::string& path, LoadOptions options) {
  ProgressBar bar("decoding " + fs::path(path).filename().string());
  options.progress = bar.callback();
  Document doc = LoadDocument(path, options);
  for (const std::string& note : doc.notes) std::fprintf(stderr, "psdcomp: %s: note: %s\n", path.c_str(), note.c_str());
  return doc;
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
  OutputFile out(*a.output);
  const Document doc = Load(a.documents[0], {.imageMagickFlatten = a.compare, .threads = a.threads});
  const zinto::host::Runtime runtime = OpenRuntime();
  Flattened flat;
  {
    ProgressBar bar("flattening " + fs::path(doc.path).filename().string());
    flat = Flatten(runtime, doc, a.flipY, {.threads = a.threads, .progress = bar.callback()});
  }
  out.commit(EncodePng(doc.width, doc.height, flat.pixels));
  std::printf("%s: %s, %zu layers flattened in %.2f ms on %d threads\n", out.path().c_str(),
              Size(doc.width, doc.height).c_str(), doc.layers.size(), flat.stats.seconds * 1e3, flat.stats.workers);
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

// Writes every group that has pixels into `folder`: all files are opened
// before the first is written, so a folder that cannot take them gets none.
void WriteGroups(const Document& doc, const Converted& converted, const std::string& folder, bool list) {
  MakeFolder(folder);
  std::vector<std::unique_ptr<OutputFile>> files;
  for (const GroupImage& group : converted.groups) {
    files.push_back(group.pixels.empty()
                        ? nullptr
                        : std::make_unique<OutputFile>(
                              (fs::path(folder) / GroupFileName(group.range, doc.layers.size())).string()));
  }
  for (size_t g = 0; g < converted.groups.size(); ++g) {
    const GroupImage& group = converted.groups[g];
    std::string layers = "layer " + std::to_string(group.range.first) + " '" +
                         doc.layers[static_cast<size_t>(group.range.first)].name + "'";
    if (group.range.last != group.range.first) {
      layers = "layers " + std::to_string(group.range.first) + "-" + std::to_string(group.range.last);
    }
    if (files[g]) files[g]->commit(EncodePng(group.rect.width, group.rect.height, group.pixels));
    if (!list) continue;
    if (files[g]) {
      std::printf("%s: %s, %s at %+d%+d\n", files[g]->path().c_str(), layers.c_str(),
                  Size(group.rect.width, group.rect.height).c_str(), group.rect.x, group.rect.y);
    } else {
      std::printf("%s: no pixels, no file written\n", layers.c_str());
    }
  }
}

int RunGroups(const Arguments& a) {
  const Document doc = Load(a.documents[0], {.bottomUp = true, .threads = a.threads});
  const std::vector<GroupRange> groups = a.groups.empty() ? DefaultGroups(doc) : a.groups;
  const zinto::host::Runtime runtime = OpenRuntime();
  Converted converted;
  {
    ProgressBar bar("compositing groups of " + fs::path(doc.path).filename().string());
    converted = ConvertGroups(runtime, doc, groups, {.threads = a.threads, .progress = bar.callback()});
  }
  WriteGroups(doc, converted, *a.output, true);
  std::printf("%zu groups of %s composited in %.2f ms on %d threads\n", groups.size(), doc.path.c_str(),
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
    const Document doc = Load(path.string(), {.imageMagickFlatten = true, .threads = a.threads});
    const Flattened flat = Fastest([&] { return Flatten(runtime, doc, false, {.threads = a.threads}); });
    const Converted groups =
        Fastest([&] { return ConvertGroups(runtime, doc, DefaultGroups(doc), {.threads = a.threads}); });
    const std::string name = path.stem().string();
    OutputFile out((fs::path(folder) / (name + ".png")).string());
    out.commit(EncodePng(doc.width, doc.height, flat.pixels));
    WriteGroups(doc, groups, (fs::path(folder) / (name + "-groups")).string(), false);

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
      "Wrote %s/NAME.png (flatten) and %s/NAME-groups/ (one PNG per layer, and all layers).\n",
      folder.c_str(), folder.c_str());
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
