// What the job tests share: the failures the host reports, readable pixel
// differences, and a recording stand-in for the host's full read check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Runtime/Export/NativeArray/NativeArray.h"
#include "pixels.h"
#include "zinto/host/runtime.h"

namespace zinto::host {
inline void PrintTo(const Failure& failure, std::ostream* os) {
  *os << failure.type << ": \"" << failure.message << '"';
}
}  // namespace zinto::host

namespace zinto::test {

inline const char kRangeType[] = "System.IndexOutOfRangeException";
inline const char kRefusalType[] = "System.InvalidOperationException";
inline const std::string kExplanation =
    "ReadWriteBuffers are restricted to only read & write the element at the job index. You can use double "
    "buffering strategies to avoid race conditions due to reading & writing in parallel to the same elements "
    "from a job.";

inline zinto::host::Failure Range(const std::string& message) { return {kRangeType, message}; }

inline int32_t Uniform(std::mt19937& rng, int32_t lo, int32_t hi) {
  return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
}

// The first pixel at which two buffers differ, or "" when none does.
inline std::string Difference(const Pixels& actual, const Pixels& expected) {
  if (actual.size() != expected.size()) return "size " + std::to_string(actual.size());
  for (size_t k = 0; k < actual.size(); ++k) {
    if (actual[k] != expected[k]) {
      char text[80];
      std::snprintf(text, sizeof text, "pixel %zu is %08x, expected %08x", k, actual[k], expected[k]);
      return text;
    }
  }
  return "";
}

// What the host's full check saw: each handle copy, in order. Refuses the
// call numbered `refuse` (from 0). One worker only.
struct HostCheck {
  std::vector<AtomicSafetyHandle> seen;
  int64_t refuse = -1;

  zinto::host::AccessPolicy policy() {
    return [this](const AtomicSafetyHandle& handle) {
      seen.push_back(handle);
      return int64_t(seen.size()) - 1 != refuse;
    };
  }
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> ids;
    for (const AtomicSafetyHandle& handle : seen) ids.push_back(handle.safetyId);
    return ids;
  }
};

// What a job's rules make of a run on one worker: the safety ids of the
// reads that reach the permission test, in order, and the output pixels. A
// read outside its window or the refused one ends the run.
struct Expected {
  std::vector<uint32_t> reads;
  std::vector<Pixels> outputs;
  bool failed = false;
};

// Follows a run read by read into an Expected: the job-indexed views are
// narrowed to the batch [batchBegin, batchEnd), as the host does, and the
// read numbered `refuse` is refused.
struct ReadTrace {
  Expected& e;
  int64_t refuse = -1;
  int32_t batchBegin = 0, batchEnd = 0;

  // Element `index` of the host array into `value`; false when the read ends
  // the run.
  template <class Array, class T>
  bool read(const Array& array, uint32_t id, bool jobIndexed, int32_t index, T& value) {
    const auto view = array.view();
    int32_t lo = view.minIndex, hi = view.maxIndex;
    if (jobIndexed) {
      lo = batchBegin;
      hi = int32_t(std::max<int64_t>(std::min<int64_t>(batchEnd - 1, int64_t{view.length} - 1), INT32_MIN));
    }
    if (index < lo || index > hi) return !(e.failed = true);
    e.reads.push_back(id);
    if (int64_t(e.reads.size()) - 1 == refuse) return !(e.failed = true);
    value = array.elements.at(size_t(index));
    return true;
  }

  // The expected pixels of the output whose host buffer is at `address`.
  uint32_t* outputAt(const std::vector<GuardedPixels>& outputs, IntPtr address) {
    for (size_t k = 0; k < outputs.size(); ++k) {
      if (reinterpret_cast<IntPtr>(outputs[k].data()) == address) return e.outputs[k].data();
    }
    throw std::logic_error("no such output");
  }
};

inline void ExpectOutputs(const std::vector<GuardedPixels>& actual, const std::vector<Pixels>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(actual[i].guardsIntact()) << "output " << i << ": a guard pixel changed";
    EXPECT_EQ(Difference(actual[i].pixels(), expected[i]), "") << "output " << i;
  }
}

}  // namespace zinto::test
