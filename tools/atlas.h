// What `psdcomp atlas` writes: the shown layers and folders of one or more
// documents, each drawn as `groups` draws it (render/render.h) and cut to
// its pixels that are not fully transparent, packed into pages
// (tools/pack.h): atlas-K.png, beside each the sprite sheet atlas-K.json in
// the JSON-hash layout that engines load, and atlas.manifest.json, which
// places every sprite in its document.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groups.h"
#include "output/output.h"
#include "pack.h"
#include "psd/document.h"
#include "render/composite.h"

namespace psdcomp {

inline constexpr std::string_view kAtlasManifestFile = "atlas.manifest.json";

struct AtlasOptions {
  PackLimits pack;
  int32_t extrude = 0;  // each sprite's border pixels repeated this many times around it
  bool trim = true;     // each sprite cut to its pixels that are not fully transparent
  bool clip = false;    // each sprite cut to the document's canvas
  bool operator==(const AtlasOptions&) const = default;
};

// The images of `doc` that become sprites: those PlanGroups plans for its
// shown layers and folders as `selection` takes them, never the canvas;
// with `choices`, only those inside the folders and ranges chosen (a
// folder with all it holds). Throws as PlanGroups does for a choice the
// document does not have.
GroupsPlan PlanSprites(const Document& doc, std::span<const GroupChoice> choices, GroupSelection selection);

// Per document of the run, what its sprites' names start with: nothing for
// one document, else its file name without ".psd", made safe as a file
// name and unique among them (compared case-blind, "doc (2)" for a second
// doc.psd), and '/'.
std::vector<std::string> SpritePrefixes(std::span<const std::string> paths);

struct Sprite {
  size_t document = 0;  // among the run's documents
  int32_t record = -1;
  std::string name;                  // the prefix and the image's file in `groups`, without ".png"
  std::string label;                 // "doc.psd: layer 3 'sky'", for messages
  std::string layer, kind;           // the record's own name and kind
  std::vector<std::string> folders;  // the names of the folders above it
  zinto::host::Rect rect;            // where its whole image lies in the document
  zinto::host::Rect kept;            // the region of it in the atlas, relative to `rect`
  Pixels pixels;                     // kept.width x kept.height
  Reservation memory;                // what `pixels` hold
};

// Appends to `sprites` one per image of `plan` (`converted.groups` in plan
// order) with pixels left after the cuts `options` ask for, each cut on up
// to `threads` workers and reserved under `budget`; the images' pixels are
// given back once cut. Returns a note naming the images that keep no
// pixel, empty when there are none.
std::string CutSprites(const Document& doc, size_t document, const std::string& prefix, const GroupsPlan& plan,
                       Converted&& converted, const AtlasOptions& options, int threads, MemoryBudget* budget,
                       std::vector<Sprite>& sprites);

// Each sprite with its extrusion, packed. Throws Error (bad input) naming
// the first sprite that no page holds, before anything is written.
Packing PackSprites(std::span<const Sprite> sprites, const AtlasOptions& options);

struct AtlasDocument {
  std::string path;
  int32_t width = 0, height = 0;
};

struct AtlasWritten {
  std::vector<std::string> lines;  // one per file written, for after the folder's commit
  int64_t spritePixels = 0, pagePixels = 0;
};

// Lays the sprites on their pages (giving back each sprite's pixels once
// laid) and writes into `folder` the pages, laid and encoded on
// `png.threads` workers, their sprite sheets and the manifest.
AtlasWritten WriteAtlas(std::span<const AtlasDocument> documents, std::vector<Sprite>& sprites, const Packing& packing,
                        const AtlasOptions& options, OutputFolder& folder, const PngWriting& png);

// The file names of page `page`: atlas-K.png and atlas-K.json.
std::string PageImageFile(size_t page);
std::string PageDataFile(size_t page);

}  // namespace psdcomp
