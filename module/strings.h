// Every NUL-terminated string the library hands to the host is a data object
// of its own, exported as zinto.string.<md5 of the text>.
#pragma once

#include "module/abi.h"

// The one list of strings: each X entry gives the C++ symbol, the hex part of the exported name
// and the text. The header expands it into declarations and strings.cpp into definitions, so a new
// entry needs no other edit to exist. The exported name comes from the hex argument alone, so a
// changed text needs its hex recomputed. A long text is split into adjacent literals with no comma
// between them, since a comma outside quotes would start a fourth argument.
#define ZINTO_STRINGS(X)                                                                                           \
  X(kAbortName, "5005b76796b4ab98be5e60940c236300", "zinto_abort")                                                 \
  X(kGetWorkStealingRangeName, "74d1e8d8751402ddc70291e3a420cc1e",                                                 \
    "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange")                                                \
  X(kPatchBufferMinMaxRangesName, "b9da68f729ce309ed480b8c5accf9800",                                              \
    "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::PatchBufferMinMaxRanges")                                             \
  X(kCheckReadAndThrowNoEarlyOutName, "cb81b9697b3c19fefc1458cb4dde4768",                                          \
    "Plumo.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckReadAndThrowNoEarlyOut_Injected")                  \
  X(kIndexOutOfRangeException, "bca76bd2569b1934f947dae6241907f3", "System.IndexOutOfRangeException")              \
  X(kArgumentNullException, "a17e332da9e9c6e4f632904eb1628808", "System.ArgumentNullException")                    \
  X(kDestination, "6990a54322d9232390a784c5c9247dd6", "destination")                                              \
  X(kSource, "36cd38f49b9afa08222c0dc9ebfe35eb", "source")                                                         \
  /* Follows the restricted range-failure line. */                                                                 \
  X(kRestrictedExplanation, "1d53d4d2576d3b69cfa3217febdce2ed",                                                    \
    "ReadWriteBuffers are restricted to only read & write the element at the job index. You can use double "       \
    "buffering strategies to avoid race conditions due to reading & writing in parallel to the same elements "     \
    "from a job.")

namespace zinto::strings {

// The size counts the terminating NUL, so "source" makes an array of 7 bytes. The extern matters:
// a namespace-scope const array would otherwise be local to each file, and the definition in
// strings.cpp takes its external linkage from this declaration.
#define ZINTO_DECLARE_STRING(symbol, hex, text) \
  ZINTO_EXPORT extern const char symbol[sizeof(text)] ZINTO_NAME("zinto.string." hex);
ZINTO_STRINGS(ZINTO_DECLARE_STRING)
#undef ZINTO_DECLARE_STRING

}  // namespace zinto::strings
