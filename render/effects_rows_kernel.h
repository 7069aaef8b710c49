// The bodies of render/effects_rows.h, compiled once for each form: without
// branches in the loops over pixels, each step the same operation in the
// same order as one pixel at a time, so that the compiler lays them over
// vector lanes of either width and the values stay the same (no FMA, no
// contraction). What a pixel is not given (a null colour, alpha or cover
// row) picks a loop of its own rather than a multiplication by one.
#pragma once

#include <algorithm>
#include <cstdint>

#include "render/effects_rows.h"

namespace psdcomp {
namespace {

template <bool kAlpha, bool kColors, bool kCover>
void PartRowOf(const PartRowArgs& a) {
  uint32_t* const src = a.src;
  const float* const alpha = a.alpha;
  const uint32_t* const colors = a.colors;
  const uint8_t* const cover = a.cover;
  const double opacity = a.opacity;
  const uint32_t color = a.color;
  for (size_t i = 0; i < a.count; ++i) {
    double v = (kAlpha ? static_cast<double>(alpha[i]) : 1.0) * opacity;
    if constexpr (kCover) v *= static_cast<double>(static_cast<int32_t>(cover[i])) / 255.0;
    const double c = std::min(std::max(v, 0.0), 1.0) * 255 + 0.5;
    src[i] = (kColors ? colors[i] : color) | static_cast<uint32_t>(static_cast<int32_t>(c)) << 24;
  }
}

void PartRowAll(const PartRowArgs& a) {
  const int k = (a.alpha ? 4 : 0) | (a.colors ? 2 : 0) | (a.cover ? 1 : 0);
  switch (k) {
    case 0: return PartRowOf<false, false, false>(a);
    case 1: return PartRowOf<false, false, true>(a);
    case 2: return PartRowOf<false, true, false>(a);
    case 3: return PartRowOf<false, true, true>(a);
    case 4: return PartRowOf<true, false, false>(a);
    case 5: return PartRowOf<true, false, true>(a);
    case 6: return PartRowOf<true, true, false>(a);
    default: return PartRowOf<true, true, true>(a);
  }
}

template <bool kCover>
double LayOverWeight(const LayOverArgs& args, size_t i) {
  const double t = static_cast<double>(args.alpha[i]) * args.opacity;
  if constexpr (kCover) return t * (static_cast<double>(static_cast<int32_t>(args.cover[i])) / 255.0);
  return t;
}

// Pixels i0 .. i1 - 1 where no weight lies strictly between 0 and 1.
template <bool kCover>
void LayOverWhole(const LayOverArgs& args, size_t i0, size_t i1) {
  for (size_t i = i0; i < i1; ++i) {
    const double t = LayOverWeight<kCover>(args, i);
    const uint32_t b = args.line[i], o = args.group[i];
    args.line[i] = t <= 0 ? b : (o >> 24) == 0 ? 0 : o;
  }
}

template <bool kCover>
void LayOverMix(const LayOverArgs& args, size_t i0, size_t i1) {
  uint32_t* const line = args.line;
  const uint32_t* const group = args.group;
  for (size_t i = i0; i < i1; ++i) {
    const double t = LayOverWeight<kCover>(args, i);
    const uint32_t b = line[i], o = group[i];
    // Between 0 and 1 (where t is neither, the mix below is not used).
    const double k = std::min(std::max(t, 0.0), 1.0);
    const double ab = static_cast<double>(static_cast<int32_t>(b >> 24)) / 255.0;
    const double ao = static_cast<double>(static_cast<int32_t>(o >> 24)) / 255.0;
    const double a = ab + (ao - ab) * k;
    const double inverse = 1 / (a > 0 ? a : 1.0);
    uint32_t out = static_cast<uint32_t>(static_cast<int32_t>(a * 255 + 0.5)) << 24;
    for (int c = 0; c < 3; ++c) {
      const double cb = static_cast<double>(static_cast<int32_t>(b >> (8 * c) & 255)) * ab;
      const double co = static_cast<double>(static_cast<int32_t>(o >> (8 * c) & 255)) * ao;
      const double v = std::min(std::max((cb + (co - cb) * k) * inverse + 0.5, 0.0), 255.0);
      out |= static_cast<uint32_t>(static_cast<int32_t>(v)) << (8 * c);
    }
    const uint32_t whole = (o >> 24) == 0 ? 0 : o;
    line[i] = t <= 0 ? b : t >= 1 ? whole : a <= 0 ? 0 : out;
  }
}

// By blocks of pixels: those without a weight strictly between 0 and 1
// (the layer's transparent and opaque parts) skip the mix.
template <bool kCover>
void LayOverRowOf(const LayOverArgs& args) {
  constexpr size_t kBlock = 32;
  for (size_t i0 = 0; i0 < args.count; i0 += kBlock) {
    const size_t i1 = std::min(args.count, i0 + kBlock);
    bool mixes = false;
    for (size_t i = i0; i < i1; ++i) {
      const double t = LayOverWeight<kCover>(args, i);
      mixes |= t > 0 && t < 1;
    }
    (mixes ? LayOverMix<kCover> : LayOverWhole<kCover>)(args, i0, i1);
  }
}

void LayOverRowAll(const LayOverArgs& a) { a.cover ? LayOverRowOf<true>(a) : LayOverRowOf<false>(a); }

void BlurDownRowAll(const BlurDownArgs& a) {
  double* __restrict const sum = a.sum;
  float* __restrict const out = a.out;
  const float* __restrict const enter = a.enter;
  const float* __restrict const leave = a.leave;
  const float scale = a.scale;
  if (!enter) {
    for (size_t x = 0; x < a.count; ++x) out[x] = static_cast<float>(sum[x]) * scale;
    return;
  }
  for (size_t x = 0; x < a.count; ++x) {
    out[x] = static_cast<float>(sum[x]) * scale;
    sum[x] += static_cast<double>(enter[x] - leave[x]);
  }
}

void BoxMiddle4All(const BoxMiddleArgs& a) {
  for (int32_t i = a.from; i < a.to; ++i) {
    for (int r = 0; r < 4; ++r) {
      a.out[r][i] = static_cast<float>(a.sum[r]) * a.scale;
      a.sum[r] += static_cast<double>(a.in[r][i + a.after + 1] - a.in[r][i - a.before]);
    }
  }
}

void ContourRowAll(float* values, size_t count, const float* table) {
  for (size_t i = 0; i < count; ++i) {
    const float x = std::min(std::max(values[i], 0.0f), 1.0f) * 255.0f;
    const int32_t k = static_cast<int32_t>(x);
    const float f = x - static_cast<float>(k);
    values[i] = table[k] + (table[k + 1] - table[k]) * f;
  }
}

// ContourRowAll with the straight contour's table, min(1, i / 255).
void ContourLinearRowAll(float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float x = std::min(std::max(values[i], 0.0f), 1.0f) * 255.0f;
    const int32_t k = static_cast<int32_t>(x);
    const float f = x - static_cast<float>(k);
    const float low = std::min(1.0f, static_cast<float>(k) / 255.0f);
    const float high = std::min(1.0f, static_cast<float>(k + 1) / 255.0f);
    values[i] = low + (high - low) * f;
  }
}

}  // namespace
}  // namespace psdcomp
