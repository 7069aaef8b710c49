// The read-permission test made at every checked element read.
#pragma once

#include "Runtime/Export/Jobs/AtomicSafetyHandle.h"
#include "module/abi.h"
#include "module/services.h"

namespace zinto {

// Hands a stack copy of the handle to the host's full test, which returns
// when the read is permitted and otherwise ends the job itself.
ZINTO_INLINE void CheckReadAndThrowNoEarlyOut(const AtomicSafetyHandle& handle) {
  AtomicSafetyHandle copy;
  copy.versionCell = handle.versionCell;
  copy.version = handle.version;
  copy.safetyId = handle.safetyId;
  CheckReadAndThrowNoEarlyOutInjected(&copy);
}

// Inline test: the host's version word, bits 1 and 2 cleared, must equal the
// handle's version. Anything else goes to the host.
ZINTO_INLINE void CheckReadAndThrow(const AtomicSafetyHandle& handle) {
  if (__builtin_expect((*handle.versionCell & 0xFFFFFFF9u) != handle.version, 0)) {
    CheckReadAndThrowNoEarlyOut(handle);
  }
}

}  // namespace zinto
