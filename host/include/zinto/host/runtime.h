// The host side of the library's job protocol: it initialises the library
// with a resolver, serves the four host services and runs a module's
// parallel-for job on a pool of worker threads.
//
//   zinto::host::Runtime runtime(zinto::host::Runtime::defaultLibraryPath());
//   zinto::host::RunResult result = runtime.run(job, {.workers = 8});
//   if (!result) std::cerr << result.failure->type << ": " << result.failure->message;
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Runtime/Export/Jobs/AtomicSafetyHandle.h"
#include "zinto/host/library.h"

namespace zinto::host {

inline constexpr std::string_view kFlattenModule = "392b7b32333743504166fb9ca0945a4b";
inline constexpr std::string_view kConvertModule = "e6ab3f957f2022d40db671289fd01a1e";

// How a job ended when it did not end well: the exception type name and the
// exact message, from zinto_abort or from a refused read check.
struct Failure {
  std::string type;
  std::string message;
  bool operator==(const Failure&) const = default;
};

// The host's full read check, asked only for handles that fail the library's
// inline test. It receives the library's copy of the handle; true permits the
// read, false ends the job with a "System.InvalidOperationException". It may
// be called from several workers at once. Empty: every read is permitted.
using AccessPolicy = std::function<bool(const AtomicSafetyHandle& handle)>;

// The most worker threads one run may ask for.
inline constexpr int kMaxWorkers = 1024;

struct RunOptions {
  int workers = 1;        // worker threads, 1 to kMaxWorkers; 1 runs on the calling thread
  int batchSize = 1;      // job indices handed out per GetWorkStealingRange, at least 1
  AccessPolicy accessPolicy = {};
};

struct RunResult {
  std::optional<Failure> failure;
  explicit operator bool() const { return !failure; }
};

// A rectangle of pixels: its first pixel's column and row, and its size.
struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

namespace raw {
struct JobRun;
}

class Runtime {
 public:
  // Loads the library and calls zinto.initialize with the host's resolver.
  explicit Runtime(const std::string& libraryPath = defaultLibraryPath());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // $ZINTO_LIBRARY when set (a name without a slash is a file in the working
  // folder); else the library beside the running executable, or in ../lib
  // from it when only that one exists.
  static std::string defaultLibraryPath();

  // $ZINTO_LIBRARY when set, as above; else the library in the first of
  // `folders` (each relative to `anchor`, the folder of the code that loads
  // it; "" is `anchor` itself) that holds it, or in the first of them when
  // none does (the bare file name when `folders` is empty).
  // defaultLibraryPath() is this from the executable's folder with
  // {"", "../lib"}.
  static std::string libraryPathFrom(const std::string& anchor, std::initializer_list<std::string_view> folders);

  const Library& library() const { return library_; }

  // zinto.initialize again with the host's resolver (after a test has
  // initialised the library with one of its own).
  void initialize() const;

  // The resolver the host hands to zinto.initialize: the four services by
  // name, 0 for any other name.
  static uint64_t resolve(const char* name);

  // Runs the module entry on `options.workers` threads (the calling thread and
  // threads kept between runs) until every job index has been handed out, or
  // until a worker fails; then the other workers take no new batches. Never
  // throws for a failure inside the job; throws std::invalid_argument, before
  // anything runs, for a negative job count, workers outside 1 to kMaxWorkers
  // or a batch size below 1, and for a record that does not hold its
  // job-indexed views; throws std::runtime_error, before any job index runs,
  // when the worker threads cannot all be started. Between runs the runtime
  // keeps up to 64 threads asleep; a run wakes only those it uses. Runs may
  // be made from several threads at once.
  RunResult run(const raw::JobRun& job, const RunOptions& options = {}) const;

  // Runs `body` on the calling thread under the same failure handling as a
  // worker: a zinto_abort inside it ends it and is returned. `body` must not
  // hold objects with destructors across the call into the library.
  std::optional<Failure> guarded(const std::function<void()>& body, const AccessPolicy& policy = {}) const;

 private:
  class Pool;
  Library library_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace zinto::host
