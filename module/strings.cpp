/*
 * Expands the string list into the definitions of the arrays its header declares.
 */
#include "module/strings.h"

namespace zinto::strings {

#define ZINTO_DEFINE_STRING(symbol, hex, text) const char symbol[sizeof(text)] = text;
ZINTO_STRINGS(ZINTO_DEFINE_STRING)
#undef ZINTO_DEFINE_STRING

}  // namespace zinto::strings
