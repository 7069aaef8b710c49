// Initialisation through the resolver and the module entries' argument
// passing, observed through the exported service pointers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zinto::test::LibraryRuntime;

// The position in this list is the service number used throughout: ServicePointer indexes a
// parallel list, the tests expect the resolver to be asked in this order, and RecordingResolver
// picks entries 1 and 2. Reordering one means reordering the others.
const char* const kServiceNames[] = {
    "zinto_abort",
    "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange",
    "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::PatchBufferMinMaxRanges",
    "Plumo.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckReadAndThrowNoEarlyOut_Injected",
};

// Shared by the tests and never reset by the fixture. CountingResolver takes its call number from
// the size, so clearing it also restarts the numbering at 1.
std::vector<std::string> gResolved;

// Answers each name with a value that tells the call apart: call number in
// the high half, a marker in the low half.
uint64_t CountingResolver(const char* name) {
  gResolved.push_back(name);
  // The name is pushed before the size is read, so the first call answers 0x10000ABCD and the
  // fifth 0x50000ABCD.
  return (uint64_t{gResolved.size()} << 32) | 0xABCDu;
}

// Gives the address of the library's own slot, so dereferencing it reads what the latest
// initialisation stored. The index is unchecked and must be 0 to 3.
uint64_t* ServicePointer(int service) {
  static const char* const names[] = {
      "zinto_abort_Ptr",
      "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange_Ptr",
      "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::PatchBufferMinMaxRanges_Ptr",
      "Plumo.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckReadAndThrowNoEarlyOut_Injected_Ptr",
  };
  return LibraryRuntime().library().get<uint64_t>(names[service]);
}

using ResolverFn = void(uint64_t (*)(const char*));

class Initialize : public ::testing::Test {
 protected:
  // Every test here leaves invented numbers or recorders in the exported pointers, so the runtime
  // is initialised again even when an assertion has failed.
  void TearDown() override { LibraryRuntime().initialize(); }
};

TEST_F(Initialize, ResolvesEachNameTwiceAndTheSecondAnswersStand) {
  gResolved.clear();
  LibraryRuntime().library().get<ResolverFn>("zinto.initialize")(&CountingResolver);
  std::vector<std::string> expected;
  for (int round = 0; round < 2; ++round) expected.insert(expected.end(), std::begin(kServiceNames), std::end(kServiceNames));
  EXPECT_EQ(gResolved, expected);
  for (int service = 0; service < 4; ++service) {
    // Calls 1 to 4 belong to the first round and 5 to 8 to the second, so service 0 must hold call
    // 5 and service 3 call 8.
    EXPECT_EQ(*ServicePointer(service), (uint64_t{5u + service} << 32) | 0xABCDu) << kServiceNames[service];
  }
}

TEST_F(Initialize, EachModuleExternalsInitialiserResolvesTheFourNames) {
  for (const char* module : {"392b7b32333743504166fb9ca0945a4b", "e6ab3f957f2022d40db671289fd01a1e"}) {
    // Without this the second module's answers would be numbered 5 to 8 and the check for 1 to 4
    // would fail.
    gResolved.clear();
    LibraryRuntime().library().get<ResolverFn>(("zinto.initialize.externals." + std::string(module)).c_str())(
        &CountingResolver);
    EXPECT_EQ(gResolved, std::vector<std::string>(std::begin(kServiceNames), std::end(kServiceNames))) << module;
    for (int service = 0; service < 4; ++service) EXPECT_EQ(*ServicePointer(service) >> 32, 1u + service);
  }
}

TEST_F(Initialize, UnknownNamesAreStoredAsTheyCome) {
  // A zero answer must replace the earlier pointer rather than be skipped.
  LibraryRuntime().library().get<ResolverFn>("zinto.initialize")([](const char*) -> uint64_t { return 0; });
  for (int service = 0; service < 4; ++service) EXPECT_EQ(*ServicePointer(service), 0u);
}

