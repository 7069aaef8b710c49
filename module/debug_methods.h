// The methods the two modules are compiled from, their source files and the
// spans of their statements: the one description that debug_tables.h packs
// into each module's debug tables.
#pragma once

#include <stdint.h>

#include "module/abi.h"

namespace zinto::debug {

// Every stored path is kPathPrefix + the file's part + kPathExtension.
inline constexpr char kPathPrefix[] = "/builds/plumo/";
inline constexpr char kPathExtension[] = ".cs";

enum File : int32_t {
  kJobParallelForFile,
  kNativeArrayFile,
  kColor32File,
  kMathfFile,
  kColorFile,
  kAtomicSafetyHandleFile,
  kUnsafeUtilityFile,
  kFileCount,
};

inline constexpr const char* kFileParts[kFileCount] = {
    "Runtime/Jobs/Managed/IJobParallelFor",
    "Runtime/Export/NativeArray/NativeArray",
    "Runtime/Export/Math/Color32",
    "Runtime/Export/Math/Mathf",
    "Runtime/Export/Math/Color",
    "Runtime/Export/Jobs/AtomicSafetyHandle.bindings",
    "Runtime/Export/Unsafe/UnsafeUtilityPatched",
};

// One statement span. Every method draws on one file, so the stored fileSlot
// is always 0 and is not part of the description.
struct Span {
  int32_t bodyOffset;
  int32_t startLine;
  int32_t startColumn;
  int32_t endLine;
  int32_t endColumn;
};

struct Spans {
  const Span* rows;
  int32_t count;
};

template <int32_t N>
constexpr Spans SpansOf(const Span (&rows)[N]) {
  return {rows, N};
}

// A method as compiled into a module. `name` does not depend on the type a
// generic method was instantiated for, so the method's identifier (a hash of
// the name) is the same in every module. The spans cover exactly the source
// lines firstLine to lastLine.
struct Method {
  const char* name;
  File file;
  int32_t firstLine;
  int32_t lastLine;
  Spans spans;
};

inline constexpr Span kDriverSpans[] = {
    {0, 33, 13, 33, 14},     // {
    {1, 35, 17, 35, 18},     // { of the batch loop
    {2, 38, 21, 38, 103},    // if (!JobsUtility.GetWorkStealingRange(...))
    {21, 39, 25, 39, 31},    // break;
    {23, 41, 21, 41, 134},   // JobsUtility.PatchBufferMinMaxRanges(...);
    {45, 43, 21, 43, 68},    // var endThatCompilerCanSeeWillNeverChange = end;
    {48, 44, 26, 44, 39},    // var i = begin
    {52, 45, 25, 45, 44},    // jobData.Execute(i);
    {66, 44, 83, 44, 86},    // ++i
    {70, 44, 41, 44, 81},    // i < endThatCompilerCanSeeWillNeverChange
    {79, 46, 17, 46, 18},    // } of the batch loop
    {82, 34, 17, 34, 29},    // while (true)
    {87, 49, 13, 49, 14},    // }
};

inline constexpr Span kGetLengthSpans[] = {
    {0, 135, 13, 135, 14},   // {
    {1, 136, 17, 136, 33},   // return m_Length;
    {10, 137, 13, 137, 14},  // }
};

inline constexpr Span kColor32FromColorSpans[] = {
    {0, 47, 9, 47, 10},      // {
    {1, 48, 13, 51, 67},     // return new Color32((byte)Mathf.Round(Mathf.Clamp01(c.r) * 255f), ...);
    {64, 52, 9, 52, 10},     // }
};

inline constexpr Span kColor32ConstructorSpans[] = {
    {0, 38, 9, 38, 10},      // {
    {1, 39, 13, 39, 22},     // rgba = 0;
    {8, 39, 23, 39, 34},     // this.r = r;
    {15, 39, 35, 39, 46},    // this.g = g;
    {22, 39, 47, 39, 58},    // this.b = b;
    {29, 39, 59, 39, 70},    // this.a = a;
    {36, 40, 9, 40, 10},     // }
};

inline constexpr Span kRoundSpans[] = {
    {0, 236, 44, 236, 45},   // {
    {1, 236, 46, 236, 74},   // return (float)Math.Round(f);
    {13, 236, 75, 236, 76},  // }
};

inline constexpr Span kClamp01Spans[] = {
    {0, 317, 9, 317, 10},    // {
    {1, 318, 13, 318, 28},   // if (value < 0F)
    {13, 319, 17, 319, 27},  // return 0F;
    {23, 320, 18, 320, 33},  // if (value > 1F)
    {35, 321, 17, 321, 27},  // return 1F;
    {45, 323, 17, 323, 30},  // return value;
    {49, 324, 9, 324, 10},   // }
};

inline constexpr Span kColorFromColor32Spans[] = {
    {0, 59, 9, 59, 10},      // {
    {1, 60, 13, 60, 78},     // return new Color(c.r / 255f, c.g / 255f, c.b / 255f, c.a / 255f);
    {50, 61, 9, 61, 10},     // }
};

inline constexpr Span kColorConstructorSpans[] = {
    {0, 36, 9, 36, 10},      // {
    {1, 37, 13, 37, 24},     // this.r = r;
    {8, 37, 25, 37, 36},     // this.g = g;
    {15, 37, 37, 37, 48},    // this.b = b;
    {22, 37, 49, 37, 60},    // this.a = a;
    {29, 38, 9, 38, 10},     // }
};

inline constexpr Span kGetItemSpans[] = {
    {0, 190, 13, 190, 14},   // {
    {1, 191, 17, 191, 47},   // CheckElementReadAccess(index);
    {9, 192, 17, 192, 75},   // return UnsafeUtility.ReadArrayElement<T>(m_Buffer, index);
    {25, 193, 13, 193, 14},  // }
};

inline constexpr Span kCheckElementReadAccessSpans[] = {
    {0, 165, 9, 165, 10},    // {
    {1, 166, 13, 166, 58},   // if (index < m_MinIndex || index > m_MaxIndex)
    {30, 167, 17, 167, 44},  // FailOutOfRangeError(index);
    {37, 169, 13, 169, 60},  // AtomicSafetyHandle.CheckReadAndThrow(m_Safety);
    {48, 172, 9, 172, 10},   // }
};

inline constexpr Span kFailOutOfRangeErrorSpans[] = {
    {0, 324, 9, 324, 10},    // {
    {1, 325, 13, 325, 81},   // if (index < Length && (m_MinIndex != 0 || m_MaxIndex != Length - 1))
    {47, 326, 17, 330, 87},  // the restricted report
    {101, 332, 13, 332, 104},  // the plain report
};

inline constexpr Span kCheckReadAndThrowSpans[] = {
    {0, 185, 9, 185, 10},    // {
    {1, 186, 13, 186, 56},   // int* versionPtr = (int*)handle.versionNode;
    {13, 187, 13, 187, 63},  // if (handle.version != ((*versionPtr) & ReadCheck))
    {33, 188, 17, 188, 53},  // CheckReadAndThrowNoEarlyOut(handle);
    {40, 189, 9, 189, 10},   // }
};

inline constexpr Span kReadArrayElementSpans[] = {
    {0, 76, 9, 76, 10},      // {
    {1, 77, 13, 78, 58},     // return *(T*)((byte*)source + index * (long)sizeof(T));
};

inline constexpr int32_t kMethodCount = 13;

// In the method order of module 1.
inline constexpr Method kMethods[kMethodCount] = {
    {"Plumo.Jobs.IJobParallelForExtensions.ParallelForJobStruct<T>.Execute", kJobParallelForFile, 33, 49,
     SpansOf(kDriverSpans)},
    {"Plumo.Collections.NativeArray<T>.get_Length", kNativeArrayFile, 135, 137, SpansOf(kGetLengthSpans)},
    {"Plumo.Color32.op_Implicit(Plumo.Color)", kColor32File, 47, 52, SpansOf(kColor32FromColorSpans)},
    {"Plumo.Color32..ctor(byte, byte, byte, byte)", kColor32File, 38, 40, SpansOf(kColor32ConstructorSpans)},
    {"Plumo.Mathf.Round(float)", kMathfFile, 236, 236, SpansOf(kRoundSpans)},
    {"Plumo.Mathf.Clamp01(float)", kMathfFile, 317, 324, SpansOf(kClamp01Spans)},
    {"Plumo.Color32.op_Implicit(Plumo.Color32)", kColor32File, 59, 61, SpansOf(kColorFromColor32Spans)},
    {"Plumo.Color..ctor(float, float, float, float)", kColorFile, 36, 38, SpansOf(kColorConstructorSpans)},
    {"Plumo.Collections.NativeArray<T>.get_Item", kNativeArrayFile, 190, 193, SpansOf(kGetItemSpans)},
    {"Plumo.Collections.NativeArray<T>.CheckElementReadAccess", kNativeArrayFile, 165, 172,
     SpansOf(kCheckElementReadAccessSpans)},
    {"Plumo.Collections.NativeArray<T>.FailOutOfRangeError", kNativeArrayFile, 324, 332,
     SpansOf(kFailOutOfRangeErrorSpans)},
    {"Plumo.Collections.LowLevel.Unsafe.AtomicSafetyHandle.CheckReadAndThrow", kAtomicSafetyHandleFile, 185, 189,
     SpansOf(kCheckReadAndThrowSpans)},
    {"Plumo.Collections.LowLevel.Unsafe.UnsafeUtility.ReadArrayElement<T>", kUnsafeUtilityFile, 76, 78,
     SpansOf(kReadArrayElementSpans)},
};

// A module: its id and its methods, each named by its place in kMethods.
struct Module {
  const char* id;
  int32_t methods[kMethodCount];
};

inline constexpr Module kFlattenModule = {ZINTO_MODULE_FLATTEN, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
// The driver, the NativeArray operations, CheckReadAndThrow, the colour
// conversions and Mathf, then ReadArrayElement.
inline constexpr Module kConvertModule = {ZINTO_MODULE_CONVERT, {0, 8, 9, 10, 1, 11, 2, 3, 4, 5, 6, 7, 12}};

}  // namespace zinto::debug
