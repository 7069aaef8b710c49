#include "zinto/host/runtime.h"

#include <setjmp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Runtime/Export/NativeArray/NativeArray.h"
#include "zinto/host/raw.h"

namespace zinto::host {
namespace {

// Shared by every worker of one run.
struct RunState {
  std::mutex mutex;
  std::optional<Failure> failure;
  std::atomic<bool> stop{false};

  void fail(Failure failure_) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(failure_);
    stop.store(true, std::memory_order_relaxed);
  }
};

// The host's JobRanges: a shared counter that hands out batches.
struct JobRanges {
  std::atomic<int64_t> next{0};
  int64_t count = 0;
  int64_t batch = 1;
  RunState* state = nullptr;
};

// The patch data: which views of the record are indexed by job index.
struct PatchPlan {
  const std::vector<std::size_t>* views = nullptr;
};

// The frame a worker (or a guarded call) unwinds to when the job fails.
struct WorkerFrame {
  sigjmp_buf jump;
  RunState* state = nullptr;
  const AccessPolicy* policy = nullptr;
};

thread_local WorkerFrame* tFrame = nullptr;

[[noreturn]] void EndJob(Failure failure) {
  WorkerFrame* frame = tFrame;
  if (!frame) {
    std::fprintf(stderr, "zinto host: job failure outside a job frame: %s: %s\n", failure.type.c_str(),
                 failure.message.c_str());
    std::abort();
  }
  frame->state->fail(std::move(failure));
  siglongjmp(frame->jump, 1);
}

[[noreturn]] void ServiceAbort(const char* typeName, const char* message) {
  EndJob({typeName ? typeName : "", message ? message : ""});
}

uint8_t ServiceGetWorkStealingRange(void* rangesAddress, int32_t /*jobIndex*/, int32_t* begin, int32_t* end) {
  auto* ranges = static_cast<JobRanges*>(rangesAddress);
  if (ranges->state->stop.load(std::memory_order_relaxed)) return 0;
  const int64_t first = ranges->next.fetch_add(ranges->batch, std::memory_order_relaxed);
  if (first >= ranges->count) return 0;
  *begin = static_cast<int32_t>(first);
  *end = static_cast<int32_t>(std::min(first + ranges->batch, ranges->count));
  return 1;
}

void ServicePatchBufferMinMaxRanges(void* patchData, void* jobData, int32_t begin, int32_t length) {
  const auto* plan = static_cast<const PatchPlan*>(patchData);
  for (std::size_t offset : *plan->views) {
    auto* view = reinterpret_cast<NativeArray<uint8_t>*>(static_cast<std::byte*>(jobData) + offset);
    // The window stays inside the array, whatever the batch.
    const int64_t last = std::min<int64_t>(int64_t{begin} + length - 1, int64_t{view->length} - 1);
    view->minIndex = begin;
    view->maxIndex = static_cast<int32_t>(std::max<int64_t>(last, INT32_MIN));
  }
}

// Called from the library, whose code has no unwind tables: an exception
// thrown by the policy is caught here and ends the job like a refusal.
void ServiceCheckRead(void* handleCopy) {
  const auto& handle = *static_cast<const AtomicSafetyHandle*>(handleCopy);
  const WorkerFrame* frame = tFrame;
  if (!frame || !frame->policy || !*frame->policy) return;
  std::optional<Failure> failure;
  try {
    if ((*frame->policy)(handle)) return;
    failure = Failure{"System.InvalidOperationException",
                      "The container's safety handle (safety id " + std::to_string(handle.safetyId) +
                          ") does not permit reading it from this job."};
  } catch (const std::exception& error) {
    failure = Failure{"zinto.host.AccessPolicyError", std::string("the access policy threw: ") + error.what()};
  } catch (...) {
    failure = Failure{"zinto.host.AccessPolicyError", "the access policy threw an exception that is not a std::exception"};
  }
  EndJob(std::move(*failure));
}

using ModuleEntry = void(const void* jobData, uint64_t additionalPtr, void* bufferRangePatchData, void* ranges,
                         int32_t jobIndex);

// One worker: its own copy of the record, its own failure frame.
void RunWorker(ModuleEntry* entry, const raw::JobRun& job, JobRanges& ranges, PatchPlan& plan, RunState& state,
               const AccessPolicy& policy, int32_t jobIndex) {
  std::vector<uint64_t> copy((job.record.size() + 7) / 8);
  std::memcpy(copy.data(), job.record.data(), job.record.size());
  WorkerFrame frame;
  frame.state = &state;
  frame.policy = &policy;
  WorkerFrame* const outer = tFrame;
  tFrame = &frame;
  if (sigsetjmp(frame.jump, 0) == 0) entry(copy.data(), 0, &plan, &ranges, jobIndex);
  tFrame = outer;
}

}  // namespace

