// Debug-information query: constants and the addresses of each module's
// read-only tables, packed at compile time (debug_tables.h). Needs no
// initialisation and keeps no state, so any thread may call it at any time.
#include <stdint.h>

#include "module/abi.h"
#include "module/debug_tables.h"

namespace zinto::debug {
namespace {

constexpr Tables kFlattenTables = Pack(kFlattenModule);
constexpr Tables kConvertTables = Pack(kConvertModule);

static_assert(RunsAreContiguous(kFlattenTables) && RunsAreContiguous(kConvertTables));
static_assert(PathOffsetsChain(kFlattenTables) && PathOffsetsChain(kConvertTables));

// One case per query code: a count, or the offset of a table within the
// module's tables.
struct Case {
  bool isAddress;
  int32_t value;
};

constexpr int32_t kCaseCount = 12;

constexpr Case kCases[kCaseCount] = {
    {false, kMethodCount},           // 0
    {false, kFileCount},             // 1
    {false, kLineEntryCount},        // 2
    {true, kLayout.methodFiles},     // 3
    {true, kLayout.methodRecords},   // 4
    {true, kLayout.pathOffsets},     // 5
    {true, kLayout.pathBlob},        // 6
    {true, kLayout.lineEntries},     // 7
    {true, kLayout.moduleId},        // 8
    {true, kLayout.methodIds},       // 9
    {true, kLayout.fileValues},      // 10
    {true, kLayout.entryMethod},     // 11
};

constexpr uint64_t kFormatVersion = 0x20000;
constexpr uint64_t kModuleCount = 2;

// Codes compare unsigned: negative ones fall above the last case.
uint64_t Answer(const Tables& tables, int32_t query) {
  const uint32_t code = static_cast<uint32_t>(query);
  if (code >= kCaseCount) return 0;
  const Case& c = kCases[code];
  if (!c.isAddress) return static_cast<uint64_t>(c.value);
  return reinterpret_cast<uintptr_t>(tables.bytes + c.value);
}

}  // namespace
}  // namespace zinto::debug

using namespace zinto::debug;

extern "C" {

ZINTO_EXPORT uint64_t FlattenDebugQuery(int32_t query) ZINTO_NAME("zinto.debug_query." ZINTO_MODULE_FLATTEN);
uint64_t FlattenDebugQuery(int32_t query) { return Answer(kFlattenTables, query); }

ZINTO_EXPORT uint64_t ConvertDebugQuery(int32_t query) ZINTO_NAME("zinto.debug_query." ZINTO_MODULE_CONVERT);
uint64_t ConvertDebugQuery(int32_t query) { return Answer(kConvertTables, query); }

// Kind 0 asks about the library, kinds 1 and 2 ask module 1 or 2.
ZINTO_EXPORT uint64_t DebugQuery(int32_t kind, int32_t query) ZINTO_NAME("zinto.debug_query");
uint64_t DebugQuery(int32_t kind, int32_t query) {
  switch (kind) {
    case 0:
      if (query == 0) return kFormatVersion;
      if (query == 1) return kModuleCount;
      return 0;
    case 1:
      return FlattenDebugQuery(query);
    case 2:
      return ConvertDebugQuery(query);
    default:
      return 0;
  }
}

}  // extern "C"
