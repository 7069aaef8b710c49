// Source over destination on straight alpha, in single precision, rounded
// back to bytes. One definition for one pixel (F = float, words uint32_t) and
// for eight (F = Float8, words Int8).
#pragma once

#include "Runtime/Export/Math/Color32.h"

namespace zinto {

template <class F>
ZINTO_INLINE ColorOf<F> BlendOverColor(const ColorOf<F>& S, const ColorOf<F>& D) {
  const F zero = Splat<F>(0.0f);
  const F one = Splat<F>(1.0f);
  const F t = D.a * (one - S.a);            // the destination's weight, one factor
  const F A = S.a + t;                      // result alpha
  const F k = Select(A > zero, one / A, one);  // A is 0 only when both alphas are
  return {((S.r * S.a) + (D.r * t)) * k, ((S.g * S.a) + (D.g * t)) * k, ((S.b * S.a) + (D.b * t)) * k, A};
}

template <class F>
ZINTO_INLINE typename LanesOf<F>::Word BlendOver(typename LanesOf<F>::Word source,
                                                 typename LanesOf<F>::Word destination) {
  return ToColor32<F>(BlendOverColor<F>(ToColor<F>(source), ToColor<F>(destination)));
}

ZINTO_INLINE uint32_t BlendOver1(uint32_t source, uint32_t destination) {
  return BlendOver<float>(source, destination);
}
ZINTO_INLINE Int8 BlendOver8(Int8 source, Int8 destination) { return BlendOver<Float8>(source, destination); }

}  // namespace zinto
