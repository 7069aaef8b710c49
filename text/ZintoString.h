// ZintoString: bounded formatting of byte strings and integers into a
// caller's byte buffer.
//
// Every writing operation takes (dest, destIndex, destLength): a byte is
// written at dest[*destIndex] only while *destIndex < destLength, and the
// first time the buffer is found full the operation stops for good. Nothing
// is terminated and nothing is returned.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "module/abi.h"

namespace zinto {

// Packed into 32 bits, Kind in the low byte; passed by value in a register.
struct FormatOptions {
  uint8_t Kind;       // 0 General, 1 Decimal, 2 DecimalSigned, 3 Hexadecimal, 4-255 as General
  int8_t Alignment;   // >0 right-justify in that width, <0 left-justify, 0 none
  uint8_t Precision;  // fixed kinds: minimum digits; general: maximum significant digits
  uint8_t Lowercase;  // nonzero: "a"-"f" and "e"
};
static_assert(sizeof(FormatOptions) == 4);

struct NumberBuffer {
  const uint8_t* Digits;  // most significant first, ended by a zero byte
  int32_t Kind;           // 0 integer digits; 1 never rounded up
  int32_t DigitCount;
  int32_t Scale;          // the number is 0.d1d2... times 10^Scale
  uint8_t IsNegative;
};
static_assert(sizeof(NumberBuffer) == 24);
static_assert(offsetof(NumberBuffer, Kind) == 8 && offsetof(NumberBuffer, DigitCount) == 12);
static_assert(offsetof(NumberBuffer, Scale) == 16 && offsetof(NumberBuffer, IsNegative) == 20);

extern "C" {

ZINTO_WEAK void FormatBytes(uint8_t* dest, int32_t* destIndex, int32_t destLength, const uint8_t* src,
                            int32_t srcLength, int32_t formatOptionsRaw)
    ZINTO_NAME("Plumo.Zinto.ZintoString.FormatBytes");

ZINTO_WEAK void FormatInt32(uint8_t* dest, int32_t* destIndex, int32_t destLength, int32_t value,
                            int32_t formatOptionsRaw) ZINTO_NAME("Plumo.Zinto.ZintoString.FormatInt32");

ZINTO_WEAK void ConvertIntegerToString(uint8_t* dest, int32_t* destIndex, int32_t destLength, int64_t value,
                                       FormatOptions options)
    ZINTO_NAME("Plumo.Zinto.ZintoString.ConvertIntegerToString");

ZINTO_WEAK void ConvertUnsignedIntegerToString(uint8_t* dest, int32_t* destIndex, int32_t destLength, uint64_t value,
                                               FormatOptions options)
    ZINTO_NAME("Plumo.Zinto.ZintoString.ConvertUnsignedIntegerToString");

ZINTO_WEAK void FormatNumber(uint8_t* dest, int32_t* destIndex, int32_t destLength, NumberBuffer* number,
                             int32_t nMaxDigits, FormatOptions options) ZINTO_NAME("Plumo.Zinto.ZintoString.FormatNumber");

ZINTO_WEAK void FormatGeneral(uint8_t* dest, int32_t* destIndex, int32_t destLength, NumberBuffer* number,
                              int32_t nMaxDigits, uint8_t expChar) ZINTO_NAME("Plumo.Zinto.ZintoString.FormatGeneral");

// Exact byte copy and fill: whole 32-byte blocks first, then single bytes.
ZINTO_WEAK void MemCopy(void* dest, const void* src, uint64_t count) ZINTO_NAME("zinto.memcpy.inline.AVX2.i64");
ZINTO_WEAK void MemSet(void* dest, uint8_t value, uint32_t count) ZINTO_NAME("zinto.memset.inline.AVX2.i32");

}  // extern "C"

}  // namespace zinto
