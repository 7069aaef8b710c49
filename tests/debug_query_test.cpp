// The debug query as a host uses it: counts and addresses through
// zinto.debug_query, then every table read in place with unaligned loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "test_support.h"
#include "zinto/host/library.h"

namespace {

using zinto::test::LibraryRuntime;

using QueryFn = uint64_t(int32_t kind, int32_t query);
using ModuleQueryFn = uint64_t(int32_t query);

// The values are the query codes themselves, numbered from 0 by position, so inserting or
// reordering a name shifts the codes after it. Codes 0 to 2 answer with counts and 3 to 11 with
// addresses.
enum Code : int32_t {
  kMethodCountCode,
  kFileCountCode,
  kLineCountCode,
  kMethodFilesCode,
  kMethodRecordsCode,
  kPathOffsetsCode,
  kPathBlobCode,
  kLineEntriesCode,
  kModuleIdCode,
  kMethodIdsCode,
  kFileValuesCode,
  kEntryMethodCode,
};

// The three count codes are left out because their answers are plain numbers, and the loops over
// this list read memory at the answer. kPathOffsetsCode must stay ahead of kPathBlobCode, since
// sizing the blob reads the offsets.
constexpr int32_t kAddressCodes[] = {kMethodFilesCode, kMethodRecordsCode, kPathOffsetsCode,
                                     kPathBlobCode,    kLineEntriesCode,   kModuleIdCode,
                                     kMethodIdsCode,   kFileValuesCode,    kEntryMethodCode};

// Codes no module serves: above 11, and negative ones (above 11 unsigned).
constexpr int32_t kUnservedCodes[] = {12, 13, 64, 255, 4096, INT_MAX, -1, -2, -12, -4096, INT_MIN};

// Copies the bytes out instead of dereferencing an int32_t pointer, because some tables start at
// addresses that are not multiples of four and a direct load there would be undefined behaviour.
int32_t LoadInt32(uint64_t address) {
  int32_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

// Writes two lowercase digits per byte in memory order, so the bytes e6 ab become "e6ab" whatever
// the machine's byte order.
std::string Hex(uint64_t address, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // Room for two digits and the terminator.
    char digits[3];
    // Reading through unsigned char keeps bytes of 0x80 and above from being sign-extended, which
    // would turn e6 into ffffffe6 before formatting.
    std::snprintf(digits, sizeof digits, "%02x", reinterpret_cast<const unsigned char*>(address)[i]);
    text += digits;
  }
  return text;
}

// Mirrors a 16-byte table record, with the fields in the order they lie in memory. firstLine
// indexes the line entries, and firstFile indexes the method-files table, which in turn holds the
// file number.
struct MethodRecord {
  int32_t lineCount, firstLine, fileCount, firstFile;
};

// Mirrors a 24-byte table entry in memory order. The defaulted comparison covers all six fields,
// so equal entries match in offset, position and file slot.
struct LineEntry {
  int32_t bodyOffset, startLine, startColumn, endLine, endColumn, fileSlot;
  bool operator==(const LineEntry&) const = default;
};

// Lets a failed expectation print an entry as readable numbers. It sits in the same namespace as
// LineEntry so that GoogleTest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const LineEntry& e) {
  return out << "(" << e.bodyOffset << ", " << e.startLine << ", " << e.startColumn << ", " << e.endLine << ", "
             << e.endColumn << ", " << e.fileSlot << ")";
}

// One module's tables as a host reads them, through a library's query.
class ModuleTables {
 public:
  // Keeps only the query and the kind. Each accessor asks the query again, so an object holds no
  // table addresses and is cheap to make on the spot.
  ModuleTables(QueryFn* query, int32_t kind) : query_(query), kind_(kind) {}

  uint64_t ask(int32_t code) const { return query_(kind_, code); }

  int32_t methodCount() const { return static_cast<int32_t>(ask(kMethodCountCode)); }
  int32_t fileCount() const { return static_cast<int32_t>(ask(kFileCountCode)); }
  int32_t lineCount() const { return static_cast<int32_t>(ask(kLineCountCode)); }

  // Records lie 16 bytes apart, so method 2 is read at offsets 32, 36, 40 and 44. Nothing checks
  // the range: the caller must pass a number from 0 to methodCount() - 1.
  MethodRecord record(int32_t method) const {
    const uint64_t at = ask(kMethodRecordsCode) + 16 * method;
    return {LoadInt32(at), LoadInt32(at + 4), LoadInt32(at + 8), LoadInt32(at + 12)};
  }

