// A vector mask (psd/vector_mask.h) as coverage: how much of each pixel of
// the document the mask lets through, anti-aliased, with its subpaths
// combined in order, and whether it starts from the whole canvas, is
// inverted or disabled, as the editor draws it. A shape layer is its fill
// colour through this coverage.
#pragma once

#include <cstdint>
#include <vector>

#include "psd/vector_mask.h"
#include "zinto/host/runtime.h"

namespace psdcomp {

// The coverage (0: hidden, 255: shown) of `area` of a docWidth x docHeight
// document: area.width x area.height bytes, row-major, top row first. The
// area may reach past the canvas; the path is drawn there too. A disabled
// mask covers everything. An empty area (or a document without size) gives
// nothing. Throws std::bad_alloc when memory runs short.
std::vector<uint8_t> RasterizeVectorMask(const VectorMask& mask, int32_t docWidth, int32_t docHeight,
                                         zinto::host::Rect area);

// The pixels of the canvas that the mask can show: the bounds of what its
// path covers, pixel-aligned and cut to the canvas; the whole canvas when it
// starts full, is inverted or disabled. Empty (zero width and height) when
// it shows nothing.
zinto::host::Rect VectorMaskBounds(const VectorMask& mask, int32_t docWidth, int32_t docHeight);

// The box of the whole path, every subpath's curves whatever it does to the
// mask, in document pixels with its edges rounded to whole pixels, not cut
// to the canvas: what a shape layer's gradient aligned with the layer spans.
// Empty when the path has no knots.
zinto::host::Rect VectorPathBounds(const VectorMask& mask, int32_t docWidth, int32_t docHeight);

}  // namespace psdcomp
