// Fuzzes the reader and the rasteriser of vector masks: each input is the
// bytes of a "vmsk" block. The reader must refuse it (nullopt) or read it;
// a mask it reads is drawn over a small document and the area around it,
// and over a corner of a document so large that its points leave the
// rasteriser's range.
//
// What is drawn must hold together: one coverage value per pixel; the
// inverted mask the complement of the mask; a disabled one all shown;
// nothing outside VectorMaskBounds, which lie on the canvas. A crash, a
// hang, a read outside the block (the sanitizers watch) or any exception is
// a fault.
//
// The corpus holds masks the editor wrote (circles, rectangles, a polygon,
// icons of several subpaths with holes, an open path, empty "reveal all"
// masks, a disabled one), from the documents of tests/render/fixtures and
// the psd-tools project's test documents, and masks written record by
// record with each operation, inverted, starting full and with points far
// outside the document.
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "fuzz_support.h"
#include "psd/vector_mask.h"
#include "render/vector_mask.h"

namespace {

using zinto::fuzz::Check;
using zinto::fuzz::Fail;
using zinto::host::Rect;

constexpr int32_t kWidth = 64, kHeight = 48;
constexpr Rect kArea{-8, -8, kWidth + 16, kHeight + 16};

std::vector<uint8_t> Draw(const psdcomp::VectorMask& mask, int32_t width, int32_t height, Rect area) {
  try {
    std::vector<uint8_t> coverage = psdcomp::RasterizeVectorMask(mask, width, height, area);
    Check(coverage.size() == size_t(area.width) * size_t(area.height), "the coverage has the wrong size");
    return coverage;
  } catch (const std::exception& error) {
    Fail(std::string("the rasteriser threw ") + typeid(error).name() + ": " + error.what());
  }
}

// Whether every point lies within a few documents of the canvas, where the
// rasteriser draws it where it is.
bool Near(const psdcomp::VectorMask& mask) {
  for (const psdcomp::Subpath& subpath : mask.subpaths) {
    for (const psdcomp::PathKnot& knot : subpath.knots) {
      for (const psdcomp::PathPoint& p : {knot.before, knot.anchor, knot.after}) {
        if (p.x < -16 || p.x > 16 || p.y < -16 || p.y > 16) return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psdcomp::PsdLayerRecord record;
  record.blocks.push_back({"vsms", {data, data + size}});
  const std::optional<psdcomp::VectorMask> read = psdcomp::ReadVectorMask(record);
  Check(read.has_value() == psdcomp::ParseVectorMask({data, size}).has_value(),
        "the record's block and its bytes read differently");
  if (!read) return 0;
  psdcomp::VectorMask mask = *read;
  mask.disabled = false;  // drawn as shown when enabled; disabled at the end

  const std::vector<uint8_t> coverage = Draw(mask, kWidth, kHeight, kArea);
  mask.invert = !mask.invert;
  const std::vector<uint8_t> inverted = Draw(mask, kWidth, kHeight, kArea);
  mask.invert = !mask.invert;
  for (size_t i = 0; i < coverage.size(); ++i) {
    Check(inverted[i] == 255 - coverage[i], [&] { return "pixel " + std::to_string(i) + " is no complement"; });
  }

  const Rect bounds = psdcomp::VectorMaskBounds(mask, kWidth, kHeight);
  Check(bounds.width >= 0 && bounds.height >= 0 && bounds.x >= 0 && bounds.y >= 0 &&
            bounds.x + bounds.width <= kWidth && bounds.y + bounds.height <= kHeight,
        "the bounds leave the canvas");
  if (Near(mask)) {
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const bool inside = x >= bounds.x && x < bounds.x + bounds.width && y >= bounds.y && y < bounds.y + bounds.height;
        const uint8_t c = coverage[size_t(y - kArea.y) * size_t(kArea.width) + size_t(x - kArea.x)];
        Check(inside || c <= 1, [&] {
          return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") shows " + std::to_string(c) +
                 " outside the bounds";
        });
      }
    }
  }

  // A corner of a document whose points may lie tens of millions of pixels away.
  Draw(mask, 300000, 300000, {150000, 299990, 16, 16});

  mask.disabled = true;
  for (const uint8_t c : Draw(mask, kWidth, kHeight, {0, 0, 8, 8})) Check(c == 255, "a disabled mask hides");
  return 0;
}