  // The argument is a place in the method-files table, as found in a record's firstFile, and the
  // result is a file number for path() and pathOffset().
  int32_t methodFile(int32_t entry) const { return LoadInt32(ask(kMethodFilesCode) + 4 * entry); }
  int32_t pathOffset(int32_t file) const { return LoadInt32(ask(kPathOffsetsCode) + 4 * file); }
  std::string path(int32_t file) const {
    // Each path ends in a zero byte within the blob, and the string constructor stops there, so no
    // length is needed.
    return reinterpret_cast<const char*>(ask(kPathBlobCode) + pathOffset(file));
  }
  // The file of a method that draws on one file.
  std::string pathOfMethod(int32_t method) const { return path(methodFile(record(method).firstFile)); }

  // The index counts through the whole module's table, not within one method; add the method's
  // firstLine to a place in its run.
  LineEntry line(int32_t index) const {
    const uint64_t at = ask(kLineEntriesCode) + 24 * index;
    return {LoadInt32(at),      LoadInt32(at + 4),  LoadInt32(at + 8),
            LoadInt32(at + 12), LoadInt32(at + 16), LoadInt32(at + 20)};
  }
  // Copies out the run of entries that the method's record describes: lineCount entries from
  // firstLine on. A count of zero gives an empty vector.
  std::vector<LineEntry> linesOf(int32_t method) const {
    const MethodRecord r = record(method);
    std::vector<LineEntry> lines;
    for (int32_t i = 0; i < r.lineCount; ++i) lines.push_back(line(r.firstLine + i));
    return lines;
  }

  std::string moduleId() const { return Hex(ask(kModuleIdCode), 16); }
  std::string methodId(int32_t method) const { return Hex(ask(kMethodIdsCode) + 16 * method, 16); }
  int32_t fileValue(int32_t file) const { return LoadInt32(ask(kFileValuesCode) + 4 * file); }
  int32_t entryMethod() const { return LoadInt32(ask(kEntryMethodCode)); }

  // Size in bytes of the table a code answers with.
  std::size_t tableSize(int32_t code) const {
    switch (code) {
      // One four-byte entry per method, which holds because each method draws on exactly one file.
      case kMethodFilesCode: return 4 * methodCount();
      case kMethodRecordsCode: return 16 * methodCount();
      case kPathOffsetsCode: return 4 * fileCount();
      // The blob has no stored size, so its end is worked out from the last path: its offset, its
      // length and one byte for the terminator. This needs at least one file.
      case kPathBlobCode: return pathOffset(fileCount() - 1) + path(fileCount() - 1).size() + 1;
      case kLineEntriesCode: return 24 * lineCount();
      case kModuleIdCode: return 16;
      case kMethodIdsCode: return 16 * methodCount();
      case kFileValuesCode: return 4 * fileCount();
      case kEntryMethodCode: return 4;
    }
    // Reached by the count codes and by unserved codes, which have no table behind them.
    return 0;
  }
  // Passes the size explicitly so that zero bytes inside a table are copied too, instead of ending
  // the string.
  std::string tableBytes(int32_t code) const {
    return std::string(reinterpret_cast<const char*>(ask(code)), tableSize(code));
  }

 private:
  QueryFn* query_;
  int32_t kind_;
};

QueryFn* LibraryQuery() { return LibraryRuntime().library().get<QueryFn>("zinto.debug_query"); }

// The id serves twice: as the suffix of the module's own query name, and as the hex form of the 16
// bytes in its identifier table.
struct ModuleFacts {
  int32_t kind;
  const char* id;
  std::vector<std::string> files;  // source file parts in file order
};

// Kept in order of kind, so that index 0 is kind 1. The tests that pair kModules[0] with number[0]
// depend on it.
const ModuleFacts kModules[] = {
    {1,
     "392b7b32333743504166fb9ca0945a4b",
     {"Runtime/Jobs/Managed/IJobParallelFor", "Runtime/Export/NativeArray/NativeArray", "Runtime/Export/Math/Color32",
      "Runtime/Export/Math/Mathf", "Runtime/Export/Math/Color", "Runtime/Export/Jobs/AtomicSafetyHandle.bindings",
      "Runtime/Export/Unsafe/UnsafeUtilityPatched"}},
    {2,
     "e6ab3f957f2022d40db671289fd01a1e",
     {"Runtime/Jobs/Managed/IJobParallelFor", "Runtime/Export/NativeArray/NativeArray",
      "Runtime/Export/Jobs/AtomicSafetyHandle.bindings", "Runtime/Export/Math/Color32", "Runtime/Export/Math/Mathf",
      "Runtime/Export/Math/Color", "Runtime/Export/Unsafe/UnsafeUtilityPatched"}},
};

