// The safety handle that travels inside every container view. Shared byte
// for byte with the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zinto {

struct AtomicSafetyHandle {
  const uint32_t* versionCell;  // host-owned version word
  uint32_t version;             // version this handle was issued with
  uint32_t safetyId;            // passed to the host unread
};

static_assert(sizeof(AtomicSafetyHandle) == 16 && alignof(AtomicSafetyHandle) == 8);
static_assert(offsetof(AtomicSafetyHandle, versionCell) == 0);
static_assert(offsetof(AtomicSafetyHandle, version) == 8);
static_assert(offsetof(AtomicSafetyHandle, safetyId) == 12);

}  // namespace zinto
