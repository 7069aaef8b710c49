// Shared by the tests that drive the built library through the host.
#pragma once

#include "zinto/host/runtime.h"

namespace zinto::test {

// One runtime for the whole test process: the library's service pointers are
// process-wide.
inline zinto::host::Runtime& LibraryRuntime() {
  static zinto::host::Runtime runtime(ZINTO_LIBRARY_PATH);
  return runtime;
}

}  // namespace zinto::test
