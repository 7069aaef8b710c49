// Inner steps of ZintoString shared by its source files. Hidden: none of
// these is exported.
#pragma once

#include <stdint.h>

#include "text/ZintoString.h"

namespace zinto {

// Writes one byte under the bound. False, with nothing written, once the
// buffer is full.
ZINTO_INLINE bool PutByte(uint8_t* dest, int32_t* destIndex, int32_t destLength, uint8_t byte) {
  if (*destIndex >= destLength) return false;
  dest[*destIndex] = byte;
  ++*destIndex;
  return true;
}

// Spaces in front of a text of `length` bytes right-justified in a field of
// `width` bytes (width > 0). True when the buffer became full: the caller
// then writes nothing more.
bool AlignLeft(uint8_t* dest, int32_t* destIndex, int32_t destLength, int32_t width, int32_t length);

// Spaces behind a text of `length` bytes left-justified in a field of
// -`width` bytes (width < 0); stops quietly when the buffer is full.
void AlignRight(uint8_t* dest, int32_t* destIndex, int32_t destLength, int32_t width, int32_t length);

}  // namespace zinto
