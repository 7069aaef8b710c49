/*
 * Gives the four host service pointers their storage, each zero until a resolver result is stored
 * in it, and exports a second name for each at the same address, so a store through one name is
 * seen through the other.
 */
#include "module/services.h"

#include "module/abi.h"

extern "C" {
uint64_t g_zintoAbort = 0;
uint64_t g_getWorkStealingRange = 0;
uint64_t g_patchBufferMinMaxRanges = 0;
uint64_t g_checkReadAndThrowNoEarlyOut = 0;

// An alias needs its target defined in this same translation unit, which is why the definitions
// stand above.
ZINTO_EXPORT extern uint64_t zintoAbortPtr ZINTO_NAME("zinto_abort_Ptr") __attribute__((alias("g_zintoAbort")));
ZINTO_EXPORT extern uint64_t getWorkStealingRangePtr ZINTO_NAME(
    "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange_Ptr") __attribute__((alias("g_getWorkStealingRange")));
ZINTO_EXPORT extern uint64_t patchBufferMinMaxRangesPtr ZINTO_NAME(
    "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::PatchBufferMinMaxRanges_Ptr")
    __attribute__((alias("g_patchBufferMinMaxRanges")));
ZINTO_EXPORT extern uint64_t checkReadAndThrowNoEarlyOutPtr ZINTO_NAME(
    "Plumo.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckReadAndThrowNoEarlyOut_Injected_Ptr")
    __attribute__((alias("g_checkReadAndThrowNoEarlyOut")));
}
