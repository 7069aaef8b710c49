// Lays one row of layer pixels over one row of output pixels, in groups of
// a lane type's width: EightLanes here (AVX2), SixteenLanes in BlendRow16.h
// (AVX-512).
#pragma once

#include <stdint.h>

#include "importer/BlendOver.h"

namespace zinto {

// Groups of eight columns; in a row of width w, the columns from w - w % 8
// on go one by one.
struct EightLanes {
  static constexpr int32_t kCount = 8;
  ZINTO_INLINE static int32_t GroupsEnd(int32_t width) { return width & ~7; }
  // One whole group, or two when the second may be taken along (`pair`: it
  // is whole too) and the lane type does so; returns how many it laid.
  ZINTO_INLINE static int32_t Blend(const uint32_t* src, uint32_t* dst, bool /*pair*/) {
    BlendOver8InPlace(WholeGroup{}, src, dst);
    return 1;
  }
  // Only the lanes of columns group + k in [begin, end).
  ZINTO_INLINE static void BlendColumns(const uint32_t* src, uint32_t* dst, int32_t group, int32_t begin,
                                        int32_t end) {
    const __m256i column = _mm256_add_epi32(_mm256_set1_epi32(group), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i mask = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(begin), column),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(end), column));
    BlendOver8InPlace(MaskedGroup{mask}, src, dst);
  }
};

// Blends src[x] over out[outFirst + x] for every column x in [begin, end) of
// a row of `width` source pixels; the other columns are clipped and no memory
// of theirs is touched. With `vector` set and a width of 8 or more, the
// columns up to Lanes::GroupsEnd(width) go Lanes::kCount at a time, masked
// only in a first and a last group that hold clipped columns, and the rest
// one by one; otherwise every column goes one by one. Both give the same
// bytes. With kPrefetch, the same columns of the row `ahead` are prefetched
// as the row goes.
template <class Lanes, bool kPrefetch>
ZINTO_INLINE void BlendRowColumns(const uint32_t* src, uint32_t* out, int64_t outFirst, int32_t width, int32_t begin,
                                  int32_t end, bool vector, const void* ahead) {
  int32_t x = begin;
  if (vector && width >= 8) {
    const auto prefetch = [ahead](int64_t group) {
      if (kPrefetch) _mm_prefetch(static_cast<const char*>(ahead) + 4 * group, _MM_HINT_T0);
    };
    // 64 bits: a group may end past INT32_MAX.
    const int64_t stop = Lanes::GroupsEnd(width) < end ? Lanes::GroupsEnd(width) : end;
    int64_t group = begin & ~(Lanes::kCount - 1);
    if (group < begin && group < stop) {
      prefetch(group);
      Lanes::BlendColumns(src + group, out + (outFirst + group), int32_t(group), begin, end);
      group += Lanes::kCount;
    }
#pragma GCC unroll 2
    while (group + Lanes::kCount <= stop) {
      prefetch(group);
      const int32_t groups = Lanes::Blend(src + group, out + (outFirst + group), group + 2 * Lanes::kCount <= stop);
      if (groups == 2) prefetch(group + Lanes::kCount);
      group += groups * Lanes::kCount;
    }
    if (group < stop) {
      prefetch(group);
      Lanes::BlendColumns(src + group, out + (outFirst + group), int32_t(group), begin, end);
    }
    if (x < stop) x = int32_t(stop);
  }
  for (; x < end; ++x) {
    uint32_t* d = out + (outFirst + x);
    *d = BlendOver1(src[x], *d);
  }
}

// One row; see BlendRowColumns.
template <class Lanes>
ZINTO_INLINE void BlendRow(const uint32_t* src, uint32_t* out, int64_t outFirst, int32_t width, int32_t begin,
                           int32_t end, bool vector) {
  BlendRowColumns<Lanes, false>(src, out, outFirst, width, begin, end, vector, nullptr);
}

// One row, prefetching the row the caller takes next: for callers that take
// their rows backwards in memory, which the hardware prefetchers do not
// follow.
template <class Lanes>
ZINTO_INLINE void BlendRow(const uint32_t* src, uint32_t* out, int64_t outFirst, int32_t width, int32_t begin,
                           int32_t end, bool vector, const void* ahead) {
  BlendRowColumns<Lanes, true>(src, out, outFirst, width, begin, end, vector, ahead);
}

}  // namespace zinto
