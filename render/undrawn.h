// What the renderer does not draw of a document, said before anything is
// decoded: per record (Layer::unreproduced) and in one line for the whole
// (Document::unreproduced).
#pragma once

#include "psd/document.h"

namespace psdcomp {

void NoteUndrawn(Document& doc);

}  // namespace psdcomp
