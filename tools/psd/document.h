// A layered document as the importer hands it to the library: the layers
// decoded to straight-alpha RGBA, each placed at its rectangle of the
// document. RGB and grayscale documents of 8 and 16 bits per channel are
// decoded by the tool's own decoder (psd/decode.h), others by Magick++.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "psd/scan.h"
#include "zinto/host/jobs.h"

namespace psdcomp {

// RGBA pixels as little-endian words (r in the low byte), row-major.
using Pixels = std::vector<uint32_t>;

struct Layer {
  std::string name;  // control characters escaped (Printable)
  zinto::host::Rect rect;  // document column and row of its first pixel, its size
  Pixels pixels;           // rect.width x rect.height, top row first (bottom row first in a bottomUp document)
};

struct Document {
  std::string path;
  int32_t width = 0, height = 0;
  std::vector<Layer> layers;       // bottom to top; hidden layers are left out
  bool bottomUp = false;           // each layer's rows bottom row first
  Pixels composite;                // when decoded by Magick++: the composite stored in the file
  Pixels imageMagickFlatten;       // when asked for: ImageMagick's flatten of the layers
  std::vector<std::string> notes;  // what the tool left out or changed, one line each
};

struct LoadOptions {
  // Also decode the document with Magick++, for its stored composite and
  // ImageMagick's flatten of the layers.
  bool imageMagickFlatten = false;
  bool imageMagickLayers = false;  // the layers from Magick++ too, whatever the document
  bool bottomUp = false;           // rows bottom row first where the tool's decoder decodes them
  int threads = 1;                 // workers of the tool's decoder
  std::function<void(double fraction)> progress = {};  // while decoding; from any thread, one call at a time
  // A file larger than this is not read.
  std::optional<uint64_t> memoryLimit = {};
  // Called after the structure scan, before any pixel is decoded, with the
  // bytes that loading the document holds (LoadMemory): the caller checks
  // what it asks of the document and the memory it needs, throwing Error.
  std::function<void(const PsdLayout& layout, uint64_t loadMemory)> beforeDecode = {};
};

// Reads, checks and decodes a PSD or PSB file. Throws Error with one line
// naming the file and what is wrong with it.
Document LoadDocument(const std::string& path, const LoadOptions& options = {});

// The bytes that LoadDocument holds at its peak for a document of this
// layout and file size: the file, the decoder's images and the layers.
uint64_t LoadMemory(const PsdLayout& layout, uint64_t fileSize, const LoadOptions& options);

// The rectangles of the layers that the loaded document will hold, in its
// numbering (Document::layers), from the scan alone.
std::vector<zinto::host::Rect> LayerRects(const PsdLayout& layout);

}  // namespace psdcomp
