// The parallel-for driver against scripted host services and a recording job.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Runtime/Jobs/Managed/IJobParallelFor.h"

extern "C" {
uint64_t g_zintoAbort = 0;
uint64_t g_getWorkStealingRange = 0;
uint64_t g_patchBufferMinMaxRanges = 0;
uint64_t g_checkReadAndThrowNoEarlyOut = 0;
}

namespace {

struct Batch {
  uint32_t result;  // the service's whole return register
  int32_t begin, end;
};

std::vector<Batch> gScript;
size_t gNext = 0;
std::vector<std::string> gCalls;

struct RecordingJob {
  template <class>
  static void Execute(RecordingJob*, int32_t index) { gCalls.push_back("index " + std::to_string(index)); }
};

// Declared to return 32 bits so that the high bits of the result register can
// be set; the driver tests only the low byte.
uint32_t ScriptedGetWorkStealingRange(void*, int32_t, int32_t* begin, int32_t* end) {
  gCalls.push_back("get");
  if (gNext == gScript.size()) return 0;
  const Batch batch = gScript[gNext++];
  *begin = batch.begin;
  *end = batch.end;
  return batch.result;
}

void RecordingPatch(void*, void*, int32_t begin, int32_t length) {
  gCalls.push_back("patch " + std::to_string(begin) + " " + std::to_string(length));
}

std::vector<std::string> Drive(std::vector<Batch> script) {
  gScript = std::move(script);
  gNext = 0;
  gCalls.clear();
  g_getWorkStealingRange = reinterpret_cast<uint64_t>(&ScriptedGetWorkStealingRange);
  g_patchBufferMinMaxRanges = reinterpret_cast<uint64_t>(&RecordingPatch);
  RecordingJob job;
  zinto::ParallelForJobStructExecute<RecordingJob, void>(&job, 0, nullptr, nullptr, 0);
  return gCalls;
}

using Calls = std::vector<std::string>;

TEST(Driver, NoWorkReturnsAtOnce) { EXPECT_EQ(Drive({}), Calls({"get"})); }

TEST(Driver, RunsEachBatchInOrderAfterPatchingIt) {
  EXPECT_EQ(Drive({{1, 0, 4}, {1, 4, 6}}),
            Calls({"get", "patch 0 4", "index 0", "index 1", "index 2", "index 3", "get", "patch 4 2", "index 4",
                   "index 5", "get"}));
}

TEST(Driver, EmptyAndBackwardBatchesArePatchedButNotRun) {
  EXPECT_EQ(Drive({{1, 3, 3}, {1, 5, 2}, {1, 7, 8}}),
            Calls({"get", "patch 3 0", "get", "patch 5 -3", "get", "patch 7 1", "index 7", "get"}));
}

TEST(Driver, OnlyTheLowByteOfTheResultCounts) {
  EXPECT_EQ(Drive({{0x100, 0, 2}, {1, 0, 2}}), Calls({"get"}));
  EXPECT_EQ(Drive({{0xFFFFFF01u, 0, 1}}), Calls({"get", "patch 0 1", "index 0", "get"}));
}

TEST(Driver, LengthWrapsAndIndicesStopAtTheEnd) {
  EXPECT_EQ(Drive({{1, INT32_MAX - 1, INT32_MAX}}),
            Calls({"get", "patch 2147483646 1", "index 2147483646", "get"}));
  // end - begin wraps to 1, but end is below begin: nothing runs.
  EXPECT_EQ(Drive({{1, INT32_MAX, INT32_MIN}}), Calls({"get", "patch 2147483647 1", "get"}));
}

}  // namespace
