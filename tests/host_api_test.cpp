// The host API refuses, before anything runs, what the library cannot do
// safely: buffers shorter than their rectangles, negative sizes and counts,
// rectangles whose pixel indices leave 32 bits. An access policy that throws
// ends its run as a failure, with the shipped library too (it has no unwind
// tables). One builder may be run from several threads at once. A library
// file that is cut short or not a shared object is refused before dlopen.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <iterator>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/pixels.h"
#include "test_support.h"
#include "zinto/host/jobs.h"
#include "zinto/host/raw.h"

namespace {

using zinto::host::ConvertJob;
using zinto::host::Failure;
using zinto::host::FlattenJob;
using zinto::host::RunOptions;
using zinto::test::LibraryRuntime;
using zinto::test::Pixels;

// Half-transparent red over opaque blue.
constexpr uint32_t kRed = 0x800000FF, kBlue = 0xFFFF0000, kRedOverBlue = 0xFF7F0080;

struct Refusal {
  std::string name;
  std::function<void()> call;
  std::string message;  // a part of the exception's message
};

void ExpectRefused(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// Each refused call leaves its builder as it was: the layers and outputs
// added afterwards get the first indices and composite as they should.
TEST(Builders, RefuseBuffersShorterThanTheirRectanglesAndIndicesPast32Bits) {
  Pixels three(3), four(4);
  FlattenJob flatten(2, false);
  ConvertJob convert;
  ExpectRefused({
      {"a layer buffer shorter than its rectangle", [&] { flatten.addLayer(three, {0, 0, 2, 2}); },
       "FlattenJob::addLayer: the layer's buffer holds 3 pixels, fewer than the 4 of its 2 x 2 rectangle"},
      {"an output buffer shorter than its size", [&] { flatten.addOutput(three, 2, 2); },
       "FlattenJob::addOutput: the output's buffer holds 3 pixels, fewer than the 4 of its 2 x 2 rectangle"},
      {"a layer of negative width", [&] { flatten.addLayer(four, {0, 0, -2, 2}); },
       "the layer has a negative size, -2 x 2"},
      {"a layer of negative height", [&] { flatten.addLayer(four, {0, 0, 2, -1}); },
       "the layer has a negative size, 2 x -1"},
      {"an output of negative height", [&] { flatten.addOutput(four, 2, -2); },
       "the output has a negative size, 2 x -2"},
      {"an output of 100000 x 30000 pixels", [&] { flatten.addOutput(four, 100000, 30000); },
       "the output of 100000 x 30000 has more than 2^31 - 1 pixels"},
      {"a layer of 65536 x 32768 pixels", [&] { flatten.addLayer(four, {0, 0, 65536, 32768}); },
       "the layer of 65536 x 32768 has more than 2^31 - 1 pixels"},
      {"layersPerOutput 0", [] { FlattenJob(0, false); }, "FlattenJob: layersPerOutput is 0, not at least 1"},
      {"layersPerOutput -1", [] { FlattenJob(-1, true); }, "FlattenJob: layersPerOutput is -1, not at least 1"},
      {"an output whose layers pass index 2^31 - 1",
       [&] {
         FlattenJob wide(1 << 30, false);
         wide.addOutput(four, 2, 2);
         wide.addOutput(four, 2, 2);
       },
       "output 1 would take layers past index 2^31 - 1"},
      {"a group layer buffer shorter than its rectangle", [&] { convert.addLayer(three, {5, 5, 4, 1}); },
       "ConvertJob::addLayer: the layer's buffer holds 3 pixels, fewer than the 4 of its 4 x 1 rectangle"},
      {"a group buffer shorter than its rectangle", [&] { convert.addGroup(0, 0, three, {0, 0, 1, 4}); },
       "ConvertJob::addGroup: the group's buffer holds 3 pixels, fewer than the 4 of its 1 x 4 rectangle"},
      {"a group of negative width", [&] { convert.addGroup(0, 0, four, {0, 0, -1, 1}); },
       "the group has a negative size, -1 x 1"},
      {"a group of 50000 x 50000 pixels", [&] { convert.addGroup(0, 0, four, {0, 0, 50000, 50000}); },
       "the group of 50000 x 50000 has more than 2^31 - 1 pixels"},
      {"a layer without pixels of negative size", [&] { convert.addLayerWithoutPixels({0, 0, 3, -3}); },
       "ConvertJob::addLayerWithoutPixels: the layer has a negative size, 3 x -3"},
  });

  uint32_t flat = 0, group = 0;
  EXPECT_EQ(flatten.addLayer({&kBlue, 1}, {0, 0, 1, 1}), 0);
  EXPECT_EQ(flatten.addLayer({&kRed, 1}, {0, 0, 1, 1}), 1);
  EXPECT_EQ(flatten.addOutput({&flat, 1}, 1, 1), 0);
  EXPECT_EQ(convert.addLayer({&kRed, 1}, {7, 7, 1, 1}), 0);
  EXPECT_EQ(convert.addLayerWithoutPixels({7, 7, 1, 1}), 1);
  EXPECT_EQ(convert.addLayer({&kBlue, 1}, {7, 7, 1, 1}), 2);
  EXPECT_EQ(convert.addGroup(0, 2, {&group, 1}, {7, 7, 1, 1}), 0);
  EXPECT_TRUE(flatten.run(LibraryRuntime()));
  EXPECT_TRUE(convert.run(LibraryRuntime(), {.workers = 2}));
  EXPECT_EQ(flat, kRedOverBlue);
  EXPECT_EQ(group, kRedOverBlue);
}

// An empty rectangle needs no pixels, and a buffer may be longer than its
// rectangle.
TEST(Builders, TakeEmptyRectanglesAndLongerBuffers) {
  Pixels output(6, kBlue), layer(10, kRed);
  FlattenJob flatten(3, false);
  flatten.addLayer({}, {0, 0, 0, 5});
  flatten.addLayer(layer, {1, 0, 2, 2});
  flatten.addLayer({}, {0, 0, 7, 0});
  flatten.addOutput(output, 3, 2);
  ASSERT_TRUE(flatten.run(LibraryRuntime()));
  EXPECT_EQ(output, (Pixels{kBlue, kRedOverBlue, kRedOverBlue, kBlue, kRedOverBlue, kRedOverBlue}));
}

// Runtime::run refuses a record's job count and the run options that make no
// sense before any worker starts.
TEST(Runtime, RefusesANegativeJobCountAndWorkersOrBatchesBelowOne) {
  uint32_t pixel = kBlue;
  zinto::host::raw::FlattenJob job(1, false);
  job.addLayer(&kRed, {0, 0, 1, 1});
  job.addOutput(&pixel, 1, 1);
  const auto& runtime = LibraryRuntime();
  ExpectRefused({
      {"a negative job count",
       [&] {
         zinto::host::raw::FlattenJob counted = job;
         counted.jobCount = -3;
         counted.run(runtime);
       },
       "Runtime::run: the job count is negative (-3)"},
      {"no worker", [&] { job.run(runtime, {.workers = 0}); }, "Runtime::run: workers is 0, not 1 to 1024"},
      {"negative workers", [&] { job.run(runtime, {.workers = -4}); }, "workers is -4, not 1 to 1024"},
      {"more workers than a run may have", [&] { job.run(runtime, {.workers = zinto::host::kMaxWorkers + 1}); },
       "workers is 1025, not 1 to 1024"},
      {"batches of 0", [&] { job.run(runtime, {.workers = 2, .batchSize = 0}); }, "batchSize is 0, not at least 1"},
      {"a job-indexed view past the record",
       [&] {
         zinto::host::raw::JobRun run = job.jobRun();
         run.jobIndexedViews.push_back(run.record.size() - 8);
         runtime.run(run);
       },
       "a job-indexed view at byte 192 lies outside the 200-byte record"},
  });
  EXPECT_EQ(pixel, kBlue) << "a refused run ran";
}

// ---------------------------------------------------------------------------
// An access policy that throws

// Every layerRects read goes to the policy (version 2 never passes the
// inline test); the policy throws at its third call.
TEST(AccessPolicy, AnExceptionItThrowsEndsTheRunAsItsFailure) {
  std::vector<Pixels> outputs(16, Pixels(4, kBlue));
  zinto::host::raw::FlattenJob job(1, false);
  for (Pixels& output : outputs) {
    job.addLayer(&kRed, {1, 1, 1, 1});
    job.addOutput(output.data(), 2, 2);
  }
  job.layerRects.version = 2;
  struct Case {
    std::string name;
    std::function<void()> raise;
    Failure failure;
  };
  const Case cases[] = {
      {"a std::exception", [] { throw std::runtime_error("the policy service is down"); },
       {"zinto.host.AccessPolicyError", "the access policy threw: the policy service is down"}},
      {"anything else", [] { throw 7; },
       {"zinto.host.AccessPolicyError", "the access policy threw an exception that is not a std::exception"}},
  };
  for (const Case& c : cases) {
    for (int workers : {1, 4}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(workers) + " workers");
      std::atomic<int> calls{0};
      RunOptions options{.workers = workers, .batchSize = 1};
      options.accessPolicy = [&](const zinto::AtomicSafetyHandle&) {
        if (calls.fetch_add(1) == 2) c.raise();
        return true;
      };
      EXPECT_EQ(job.run(LibraryRuntime(), options).failure, c.failure);
    }
  }
  // The runtime runs the next job.
  EXPECT_TRUE(job.run(LibraryRuntime(), {.workers = 4}));
}

// ---------------------------------------------------------------------------
// One builder, runs from several threads at once

// The layers lie wholly outside their outputs: the runs read every record
// field and write no pixel, so that the only shared writes would be the
// host's own.
TEST(Builders, OneBuilderRunsFromSeveralThreadsAtOnce) {
  constexpr int kOutputs = 32;
  std::vector<Pixels> outputs(kOutputs, Pixels(16, kBlue));
  const Pixels layer(16, kRed);
  FlattenJob flatten(2, false);
  ConvertJob convert;
  for (int i = 0; i < kOutputs; ++i) {
    flatten.addLayer(layer, {4, 0, 4, 4});
    flatten.addLayer(layer, {-2, -4, 4, 4});
    flatten.addOutput(outputs[size_t(i)], 4, 4);
    convert.addLayer(layer, {10 + i, 0, 4, 4});
    convert.addGroup(i, kOutputs - 1, outputs[size_t(i)], {0, 0, 4, 4});
  }
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int run = 0; run < 16; ++run) {
          const RunOptions options{.workers = 1 + (run + t) % 4, .batchSize = 1 + run % 3};
          if (!(t % 2 ? convert.run(LibraryRuntime(), options) : flatten.run(LibraryRuntime(), options))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(outputs, std::vector<Pixels>(kOutputs, Pixels(16, kBlue)));
}

// ---------------------------------------------------------------------------
// The worker pool

// Each thread of this process by id, with its voluntary context switches:
// a thread asleep that nobody wakes makes none.
std::map<std::string, long> ThreadSwitches() {
  std::map<std::string, long> switches;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        switches[task.path().filename().string()] = std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return switches;
}

// After a run on kMaxWorkers workers the pool keeps a bounded number of
// threads, and a two-worker run wakes one of them, not every kept thread.
TEST(WorkerPool, KeepsABoundedNumberOfThreadsAndWakesOnlyThoseARunUses) {
  std::vector<Pixels> outputs(zinto::host::kMaxWorkers, Pixels(1, kBlue));
  FlattenJob job(1, false);
  for (Pixels& output : outputs) {
    job.addLayer({&kRed, 1}, {0, 0, 1, 1});
    job.addOutput(output, 1, 1);
  }
  ASSERT_TRUE(job.run(LibraryRuntime(), {.workers = zinto::host::kMaxWorkers}));
  EXPECT_EQ(outputs, std::vector<Pixels>(outputs.size(), Pixels{kRedOverBlue}));
  // The run has returned, but its threads may still be on their way back to
  // sleep (on a machine of few cores, for a while): wait until none switches.
  std::map<std::string, long> before = ThreadSwitches();
  for (int settle = 0; settle < 500; ++settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::map<std::string, long> now = ThreadSwitches();
    if (now == before) break;
    before = std::move(now);
  }
  EXPECT_LE(before.size(), 80u) << "threads kept after the run";

  FlattenJob small(1, false);
  Pixels pixel(1, kBlue);
  small.addLayer({&kRed, 1}, {0, 0, 1, 1});
  small.addOutput(pixel, 1, 1);
  for (int run = 0; run < 20; ++run) ASSERT_TRUE(small.run(LibraryRuntime(), {.workers = 2}));
  int woken = 0;
  for (const auto& [thread, switches] : ThreadSwitches()) {
    const auto was = before.find(thread);
    if (was != before.end() && was->second != switches) ++woken;
  }
  // The pool thread the runs used, this one, and a sanitizer's own.
  EXPECT_LE(woken, 3);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZINTO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZINTO_SANITIZED 1
#endif
#endif

// With too little address space left for the threads' stacks, a run on
// kMaxWorkers workers fails before any job index runs, and the next run goes
// on. Exits with 0 when both hold. (The sanitizers reserve address space of
// their own and cannot run short of it like this.)
#ifndef ZINTO_SANITIZED
[[noreturn]] void RunOutOfAddressSpace() {
  Pixels output(4, kBlue);
  FlattenJob job(1, false);
  for (size_t i = 0; i < output.size(); ++i) {
    job.addLayer({&kRed, 1}, {0, 0, 1, 1});
    job.addOutput(std::span(output).subspan(i, 1), 1, 1);
  }
  const zinto::host::Runtime& runtime = LibraryRuntime();
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t{96} << 20);
  const rlimit space{limit, limit};
  setrlimit(RLIMIT_AS, &space);
  try {
    job.run(runtime, {.workers = zinto::host::kMaxWorkers});
    std::fprintf(stderr, "the run started its threads\n");
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
  if (output != Pixels(4, kBlue)) std::_Exit(1);
  std::_Exit(job.run(runtime, {.workers = 2}) && output == Pixels(4, kRedOverBlue) ? 0 : 2);
}
#endif

TEST(WorkerPool, ARunWhoseThreadsCannotStartFailsBeforeAnyJobIndexRuns) {
#ifdef ZINTO_SANITIZED
  GTEST_SKIP() << "needs a build without sanitizers";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunOutOfAddressSpace(), ::testing::ExitedWithCode(0),
              "Runtime::run: cannot start the 1024 worker threads asked for, only [0-9]+ \\(.*\\); no job index ran");
#endif
}

// ---------------------------------------------------------------------------
// The library file

class LibraryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() / ("zinto-library-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    std::ifstream in(zinto::test::LibraryPath(), std::ios::binary);
    whole_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(whole_.size(), 8192u);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string write(const std::string& name, const std::vector<char>& bytes) const {
    const std::filesystem::path path = directory_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path.string();
  }
  std::vector<char> first(size_t count) const { return {whole_.begin(), whole_.begin() + std::ptrdiff_t(count)}; }

  // Where the dynamic segment ends in the file.
  size_t dynamicEnd() const {
    Elf64_Ehdr header;
    std::memcpy(&header, whole_.data(), sizeof header);
    for (int k = 0; k < header.e_phnum; ++k) {
      Elf64_Phdr segment;
      std::memcpy(&segment, whole_.data() + header.e_phoff + k * sizeof segment, sizeof segment);
      if (segment.p_type == PT_DYNAMIC) return segment.p_offset + segment.p_filesz;
    }
    return 0;
  }

  std::filesystem::path directory_;
  std::vector<char> whole_;
};

TEST_F(LibraryFiles, AFileCutShortOrNotASharedObjectIsRefusedBeforeTheLoaderMapsIt) {
  std::vector<char> elf32 = whole_;
  elf32[EI_CLASS] = ELFCLASS32;
  const std::string text = "#!/bin/sh\n";
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {write("empty.so", {}), "it is not an ELF file"},
      {write("script.so", {text.begin(), text.end()}), "it is not an ELF file"},
      {write("header.so", first(40)), "the file is cut short (40 bytes): it ends inside the ELF header"},
      {write("table.so", first(64)), "the file is cut short (64 bytes): its program headers (bytes 64 to "},
      {write("page.so", first(4096)), "the file is cut short (4096 bytes): its segment "},
      {write("dynamic.so", first(dynamicEnd() - 1)), ") lies past its end"},
      {write("elf32.so", elf32), "it is not an x86-64 shared object"},
      {directory_.string(), "it is not a regular file"},
      {(directory_ / "missing.so").string(), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      zinto::host::Library library(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      EXPECT_EQ(what.rfind("cannot load " + c.path + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
  }
  // The whole file loads.
  EXPECT_NE(zinto::host::Library(write("whole.so", whole_)).find("zinto.initialize"), nullptr);
}

TEST(LibraryPath, AnEmptyPathIsSaidToBeEmpty) {
  try {
    zinto::host::Runtime runtime("");
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "cannot load the library: its path is empty");
  }
}

// A ZINTO_LIBRARY without a slash names a file in the working folder, not one
// for the dynamic loader to search for.
TEST_F(LibraryFiles, ANameWithoutASlashIsAFileInTheWorkingFolder) {
  void* const built = LibraryRuntime().library().find("zinto.initialize");
  write(zinto::host::kLibraryFileName, whole_);
  const std::filesystem::path before = std::filesystem::current_path();
  const char* const variable = std::getenv("ZINTO_LIBRARY");
  const std::string saved = variable ? variable : "";
  std::filesystem::current_path(directory_);
  setenv("ZINTO_LIBRARY", zinto::host::kLibraryFileName, 1);
  const std::string path = zinto::host::Runtime::defaultLibraryPath();
  EXPECT_EQ(path, zinto::host::kLibraryFileName);
  try {
    zinto::host::Library copy(path);
    void* const found = copy.find("zinto.initialize");
    EXPECT_NE(found, nullptr);
    EXPECT_NE(found, built) << "not the working folder's copy";
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  EXPECT_THROW(zinto::host::Library("missing.so"), std::runtime_error);
  std::filesystem::current_path(before);
  if (variable) {
    setenv("ZINTO_LIBRARY", saved.c_str(), 1);
  } else {
    unsetenv("ZINTO_LIBRARY");
  }
}

// The library is looked for in the folders in the order given, relative to
// the loading code's folder; with none present, the first folder is named
// (for the loader's message); $ZINTO_LIBRARY overrides all of it.
TEST_F(LibraryFiles, TheLibraryIsTakenFromTheFirstFolderThatHoldsIt) {
  const char* const variable = std::getenv("ZINTO_LIBRARY");
  const std::string saved = variable ? variable : "";
  unsetenv("ZINTO_LIBRARY");
  const std::filesystem::path root = directory_ / "root", anchor = root / "site" / "module";
  struct Case {
    std::vector<std::string> present;  // folders, relative to the anchor, that hold the library
    std::string expected;              // the folder of the path given
  };
  const Case cases[] = {
      {{}, "."},
      {{"."}, "."},
      {{".."}, ".."},
      {{"zinto.libs"}, "zinto.libs"},
      {{"..", "zinto.libs"}, ".."},
      {{".", "../.."}, "."},
      {{"../.."}, "../.."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(anchor / "zinto.libs");
    for (const std::string& folder : c.present) {
      std::filesystem::copy_file(zinto::test::LibraryPath(), anchor / folder / zinto::host::kLibraryFileName);
    }
    const std::string path = zinto::host::Runtime::libraryPathFrom(anchor.string(), {"", "..", "zinto.libs", "../.."});
    const std::filesystem::path expected = c.expected == "." ? anchor : anchor / c.expected;
    EXPECT_EQ(std::filesystem::path(path).lexically_normal(),
              (expected / zinto::host::kLibraryFileName).lexically_normal())
        << "present in " << c.present.size() << " folders, expected in " << c.expected;
  }
  EXPECT_EQ(zinto::host::Runtime::libraryPathFrom(anchor.string(), {}), zinto::host::kLibraryFileName);
  setenv("ZINTO_LIBRARY", "/elsewhere/library.so", 1);
  EXPECT_EQ(zinto::host::Runtime::libraryPathFrom(anchor.string(), {""}), "/elsewhere/library.so");
  if (variable) {
    setenv("ZINTO_LIBRARY", saved.c_str(), 1);
  } else {
    unsetenv("ZINTO_LIBRARY");
  }
}

}  // namespace
