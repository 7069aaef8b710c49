// Exact byte copy and fill: whole 32-byte blocks with unaligned AVX2 loads
// and stores at offsets 0, 32, 64, ..., then the remaining bytes one at a
// time. Exactly `count` bytes are written.
#include <immintrin.h>
#include <stdint.h>

#include "text/ZintoString.h"

// The tail is under 32 bytes and goes one byte at a time: no vectorising,
// and for gcc no turning the loop back into a call to memcpy or memset,
// which the library does not have.
#if defined(__clang__)
#define ZINTO_NO_LIBCALLS
#define ZINTO_BYTE_LOOP _Pragma("clang loop vectorize(disable) interleave(disable) unroll(disable)")
#else
#define ZINTO_NO_LIBCALLS __attribute__((optimize("no-tree-loop-distribute-patterns", "no-tree-vectorize")))
#define ZINTO_BYTE_LOOP
#endif

namespace zinto {

ZINTO_NO_LIBCALLS void MemCopy(void* dest, const void* src, uint64_t count) {
  uint8_t* to = static_cast<uint8_t*>(dest);
  const uint8_t* from = static_cast<const uint8_t*>(src);
  uint64_t offset = 0;
  for (; count - offset >= 32; offset += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + offset));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + offset), block);
  }
  ZINTO_BYTE_LOOP for (; offset < count; ++offset) to[offset] = from[offset];
}

ZINTO_NO_LIBCALLS void MemSet(void* dest, uint8_t value, uint32_t count) {
  uint8_t* to = static_cast<uint8_t*>(dest);
  const __m256i block = _mm256_set1_epi8(static_cast<char>(value));
  uint32_t offset = 0;
  for (; count - offset >= 32; offset += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + offset), block);
  ZINTO_BYTE_LOOP for (; offset < count; ++offset) to[offset] = value;
}

}  // namespace zinto