// Worker threads kept between runs, at most kKept of them, each asleep on
// a semaphore of its own, so that a run wakes only the threads it uses. One
// run uses the pool at a time; the calling thread is worker 0, pool thread k
// is worker k + 1, and a run that needs more threads than the pool keeps (or
// finds the pool in use) starts threads of its own for the rest.
class Runtime::Pool {
 public:
  using Task = std::function<void(int)>;
  static constexpr int kKept = 64;

  Pool() { kept_.reserve(kKept); }  // adding a thread then never reallocates
  ~Pool() {
    for (const auto& sleeper : kept_) {
      sleeper->stop = true;
      sleeper->wake.release();
    }
    for (const auto& sleeper : kept_) sleeper->thread.join();
  }

  // Runs task(w) for w in [0, workers) and returns when all have returned.
  // Every thread is started before any task runs: when one cannot be, no
  // task runs and std::runtime_error says so.
  void run(int workers, const Task& task) {
    std::unique_lock pool(inUse_, std::try_to_lock);
    // Only the run that holds the pool touches kept_.
    const int fromPool = pool ? std::min(workers - 1, kKept) : 0;
    for (int started = pool ? int(kept_.size()) : 0; started < fromPool; ++started) {
      try {
        auto sleeper = std::make_unique<Sleeper>();
        sleeper->thread = std::thread(&Pool::sleep, sleeper.get());
        kept_.push_back(std::move(sleeper));
      } catch (const std::system_error& error) {
        CannotStart(workers, started + 1, error);
      }
    }

    // The run's own threads wait at the gate until all of them have started.
    Gate gate;
    std::vector<std::thread> own;
    try {
      for (int w = fromPool + 1; w < workers; ++w) {
        own.emplace_back([&gate, &task, w] {
          if (gate.pass()) task(w);
        });
      }
    } catch (const std::system_error& error) {
      gate.open(false);
      for (std::thread& thread : own) thread.join();
      CannotStart(workers, fromPool + int(own.size()) + 1, error);
    }

    std::latch done(fromPool);
    for (int k = 0; k < fromPool; ++k) {
      Sleeper& sleeper = *kept_[size_t(k)];
      sleeper.task = &task;
      sleeper.worker = k + 1;
      sleeper.done = &done;
      sleeper.wake.release();
    }
    gate.open(true);
    task(0);
    done.wait();
    for (std::thread& thread : own) thread.join();
  }

 private:
  struct Sleeper {
    std::binary_semaphore wake{0};
    bool stop = false;
    const Task* task = nullptr;
    int worker = 0;
    std::latch* done = nullptr;
    std::thread thread;
  };

  // Opened once: to go on, or to end without running the task.
  class Gate {
   public:
    void open(bool go) {
      {
        std::lock_guard lock(mutex_);
        state_ = go ? kGo : kEnd;
      }
      opened_.notify_all();
    }
    bool pass() {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [this] { return state_ != kClosed; });
      return state_ == kGo;
    }

   private:
    enum { kClosed, kGo, kEnd } state_ = kClosed;
    std::mutex mutex_;
    std::condition_variable opened_;
  };

  static void sleep(Sleeper* sleeper) {
    for (;;) {
      sleeper->wake.acquire();
      if (sleeper->stop) return;
      (*sleeper->task)(sleeper->worker);
      sleeper->done->count_down();
    }
  }

  [[noreturn]] static void CannotStart(int workers, int started, const std::system_error& error) {
    throw std::runtime_error("zinto::host::Runtime::run: cannot start the " + std::to_string(workers) +
                             " worker threads asked for, only " + std::to_string(started) + " (" + error.what() +
                             "); no job index ran");
  }

  std::mutex inUse_;  // held by the run that owns the pool
  std::vector<std::unique_ptr<Sleeper>> kept_;
};

