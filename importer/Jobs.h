// Both jobs' parallel-for drivers in each lane width, with the arguments of
// the exported drivers. The eight-lane pair is compiled for AVX2
// (EightLaneJobs.cpp), the sixteen-lane pair with -mavx512f
// (SixteenLaneJobs.cpp, the only code of the library that uses AVX-512);
// module/module.cpp takes one at each call.
#pragma once

#include <stdint.h>

#include "importer/ExtractLayerTask.h"
#include "importer/FlattenImageTask.h"

namespace zinto {

void FlattenEightLanes(FlattenImageInternalJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData,
                       void* ranges, int32_t jobIndex);
void ConvertEightLanes(ConvertBufferJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData, void* ranges,
                       int32_t jobIndex);

void FlattenSixteenLanes(FlattenImageInternalJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData,
                         void* ranges, int32_t jobIndex);
void ConvertSixteenLanes(ConvertBufferJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData, void* ranges,
                         int32_t jobIndex);

}  // namespace zinto
