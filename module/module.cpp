// The library's face to the host: initialisation, the module entries and the
// two parallel-for drivers, which take the sixteen-lane form of a job where
// the processor has it and the eight-lane form elsewhere.
#include <stdint.h>

#include "importer/Jobs.h"
#include "module/LaneChoice.h"
#include "module/abi.h"
#include "module/services.h"
#include "module/strings.h"

using namespace zinto;

extern "C" {

ZINTO_WEAK void FlattenDriver(FlattenImageInternalJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData,
                              void* ranges, int32_t jobIndex)
    ZINTO_NAME("ParallelForJobStruct<FlattenImageInternalJob>::Execute");
void FlattenDriver(FlattenImageInternalJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData, void* ranges,
                   int32_t jobIndex) {
  if (SixteenLanesUsable()) {
    FlattenSixteenLanes(jobData, additionalPtr, bufferRangePatchData, ranges, jobIndex);
  } else {
    FlattenEightLanes(jobData, additionalPtr, bufferRangePatchData, ranges, jobIndex);
  }
}

ZINTO_WEAK void ConvertDriver(ConvertBufferJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData,
                              void* ranges, int32_t jobIndex) ZINTO_NAME("ParallelForJobStruct<ConvertBufferJob>::Execute");
void ConvertDriver(ConvertBufferJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData, void* ranges,
                   int32_t jobIndex) {
  if (SixteenLanesUsable()) {
    ConvertSixteenLanes(jobData, additionalPtr, bufferRangePatchData, ranges, jobIndex);
  } else {
    ConvertEightLanes(jobData, additionalPtr, bufferRangePatchData, ranges, jobIndex);
  }
}

// Module entries: the five arguments go to the driver unchanged.
ZINTO_EXPORT void FlattenEntry(FlattenImageInternalJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData,
                               void* ranges, int32_t jobIndex) ZINTO_NAME(ZINTO_MODULE_FLATTEN);
void FlattenEntry(FlattenImageInternalJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData, void* ranges,
                  int32_t jobIndex) {
  FlattenDriver(jobData, additionalPtr, bufferRangePatchData, ranges, jobIndex);
}

ZINTO_EXPORT void ConvertEntry(ConvertBufferJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData,
                               void* ranges, int32_t jobIndex) ZINTO_NAME(ZINTO_MODULE_CONVERT);
void ConvertEntry(ConvertBufferJob* jobData, uint64_t additionalPtr, void* bufferRangePatchData, void* ranges,
                  int32_t jobIndex) {
  ConvertDriver(jobData, additionalPtr, bufferRangePatchData, ranges, jobIndex);
}

// Both modules fetch the same four services into the same four pointers;
// each result is stored before the next name is resolved.
static void ResolveServices(Resolver resolve) {
  g_zintoAbort = resolve(strings::kAbortName);
  g_getWorkStealingRange = resolve(strings::kGetWorkStealingRangeName);
  g_patchBufferMinMaxRanges = resolve(strings::kPatchBufferMinMaxRangesName);
  g_checkReadAndThrowNoEarlyOut = resolve(strings::kCheckReadAndThrowNoEarlyOutName);
}

ZINTO_EXPORT ZINTO_NOINLINE void FlattenExternals(Resolver resolve) ZINTO_NAME("zinto.initialize.externals." ZINTO_MODULE_FLATTEN);
void FlattenExternals(Resolver resolve) { ResolveServices(resolve); }

ZINTO_EXPORT ZINTO_NOINLINE void ConvertExternals(Resolver resolve) ZINTO_NAME("zinto.initialize.externals." ZINTO_MODULE_CONVERT);
void ConvertExternals(Resolver resolve) { ResolveServices(resolve); }

// Neither module has static data to set up.
ZINTO_EXPORT ZINTO_NOINLINE void FlattenStatics() ZINTO_NAME("zinto.initialize.statics." ZINTO_MODULE_FLATTEN);
void FlattenStatics() {}

ZINTO_EXPORT ZINTO_NOINLINE void ConvertStatics() ZINTO_NAME("zinto.initialize.statics." ZINTO_MODULE_CONVERT);
void ConvertStatics() {}

ZINTO_EXPORT void Initialize(Resolver resolve) ZINTO_NAME("zinto.initialize");
void Initialize(Resolver resolve) {
  FlattenExternals(resolve);
  ConvertExternals(resolve);
  FlattenStatics();
  ConvertStatics();
}

}  // extern "C"
