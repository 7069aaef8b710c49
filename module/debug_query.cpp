// Debug-information query. Placeholder: answers 0 until the tables exist.
#include <stdint.h>

#include "module/abi.h"

extern "C" {

ZINTO_EXPORT uint64_t FlattenDebugQuery(int32_t query) ZINTO_NAME("zinto.debug_query." ZINTO_MODULE_FLATTEN);
uint64_t FlattenDebugQuery(int32_t) { return 0; }

ZINTO_EXPORT uint64_t ConvertDebugQuery(int32_t query) ZINTO_NAME("zinto.debug_query." ZINTO_MODULE_CONVERT);
uint64_t ConvertDebugQuery(int32_t) { return 0; }

ZINTO_EXPORT uint64_t DebugQuery(int32_t kind, int32_t query) ZINTO_NAME("zinto.debug_query");
uint64_t DebugQuery(int32_t, int32_t) { return 0; }
}
