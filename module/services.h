// The four host services, fetched once by zinto.initialize and only read
// afterwards.
#pragma once

#include <stdint.h>

namespace zinto {

using Resolver = uint64_t (*)(const char* name);

// Never returns.
using AbortService = void (*)(const char* typeName, const char* message);
// Only the low byte of the result is meaningful.
using GetWorkStealingRangeService = uint8_t (*)(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);
using PatchBufferMinMaxRangesService = void (*)(void* patchData, void* jobData, int32_t begin, int32_t length);
using CheckReadService = void (*)(void* handleCopy);

// Storage of the service pointers. The exported names (zinto_abort_Ptr and so
// on) are aliases of these hidden symbols, so the library reaches them
// without a GOT indirection.
extern "C" {
extern uint64_t g_zintoAbort __attribute__((visibility("hidden")));
extern uint64_t g_getWorkStealingRange __attribute__((visibility("hidden")));
extern uint64_t g_patchBufferMinMaxRanges __attribute__((visibility("hidden")));
extern uint64_t g_checkReadAndThrowNoEarlyOut __attribute__((visibility("hidden")));
}

[[noreturn]] inline __attribute__((always_inline)) void Abort(const char* typeName, const char* message) {
  reinterpret_cast<AbortService>(g_zintoAbort)(typeName, message);
  __builtin_unreachable();
}

inline __attribute__((always_inline)) bool GetWorkStealingRange(void* ranges, int32_t jobIndex, int32_t* begin,
                                                                int32_t* end) {
  return reinterpret_cast<GetWorkStealingRangeService>(g_getWorkStealingRange)(ranges, jobIndex, begin, end) != 0;
}

inline __attribute__((always_inline)) void PatchBufferMinMaxRanges(void* patchData, void* jobData, int32_t begin,
                                                                   int32_t length) {
  reinterpret_cast<PatchBufferMinMaxRangesService>(g_patchBufferMinMaxRanges)(patchData, jobData, begin, length);
}

inline __attribute__((always_inline)) void CheckReadAndThrowNoEarlyOutInjected(void* handleCopy) {
  reinterpret_cast<CheckReadService>(g_checkReadAndThrowNoEarlyOut)(handleCopy);
}

}  // namespace zinto