ModuleTables Tables(const ModuleFacts& module) { return ModuleTables(LibraryQuery(), module.kind); }

struct MethodFacts {
  const char* what;
  const char* file;
  int32_t firstLine, lastLine;
  int32_t lineCount;
  int32_t number[2];  // in module 1, in module 2
};

// These are row indexes into kMethods, not method numbers: kGetLength is row 1, yet that method is
// number 4 in module 2. Moving a row in kMethods means changing these values too.
enum MethodRow { kDriver, kGetLength, kFailOutOfRangeError = 10 };

// The line counts add up to 65, the size of each module's line table, and each number column holds
// 0 to 12 once, so a new or changed row must keep both in step.
const MethodFacts kMethods[] = {
    {"driver", "Runtime/Jobs/Managed/IJobParallelFor", 33, 49, 13, {0, 0}},
    {"get_Length", "Runtime/Export/NativeArray/NativeArray", 135, 137, 3, {1, 4}},
    {"Color32 op_Implicit from Color", "Runtime/Export/Math/Color32", 47, 52, 3, {2, 6}},
    {"a Color32 method", "Runtime/Export/Math/Color32", 38, 40, 7, {3, 7}},
    {"Mathf.Round", "Runtime/Export/Math/Mathf", 236, 236, 3, {4, 8}},
    {"Mathf.Clamp01", "Runtime/Export/Math/Mathf", 317, 324, 7, {5, 9}},
    {"Color32 op_Implicit to Color", "Runtime/Export/Math/Color32", 59, 61, 3, {6, 10}},
    {"a Color method", "Runtime/Export/Math/Color", 36, 38, 6, {7, 11}},
    {"get_Item", "Runtime/Export/NativeArray/NativeArray", 190, 193, 4, {8, 1}},
    {"CheckElementReadAccess", "Runtime/Export/NativeArray/NativeArray", 165, 172, 5, {9, 2}},
    {"FailOutOfRangeError", "Runtime/Export/NativeArray/NativeArray", 324, 332, 4, {10, 3}},
    {"CheckReadAndThrow", "Runtime/Export/Jobs/AtomicSafetyHandle.bindings", 185, 189, 5, {11, 5}},
    {"UnsafeUtilityPatched method", "Runtime/Export/Unsafe/UnsafeUtilityPatched", 76, 78, 2, {12, 12}},
};

// Kinds start at 1 and the array at 0. For get_Item this gives 8 in module 1 and 1 in module 2.
int32_t NumberIn(const ModuleFacts& module, const MethodFacts& method) { return method.number[module.kind - 1]; }

// Rows the line table must hold, by place within the method's run.
struct GivenRow {
  MethodRow method;
  int32_t place;
  LineEntry entry;
};

// Places count from 0 within a method, so place 12 is the last of the driver's 13 entries.
// get_Length and FailOutOfRangeError are given in full.
const GivenRow kGivenRows[] = {
    {kDriver, 0, {0, 33, 13, 33, 14, 0}},
    {kDriver, 11, {82, 34, 17, 34, 29, 0}},
    {kDriver, 12, {87, 49, 13, 49, 14, 0}},
    {kGetLength, 0, {0, 135, 13, 135, 14, 0}},
    {kGetLength, 1, {1, 136, 17, 136, 33, 0}},
    {kGetLength, 2, {10, 137, 13, 137, 14, 0}},
    {kFailOutOfRangeError, 0, {0, 324, 9, 324, 10, 0}},
    {kFailOutOfRangeError, 1, {1, 325, 13, 325, 81, 0}},
    {kFailOutOfRangeError, 2, {47, 326, 17, 330, 87, 0}},
    {kFailOutOfRangeError, 3, {101, 332, 13, 332, 104, 0}},
};

