// The kernels the benchmark runs outside the library, compiled with the
// library's kernel flags: the library's own row blend called bare, in each
// lane width, and the memory floor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zinto::bench {

// One layer row over one output row: columns [begin, end) of the `width`
// source pixels land at out[outFirst + x]. `ahead` is the source row taken
// next where it lies backwards in memory (the conversion job's bottom-up
// rows), which the row kernel prefetches as the jobs have it do; else null.
struct RowBlend {
  const uint32_t* src;
  uint32_t* out;
  int64_t outFirst;
  int32_t width, begin, end;
  const uint32_t* ahead;
};

using RowKernel = void (*)(const RowBlend* rows, size_t count);

// importer/BlendRow.h on each row, as the jobs call it, without the job
// frame: in eight lanes (AVX2), in sixteen (AVX-512F; kernels16.cpp), and in
// the width the library's drivers take on this processor, chosen once per
// call as they choose it.
void BlendRowsEightLanes(const RowBlend* rows, size_t count);
void BlendRowsSixteenLanes(const RowBlend* rows, size_t count);
void BlendRows(const RowBlend* rows, size_t count);

// Whether the library takes sixteen lanes here, and the mean time of that
// test in nanoseconds over `calls` calls one after the other.
bool SixteenLanesUsable();
double LaneChoiceNanoseconds(int calls);

// What no blend of the same rows can beat: read the source, read the
// destination, write the destination, one cheap vector operation between;
// with the same prefetches as the row kernel.
void FloorRows(const RowBlend* rows, size_t count);

}  // namespace zinto::bench
