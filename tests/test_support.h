// Shared by the tests that drive the built library through the host.
#pragma once

#include <cstdlib>

#include "zinto/host/runtime.h"

namespace zinto::test {

// The library under test: the one this build made, or $ZINTO_LIBRARY.
inline const char* LibraryPath() {
  const char* path = std::getenv("ZINTO_LIBRARY");
  return path && *path ? path : ZINTO_LIBRARY_PATH;
}

// One runtime for the whole test process: the library's service pointers are
// process-wide.
inline zinto::host::Runtime& LibraryRuntime() {
  static zinto::host::Runtime runtime(LibraryPath());
  return runtime;
}

}  // namespace zinto::test