TEST(DebugQuery, LibraryAnswersVersionAndModuleCount) {
  struct Case {
    int32_t query;
    uint64_t expected;
  };
  // Kind 0 addresses the library as a whole: query 0 gives the version and query 1 the number of
  // modules. Everything else listed must give zero, including 11, which is a served code for a
  // module.
  const Case cases[] = {{0, 0x20000}, {1, 2}, {2, 0}, {3, 0}, {11, 0}, {-1, 0}, {INT_MAX, 0}, {INT_MIN, 0}};
  for (const Case& c : cases) EXPECT_EQ(LibraryQuery()(0, c.query), c.expected) << "query " << c.query;
}

TEST(DebugQuery, ModulesCountMethodsFilesAndLineEntries) {
  for (const ModuleFacts& module : kModules) {
    EXPECT_EQ(Tables(module).ask(kMethodCountCode), 13u) << module.id;
    EXPECT_EQ(Tables(module).ask(kFileCountCode), 7u) << module.id;
    EXPECT_EQ(Tables(module).ask(kLineCountCode), 65u) << module.id;
  }
}

TEST(DebugQuery, CodesAboveElevenAndNegativeCodesAnswerZero) {
  for (const ModuleFacts& module : kModules) {
    // Each module also has a query under its own name, which takes the code alone because the name
    // already picks the module.
    auto* own = LibraryRuntime().library().get<ModuleQueryFn>(("zinto.debug_query." + std::string(module.id)).c_str());
    for (int32_t code : kUnservedCodes) {
      EXPECT_EQ(LibraryQuery()(module.kind, code), 0u) << "kind " << module.kind << " code " << code;
      EXPECT_EQ(own(code), 0u) << module.id << " code " << code;
    }
  }
}

TEST(DebugQuery, OtherKindsAnswerZero) {
  for (int32_t kind : {3, 4, 16, INT_MAX, -1, -2, INT_MIN}) {
    // Runs one step past the served codes on each side, so a kind without a module is tried with
    // all of 0 to 11 as well.
    for (int32_t query = -1; query <= 12; ++query) {
      EXPECT_EQ(LibraryQuery()(kind, query), 0u) << "kind " << kind << " query " << query;
    }
    EXPECT_EQ(LibraryQuery()(kind, INT_MIN), 0u) << "kind " << kind;
  }
}

TEST(DebugQuery, KindAnswersAsTheModulesOwnQuery) {
  for (const ModuleFacts& module : kModules) {
    auto* own = LibraryRuntime().library().get<ModuleQueryFn>(("zinto.debug_query." + std::string(module.id)).c_str());
    // Addresses are compared as well as counts, so both routes must lead to the same tables in
    // memory and not merely to equal copies.
    for (int32_t query = -3; query <= 14; ++query) {
      EXPECT_EQ(LibraryQuery()(module.kind, query), own(query)) << module.id << " query " << query;
    }
    for (int32_t query : {INT_MIN, INT_MAX}) EXPECT_EQ(LibraryQuery()(module.kind, query), own(query)) << module.id;
  }
}

TEST(DebugQuery, EveryTableIsItsOwnRegion) {
  // Each module's nine tables, and the two modules' tables, never overlap.
  struct Region {
    // Half-open: end is the first address past the table.
    uint64_t begin, end;
    std::string what;
  };
  std::vector<Region> regions;
  for (const ModuleFacts& module : kModules) {
    const ModuleTables tables = Tables(module);
    for (int32_t code : kAddressCodes) {
      // Stops the test on a zero address, because tableSize() below may read through the tables to
      // work out a size.
      ASSERT_NE(tables.ask(code), 0u) << module.id << " code " << code;
      regions.push_back({tables.ask(code), tables.ask(code) + tables.tableSize(code),
                         std::string(module.id) + " code " + std::to_string(code)});
    }
  }
  for (std::size_t i = 0; i < regions.size(); ++i) {
    // Keeping j below i takes each pair once and never compares a region with itself, which would
    // count as an overlap.
    for (std::size_t j = 0; j < i; ++j) {
      // Tables may touch, with one ending where the next begins, but may not share a byte.
      EXPECT_TRUE(regions[i].end <= regions[j].begin || regions[j].end <= regions[i].begin)
          << regions[i].what << " overlaps " << regions[j].what;
    }
  }
}

TEST(DebugQuery, PathOffsetsAndLineEntriesStartTwoPastAMultipleOfFour) {
  for (const ModuleFacts& module : kModules) {
    // A remainder of 2 means that no int32_t in these tables is aligned, since their strides are
    // multiples of four. This is the case LoadInt32 exists for.
    EXPECT_EQ(Tables(module).ask(kPathOffsetsCode) % 4, 2u) << module.id;
    EXPECT_EQ(Tables(module).ask(kLineEntriesCode) % 4, 2u) << module.id;
  }
}