Runtime::Runtime(const std::string& libraryPath) : library_(libraryPath), pool_(std::make_unique<Pool>()) {
  initialize();
}

Runtime::~Runtime() = default;

std::string Runtime::defaultLibraryPath() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return libraryPathFrom("", {});
  return libraryPathFrom(exe.parent_path().string(), {"", "../lib"});
}

std::string Runtime::libraryPathFrom(const std::string& anchor, std::initializer_list<std::string_view> folders) {
  if (const char* path = std::getenv("ZINTO_LIBRARY"); path && *path) return path;
  if (folders.size() == 0) return kLibraryFileName;
  const auto candidate = [&](std::string_view folder) {
    return (std::filesystem::path(anchor) / folder / kLibraryFileName).string();
  };
  for (const std::string_view folder : folders) {
    std::error_code error;
    if (std::filesystem::exists(candidate(folder), error)) return candidate(folder);
  }
  return candidate(*folders.begin());
}

uint64_t Runtime::resolve(const char* name) {
  struct Service {
    const char* name;
    uint64_t address;
  };
  static const Service services[] = {
      {"zinto_abort", reinterpret_cast<uint64_t>(&ServiceAbort)},
      {"Plumo.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange",
       reinterpret_cast<uint64_t>(&ServiceGetWorkStealingRange)},
      {"Plumo.Jobs.LowLevel.Unsafe.JobsUtility::PatchBufferMinMaxRanges",
       reinterpret_cast<uint64_t>(&ServicePatchBufferMinMaxRanges)},
      {"Plumo.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckReadAndThrowNoEarlyOut_Injected",
       reinterpret_cast<uint64_t>(&ServiceCheckRead)},
  };
  if (!name) return 0;
  for (const Service& service : services) {
    if (std::strcmp(service.name, name) == 0) return service.address;
  }
  return 0;
}

void Runtime::initialize() const {
  library_.get<void(uint64_t (*)(const char*))>("zinto.initialize")(&Runtime::resolve);
}

RunResult Runtime::run(const raw::JobRun& job, const RunOptions& options) const {
  const auto refuse = [](const std::string& why) { throw std::invalid_argument("zinto::host::Runtime::run: " + why); };
  if (job.jobCount < 0) refuse("the job count is negative (" + std::to_string(job.jobCount) + ")");
  if (options.workers < 1 || options.workers > kMaxWorkers) {
    refuse("workers is " + std::to_string(options.workers) + ", not 1 to " + std::to_string(kMaxWorkers));
  }
  if (options.batchSize < 1) refuse("batchSize is " + std::to_string(options.batchSize) + ", not at least 1");
  for (std::size_t offset : job.jobIndexedViews) {
    if (offset > job.record.size() || job.record.size() - offset < sizeof(NativeArray<uint8_t>)) {
      refuse("a job-indexed view at byte " + std::to_string(offset) + " lies outside the " +
             std::to_string(job.record.size()) + "-byte record");
    }
  }
  auto* entry = library_.get<ModuleEntry>(std::string(job.module).c_str());
  RunState state;
  JobRanges ranges;
  ranges.count = job.jobCount;
  ranges.batch = options.batchSize;
  ranges.state = &state;
  PatchPlan plan{&job.jobIndexedViews};

  const std::function<void(int)> worker = [&](int w) {
    RunWorker(entry, job, ranges, plan, state, options.accessPolicy, w);
  };
  if (options.workers == 1) {
    worker(0);
  } else {
    pool_->run(options.workers, worker);
  }
  return {std::move(state.failure)};
}

std::optional<Failure> Runtime::guarded(const std::function<void()>& body, const AccessPolicy& policy) const {
  RunState state;
  WorkerFrame frame;
  frame.state = &state;
  frame.policy = &policy;
  WorkerFrame* const outer = tFrame;
  tFrame = &frame;
  if (sigsetjmp(frame.jump, 0) == 0) body();
  tFrame = outer;
  return std::move(state.failure);
}

}  // namespace zinto::host
