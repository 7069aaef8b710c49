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

struct Document {
  std::string path;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> file;  // the file's bytes, kept for decoding
  PsdLayout layout;           // its header, merged image and sizes; the records are in `layers`
  std::vector<Layer> layers;  // every record, by record index: 0 is the bottom
  bool bottomUp = false;      // each layer's rows bottom row first
  Pixels composite;           // when asked for (and always without layers): the composite stored in the file
  Pixels imageMagickFlatten;  // when asked for: ImageMagick's flatten of the document
  std::string imageMagickFailure;  // instead, when ImageMagick cannot read a document the tool's decoder reads: why
  // One line for all that the library does not reproduce ("not drawn: 4 drop
  // shadows; laid as normal: 1 Color layer"), empty when it reproduces all.
  std::string unreproduced;

  // "doc.psd: layer 3 'sky'", for messages.
  std::string LayerName(size_t index) const;
  // The names of the folders above record `index`, outermost first.
  std::vector<std::string> FolderPath(size_t index) const;
  // Where the record's image lies: a layer's rectangle; for a folder the
  // union of its drawn layers' (empty when none is drawn).
  zinto::host::Rect ImageRect(size_t index) const;
};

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
// start as a PSD or is larger than `memoryLimit`, before it is read whole.
Document ReadDocument(const std::string& path, std::optional<uint64_t> memoryLimit = {});

// The bytes that DecodeDocument holds at its peak, the file's included.
uint64_t DecodeMemory(const Document& doc, const LoadOptions& options);

// Decodes the pixels of the layers the editor shows (Layer::drawn), with
// their opacities and masks, and what `options` asks for; drops the file's
// bytes. Throws Error (bad input) naming the document when the data cannot
// be decoded.
void DecodeDocument(Document& doc, const LoadOptions& options = {});

// ReadDocument and DecodeDocument.
Document LoadDocument(const std::string& path, const LoadOptions& options = {});

}  // namespace psdcomp
