// The formatter's exported functions, looked up once in the library under
// test.
#pragma once

#include <cstdint>

#include "../test_support.h"
#include "text/ZintoString.h"

namespace zinto::test {

using FormatBytesFn = void(uint8_t*, int32_t*, int32_t, const uint8_t*, int32_t, int32_t);
using FormatInt32Fn = void(uint8_t*, int32_t*, int32_t, int32_t, int32_t);
using ConvertSignedFn = void(uint8_t*, int32_t*, int32_t, int64_t, FormatOptions);
using ConvertUnsignedFn = void(uint8_t*, int32_t*, int32_t, uint64_t, FormatOptions);
using FormatNumberFn = void(uint8_t*, int32_t*, int32_t, NumberBuffer*, int32_t, FormatOptions);
using FormatGeneralFn = void(uint8_t*, int32_t*, int32_t, NumberBuffer*, int32_t, uint8_t);
using MemCopyFn = void(void*, const void*, uint64_t);
using MemSetFn = void(void*, uint8_t, uint32_t);

// Every pointer is filled by its own default initializer, so creating an instance performs all the
// lookups, in declaration order.
struct FormatterFunctions {
  // Fn appears only in the return type, so each call must spell it out. The name carries no
  // signature: an alias that disagrees with the exported function still compiles and goes wrong
  // only at the call.
  template <class Fn>
  static Fn* Get(const char* name) {
    return LibraryRuntime().library().get<Fn>(name);
  }
  FormatBytesFn* formatBytes = Get<FormatBytesFn>("Plumo.Zinto.ZintoString.FormatBytes");
  FormatInt32Fn* formatInt32 = Get<FormatInt32Fn>("Plumo.Zinto.ZintoString.FormatInt32");
  ConvertSignedFn* convertSigned = Get<ConvertSignedFn>("Plumo.Zinto.ZintoString.ConvertIntegerToString");
  ConvertUnsignedFn* convertUnsigned = Get<ConvertUnsignedFn>("Plumo.Zinto.ZintoString.ConvertUnsignedIntegerToString");
  FormatNumberFn* formatNumber = Get<FormatNumberFn>("Plumo.Zinto.ZintoString.FormatNumber");
  FormatGeneralFn* formatGeneral = Get<FormatGeneralFn>("Plumo.Zinto.ZintoString.FormatGeneral");
  MemCopyFn* memCopy = Get<MemCopyFn>("zinto.memcpy.inline.AVX2.i64");
  // The last argument is 32 bits wide here but 64 in memCopy, so a value of 2^32 would arrive as
  // 0.
  MemSetFn* memSet = Get<MemSetFn>("zinto.memset.inline.AVX2.i32");
};

inline const FormatterFunctions& Zinto() {
  // Built on the first call, even when threads race to it, then shared. Being const without an
  // initializer, it compiles only while every member has a default.
  static const FormatterFunctions functions;
  return functions;
}

}  // namespace zinto::test
