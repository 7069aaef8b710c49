// Row kernels of the layer effects (render/effects.cpp), in the widest form
// the processor has: the composition's (the parts' alphas as 8-bit sources,
// the layer with its effects laid over the canvas), the blur's running sums
// across and down, the contour, and the stroke's nearest pixels within its
// reach (render/distance_near.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace psdcomp {

// A part's row as a source: src[i] = its colour (colors[i], or `color`
// where colors is null) with the alpha alpha[i] (1 where null) x opacity
// (x cover[i] / 255 where cover is not null), clamped to 0..1, in 8 bits.
struct PartRowArgs {
  uint32_t* src;
  const float* alpha;
  const uint32_t* colors;
  uint32_t color;
  double opacity;
  const uint8_t* cover;
  size_t count;
};
void PartRow(const PartRowArgs& a);

// group over line at t = alpha[i] x opacity (x cover[i] / 255 where cover
// is not null), as straight alpha mixed on premultiplied values in doubles:
// line unchanged where t <= 0, the group itself where t >= 1.
struct LayOverArgs {
  uint32_t* line;
  const uint32_t* group;
  const float* alpha;
  double opacity;
  const uint8_t* cover;
  size_t count;
};
void LayOverRow(const LayOverArgs& a);

// A step of the blur's pass down a band (render/effects.cpp, Blur2) along
// a row of `count` columns: out = sum x scale in floats, then sum += enter -
// leave (the difference in floats; no step where enter is null).
struct BlurDownArgs {
  double* sum;
  float* out;
  const float* enter;
  const float* leave;
  float scale;
  size_t count;
};
void BlurDownRow(const BlurDownArgs& a);

// values[i] through the contour table of 257 entries (render/effects.h,
// ApplyContour), in place. Linear: the table is that of a straight
// contour, min(1, i / 255) (ContourTable), its entries worked out rather
// than read.
void ContourRow(float* values, size_t count, const float* table, bool linear);

// The middle of the blur's box pass across four rows side by side
// (render/effects.cpp, BoxLines), where every window lies inside the rows:
// for i from `from` to `to`, out[r][i] = sum[r] x scale in floats, then
// sum[r] += in[r][i + after + 1] - in[r][i - before] (the difference in
// floats).
struct BoxMiddleArgs {
  const float* const* in;
  float* const* out;
  double* sum;
  int32_t from, to, before, after;
  float scale;
};
void BoxMiddle4(const BoxMiddleArgs& a);

// The stroke's distances within a reach (render/distance_near.h): one row's
// nearest down the columns, from the rows up to the nearest lit pixel above
// and those below (moved on by the row).
struct NearColumnsArgs {
  const uint16_t* above;
  uint16_t* below;
  int32_t* f;
  int32_t* dy;
  int32_t count;
  uint16_t none;
  int32_t far;
};
void NearColumnsRow(const NearColumnsArgs& a);

// Across a row, first: count[x + 1] = the columns before x + 1 with
// f <= reach^2 (render/distance_near.h, NearCount).
void NearCountRow(const int32_t* f, int32_t* count, int32_t w, int32_t reach);

// Then across a row: its pixels lit, far or needing the columns compared
// (render/distance_near.h, NearClasses).
struct NearClassesArgs {
  const int32_t* f;
  const int32_t* count;
  int32_t w, from, to, reach, base;
  float far;
  float* distance;
  int32_t* nearest;
  uint8_t* needs;
};
void NearClassesRow(const NearClassesArgs& a);

// The two forms each picks from, the same bytes: x86-64's own lanes, and
// AVX2's (only where the processor has it).
void PartRowBaseline(const PartRowArgs& a);
void PartRowAvx2(const PartRowArgs& a);
void LayOverRowBaseline(const LayOverArgs& a);
void LayOverRowAvx2(const LayOverArgs& a);
void BlurDownRowBaseline(const BlurDownArgs& a);
void BlurDownRowAvx2(const BlurDownArgs& a);
void ContourRowBaseline(float* values, size_t count, const float* table);
void ContourRowAvx2(float* values, size_t count, const float* table);
void ContourLinearRowBaseline(float* values, size_t count);
void ContourLinearRowAvx2(float* values, size_t count);
void BoxMiddle4Baseline(const BoxMiddleArgs& a);
void BoxMiddle4Avx2(const BoxMiddleArgs& a);
void NearColumnsRowBaseline(const NearColumnsArgs& a);
void NearColumnsRowAvx2(const NearColumnsArgs& a);
void NearCountRowBaseline(const int32_t* f, int32_t* count, int32_t w, int32_t reach);
void NearCountRowAvx2(const int32_t* f, int32_t* count, int32_t w, int32_t reach);
void NearClassesRowBaseline(const NearClassesArgs& a);
void NearClassesRowAvx2(const NearClassesArgs& a);

}  // namespace psdcomp
