// One pixel at a time: the lanes the blend kernels (render/blend_kernels.h)
// run on where the processor has no AVX2, and the reference the AVX2 lanes
// are tested against. Every operation does what its AVX2 twin does in each
// lane: Min and Max return the second operand unless the first is strictly
// smaller (larger), Select picks whole values, float to int truncates.
#pragma once

#include <cmath>
#include <cstdint>

namespace psdcomp::lanes1 {

struct M {
  bool v;
};
struct I {
  int32_t v;
  I() = default;
  I(int32_t x) : v(x) {}  // NOLINT: a constant in every lane
};
struct F {
  float v;
  F() = default;
  F(float x) : v(x) {}  // NOLINT: a constant in every lane
};

inline M operator&(M a, M b) { return {a.v && b.v}; }
inline M operator|(M a, M b) { return {a.v || b.v}; }
inline M operator!(M a) { return {!a.v}; }

inline I operator+(I a, I b) { return a.v + b.v; }
inline I operator-(I a, I b) { return a.v - b.v; }
inline I operator*(I a, I b) { return a.v * b.v; }
inline I operator&(I a, I b) { return a.v & b.v; }
inline I operator|(I a, I b) { return a.v | b.v; }
inline I Shl(I a, int n) { return static_cast<int32_t>(static_cast<uint32_t>(a.v) << n); }
inline I Shr(I a, int n) { return static_cast<int32_t>(static_cast<uint32_t>(a.v) >> n); }
inline M operator==(I a, I b) { return {a.v == b.v}; }
inline M operator>(I a, I b) { return {a.v > b.v}; }
inline I Min(I a, I b) { return a.v < b.v ? a : b; }
inline I Max(I a, I b) { return a.v > b.v ? a : b; }
inline I Select(M m, I a, I b) { return m.v ? a : b; }

inline F operator+(F a, F b) { return a.v + b.v; }
inline F operator-(F a, F b) { return a.v - b.v; }
inline F operator*(F a, F b) { return a.v * b.v; }
inline F operator/(F a, F b) { return a.v / b.v; }
inline M operator==(F a, F b) { return {a.v == b.v}; }
inline M operator<(F a, F b) { return {a.v < b.v}; }
inline M operator<=(F a, F b) { return {a.v <= b.v}; }
inline M operator>(F a, F b) { return {a.v > b.v}; }
inline F Min(F a, F b) { return a.v < b.v ? a : b; }
inline F Max(F a, F b) { return a.v > b.v ? a : b; }
inline F Select(M m, F a, F b) { return m.v ? a : b; }
inline F Abs(F a) { return std::fabs(a.v); }
inline F Floor(F a) { return std::floor(a.v); }
inline F Sqrt(F a) { return std::sqrt(a.v); }
inline F ToF(I a) { return static_cast<float>(a.v); }
inline I ToI(F a) { return static_cast<int32_t>(a.v); }  // truncates; callers keep a in int range

struct Lanes {
  using M = lanes1::M;
  using I = lanes1::I;
  using F = lanes1::F;
  static constexpr int kWidth = 1;
  static I Load(const uint32_t* p) { return static_cast<int32_t>(*p); }
  static I LoadBytes(const uint8_t* p) { return *p; }
  static void Store(uint32_t* p, I a) { *p = static_cast<uint32_t>(a.v); }
  static bool All(M m) { return m.v; }
};

}  // namespace psdcomp::lanes1
