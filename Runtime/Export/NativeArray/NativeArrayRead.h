// Checked reads of container views. get_Item tests the index against the
// view's window, then the view's safety handle, and only then loads the
// element; everything but the failure report is expanded at the read site.
#pragma once

#include <stdint.h>

#include "Runtime/Export/Jobs/AtomicSafetyHandleCheck.h"
#include "Runtime/Export/NativeArray/NativeArray.h"
#include "module/abi.h"

namespace zinto {

struct LayerGroupData;

// Range-failure reports, one exported name per element type. They read only
// the view's length and window, build the message and end the job through
// zinto_abort.
extern "C" {
[[noreturn]] ZINTO_WEAK void FailOutOfRangeErrorIntPtr(const void* view, int32_t index)
    ZINTO_NAME("NativeArray<IntPtr>.FailOutOfRangeError");
[[noreturn]] ZINTO_WEAK void FailOutOfRangeErrorInt2(const void* view, int32_t index)
    ZINTO_NAME("NativeArray<int2>.FailOutOfRangeError");
[[noreturn]] ZINTO_WEAK void FailOutOfRangeErrorInt4(const void* view, int32_t index)
    ZINTO_NAME("NativeArray<int4>.FailOutOfRangeError");
[[noreturn]] ZINTO_WEAK void FailOutOfRangeErrorLayerGroupData(const void* view, int32_t index)
    ZINTO_NAME("NativeArray<LayerGroupData>.FailOutOfRangeError");
}

template <class T>
struct OutOfRange;
template <>
struct OutOfRange<IntPtr> {
  static constexpr auto Fail = &FailOutOfRangeErrorIntPtr;
};
template <>
struct OutOfRange<int2> {
  static constexpr auto Fail = &FailOutOfRangeErrorInt2;
};
template <>
struct OutOfRange<int4> {
  static constexpr auto Fail = &FailOutOfRangeErrorInt4;
};
template <>
struct OutOfRange<LayerGroupData> {
  static constexpr auto Fail = &FailOutOfRangeErrorLayerGroupData;
};

// Untested: neither the window nor the handle is consulted.
template <class T>
ZINTO_INLINE int32_t get_Length(const NativeArray<T>& array) {
  return array.length;
}

template <class T>
ZINTO_INLINE void CheckElementReadAccess(const NativeArray<T>& array, int32_t index) {
  if (__builtin_expect(index < array.minIndex || index > array.maxIndex, 0)) OutOfRange<T>::Fail(&array, index);
  CheckReadAndThrow(array.safety);
}

template <class T>
ZINTO_INLINE T get_Item(const NativeArray<T>& array, int32_t index) {
  CheckElementReadAccess(array, index);
  return array.buffer[index];
}

}  // namespace zinto
