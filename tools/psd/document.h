// A layered document as the importer hands it to the library: every layer
// record with its place among the folders, and the pixels of those the
// editor shows, decoded to straight-alpha RGBA at their rectangle of the
// document, with their opacity and fill opacity applied.
#pragma once

#include <cstdint>
#include <functional>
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
  // What is laid: rect.width x rect.height, top row first. Empty when the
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
  Pixels composite;           // the composite stored in the file
  Pixels imageMagickFlatten;  // when asked for: ImageMagick's flatten of the document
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
  bool imageMagickFlatten = false;
  std::function<void(double fraction)> progress = {};  // while decoding
};

// The decoded pixels of a document: its stored composite and, per record,
// the layer's channels as straight-alpha RGBA, its layer mask applied but
// not its opacity (empty for a record without pixels).
struct DecodedPixels {
  Pixels composite;
  std::vector<Pixels> layers;
};

// Decodes the pixels of a document read by ReadDocument. Throws Error (bad
// input) naming the document when the data cannot be decoded.
DecodedPixels DecodePixels(const Document& doc, const std::function<void(double)>& progress);

// Reads and checks a PSD or PSB file: its records and folders, no pixels.
// Throws Error with one line naming the file and what is wrong with it.
Document ReadDocument(const std::string& path);

// Decodes the pixels of the layers the editor shows, with their opacities,
// and the stored composite; drops the file's bytes.
void DecodeDocument(Document& doc, const LoadOptions& options = {});

// ReadDocument and DecodeDocument.
Document LoadDocument(const std::string& path, const LoadOptions& options = {});

}  // namespace psdcomp
