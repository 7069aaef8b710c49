// How close a flatten is to the picture the editor saved with the document
// (its stored composite), graded the one way the tool, the fidelity report
// and the Python module all use, and drawn as a heat map of where they part.
//
// Both images are compared per channel on premultiplied 8-bit values
// (colour times alpha / 255, rounded), in 8-bit steps. A composite stored
// without alpha (three channels for RGB, one for grayscale) was laid over
// white by the editor, so the flatten is laid over white first (and both
// alphas are then full).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "psd/document.h"

namespace psdcomp {

enum class GradeLevel : uint8_t {
  kExact,  // no channel of any pixel more than 2 steps off
  kClose,  // at most 0.5 % of the pixels more than 8 steps off, mean at most 0.5 step
  kOff,    // anything else
};

struct Grade {
  GradeLevel level = GradeLevel::kOff;
  int max = 0;          // the largest difference of any channel of any pixel, in steps
  double mean = 0;      // over the four channels of every pixel, in steps
  double farShare = 0;  // the fraction of the pixels with a channel more than 8 steps off
};

// Grades `flatten` (straight alpha) against `reference` (straight alpha, the
// stored composite as decoded: opaque when the document stores no alpha).
// Images of different sizes are off.
Grade GradeAgainst(std::span<const uint32_t> flatten, std::span<const uint32_t> reference, bool referenceHasAlpha);

// "exact", "close" or "off".
const char* GradeName(GradeLevel level);

// "close (max 3, mean 0.01, 0.02 % of pixels > 8 steps)".
std::string Describe(const Grade& grade);

// Whether the stored composite can be graded against, and how far it is to
// be trusted as what the editor showed.
struct Reference {
  enum class Trust : uint8_t {
    kNone,     // the editor saved no composite
    kInDoubt,  // one is stored, but readers do not agree on what it shows
    kTrusted,
  };
  Trust trust = Trust::kTrusted;
  std::string why;        // for kNone and kInDoubt: "saved without its composite", "CMYK colour mode"
  bool hasAlpha = false;  // the merged image has a channel beyond its colours, read as its alpha
};

// From the header, the image resources and the layer count of a scanned
// document: a document saved without its composite still stores a merged
// image (blank, or the editor's stand-in), and says so in its version-info
// resource; in CMYK, Lab, duotone and multichannel documents the picture
// shown depends on colour conversions no reader reproduces; and an extra
// channel the document does not mark as the merged transparency may be a
// saved selection, which some readers take for alpha and others do not.
Reference ReferenceOf(const PsdLayout& layout);

// Whether a picture that is the stored composite `composite` would change
// were the merged image's channels all zero (transparent, or black where it
// has no alpha), on the grade's premultiplied values: whether a flatten
// that takes its picture from the composite is caught doing so.
bool ChangesWhenBlanked(std::span<const uint32_t> composite, bool hasAlpha);

// The heat map of where and how much `flatten` differs from `reference`:
// every pixel's largest channel difference (on the grade's values) over a
// dimmed grayscale copy of the reference: 0 steps the gray, 1-2 blue, 3-8
// green, 9-32 yellow, 33 and more red; a small document is scaled up by a
// whole factor, and a legend strip of the five colours and their step
// ranges lies below the picture.
struct DifferenceImage {
  int32_t width = 0, height = 0;
  Pixels pixels;  // straight alpha (opaque), top row first
};
DifferenceImage DrawDifference(std::span<const uint32_t> flatten, std::span<const uint32_t> reference,
                               bool referenceHasAlpha, int32_t width, int32_t height);

// The bytes that DrawDifference and writing its PNG hold.
uint64_t DifferenceMemory(int64_t width, int64_t height);

}  // namespace psdcomp
