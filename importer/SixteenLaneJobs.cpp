// The jobs with rows in groups of sixteen pixels, for processors with
// AVX-512F. This file alone is compiled with -mavx512f; its code runs only
// when module/LaneChoice.h says the processor and the operating system
// support it. Everything it includes is inlined into the two drivers below,
// so no function compiled here is shared with the rest of the library.
#include "Runtime/Jobs/Managed/IJobParallelFor.h"
#include "importer/BlendRow16.h"
#include "importer/ExtractLayerTaskExecute.h"
#include "importer/FlattenImageTaskExecute.h"
#include "importer/Jobs.h"

namespace zinto {

void FlattenSixteenLanes(FlattenImageInternalJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData,
                         void* ranges, int32_t jobIndex) {
  ParallelForJobStructExecute<FlattenImageInternalJob, SixteenLanes>(jobData, additionalPtr, bufferRangePatchData,
                                                                     ranges, jobIndex);
}

void ConvertSixteenLanes(ConvertBufferJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData, void* ranges,
                         int32_t jobIndex) {
  ParallelForJobStructExecute<ConvertBufferJob, SixteenLanes>(jobData, additionalPtr, bufferRangePatchData, ranges,
                                                              jobIndex);
}

}  // namespace zinto
