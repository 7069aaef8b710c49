// The jobs with rows in groups of sixteen pixels, for processors with
// AVX-512F. This file alone is compiled with -mavx512f; its code runs only
// when module/LaneChoice.h says the processor and the operating system
// support it. The helpers it includes are always inlined and the job
// templates are instantiated here for SixteenLanes alone, so no function
// compiled here is also compiled elsewhere and chosen by the linker for
// the rest of the library (tests/elf_test.cpp checks from the disassembly).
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
