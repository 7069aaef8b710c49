/*
 * Feeds lists of row descriptions to the library's blend or to a plain memory pass. BlendRows
 * picks the lane width with the library's own test, and LaneChoiceNanoseconds times that same
 * test. Both row loops here write in place over the output rows.
 */
#include "bench/kernels.h"

#include <immintrin.h>

#include <chrono>

#include "importer/BlendRow.h"
#include "module/LaneChoice.h"

namespace zinto::bench {

void BlendRowsEightLanes(const RowBlend* rows, size_t count) {
  for (const RowBlend* r = rows; r != rows + count; ++r) {
    // The flatten job passes no row to prefetch, which leaves the test for
    // one out of its loop; so does a null here.
    if (r->ahead) {
      zinto::BlendRow<zinto::EightLanes>(r->src, r->out, r->outFirst, r->width, r->begin, r->end, true, r->ahead);
    } else {
      zinto::BlendRow<zinto::EightLanes>(r->src, r->out, r->outFirst, r->width, r->begin, r->end, true);
    }
  }
}

void BlendRows(const RowBlend* rows, size_t count) {
  // Tested outside the row loops, so its cost is spread over the whole list.
  if (zinto::SixteenLanesUsable()) {
    BlendRowsSixteenLanes(rows, count);
  } else {
    BlendRowsEightLanes(rows, count);
  }
}

bool SixteenLanesUsable() { return zinto::SixteenLanesUsable(); }

double LaneChoiceNanoseconds(int calls) {
  const auto start = std::chrono::steady_clock::now();
  int usable = 0;
  for (int i = 0; i < calls; ++i) {
    usable += zinto::SixteenLanesUsable();
    __asm__ volatile("" : "+r"(usable));  // one test per call, none merged
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  // Includes the loop's own overhead; calls must be above zero.
  return elapsed.count() / calls;
}

void FloorRows(const RowBlend* rows, size_t count) {
  for (const RowBlend* r = rows; r != rows + count; ++r) {
    const uint32_t* s = r->src;
    uint32_t* d = r->out + r->outFirst;
    int32_t x = r->begin;
    // Eight 32-bit pixels fill one register: columns 3 to 21 take blocks at 3 and 11, leaving 19
    // and 20 to the scalar loop.
    for (; x + 8 <= r->end; x += 8) {
      if (r->ahead) _mm_prefetch(reinterpret_cast<const char*>(r->ahead + x), _MM_HINT_T0);
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + x));
      // The average depends on both loads, so neither read can be dropped as unused; the OR below
      // does the same for the tail.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_avg_epu8(a, b));
    }
    for (; x < r->end; ++x) d[x] = s[x] | d[x];
  }
}

}  // namespace zinto::bench
