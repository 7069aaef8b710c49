// Adjustment layers: what each does to the colours below it. The renderer
// applies one to what lies under it inside its folder (or its clipping
// base), through its masks, at its opacity, in its blend mode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "psd/scan.h"

namespace psdcomp {

class Adjustment {
 public:
  virtual ~Adjustment() = default;
  // Adjusts the colour of `count` straight-alpha RGBA words in place; the
  // alpha stays as it is.
  virtual void Apply(uint32_t* pixels, int32_t count) const = 0;
  // Its name and main settings, for `info` and the manifest ("invert").
  virtual std::string Describe() const = 0;
};

// The adjustment a record holds, read from its tagged blocks; null when it
// holds none the renderer applies (an adjustment layer then changes nothing
// and is named in the note of what is not drawn).
std::unique_ptr<Adjustment> ReadAdjustment(const PsdLayerRecord& record, const PsdLayout& layout);

}  // namespace psdcomp
