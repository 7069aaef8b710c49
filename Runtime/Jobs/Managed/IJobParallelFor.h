// The parallel-for driver: asks the host for batches of job indices, lets the
// host narrow the record's views to each batch, and runs the job's per-index
// operation over it. T supplies `template <class Lanes> static void
// Execute(T* job, int32_t index)`, run here with the lane type Lanes.
#pragma once

#include <stdint.h>

#include "module/services.h"

namespace zinto {

template <class T, class Lanes>
inline void ParallelForJobStructExecute(T* jobData, uint64_t /*additionalPtr*/, void* bufferRangePatchData,
                                        void* ranges, int32_t jobIndex) {
  int32_t begin = 0;
  int32_t end = 0;
  while (GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    const int32_t first = begin;
    const int32_t last = end;  // one past the batch
    PatchBufferMinMaxRanges(bufferRangePatchData, jobData, first,
                            static_cast<int32_t>(static_cast<uint32_t>(last) - static_cast<uint32_t>(first)));
    for (int32_t index = first; index < last; ++index) T::template Execute<Lanes>(jobData, index);
  }
}

}  // namespace zinto
