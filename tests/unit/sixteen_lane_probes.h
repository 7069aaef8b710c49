// The sixteen-lane conversions called out of line, from a translation unit
// compiled with the library's sixteen-lane flags: nothing else of the tests
// is compiled for AVX-512. Call them only where SixteenLanesUsable().
#pragma once

#include <stdint.h>

namespace zinto::test {

// quotients[k] = DivideBy255Scaled of bytes[k], 2^32 bytes[k] / 255.
void DivideBy255Sixteen(const uint32_t* bytes, float* quotients);

}  // namespace zinto::test
