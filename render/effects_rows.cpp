/*
 * Chooses at run time between two builds of the same row loops, so that callers need not know the
 * processor. The baseline forms here hand their arguments to the shared kernel bodies, and the
 * dispatchers below test one flag per row and forward the call. No state passes between calls
 * except in the caller's own arrays.
 */
#include "render/effects_rows.h"

#include "render/distance_near.h"
#include "render/effects_rows_kernel.h"

namespace psdcomp {

// PartRowAll and its kin sit in an unnamed namespace, so this file keeps its own copy, apart from
// the one built with AVX2 instructions.
void PartRowBaseline(const PartRowArgs& a) { PartRowAll(a); }
void LayOverRowBaseline(const LayOverArgs& a) { LayOverRowAll(a); }
void BlurDownRowBaseline(const BlurDownArgs& a) { BlurDownRowAll(a); }
void BoxMiddle4Baseline(const BoxMiddleArgs& a) { BoxMiddle4All(a); }
void NearColumnsRowBaseline(const NearColumnsArgs& a) { NearColumns(a.above, a.below, a.f, a.dy, a.count, a.none, a.far); }
void NearCountRowBaseline(const int32_t* f, int32_t* count, int32_t w, int32_t reach) { NearCount(f, count, w, reach); }
void NearClassesRowBaseline(const NearClassesArgs& a) {
  NearClasses(a.f, a.count, a.w, a.from, a.to, a.reach, a.base, a.far, a.distance, a.nearest, a.needs);
}
void ContourRowBaseline(float* values, size_t count, const float* table) { ContourRowAll(values, count, table); }
void ContourLinearRowBaseline(float* values, size_t count) { ContourLinearRowAll(values, count); }

namespace {
// Set during static initialization; a call before that reads false and takes the baseline.
const bool kAvx2 = __builtin_cpu_supports("avx2");
}  // namespace

void PartRow(const PartRowArgs& a) { (kAvx2 ? PartRowAvx2 : PartRowBaseline)(a); }
void LayOverRow(const LayOverArgs& a) { (kAvx2 ? LayOverRowAvx2 : LayOverRowBaseline)(a); }
void BlurDownRow(const BlurDownArgs& a) { (kAvx2 ? BlurDownRowAvx2 : BlurDownRowBaseline)(a); }
void BoxMiddle4(const BoxMiddleArgs& a) { (kAvx2 ? BoxMiddle4Avx2 : BoxMiddle4Baseline)(a); }
void NearColumnsRow(const NearColumnsArgs& a) { (kAvx2 ? NearColumnsRowAvx2 : NearColumnsRowBaseline)(a); }
void NearCountRow(const int32_t* f, int32_t* count, int32_t w, int32_t reach) {
  (kAvx2 ? NearCountRowAvx2 : NearCountRowBaseline)(f, count, w, reach);
}
void NearClassesRow(const NearClassesArgs& a) { (kAvx2 ? NearClassesRowAvx2 : NearClassesRowBaseline)(a); }
void ContourRow(float* values, size_t count, const float* table, bool linear) {
  // The linear forms take no table, so it goes unread here.
  if (linear) {
    (kAvx2 ? ContourLinearRowAvx2 : ContourLinearRowBaseline)(values, count);
  } else {
    (kAvx2 ? ContourRowAvx2 : ContourRowBaseline)(values, count, table);
  }
}

}  // namespace psdcomp
