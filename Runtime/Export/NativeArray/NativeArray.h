// The container view the host lays out inside a job record. Shared byte for
// byte with the host; the library only reads it (see NativeArrayRead.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

// By its place from here, which the copy installed with the host keeps.
#include "../Jobs/AtomicSafetyHandle.h"

namespace zinto {

using IntPtr = uint64_t;  // an address stored as an element

struct int2 {
  int32_t x, y;
};
struct int4 {
  int32_t x, y, z, w;
};
static_assert(sizeof(int2) == 8 && sizeof(int4) == 16);

template <class T>
struct NativeArray {
  const T* buffer;            // element 0 of the host-owned array
  int32_t length;
  int32_t minIndex;           // window of indices the running batch may read
  int32_t maxIndex;
  uint32_t alignment;         // host's; not read
  AtomicSafetyHandle safety;
  uint64_t hostReserved;      // host's; not read
};

static_assert(sizeof(NativeArray<int4>) == 48 && alignof(NativeArray<int4>) == 8);
static_assert(offsetof(NativeArray<int4>, buffer) == 0);
static_assert(offsetof(NativeArray<int4>, length) == 8);
static_assert(offsetof(NativeArray<int4>, minIndex) == 12);
static_assert(offsetof(NativeArray<int4>, maxIndex) == 16);
static_assert(offsetof(NativeArray<int4>, safety) == 24);
static_assert(offsetof(NativeArray<int4>, hostReserved) == 40);

}  // namespace zinto
