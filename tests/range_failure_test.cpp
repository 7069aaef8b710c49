// The range-failure reports, called directly on views laid out by hand:
// which form a failure takes, the exact message bytes, the exception type,
// and that all four element-type instances agree.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "Runtime/Export/NativeArray/NativeArray.h"
#include "test_support.h"

namespace {

using zinto::test::LibraryRuntime;

const std::string kExplanation =
    "ReadWriteBuffers are restricted to only read & write the element at the job index. You can use double buffering "
    "strategies to avoid race conditions due to reading & writing in parallel to the same elements from a job.";

std::string Plain(const std::string& index, const std::string& length) {
  return "Index " + index + " is out of range of '" + length + "' Length.";
}

std::string Restricted(const std::string& index, const std::string& min, const std::string& max) {
  return "Index " + index + " is out of restricted IJobParallelFor range [" + min + "..." + max +
         "] in ReadWriteBuffer.\n" + kExplanation;
}

struct Case {
  int32_t length, minIndex, maxIndex, index;
  std::string message;
};

const Case kCases[] = {
    // Whole windows always give the plain form, negative indices included.
    {3, 0, 2, 5, Plain("5", "3")},
    {4, 0, 3, -1, Plain("-1", "4")},
    {4, 0, 3, 4, Plain("4", "4")},
    {0, 0, -1, 0, Plain("0", "0")},
    {0, 0, -1, -7, Plain("-7", "0")},
    {10, 0, 9, INT32_MIN, Plain("-2147483648", "10")},
    {INT32_MAX, 0, INT32_MAX - 1, INT32_MAX, Plain("2147483647", "2147483647")},
    // Narrowed windows give the restricted form below the length ...
    {10, 4, 4, 7, Restricted("7", "4", "4")},
    {10, 4, 4, 3, Restricted("3", "4", "4")},
    {10, 4, 4, -1, Restricted("-1", "4", "4")},
    {10, 0, 8, 9, Restricted("9", "0", "8")},
    {10, 1, 9, 0, Restricted("0", "1", "9")},
    // ... and the plain form at or above it.
    {10, 4, 4, 12, Plain("12", "10")},
    {10, 4, 4, 10, Plain("10", "10")},
    // The longest line of all, 109 bytes before the explanation.
    {10, INT32_MIN, INT32_MIN, INT32_MIN, Restricted("-2147483648", "-2147483648", "-2147483648")},
};

const char* const kReports[] = {
    "NativeArray<IntPtr>.FailOutOfRangeError",
    "NativeArray<int2>.FailOutOfRangeError",
    "NativeArray<int4>.FailOutOfRangeError",
    "NativeArray<LayerGroupData>.FailOutOfRangeError",
};

TEST(RangeFailure, ReportsTheExactMessageInTheRightForm) {
  for (const char* name : kReports) {
    auto* report = LibraryRuntime().library().get<void(const void*, int32_t)>(name);
    for (const Case& c : kCases) {
      zinto::NativeArray<zinto::int4> view{};
      view.length = c.length;
      view.minIndex = c.minIndex;
      view.maxIndex = c.maxIndex;
      const auto failure = LibraryRuntime().guarded([&] { report(&view, c.index); });
      ASSERT_TRUE(failure) << name;
      EXPECT_EQ(failure->type, "System.IndexOutOfRangeException") << name;
      EXPECT_EQ(failure->message, c.message) << name << " index " << c.index << " length " << c.length;
    }
  }
}

}  // namespace
