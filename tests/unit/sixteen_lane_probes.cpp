/*
 * Runs one sixteen-lane division by 255 between plain arrays.
 */
#include "sixteen_lane_probes.h"

#include "importer/BlendOver16.h"

namespace zinto::test {

void DivideBy255Sixteen(const uint32_t* bytes, float* quotients) {
  // Writes sixteen floats; `quotients` needs no 64-byte alignment.
  _mm512_storeu_ps(quotients, DivideBy255Scaled(Load16(bytes)).v);
}

}  // namespace zinto::test
