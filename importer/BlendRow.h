// Lays one row of layer pixels over one row of output pixels.
#pragma once

#include <stdint.h>

#include "importer/BlendOver.h"

namespace zinto {

// Blends src[x] over out[outFirst + x] for every column x in [begin, end) of
// a row of `width` source pixels; the other columns are clipped and no memory
// of theirs is touched. With `vector` set and a width of 8 or more, the first
// width - width % 8 columns go 8 at a time, masked only in groups that hold
// clipped columns, and the rest one by one; otherwise every column goes one by
// one. Both give the same bytes. With kPrefetch, the same columns of the row
// `ahead` are prefetched as the row goes.
template <bool kPrefetch>
ZINTO_INLINE void BlendRowColumns(const uint32_t* src, uint32_t* out, int64_t outFirst, int32_t width, int32_t begin,
                                  int32_t end, bool vector, const void* ahead) {
  int32_t x = begin;
  if (vector && width >= 8) {
    const int32_t groupsEnd = width & ~7;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int32_t group = begin & ~7; group < groupsEnd && group < end; group += 8) {
      const uint32_t* s = src + group;
      uint32_t* d = out + (outFirst + group);
      if (kPrefetch) _mm_prefetch(static_cast<const char*>(ahead) + 4 * int64_t{group}, _MM_HINT_T0);
      if (group >= begin && group + 8 <= end) {
        BlendOver8InPlace(WholeGroup{}, s, d);
      } else {
        const __m256i column = _mm256_add_epi32(_mm256_set1_epi32(group), lane);
        const __m256i mask = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(begin), column),
                                                 _mm256_cmpgt_epi32(_mm256_set1_epi32(end), column));
        BlendOver8InPlace(MaskedGroup{mask}, s, d);
      }
    }
    if (x < groupsEnd) x = groupsEnd;
  }
  for (; x < end; ++x) {
    uint32_t* d = out + (outFirst + x);
    *d = BlendOver1(src[x], *d);
  }
}

// One row; see BlendRowColumns.
ZINTO_INLINE void BlendRow(const uint32_t* src, uint32_t* out, int64_t outFirst, int32_t width, int32_t begin,
                           int32_t end, bool vector) {
  BlendRowColumns<false>(src, out, outFirst, width, begin, end, vector, nullptr);
}

// One row, prefetching the row the caller takes next: for callers that take
// their rows backwards in memory, which the hardware prefetchers do not
// follow.
ZINTO_INLINE void BlendRow(const uint32_t* src, uint32_t* out, int64_t outFirst, int32_t width, int32_t begin,
                           int32_t end, bool vector, const void* ahead) {
  BlendRowColumns<true>(src, out, outFirst, width, begin, end, vector, ahead);
}

}  // namespace zinto
