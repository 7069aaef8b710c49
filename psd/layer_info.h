// What an editor stores in the tagged blocks after a layer record's name:
// the Unicode name, the section divider that makes a record a folder's
// opening or closing marker, fill opacity, the blocks that tell a text,
// shape, smart object, fill or adjustment layer, and the layer effects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "psd/scan.h"

namespace psdcomp {

// Fills in `record` from its additional layer information (`blocks`, the
// bytes after the legacy name). Blocks it does not know are skipped; a block
// it cannot read leaves what it would have told at its default (an effects
// block it cannot read sets effectsUnread), so that the rest of the document
// still reads. `version` 2 (PSB) gives some blocks 8-byte lengths.
void ReadLayerInfoBlocks(std::span<const uint8_t> blocks, int version, PsdLayerRecord& record);

// A legacy (Pascal) layer name as UTF-8: kept when it already is valid
// UTF-8, else read as Latin-1.
std::string LegacyName(std::string_view bytes);

// Big-endian UTF-16 as UTF-8; unpaired surrogates become U+FFFD and
// trailing NULs are dropped.
std::string Utf16ToUtf8(std::span<const uint8_t> bigEndian);

}  // namespace psdcomp
