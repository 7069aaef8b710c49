// The folders of a document. A folder is two records: the divider that
// closes it lies below its contents and the record that opens it, carrying
// its name, visibility, opacity and blend mode, lies above them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "psd/scan.h"

namespace psdcomp {

// A record's place among the folders, by record index (0 = bottom).
struct TreePlace {
  int32_t parent = -1;  // the folder holding it, -1 at the top level
  int32_t depth = 0;    // how many folders hold it
  bool visible = true;  // as the editor shows it: its own flag and every folder above it
  // A folder's contents, records first .. last (none when last < first); a
  // folder whose divider is missing holds everything below it.
  int32_t first = 0, last = -1;
};

// Folders whose dividers do not match (a divider with no folder open) are
// read as the editor does: the stray divider is a record of its own.
std::vector<TreePlace> BuildTree(const std::vector<PsdLayerRecord>& records);

// A blend mode key's usual name ("normal", "multiply", "pass through"), or
// the key itself when unknown.
std::string BlendName(std::string_view key);

// "layer", "text layer", ..., "group", "group end".
std::string_view KindName(PsdKind kind);

// A document's colour mode by the header's number ("RGB", "grayscale",
// "CMYK", ...), "mode N" for a number the format does not have.
std::string ColorModeName(uint16_t mode);

}  // namespace psdcomp
