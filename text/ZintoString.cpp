// The bounded text writer: field padding, byte strings, and the conversion
// of integers into the digit buffers that FormatNumber renders.
#include "text/ZintoString.h"

#include <stdint.h>

#include "module/services.h"
#include "module/strings.h"
#include "text/ZintoStringSteps.h"

namespace zinto {

bool AlignLeft(uint8_t* dest, int32_t* destIndex, int32_t destLength, int32_t width, int32_t length) {
  for (int32_t filled = length; filled < width; ++filled) {
    if (!PutByte(dest, destIndex, destLength, ' ')) return true;
  }
  return false;
}

void AlignRight(uint8_t* dest, int32_t* destIndex, int32_t destLength, int32_t width, int32_t length) {
  if (width < 0) AlignLeft(dest, destIndex, destLength, -width, length);
}

namespace {

// The four fields of a packed options word, Kind in the low byte.
FormatOptions UnpackOptions(int32_t formatOptionsRaw) {
  const uint32_t bits = static_cast<uint32_t>(formatOptionsRaw);
  return {static_cast<uint8_t>(bits), static_cast<int8_t>(static_cast<uint8_t>(bits >> 8)),
          static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
}

int32_t GetBase(FormatOptions options) { return options.Kind == 3 ? 16 : 10; }

// Digit value 0 to 15 as its character: "0"-"9", then "A"-"F" or "a"-"f".
uint8_t ValueToIntegerChar(int32_t digit, bool uppercase) {
  if (digit < 10) return static_cast<uint8_t>('0' + digit);
  return static_cast<uint8_t>((uppercase ? 'A' : 'a') + (digit - 10));
}

}  // namespace

void FormatBytes(uint8_t* dest, int32_t* destIndex, int32_t destLength, const uint8_t* src, int32_t srcLength,
                 int32_t formatOptionsRaw) {
  const int32_t width = UnpackOptions(formatOptionsRaw).Alignment;
  if (AlignLeft(dest, destIndex, destLength, width, srcLength)) return;

  const int64_t room = int64_t{destLength} - *destIndex;
  const int64_t count = room < srcLength ? room : srcLength;
  if (count <= 0) return;

  // The start address is compared as a number: dest itself may be null.
  const uintptr_t start = reinterpret_cast<uintptr_t>(dest) + static_cast<uintptr_t>(*destIndex);
  if (start == 0) Abort(strings::kArgumentNullException, strings::kDestination);
  if (src == nullptr) Abort(strings::kArgumentNullException, strings::kSource);
  MemCopy(reinterpret_cast<uint8_t*>(start), src, static_cast<uint64_t>(count));
  *destIndex += static_cast<int32_t>(count);

  AlignRight(dest, destIndex, destLength, width, srcLength);
}

void FormatInt32(uint8_t* dest, int32_t* destIndex, int32_t destLength, int32_t value, int32_t formatOptionsRaw) {
  const FormatOptions options = UnpackOptions(formatOptionsRaw);
  if (options.Kind == 3) {
    ConvertUnsignedIntegerToString(dest, destIndex, destLength, static_cast<uint32_t>(value), options);
  } else {
    ConvertIntegerToString(dest, destIndex, destLength, value, options);
  }
}

namespace {

// Counts the digits with one division each, then produces them from the
// right with a second one, into a zero-filled stack buffer of exactly
// digits + 1 bytes, and renders them. A signed remainder carries the value's
// sign; its magnitude is the digit, so the most negative value needs no
// negation.
template <class Int>
ZINTO_INLINE void ConvertToString(uint8_t* dest, int32_t* destIndex, int32_t destLength, Int value,
                                  FormatOptions options) {
  const Int base = static_cast<Int>(GetBase(options));
  int32_t digitCount = 0;
  for (Int rest = value;;) {
    rest /= base;
    ++digitCount;
    if (rest == 0) break;
  }

  uint8_t* digits = static_cast<uint8_t*>(__builtin_alloca(digitCount + 1));
  MemSet(digits, 0, digitCount + 1);
  const bool uppercase = options.Lowercase == 0;
  Int rest = value;
  for (int32_t position = digitCount - 1; position >= 0; --position) {
    Int remainder = rest % base;
    if constexpr (Int(-1) < Int(0)) remainder = remainder < 0 ? -remainder : remainder;
    digits[position] = ValueToIntegerChar(static_cast<int32_t>(remainder), uppercase);
    rest /= base;
  }
  digits[digitCount] = 0;

  NumberBuffer number = {digits, 0, digitCount, digitCount, static_cast<uint8_t>(value < 0)};
  FormatNumber(dest, destIndex, destLength, &number, options.Precision, options);
}

}  // namespace

void ConvertIntegerToString(uint8_t* dest, int32_t* destIndex, int32_t destLength, int64_t value,
                            FormatOptions options) {
  ConvertToString(dest, destIndex, destLength, value, options);
}

void ConvertUnsignedIntegerToString(uint8_t* dest, int32_t* destIndex, int32_t destLength, uint64_t value,
                                    FormatOptions options) {
  ConvertToString(dest, destIndex, destLength, value, options);
}

}  // namespace zinto
