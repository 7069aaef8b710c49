// Range-failure reports.
#include <stdint.h>

#include "Runtime/Export/NativeArray/NativeArrayRead.h"
#include "module/services.h"
#include "module/strings.h"
#include "text/ZintoString.h"

namespace zinto {

// Pieces of the report, exported; each is used by its length without the NUL.
#define ZINTO_MESSAGE_PIECES(X)                                                          \
  X(kIndex, "NativeArray.FailOutOfRangeError.Index", "Index ")                           \
  X(kOutOfRangeOf, "NativeArray.FailOutOfRangeError.OutOfRangeOf", " is out of range of '") \
  X(kLength, "NativeArray.FailOutOfRangeError.Length", "' Length.")                      \
  X(kOutOfRestrictedRange, "NativeArray.FailOutOfRangeError.OutOfRestrictedRange",       \
    " is out of restricted IJobParallelFor range [")                                     \
  X(kEllipsis, "NativeArray.FailOutOfRangeError.Ellipsis", "...")                        \
  X(kInReadWriteBuffer, "NativeArray.FailOutOfRangeError.InReadWriteBuffer", "] in ReadWriteBuffer.\n")

// The extern declaration comes first because a const array at namespace scope would otherwise get
// internal linkage; it also carries the exported name. sizeof(text) counts the NUL.
#define ZINTO_DEFINE_PIECE(symbol, name, text)                                  \
  ZINTO_EXPORT extern const char symbol[sizeof(text)] ZINTO_NAME(name);        \
  const char symbol[sizeof(text)] = text;
ZINTO_MESSAGE_PIECES(ZINTO_DEFINE_PIECE)
#undef ZINTO_DEFINE_PIECE

namespace {

// Capacities: one more than the longest message of each form (numbers take
// at most 11 characters), so nothing is cut and the NUL always fits.
constexpr int32_t kPlainCapacity = 59;
// The fixed pieces take 76 characters and three numbers up to 33, which leaves 217 for the
// explanation and one byte for the NUL.
constexpr int32_t kRestrictedCapacity = 327;

// N is deduced from the array and counts the NUL, hence N - 1 bytes.
template <int32_t N>
ZINTO_INLINE void Append(uint8_t* message, int32_t* at, int32_t capacity, const char (&piece)[N]) {
  FormatBytes(message, at, capacity, reinterpret_cast<const uint8_t*>(piece), N - 1, 0);
}

ZINTO_INLINE void Append(uint8_t* message, int32_t* at, int32_t capacity, int32_t value) {
  FormatInt32(message, at, capacity, value, 0);
}

// Chooses between two messages. With length 10 and window 2..5, index 7 gets the restricted form
// and index 12 the plain one; index -1 is below the length, so it gets the restricted form too.
[[noreturn]] ZINTO_NOINLINE void ReportOutOfRange(const void* view, int32_t index) {
  // Every element type shares the view layout; only these fields are read.
  const auto& array = *static_cast<const NativeArray<uint8_t>*>(view);
  const int32_t length = array.length;
  const int32_t minIndex = array.minIndex;
  const int32_t maxIndex = array.maxIndex;
  // A full window is 0..length - 1. Subtracting in 64 bits keeps any length from overflowing; an
  // empty array with window 0..-1 counts as not narrowed.
  const bool narrowed = minIndex != 0 || int64_t{maxIndex} != int64_t{length} - 1;

  uint8_t message[kRestrictedCapacity];
  MemSet(message, 0, sizeof message);
  int32_t at = 0;
  if (index < length && narrowed) {
    const int32_t capacity = kRestrictedCapacity;
    Append(message, &at, capacity, kIndex);
    Append(message, &at, capacity, index);
    Append(message, &at, capacity, kOutOfRestrictedRange);
    Append(message, &at, capacity, minIndex);
    Append(message, &at, capacity, kEllipsis);
    Append(message, &at, capacity, maxIndex);
    Append(message, &at, capacity, kInReadWriteBuffer);
    Append(message, &at, capacity, strings::kRestrictedExplanation);
  } else {
    // The buffer is sized for the longer form, but this one keeps to its own limit: 6 + 11 + 21 +
    // 11 + 9 characters and the NUL.
    const int32_t capacity = kPlainCapacity;
    Append(message, &at, capacity, kIndex);
    Append(message, &at, capacity, index);
    Append(message, &at, capacity, kOutOfRangeOf);
    Append(message, &at, capacity, length);
    Append(message, &at, capacity, kLength);
  }
  message[at] = 0;
  Abort(strings::kIndexOutOfRangeException, reinterpret_cast<const char*>(message));
}

}  // namespace

extern "C" {
// The exported names differ per element type but share one body, which works because the fields it
// reads sit at the same offsets for every T.
void FailOutOfRangeErrorIntPtr(const void* view, int32_t index) { ReportOutOfRange(view, index); }
void FailOutOfRangeErrorInt2(const void* view, int32_t index) { ReportOutOfRange(view, index); }
void FailOutOfRangeErrorInt4(const void* view, int32_t index) { ReportOutOfRange(view, index); }
void FailOutOfRangeErrorLayerGroupData(const void* view, int32_t index) { ReportOutOfRange(view, index); }
}

}  // namespace zinto
