#pragma once

namespace zinto {

// Four single-precision channels; 1.0 stands for the byte 255. F is `float`
// for one pixel or Float8 for eight.
template <class F>
struct ColorOf {
  F r, g, b, a;
};

using Color = ColorOf<float>;

}  // namespace zinto
