// The kernels the benchmark runs outside the library, compiled with the
// library's kernel flags: the library's own row blend called bare, and the
// memory floor.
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

// importer/BlendRow.h on each row, as the jobs call it, without the job frame.
void BlendRows(const RowBlend* rows, size_t count);

// What no blend of the same rows can beat: read the source, read the
// destination, write the destination, one cheap vector operation between;
// with the same prefetches as the row kernel.
void FloorRows(const RowBlend* rows, size_t count);

}  // namespace zinto::bench
