// Shared by the tests that drive the built library through the host.
#pragma once

#include <cstdlib>
#include <string>

#include "zinto/host/runtime.h"

namespace zinto::test {

// The library under test: the one this build made, or $ZINTO_LIBRARY.
inline const char* LibraryPath() {
  const char* path = std::getenv("ZINTO_LIBRARY");
  return path && *path ? path : ZINTO_LIBRARY_PATH;
}

// The lane width CTest runs the library under test for, from
// $ZINTO_TEST_LANES: 8 for the eight-lane test copy of the library, 16 for
// the shipped one on a processor with AVX-512F; 0 when unset.
inline int TestedLanes() {
  const char* lanes = std::getenv("ZINTO_TEST_LANES");
  return lanes ? std::atoi(lanes) : 0;
}

// One runtime for the whole test process: the library's service pointers are
// process-wide.
inline zinto::host::Runtime& LibraryRuntime() {
  static zinto::host::Runtime runtime(LibraryPath());
  return runtime;
}

}  // namespace zinto::test
