// Composites two layers with each job of the library and checks the bytes:
// half-transparent red over opaque blue gives (128, 0, 127, 255).
#include <cstdint>
#include <cstdio>

#include "zinto/host/jobs.h"
#include "zinto/host/runtime.h"

int main() {
  zinto::host::Runtime runtime(ZINTO_LIBRARY);
  const uint32_t red = 0x800000FF, blue = 0xFFFF0000, expected = 0xFF7F0080;

  // Flatten: layer 0 at the bottom.
  uint32_t flat = 0;
  zinto::host::FlattenJob flatten(2, false);
  flatten.addLayer({&blue, 1}, {0, 0, 1, 1});
  flatten.addLayer({&red, 1}, {0, 0, 1, 1});
  flatten.addOutput({&flat, 1}, 1, 1);
  const zinto::host::RunResult flattened = flatten.run(runtime, {.workers = 2});

  // Layer groups: layer 0 on top.
  uint32_t group = 0;
  zinto::host::ConvertJob convert;
  convert.addLayer({&red, 1}, {0, 0, 1, 1});
  convert.addLayer({&blue, 1}, {0, 0, 1, 1});
  convert.addGroup(0, 1, {&group, 1}, {0, 0, 1, 1});
  const zinto::host::RunResult converted = convert.run(runtime);

  if (!flattened || !converted || flat != expected || group != expected) {
    std::printf("wrong: flatten %08x, groups %08x, expected %08x\n", flat, group, expected);
    return 1;
  }
  std::printf("both jobs gave %08x\n", flat);
  return 0;
}
