// effects_fit DOC.psd...: how close each layer with effects comes to the
// editor's stored composite, graded as flatten --compare grades a whole
// document but over the part of the document the layer and its effects
// cover (the composite there holds what lies below too). The tool behind
// the figures in docs/effects.md.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "psd/document.h"
#include "psd/effects.h"
#include "render/effects.h"
#include "render/fidelity.h"
#include "render/render.h"

using namespace psdcomp;

namespace {

Pixels CutOut(const Pixels& image, int32_t width, const zinto::host::Rect& r) {
  Pixels out;
  for (int32_t y = r.y; y < r.y + r.height; ++y) {
    for (int32_t x = r.x; x < r.x + r.width; ++x) out.push_back(image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]);
  }
  return out;
}

// Premultiplied, as the grade compares.
uint32_t Premultiplied(uint32_t p) {
  const uint32_t a = p >> 24;
  uint32_t out = a << 24;
  for (int c = 0; c < 3; ++c) out |= ((p >> (8 * c) & 255) * a + 127) / 255 << (8 * c);
  return out;
}

// Each pixel of r: the flatten and the composite as rrggbbaa, and their
// largest channel difference.
void Dump(const Pixels& mine, const Pixels& theirs, int32_t width, const zinto::host::Rect& r) {
  for (int32_t y = r.y; y < r.y + r.height; ++y) {
    for (int32_t x = r.x; x < r.x + r.width; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      const uint32_t a = Premultiplied(mine[i]), b = Premultiplied(theirs[i]);
      int most = 0;
      for (int c = 0; c < 4; ++c) most = std::max(most, std::abs(int(a >> (8 * c) & 255) - int(b >> (8 * c) & 255)));
      std::printf("%s", most <= 2 ? "." : most <= 8 ? "o" : "X");
    }
    std::printf("   ");
    for (int32_t x = r.x; x < r.x + r.width; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      const auto hex = [](uint32_t p) {
        return (p & 255) << 24 | (p >> 8 & 255) << 16 | (p >> 16 & 255) << 8 | p >> 24;
      };
      if (Premultiplied(mine[i]) != Premultiplied(theirs[i])) std::printf("%d:%08x/%08x ", x - r.x, hex(mine[i]), hex(theirs[i]));
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const zinto::host::Runtime runtime(zinto::host::Runtime::defaultLibraryPath());
    const char* dumpText = std::getenv("EFFECTS_DUMP");
    const int dump = dumpText ? std::atoi(dumpText) : -1;
    for (int a = 1; a < argc; ++a) {
      Document doc = ReadDocument(argv[a]);
      const Reference reference = ReferenceOf(doc.layout);
      DecodeDocument(doc, {.storedComposite = true, .threads = 4});
      const Rendered flat = RenderDocument(runtime, doc, {.threads = 4});
      std::printf("%s: %s\n", argv[a], Describe(GradeAgainst(flat.image(), doc.composite, reference.hasAlpha)).c_str());
      for (size_t j = doc.layers.size(); j-- > 0;) {
        const Layer& layer = doc.layers[j];
        if (!DrawsEffects(layer)) continue;
        const zinto::host::Rect r = EffectsRect(doc, layer);
        if (r.width <= 0) continue;
        const Grade grade =
            GradeAgainst(CutOut(flat.image(), doc.width, r), CutOut(doc.composite, doc.width, r), reference.hasAlpha);
        std::printf("  %3zu %-24.24s %-60.60s %s\n", j, layer.name().c_str(),
                    (layer.effects.effects.empty() ? std::string() : DescribeEffect(layer.effects.effects[0])).c_str(),
                    Describe(grade).c_str());
        if (dump == static_cast<int>(j)) Dump(flat.image(), doc.composite, doc.width, r);
        for (size_t e = 1; e < layer.effects.effects.size(); ++e)
          std::printf("      %-24s %s\n", "", DescribeEffect(layer.effects.effects[e]).c_str());
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "effects_fit: %s\n", error.what());
    return 1;
  }
  return 0;
}
