// The fade of a pass-through folder: what its children drew mixed back
// towards what lay below by the folder's opacity and masks, one row at a
// time, in the widest form the processor has.
#pragma once

#include <cstdint>

namespace psdcomp {

// a = b + (a - b) x k / 255 on premultiplied values, as straight alpha, for
// each of `count` pixels (b: what the canvas held before).
void FadeRow(uint32_t* a, const uint32_t* b, const uint8_t* k, int32_t count);

// The two forms FadeRow picks from, the same bytes: x86-64's own lanes, and
// AVX2's (only where the processor has it).
void FadeRowBaseline(uint32_t* a, const uint32_t* b, const uint8_t* k, int32_t count);
void FadeRowAvx2(uint32_t* a, const uint32_t* b, const uint8_t* k, int32_t count);

}  // namespace psdcomp