TEST_F(Initialize, StaticsInitialisersChangeNothing) {
  gResolved.clear();
  LibraryRuntime().library().get<ResolverFn>("zinto.initialize")(&CountingResolver);
  uint64_t before[4];
  for (int service = 0; service < 4; ++service) before[service] = *ServicePointer(service);
  for (const char* module : {"392b7b32333743504166fb9ca0945a4b", "e6ab3f957f2022d40db671289fd01a1e"}) {
    LibraryRuntime().library().get<void()>(("zinto.initialize.statics." + std::string(module)).c_str())();
  }
  for (int service = 0; service < 4; ++service) EXPECT_EQ(*ServicePointer(service), before[service]);
  // The list is not cleared after initialisation, so a ninth entry would mean a statics
  // initialiser had called the resolver.
  EXPECT_EQ(gResolved.size(), 8u);
}

// Module entries and drivers hand their arguments on bit for bit.
struct Seen {
  void* ranges = nullptr;
  int32_t jobIndex = 0;
  void* patchData = nullptr;
  void* jobData = nullptr;
  int32_t begin = 0, length = 0;
  int gets = 0;
};
Seen gSeen;

uint8_t RecordingGetRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  gSeen.ranges = ranges;
  gSeen.jobIndex = jobIndex;
  // The first call offers a batch and the second reports no more work, which ends the caller's
  // loop. Both are counted, hence the expected 2.
  if (gSeen.gets++ > 0) return 0;
  *begin = 7;
  *end = 7;  // an empty batch: patched, no index runs
  return 1;
}

void RecordingPatch(void* patchData, void* jobData, int32_t begin, int32_t length) {
  gSeen.patchData = patchData;
  gSeen.jobData = jobData;
  gSeen.begin = begin;
  gSeen.length = length;
}

uint64_t RecordingResolver(const char* name) {
  // Comparing through std::string matches the characters; two char pointers would compare
  // addresses.
  if (std::string(name) == kServiceNames[1]) return reinterpret_cast<uint64_t>(&RecordingGetRange);
  if (std::string(name) == kServiceNames[2]) return reinterpret_cast<uint64_t>(&RecordingPatch);
  return 0;
}

using Entry = void(void*, uint64_t, void*, void*, int32_t);

TEST_F(Initialize, EntriesAndDriversPassTheirArgumentsThrough) {
  LibraryRuntime().library().get<ResolverFn>("zinto.initialize")(&RecordingResolver);
  for (const char* name : {"392b7b32333743504166fb9ca0945a4b", "e6ab3f957f2022d40db671289fd01a1e",
                           "ParallelForJobStruct<FlattenImageInternalJob>::Execute",
                           "ParallelForJobStruct<ConvertBufferJob>::Execute"}) {
    // No recorder sees this argument; its extreme bit patterns must leave the other four
    // undisturbed.
    for (uint64_t additional : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x8000000000000001}}) {
      // Clears the previous pass, whose identical values could otherwise hide an entry that never
      // calls the recorders.
      gSeen = {};
      // These addresses are made up and must only be passed along, never dereferenced. Their high
      // bits would expose a cut to 32 bits.
      void* const job = reinterpret_cast<void*>(0x7FFF00000000F001);
      void* const patch = reinterpret_cast<void*>(0xFEDCBA9876543210);
      void* const ranges = reinterpret_cast<void*>(0x0123456789ABCDEF);
      LibraryRuntime().library().get<Entry>(name)(job, additional, patch, ranges, -123456789);
      EXPECT_EQ(gSeen.ranges, ranges) << name;
      EXPECT_EQ(gSeen.jobIndex, -123456789) << name;
      EXPECT_EQ(gSeen.patchData, patch) << name;
      EXPECT_EQ(gSeen.jobData, job) << name;
      EXPECT_EQ(gSeen.begin, 7);
      // The driver hands on a length, not an end: 7 to 7 gives 0.
      EXPECT_EQ(gSeen.length, 0);
      EXPECT_EQ(gSeen.gets, 2);
    }
  }
}

}  // namespace