TEST(DebugQuery, ModuleIdentifierRendersAsTheModuleId) {
  for (const ModuleFacts& module : kModules) EXPECT_EQ(Tables(module).moduleId(), module.id);
  EXPECT_NE(Tables(kModules[0]).ask(kModuleIdCode), Tables(kModules[1]).ask(kModuleIdCode));
}

TEST(DebugQuery, MethodRunsFollowOneAnotherAndCoverTheLineTable) {
  for (const ModuleFacts& module : kModules) {
    const ModuleTables tables = Tables(module);
    // The sum of the line counts so far, which is where the next run must begin. In module 1 the
    // driver has 13 entries, so method 1 starts at 13 and, with 3 more, method 2 at 16.
    int32_t nextLine = 0;
    for (int32_t method = 0; method < 13; ++method) {
      const MethodRecord r = tables.record(method);
      EXPECT_EQ(r.firstLine, nextLine) << module.id << " method " << method;
      EXPECT_EQ(r.fileCount, 1) << module.id << " method " << method;
      EXPECT_EQ(r.firstFile, method) << module.id << " method " << method;
      EXPECT_GT(r.lineCount, 0) << module.id << " method " << method;
      nextLine += r.lineCount;
    }
    EXPECT_EQ(nextLine, 65) << module.id;
    const MethodRecord last = tables.record(12);
    EXPECT_EQ(last.firstLine + last.lineCount - 1, 64) << module.id;
  }
}

TEST(DebugQuery, EachMethodHasItsLineCountAndFileInEitherOrder) {
  for (const ModuleFacts& module : kModules) {
    const ModuleTables tables = Tables(module);
    for (const MethodFacts& method : kMethods) {
      const int32_t number = NumberIn(module, method);
      EXPECT_EQ(tables.record(number).lineCount, method.lineCount) << module.id << " " << method.what;
      // The leading slash makes the match begin at a whole path component, and the extension keeps
      // "Math/Color" from matching the Color32 file.
      EXPECT_TRUE(tables.pathOfMethod(number).ends_with("/" + std::string(method.file) + ".cs"))
          << module.id << " " << method.what << ": " << tables.pathOfMethod(number);
    }
  }
}

TEST(DebugQuery, FilesAreNumberedInOrderOfFirstReference) {
  for (const ModuleFacts& module : kModules) {
    const ModuleTables tables = Tables(module);
    int32_t nextFile = 0;
    for (int32_t method = 0; method < 13; ++method) {
      const int32_t file = tables.methodFile(method);
      // A method may name a file already seen or the next new number, but may not skip ahead. In
      // module 1 the files run 0, 1, 2, 2, 3, 3, 2, 4, 1, 1, 1, 5, 6.
      EXPECT_TRUE(file >= 0 && file <= nextFile) << module.id << " method " << method << " file " << file;
      if (file == nextFile) ++nextFile;
    }
    EXPECT_EQ(nextFile, 7) << module.id;
  }
}

TEST(DebugQuery, PathsArePrefixPartAndExtensionBackToBack) {
  // Shared by both modules, so the size check at the end also proves that the prefix is the same
  // in each.
  std::set<std::string> prefixes;
  for (const ModuleFacts& module : kModules) {
    const ModuleTables tables = Tables(module);
    EXPECT_EQ(tables.pathOffset(0), 0) << module.id;
    for (int32_t file = 0; file < 7; ++file) {
      const std::string path = tables.path(file);
      const std::string tail = "/" + module.files[file] + ".cs";
      // Must stop the test on failure: the subtraction below assumes that the path is at least as
      // long as the tail.
      ASSERT_TRUE(path.starts_with("/") && path.ends_with(tail)) << module.id << " file " << file << ": " << path;
      // The added 1 keeps the slash that begins the tail. With "/a/X.cs" and the tail "/X.cs", 7 -
      // 5 + 1 leaves the prefix "/a/".
      prefixes.insert(path.substr(0, path.size() - tail.size() + 1));
      // The last file has no following offset to compare with.
      if (file + 1 < 7) {
        EXPECT_EQ(tables.pathOffset(file + 1), tables.pathOffset(file) + int32_t(path.size()) + 1)
            << module.id << " file " << file;
      }
    }
  }
  EXPECT_EQ(prefixes.size(), 1u) << "one build-directory prefix for every path";
}

