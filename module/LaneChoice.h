// Which lane width the jobs take, decided afresh at each driver call and
// kept in no memory of the library's.
//
// The sixteen-lane code uses AVX-512F instructions and nothing of the later
// AVX-512 sets (importer/SixteenLaneJobs.cpp is compiled with -mavx512f
// alone, so the compiler can emit nothing else). It can run when the
// operating system has enabled the opmask, ZMM_Hi256 and Hi16_ZMM state in
// XCR0, which one XGETBV reads (about 15 ns here, against about 3.3 us for a
// CPUID in a virtual machine, whose hypervisor intercepts it):
//  - those XCR0 bits can only be set on a processor that has the AVX-512
//    state, and every such processor has AVX-512F (the first AVX-512 set;
//    all later ones build on it; a 256-bit-only AVX10 design would have
//    broken this, but none was built, and AVX10.2 requires 512 bits);
//  - Linux enables them only when CPUID reports AVX-512F, and clears them
//    when it is disabled (clearcpuid, or a hypervisor that hides it), so a
//    set bit also means the feature is meant to be used;
//  - XGETBV itself needs CR4.OSXSAVE, which the AVX2 the library requires
//    already needs (the 256-bit state is enabled through XCR0 as well).
// So CPUID adds nothing that these bits leave open, and is not asked; the
// benchmark times the test against a 64 x 64 layer-group job. The later
// sets would shorten the kernel (AVX-512BW's byte shuffle by about 15 %),
// but only CPUID could vouch for them.
#pragma once

#include <stdint.h>

#include "module/abi.h"

namespace zinto {

// XCR0 bits: SSE, AVX (the 256-bit state), opmask, ZMM_Hi256, Hi16_ZMM. A
// test build of the library that must take the eight-lane form asks for bit
// 31 as well, which no processor sets; its code is otherwise the shipped
// one byte for byte (the immediate has the same length).
#ifdef ZINTO_TEST_EIGHT_LANES_ONLY
#define ZINTO_XCR0_SIXTEEN_LANES "0x800000E6"
#else
#define ZINTO_XCR0_SIXTEEN_LANES "0x000000E6"
#endif

ZINTO_INLINE bool SixteenLanesUsable() {
  uint32_t missing, high;  // the XCR0 bits asked for that are clear; XCR0's upper half
  __asm__ volatile(
      "xgetbv\n\t"
      "andl $" ZINTO_XCR0_SIXTEEN_LANES ", %%eax\n\t"
      "xorl $" ZINTO_XCR0_SIXTEEN_LANES ", %%eax"
      : "=a"(missing), "=d"(high)
      : "c"(0)
      : "cc");
  return missing == 0;
}

}  // namespace zinto
