// A layered document as the importer hands it to the library: every layer
// record with its place among the folders, and the pixels of those the
// editor shows, decoded to straight-alpha RGBA at their rectangle of the
// document, with their opacity, fill opacity and layer mask applied. The
// tool's own decoder (psd/decode.h, psd/merged.h) decodes the layers and the
// stored composite of every colour mode and depth the editor writes, Magick++
// the rest (and ImageMagick's flatten, for comparing).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "psd/budget.h"
#include "psd/effects.h"
#include "psd/scan.h"
#include "psd/tree.h"
#include "zinto/host/jobs.h"

namespace psdcomp {

// RGBA pixels as little-endian words (r in the low byte), row-major.
using Pixels = std::vector<uint32_t>;

struct Layer {
  PsdLayerRecord record;   // as stored: name, flags, opacities, blend mode, kind, effects, channels
  TreePlace place;         // among the folders
  zinto::host::Rect rect;  // document column and row of its first pixel, its size
  // What is laid: rect.width x rect.height, top row first (bottom row first
  // in a bottomUp document). Empty when the
  // layer adds nothing: hidden (itself or by a folder), without pixels, a
  // folder's record or an adjustment layer.
  Pixels pixels;
  // The layer mask of a shown folder (over its composite), adjustment
  // layer (over what it changes), bare layer whose mask hides its effects,
  // layer whose mask is feathered (featherApart) or clipping base whose
  // transparency does not shape it (its mask in its pixels too): coverage
  // over maskRect, maskDefault outside it, without its density and feather.
  // Empty without one; another layer's mask is in its pixels.
  std::vector<uint8_t> mask;
  zinto::host::Rect maskRect;
  uint8_t maskDefault = 255;
  // Its effects, read when it is decoded. A layer with effects to draw
  // (effects.drawn()) that the tool's own decoder decodes is `bare`: its
  // pixels hold neither its opacity nor its fill opacity, which the
  // renderer applies as it draws the effects; and when its layer mask
  // hides the effects, the mask is not in its pixels but in `mask`. So is
  // a clipping base below 100 % opacity or fill (IsClippingBase), whose
  // transparency without them clips the layers above it, and a layer whose
  // fill is inside its mode's formula (FillInsideBlend).
  LayerEffects effects;
  bool bare = false;
  // Its layer mask is feathered (PsdMask::feather): not in its pixels but in
  // `mask`, unblurred, for the renderer to blur and apply. Not for a layer
  // with effects, whose pixels hold the mask unfeathered.
  bool featherApart = false;
  // What of it the library does not reproduce ("drop shadow not drawn").
  std::vector<std::string> unreproduced;

  const std::string& name() const { return record.name; }
  bool isFolder() const { return record.kind == PsdKind::kFolder; }
  // Whether its pixels are laid: shown, with pixels, and an image (not a
  // folder's record or an adjustment).
  bool drawn() const {
    return place.visible && rect.width > 0 && rect.height > 0 && record.kind != PsdKind::kFolder &&
           record.kind != PsdKind::kFolderEnd && record.kind != PsdKind::kAdjustment;
  }
};

// A rectangle of the document's coordinates that may pass what 32-bit
// sizes hold: the union of far-apart layers.
struct Bounds {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

struct Document {
  std::string path;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> file;  // the file's bytes, kept for decoding
  PsdLayout layout;           // its header, merged image and sizes; the records are in `layers`
  std::vector<Layer> layers;  // every record, by record index: 0 is the bottom
  bool bottomUp = false;      // each layer's rows bottom row first
  Pixels composite;           // when asked for (and always without layers): the composite stored in the file
  Pixels imageMagickFlatten;  // when asked for: ImageMagick's flatten of the document
  // Why ImageMagick has no flatten of the document (it failed to read it),
  // when the tool decodes the layers itself; empty when it has one.
  std::string imageMagickFailure;
  // The document has layers but ImageMagick read no image of one: its
  // flatten is the stored composite.
  bool imageMagickReadNoLayers = false;
  // One line for all that the renderer does not draw ("not drawn: 4 drop
  // shadows; not applied: 1 vibrance adjustment layer"), empty when it
  // draws all; filled in by NoteUndrawn (render/undrawn.h).
  std::string unreproduced;
  // The memory its buffers hold (the file's bytes, then the pixels), under
  // the budget it was read with.
  Reservation memory;

  // "doc.psd: layer 3 'sky'", for messages.
  std::string LayerName(size_t index) const;
  // The names of the folders above record `index`, outermost first.
  std::vector<std::string> FolderPath(size_t index) const;
  // Where the record's image lies: a layer's rectangle; for a folder the
  // union of its drawn layers' (empty when none is drawn), which may be
  // larger than any one image can be.
  Bounds ImageBounds(size_t index) const;
  // The same as the rectangle of one image to draw: throws Error (bad
  // input) when it is too large for the library's 32-bit pixel indexing.
  zinto::host::Rect ImageRect(size_t index) const;
};

// Whether the record's blend mode is one of the eight whose fill the editor
// applies inside the mode's formula, not to the layer's alpha (color burn,
// linear burn, color dodge, linear dodge, vivid light, linear light, hard
// mix, difference: render/blend_modes.h, FillInsideFormula): a layer of
// them with its fill below 100 % is decoded bare.
bool FillInsideBlend(const PsdLayerRecord& record);

// Whether record j is a clipping base: the next record above it in its
// folder (a folder's opening record standing for the whole folder) is
// clipped.
bool IsClippingBase(const Document& doc, size_t j);

// Whether DecodeDocument decodes the layer bare (Layer::bare): a shown layer
// with effects to draw, of a document the tool's own decoder reads, decoded
// top row first with the tool's decoder.
bool DecodesBare(const PsdLayout& layout, const Layer& layer, const LayerEffects& effects);

struct LoadOptions {
  bool imageMagickFlatten = false;  // ImageMagick's own flatten of the document, for comparing
  bool storedComposite = false;     // the composite stored in the file
  bool imageMagickLayers = false;   // the layers from Magick++, whatever the document
  bool bottomUp = false;            // rows bottom row first where the tool's decoder decodes them
  int threads = 1;                  // workers of the tool's decoder
  std::function<void(double fraction)> progress = {};  // while decoding; from any thread, one call at a time
};

// Reads and checks a PSD or PSB file: its records and folders, no pixels.
// Throws Error with one line naming the file and what is wrong with it. A
// file that is not a regular one is refused, and so is one that does not
// start as a PSD or whose bytes `budget` (if any) cannot hold, before it is
// read whole.
Document ReadDocument(const std::string& path, MemoryBudget* budget = nullptr);

// Decodes the pixels of the layers the editor shows (Layer::drawn), with
// their opacities and masks, and what `options` asks for; drops the file's
// bytes. Throws Error (bad input) naming the document when the data cannot
// be decoded, or when its buffers would pass the limit of the budget the
// document was read with.
void DecodeDocument(Document& doc, const LoadOptions& options = {});

// ReadDocument and DecodeDocument.
Document LoadDocument(const std::string& path, const LoadOptions& options = {});

}  // namespace psdcomp