TEST(DebugQuery, LineEntriesGrowInBodyOffsetWithinEachMethodsLines) {
  for (const ModuleFacts& module : kModules) {
    const ModuleTables tables = Tables(module);
    for (const MethodFacts& method : kMethods) {
      const std::vector<LineEntry> lines = tables.linesOf(NumberIn(module, method));
      // The next line reads lines[0], so an empty run has to end the test here.
      ASSERT_FALSE(lines.empty()) << module.id << " " << method.what;
      EXPECT_EQ(lines[0].bodyOffset, 0) << module.id << " " << method.what;
      // Starting at the opposite extremes lets the first entry set both values. Entries are
      // ordered by body offset, not by source line, so the extremes are gathered over the whole
      // run.
      int32_t lowest = INT_MAX, highest = INT_MIN;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const LineEntry& e = lines[i];
        if (i > 0) {
          EXPECT_GT(e.bodyOffset, lines[i - 1].bodyOffset) << module.id << " " << method.what << " " << e;
        }
        EXPECT_EQ(e.fileSlot, 0) << module.id << " " << method.what << " " << e;
        EXPECT_GE(e.startLine, method.firstLine) << module.id << " " << method.what << " " << e;
        EXPECT_LE(e.endLine, method.lastLine) << module.id << " " << method.what << " " << e;
        // Each entry must cover a non-empty range. Columns are compared only when it starts and
        // ends on one line, since across lines the end column may be smaller.
        EXPECT_TRUE(e.endLine > e.startLine || (e.endLine == e.startLine && e.endColumn > e.startColumn))
            << module.id << " " << method.what << " " << e;
        EXPECT_GE(e.startColumn, 1) << module.id << " " << method.what << " " << e;
        lowest = std::min(lowest, e.startLine);
        highest = std::max(highest, e.endLine);
      }
      // The loop only keeps entries inside the bounds; these two checks make sure the bounds are
      // actually reached.
      EXPECT_EQ(lowest, method.firstLine) << module.id << " " << method.what;
      EXPECT_EQ(highest, method.lastLine) << module.id << " " << method.what;
    }
  }
}

TEST(DebugQuery, GivenLineRowsStandInTheirPlaces) {
  for (const ModuleFacts& module : kModules) {
    const ModuleTables tables = Tables(module);
    for (const GivenRow& row : kGivenRows) {
      const MethodFacts& method = kMethods[row.method];
      const MethodRecord r = tables.record(NumberIn(module, method));
      // Keeps the read below inside this method's run; a larger place would land in the next
      // method's entries.
      ASSERT_LT(row.place, r.lineCount) << module.id << " " << method.what;
      // For get_Length at place 2, module 1 starts the run at 13 and reads entry 15, while module
      // 2 starts it at 26 and reads entry 28. Both must hold the same row.
      EXPECT_EQ(tables.line(r.firstLine + row.place), row.entry)
          << module.id << " " << method.what << " entry " << row.place;
    }
  }
}

TEST(DebugQuery, BothModulesHoldTheSameLineEntriesPerMethod) {
  const ModuleTables flatten = Tables(kModules[0]);
  const ModuleTables convert = Tables(kModules[1]);
  for (const MethodFacts& method : kMethods) {
    // Methods are paired through their numbers in each module, because the two modules number the
    // same methods differently.
    EXPECT_EQ(flatten.linesOf(method.number[0]), convert.linesOf(method.number[1])) << method.what;
  }
}

TEST(DebugQuery, MethodIdentifiersAgreeAcrossModulesAndDifferWithin) {
  const ModuleTables flatten = Tables(kModules[0]);
  const ModuleTables convert = Tables(kModules[1]);
  std::set<std::string> identifiers;
  for (const MethodFacts& method : kMethods) {
    EXPECT_EQ(flatten.methodId(method.number[0]), convert.methodId(method.number[1])) << method.what;
    // One module's identifiers are enough, as the line above requires the other's to be equal.
    // Duplicates would collapse in the set and leave fewer than 13.
    identifiers.insert(flatten.methodId(method.number[0]));
  }
  EXPECT_EQ(identifiers.size(), 13u);
}

