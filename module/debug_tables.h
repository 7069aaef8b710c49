// Packs the description of debug_methods.h into one module's debug tables:
// a single byte array, built entirely at compile time, that holds every
// table back to back with no gaps. All numbers are little-endian int32.
#pragma once

#include <stdint.h>

#include "module/debug_methods.h"

namespace zinto::debug {

constexpr int32_t TextLength(const char* text) {
  int32_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

constexpr int32_t PathLength(int32_t file) {
  return TextLength(kPathPrefix) + TextLength(kFileParts[file]) + TextLength(kPathExtension);
}

constexpr int32_t CountLineEntries() {
  int32_t count = 0;
  for (const Method& method : kMethods) count += method.spans.count;
  return count;
}

constexpr int32_t PathBlobSize() {
  int32_t size = 0;
  for (int32_t file = 0; file < kFileCount; ++file) size += PathLength(file) + 1;
  return size;
}

inline constexpr int32_t kLineEntryCount = CountLineEntries();
inline constexpr int32_t kIdentifierSize = 16;
inline constexpr int32_t kMethodRecordSize = 16;
inline constexpr int32_t kLineEntrySize = 24;

// Byte offset of each table within a module's tables; the same for both
// modules, which hold the same methods and files.
struct Layout {
  int32_t moduleId;
  int32_t methodIds;
  int32_t methodRecords;
  int32_t methodFiles;
  int32_t fileValues;
  int32_t entryMethod;
  int32_t pathBlob;
  int32_t pathOffsets;
  int32_t lineEntries;
  int32_t size;
};

constexpr Layout MakeLayout() {
  Layout layout{};
  layout.moduleId = 0;
  layout.methodIds = layout.moduleId + kIdentifierSize;
  layout.methodRecords = layout.methodIds + kMethodCount * kIdentifierSize;
  layout.methodFiles = layout.methodRecords + kMethodCount * kMethodRecordSize;
  layout.fileValues = layout.methodFiles + kMethodCount * 4;
  layout.entryMethod = layout.fileValues + kFileCount * 4;
  layout.pathBlob = layout.entryMethod + 4;
  layout.pathOffsets = layout.pathBlob + PathBlobSize();
  layout.lineEntries = layout.pathOffsets + kFileCount * 4;
  layout.size = layout.lineEntries + kLineEntryCount * kLineEntrySize;
  return layout;
}

inline constexpr Layout kLayout = MakeLayout();

struct alignas(16) Tables {
  uint8_t bytes[kLayout.size];
};

// The host reads the path offsets and the line entries with unaligned loads;
// they sit 2 bytes past a multiple of 4 (the prefix length places them).
static_assert(kLayout.pathOffsets % 4 == 2, "path-offset table must start at 4k + 2");
static_assert(kLayout.lineEntries % 4 == 2, "line entries must start at 4k + 2");

// 128-bit FNV-1a of a method's name: the method's identifier.
constexpr unsigned __int128 MethodIdentifier(const char* name) {
  const unsigned __int128 prime = (static_cast<unsigned __int128>(1) << 88) | 0x13b;
  unsigned __int128 hash = (static_cast<unsigned __int128>(0x6c62272e07bb0142) << 64) | 0x62b821756295c58d;
  for (; *name != '\0'; ++name) {
    hash ^= static_cast<uint8_t>(*name);
    hash *= prime;
  }
  return hash;
}

// A module's file numbers: file 0 is the file of method 0, and each file the
// method list meets for the first time takes the next number.
struct FileNumbering {
  int32_t numberOf[kFileCount];  // by File
  int32_t fileAt[kFileCount];    // File by number
  int32_t count;
};

constexpr FileNumbering NumberFiles(const Module& module) {
  FileNumbering files{};
  for (int32_t& number : files.numberOf) number = -1;
  for (int32_t method : module.methods) {
    const File file = kMethods[method].file;
    if (files.numberOf[file] >= 0) continue;
    files.numberOf[file] = files.count;
    files.fileAt[files.count++] = file;
  }
  return files;
}

constexpr void PutInt32(Tables& tables, int32_t at, int32_t value) {
  for (int32_t i = 0; i < 4; ++i) tables.bytes[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
}

constexpr int32_t GetInt32(const Tables& tables, int32_t at) {
  uint32_t value = 0;
  for (int32_t i = 0; i < 4; ++i) value |= uint32_t{tables.bytes[at + i]} << (8 * i);
  return static_cast<int32_t>(value);
}

constexpr int32_t PutText(Tables& tables, int32_t at, const char* text) {
  for (; *text != '\0'; ++text) tables.bytes[at++] = static_cast<uint8_t>(*text);
  return at;
}

constexpr uint8_t HexValue(char digit) {
  return static_cast<uint8_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
}

constexpr Tables Pack(const Module& module) {
  Tables tables{};
  const FileNumbering files = NumberFiles(module);

  // The module id's 32 hex digits, two per byte in storage order.
  for (int32_t i = 0; i < kIdentifierSize; ++i) {
    const int32_t high = HexValue(module.id[2 * i]), low = HexValue(module.id[2 * i + 1]);
    tables.bytes[kLayout.moduleId + i] = static_cast<uint8_t>((high << 4) | low);
  }

  int32_t firstLine = 0;
  for (int32_t i = 0; i < kMethodCount; ++i) {
    const Method& method = kMethods[module.methods[i]];

    // The identifier's bytes from the most significant down.
    const unsigned __int128 identifier = MethodIdentifier(method.name);
    for (int32_t b = 0; b < kIdentifierSize; ++b) {
      tables.bytes[kLayout.methodIds + i * kIdentifierSize + b] = static_cast<uint8_t>(identifier >> (8 * (15 - b)));
    }

    // lineCount, firstLine, fileCount, firstFile: one file per method.
    const int32_t record = kLayout.methodRecords + i * kMethodRecordSize;
    PutInt32(tables, record + 0, method.spans.count);
    PutInt32(tables, record + 4, firstLine);
    PutInt32(tables, record + 8, 1);
    PutInt32(tables, record + 12, i);
    PutInt32(tables, kLayout.methodFiles + i * 4, files.numberOf[method.file]);

    // bodyOffset, startLine, startColumn, endLine, endColumn, fileSlot.
    for (int32_t j = 0; j < method.spans.count; ++j) {
      const Span& span = method.spans.rows[j];
      const int32_t entry = kLayout.lineEntries + (firstLine + j) * kLineEntrySize;
      PutInt32(tables, entry + 0, span.bodyOffset);
      PutInt32(tables, entry + 4, span.startLine);
      PutInt32(tables, entry + 8, span.startColumn);
      PutInt32(tables, entry + 12, span.endLine);
      PutInt32(tables, entry + 16, span.endColumn);
      PutInt32(tables, entry + 20, 0);
    }
    firstLine += method.spans.count;
  }

  // Each path NUL-terminated, right after the previous one.
  int32_t pathOffset = 0;
  for (int32_t number = 0; number < kFileCount; ++number) {
    PutInt32(tables, kLayout.pathOffsets + number * 4, pathOffset);
    int32_t at = kLayout.pathBlob + pathOffset;
    at = PutText(tables, at, kPathPrefix);
    at = PutText(tables, at, kFileParts[files.fileAt[number]]);
    at = PutText(tables, at, kPathExtension);
    tables.bytes[at] = 0;
    pathOffset = at + 1 - kLayout.pathBlob;
    PutInt32(tables, kLayout.fileValues + number * 4, -1);
  }

  PutInt32(tables, kLayout.entryMethod, 0);
  return tables;
}

// Checks on the description itself.

// Spans start at bodyOffset 0 and grow strictly; together they cover exactly
// the method's lines.
constexpr bool SpansAreWellFormed(const Method& method) {
  int32_t lowest = method.spans.rows[0].startLine;
  int32_t highest = method.spans.rows[0].endLine;
  for (int32_t j = 0; j < method.spans.count; ++j) {
    const Span& span = method.spans.rows[j];
    if (j == 0 ? span.bodyOffset != 0 : span.bodyOffset <= method.spans.rows[j - 1].bodyOffset) return false;
    if (span.endLine < span.startLine || (span.endLine == span.startLine && span.endColumn <= span.startColumn)) {
      return false;
    }
    lowest = span.startLine < lowest ? span.startLine : lowest;
    highest = span.endLine > highest ? span.endLine : highest;
  }
  return lowest == method.firstLine && highest == method.lastLine;
}

constexpr bool AllSpansAreWellFormed() {
  for (const Method& method : kMethods) {
    if (!SpansAreWellFormed(method)) return false;
  }
  return true;
}

constexpr bool IsPermutation(const Module& module) {
  bool seen[kMethodCount] = {};
  for (int32_t method : module.methods) {
    if (method < 0 || method >= kMethodCount || seen[method]) return false;
    seen[method] = true;
  }
  return true;
}

constexpr bool IdentifiersAreDistinct() {
  for (int32_t i = 0; i < kMethodCount; ++i) {
    for (int32_t j = 0; j < i; ++j) {
      if (MethodIdentifier(kMethods[i].name) == MethodIdentifier(kMethods[j].name)) return false;
    }
  }
  return true;
}

static_assert(kLineEntryCount == 65);
static_assert(AllSpansAreWellFormed());
static_assert(IdentifiersAreDistinct());
static_assert(IsPermutation(kFlattenModule) && IsPermutation(kConvertModule));
static_assert(kMethods[kFlattenModule.methods[0]].file == kJobParallelForFile &&
              kMethods[kConvertModule.methods[0]].file == kJobParallelForFile);
static_assert(NumberFiles(kFlattenModule).count == kFileCount && NumberFiles(kConvertModule).count == kFileCount);

// Checks on packed tables.

// Each method's line and file runs start where the previous method's ended;
// the line runs add up to the line-entry count.
constexpr bool RunsAreContiguous(const Tables& tables) {
  int32_t nextLine = 0;
  for (int32_t i = 0; i < kMethodCount; ++i) {
    const int32_t record = kLayout.methodRecords + i * kMethodRecordSize;
    if (GetInt32(tables, record + 4) != nextLine) return false;
    if (GetInt32(tables, record + 8) != 1 || GetInt32(tables, record + 12) != i) return false;
    nextLine += GetInt32(tables, record);
  }
  return nextLine == kLineEntryCount;
}

// Each path offset is the previous one plus the previous path's length plus
// 1, and the last path ends the blob.
constexpr bool PathOffsetsChain(const Tables& tables) {
  int32_t offset = 0;
  for (int32_t number = 0; number < kFileCount; ++number) {
    if (GetInt32(tables, kLayout.pathOffsets + number * 4) != offset) return false;
    while (tables.bytes[kLayout.pathBlob + offset] != 0) ++offset;
    ++offset;
  }
  return kLayout.pathBlob + offset == kLayout.pathOffsets;
}

}  // namespace zinto::debug
