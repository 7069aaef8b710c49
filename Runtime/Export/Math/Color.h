#pragma once

namespace zinto {

// Four single-precision channels; 1.0 stands for the byte 255. F is `float`
// for one pixel, Float8 for eight or Float16 for sixteen (which carries
// every channel scaled by 2^32; importer/BlendOver16.h).
template <class F>
struct ColorOf {
  F r, g, b, a;
};

using Color = ColorOf<float>;

}  // namespace zinto