TEST(DebugQuery, PerFileValuesAreMinusOneAndTheEntryMethodIsZero) {
  for (const ModuleFacts& module : kModules) {
    const ModuleTables tables = Tables(module);
    for (int32_t file = 0; file < 7; ++file) EXPECT_EQ(tables.fileValue(file), -1) << module.id << " file " << file;
    EXPECT_EQ(tables.entryMethod(), 0) << module.id;
  }
}

// Every answer of the query over the kinds and codes around the served ones.
std::vector<uint64_t> AllAnswers(QueryFn* query) {
  std::vector<uint64_t> answers;
  // Five kinds by fourteen codes give 70 answers in a fixed order, so two results can be compared
  // as whole vectors, addresses included.
  for (int32_t kind = -1; kind <= 3; ++kind) {
    for (int32_t code = -1; code <= 12; ++code) answers.push_back(query(kind, code));
  }
  return answers;
}

// A copy of the library file loads as its own instance, which nothing has
// initialised.
class FreshLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    directory_ = std::filesystem::temp_directory_path() / ("zinto-debug-query-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    const std::filesystem::path copy = directory_ / zinto::host::kLibraryFileName;
    // The loader would hand back the instance already loaded if given the same file again, so a
    // separate file is needed. Overwriting copes with a copy left behind by an earlier run.
    std::filesystem::copy_file(zinto::test::LibraryPath(), copy, std::filesystem::copy_options::overwrite_existing);
    library_.emplace(copy.string());
  }
  void TearDown() override {
    // The library object has to go before its file and directory are removed.
    library_.reset();
    std::filesystem::remove_all(directory_);
  }

  std::filesystem::path directory_;
  // Optional because the library can only be opened once SetUp has made the copy.
  std::optional<zinto::host::Library> library_;
};

TEST_F(FreshLibrary, AnswersBeforeInitialize) {
  ASSERT_EQ(*library_->get<uint64_t>("zinto_abort_Ptr"), 0u) << "the copy is not initialised";
  QueryFn* fresh = library_->get<QueryFn>("zinto.debug_query");
  // If both pointers came from one instance, the comparisons below would check the library against
  // itself and prove nothing.
  ASSERT_NE(fresh, LibraryQuery()) << "the copy is an instance of its own";
  EXPECT_EQ(fresh(0, 0), 0x20000u);
  EXPECT_EQ(fresh(0, 1), 2u);
  for (const ModuleFacts& module : kModules) {
    const ModuleTables before(fresh, module.kind);
    const ModuleTables after = Tables(module);
    for (int32_t code : {kMethodCountCode, kFileCountCode, kLineCountCode}) {
      EXPECT_EQ(before.ask(code), after.ask(code)) << module.id << " code " << code;
    }
    for (int32_t code : kAddressCodes) {
      // Each instance has its tables at its own addresses, so only the contents can be expected to
      // match.
      EXPECT_NE(before.ask(code), after.ask(code)) << module.id << " code " << code;
      EXPECT_EQ(before.tableBytes(code), after.tableBytes(code)) << module.id << " code " << code;
    }
    for (int32_t code : kUnservedCodes) EXPECT_EQ(fresh(module.kind, code), 0u) << module.id << " code " << code;
  }
  // Repeats the first check after all the queries, so a query that set this slot as a side effect
  // would be caught.
  EXPECT_EQ(*library_->get<uint64_t>("zinto_abort_Ptr"), 0u) << "the query initialises nothing";
}

TEST(DebugQuery, AnswersTheSameOnEveryThread) {
  // The main thread finishes its own round of queries before any other thread starts, which gives
  // the answers to compare with.
  const std::vector<uint64_t> expected = AllAnswers(LibraryQuery());
  // Sized before the threads start and never resized, so the references they hold stay valid. Each
  // thread writes only its own element, so no lock is needed.
  std::vector<std::vector<uint64_t>> seen(8);
  std::vector<std::thread> threads;
  for (auto& answers : seen) {
    // The captured reference is bound to the vector's element, not to the loop variable's
    // lifetime, so it outlasts the iteration that starts the thread.
    threads.emplace_back([&answers] {
      for (int round = 0; round < 100; ++round) answers = AllAnswers(LibraryQuery());
    });
  }
  // All threads must be joined before their results are read, and before the vector of threads is
  // destroyed, since destroying a joinable thread ends the program.
  for (std::thread& t : threads) t.join();
  for (const auto& answers : seen) EXPECT_EQ(answers, expected);
}

}  // namespace
