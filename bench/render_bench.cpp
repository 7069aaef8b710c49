// zinto_render_bench: the document renderer (RenderDocument) on one decoded
// document and variants of it made in memory, so that the renderer's own
// steps are timed apart from reading and writing files:
//   normal       the document as it is
//   multiply     every layer above the bottom one in multiply
//   pass-50      every two layers above the bottom one in a pass-through
//                folder at 50 % opacity (the folder's fade)
//   isolated     the same folders in multiply, so drawn on their own canvas
//   clipped      every second layer above the bottom one clipped to the one
//                below it
//   adjustments  a curves and a hue/saturation adjustment layer on top,
//                taken from the documents given with --curves and --hue
// Each variant renders `rounds` times; the report gives the median and the
// fastest wall time, and each variant's median against the normal one's.
//
// --dump DIR writes each variant's image to DIR/NAME.rgba (its pixels as
// they lie in memory), to compare two builds' bytes.
//
//   zinto_render_bench DOC.psd [--rounds N] [--threads N] [--only NAME]
//                      [--curves CURVES.psd] [--hue HUE.psd] [--dump DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "psd/document.h"
#include "psd/error.h"
#include "render/render.h"

namespace {

using psdcomp::Document;
using psdcomp::Layer;
using psdcomp::PsdKind;

// What the renderer reads of a document (its memory reservation is not copied).
Document Copy(const Document& doc) {
  Document out;
  out.path = doc.path;
  out.width = doc.width;
  out.height = doc.height;
  out.layout = doc.layout;
  out.layers = doc.layers;
  out.bottomUp = doc.bottomUp;
  return out;
}

void SetMode(Layer& layer, const char* key) { std::memcpy(layer.record.blendMode, key, 5); }

Document Multiply(const Document& doc) {
  Document out = Copy(doc);
  for (size_t i = 1; i < out.layers.size(); ++i) SetMode(out.layers[i], "mul ");
  return out;
}

Document Clipped(const Document& doc) {
  Document out = Copy(doc);
  for (size_t i = 2; i < out.layers.size(); i += 2) out.layers[i].record.clipping = 1;
  return out;
}

// Every two layers above the bottom one in a folder of `mode` at `opacity`:
// bottom to top its divider, the two layers, its record.
Document Folders(const Document& doc, const char* mode, uint8_t opacity) {
  Document out = Copy(doc);
  out.layers.clear();
  out.layers.push_back(doc.layers[0]);
  for (size_t i = 1; i < doc.layers.size(); i += 2) {
    const auto folder = static_cast<int32_t>(out.layers.size() + 1 + std::min<size_t>(2, doc.layers.size() - i));
    Layer end;
    end.record.kind = PsdKind::kFolderEnd;
    end.record.name = "</Layer group>";
    end.place = {.parent = folder, .depth = 1};
    out.layers.push_back(end);
    const auto first = static_cast<int32_t>(out.layers.size());  // past the divider, as the reader gives it
    for (size_t k = i; k < std::min(i + 2, doc.layers.size()); ++k) {
      Layer child = doc.layers[k];
      child.place.parent = folder;
      child.place.depth = 1;
      out.layers.push_back(std::move(child));
    }
    Layer group;
    group.record.kind = PsdKind::kFolder;
    group.record.name = "folder " + std::to_string(i / 2);
    group.record.opacity = opacity;
    SetMode(group, mode);
    group.place = {.first = first, .last = static_cast<int32_t>(out.layers.size()) - 1};
    out.layers.push_back(std::move(group));
  }
  return out;
}

// The first adjustment layer of `from`, without its masks, on top.
void AddAdjustment(Document& doc, const std::string& from) {
  Document source = psdcomp::LoadDocument(from);
  for (Layer& layer : source.layers) {
    if (layer.record.kind != PsdKind::kAdjustment) continue;
    layer.mask.clear();
    layer.place = {};
    doc.layers.push_back(std::move(layer));
    return;
  }
  std::fprintf(stderr, "zinto_render_bench: %s has no adjustment layer\n", from.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zinto_render_bench DOC.psd [--rounds N] [--threads N] [--only NAME] "
                         "[--curves PSD] [--hue PSD] [--dump DIR]\n");
    return 2;
  }
  const std::string path = argv[1];
  int rounds = 7, threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::string only, curves, hue, dump;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--threads") threads = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--only") only = value;
    else if (flag == "--curves") curves = value;
    else if (flag == "--hue") hue = value;
    else if (flag == "--dump") dump = value;
  }
  try {
    const zinto::host::Runtime runtime(ZINTO_LIBRARY_PATH);
    const Document doc = psdcomp::LoadDocument(path, {.threads = threads});
    std::vector<std::pair<std::string, std::function<Document()>>> variants = {
        {"normal", [&] { return Copy(doc); }},
        {"multiply", [&] { return Multiply(doc); }},
        {"pass-50", [&] { return Folders(doc, "pass", 128); }},
        {"isolated", [&] { return Folders(doc, "mul ", 255); }},
        {"clipped", [&] { return Clipped(doc); }},
    };
    if (!curves.empty() && !hue.empty()) {
      variants.emplace_back("adjustments", [&] {
        Document out = Copy(doc);
        AddAdjustment(out, curves);
        AddAdjustment(out, hue);
        return out;
      });
    }
    std::printf("%s: %dx%d, %zu layers, %d threads, %d rounds\n", path.c_str(), doc.width, doc.height,
                doc.layers.size(), threads, rounds);
    std::printf("%-12s %10s %10s %8s\n", "variant", "median ms", "best ms", "÷ normal");
    double normal = 0;
    for (const auto& [name, make] : variants) {
      if (!only.empty() && name != only && name != "normal") continue;
      const Document variant = make();
      std::vector<double> times;
      for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const psdcomp::Rendered image = psdcomp::RenderDocument(runtime, variant, {.threads = threads});
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      if (!dump.empty()) {
        const psdcomp::Rendered image = psdcomp::RenderDocument(runtime, variant, {.threads = threads});
        if (FILE* f = std::fopen((dump + "/" + name + ".rgba").c_str(), "wb")) {
          std::fwrite(image.pixels.data(), 4, image.pixels.size(), f);
          std::fclose(f);
        }
      }
      std::ranges::sort(times);
      const double median = times[times.size() / 2];
      if (name == "normal") normal = median;
      std::printf("%-12s %10.1f %10.1f %8.2f\n", name.c_str(), median, times.front(), median / normal);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zinto_render_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
