// The jobs with rows in groups of eight pixels, for every AVX2 processor.
#include "Runtime/Jobs/Managed/IJobParallelFor.h"
#include "importer/ExtractLayerTaskExecute.h"
#include "importer/FlattenImageTaskExecute.h"
#include "importer/Jobs.h"

namespace zinto {

// Hands the driver's arguments on unchanged; EightLanes alone decides how rows split. An unclipped
// 20-pixel row that qualifies for vector blending goes as two groups of eight, then columns 16 to
// 19 singly.
void FlattenEightLanes(FlattenImageInternalJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData,
                       void* ranges, int32_t jobIndex) {
  ParallelForJobStructExecute<FlattenImageInternalJob, EightLanes>(jobData, additionalPtr, bufferRangePatchData,
                                                                   ranges, jobIndex);
}

// Keeps the signature of ConvertSixteenLanes, so the caller can take either. Here a vector row
// clipped before column 3 starts with a masked group.
void ConvertEightLanes(ConvertBufferJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData, void* ranges,
                       int32_t jobIndex) {
  ParallelForJobStructExecute<ConvertBufferJob, EightLanes>(jobData, additionalPtr, bufferRangePatchData, ranges,
                                                            jobIndex);
}

}  // namespace zinto
