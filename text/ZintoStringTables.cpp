// Constant tables the formatter carries for its users. Each is exported as a
// 16-byte record {address of the elements, element count}; the elements are
// stored apart and not exported. No operation of the library reads them.
#include <stdint.h>

#include "module/abi.h"

namespace zinto {

template <class Element>
struct ConstantArray {
  const Element* Elements;  // 64-bit address
  int32_t Count;
};
static_assert(sizeof(ConstantArray<uint8_t>) == 16);

namespace {

constexpr uint8_t kInfinityChars[] = {'I', 'n', 'f', 'i', 'n', 'i', 't', 'y'};
constexpr uint8_t kNanChars[] = {'N', 'a', 'N'};

// Entry i is the integer part of log2(i) for i from 1 to 255; entry 0 is 0.
struct LogTable {
  uint8_t entries[256];
};
constexpr LogTable MakeLogTable() {
  LogTable table{};
  for (int i = 2; i < 256; ++i) table.entries[i] = static_cast<uint8_t>(table.entries[i / 2] + 1);
  return table;
}
constexpr LogTable kLogTable = MakeLogTable();

constexpr uint32_t kPowersOf10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

}  // namespace

ZINTO_EXPORT extern const ConstantArray<uint8_t> kInfinityString ZINTO_NAME("Plumo.Zinto.ZintoString.InfinityString");
ZINTO_EXPORT extern const ConstantArray<uint8_t> kNanString ZINTO_NAME("Plumo.Zinto.ZintoString.NanString");
ZINTO_EXPORT extern const ConstantArray<uint8_t> kLogTableArray ZINTO_NAME("Plumo.Zinto.ZintoString.logTable");
ZINTO_EXPORT extern const ConstantArray<uint32_t> kPowerOf10U32 ZINTO_NAME("Plumo.Zinto.ZintoString.g_PowerOf10_U32");

constinit const ConstantArray<uint8_t> kInfinityString = {kInfinityChars, sizeof(kInfinityChars)};
constinit const ConstantArray<uint8_t> kNanString = {kNanChars, sizeof(kNanChars)};
constinit const ConstantArray<uint8_t> kLogTableArray = {kLogTable.entries, sizeof(kLogTable.entries)};
constinit const ConstantArray<uint32_t> kPowerOf10U32 = {kPowersOf10, sizeof(kPowersOf10) / sizeof(kPowersOf10[0])};

}  // namespace zinto
