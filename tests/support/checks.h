// What the job tests share: the failures the host reports, readable pixel
// differences, and a recording stand-in for the host's full read check.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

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

}  // namespace zinto::test
