// The sixteen-lane groups of the row blend, for translation units compiled
// with -mavx512f.
#pragma once

#include "importer/BlendOver16.h"
#include "importer/BlendRow.h"

namespace zinto {

// Groups of sixteen columns. The masks make a group that ends past the row
// as cheap as a clipped one, so the row's last columns go in a masked group
// as well and none goes one by one.
struct SixteenLanes {
  static constexpr int32_t kCount = 16;
  ZINTO_INLINE static int32_t GroupsEnd(int32_t width) { return width; }
  ZINTO_INLINE static int32_t Blend(const uint32_t* src, uint32_t* dst, bool pair) {
    return BlendOver16InPlace(WholeGroup16{}, src, dst, pair);
  }
  // Only the lanes of columns group + k in [begin, end).
  ZINTO_INLINE static void BlendColumns(const uint32_t* src, uint32_t* dst, int32_t group, int32_t begin,
                                        int32_t end) {
    const int32_t first = begin > group ? begin - group : 0;
    const int32_t stop = end - group < 16 ? end - group : 16;
    const uint32_t lanes = (0xFFFFu >> (16 - stop)) & (0xFFFFu << first);
    BlendOver16InPlace(MaskedGroup16{__mmask16(lanes)}, src, dst, false);
  }
};

}  // namespace zinto
