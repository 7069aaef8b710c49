#include "zinto/host/runtime.h"

#include <setjmp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Runtime/Export/NativeArray/NativeArray.h"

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

void ServiceCheckRead(void* handleCopy) {
  const auto& handle = *static_cast<const AtomicSafetyHandle*>(handleCopy);
  const WorkerFrame* frame = tFrame;
  if (!frame || !frame->policy || !*frame->policy || (*frame->policy)(handle)) return;
  EndJob({"System.InvalidOperationException",
          "The container's safety handle (safety id " + std::to_string(handle.safetyId) +
              ") does not permit reading it from this job."});
}

using ModuleEntry = void(const void* jobData, uint64_t additionalPtr, void* bufferRangePatchData, void* ranges,
                         int32_t jobIndex);

// One worker: its own copy of the record, its own failure frame.
void RunWorker(ModuleEntry* entry, const JobRun& job, JobRanges& ranges, PatchPlan& plan, RunState& state,
               const AccessPolicy& policy, int32_t jobIndex) {
  std::vector<uint64_t> copy((job.recordSize + 7) / 8);
  std::memcpy(copy.data(), job.record, job.recordSize);
  WorkerFrame frame;
  frame.state = &state;
  frame.policy = &policy;
  WorkerFrame* const outer = tFrame;
  tFrame = &frame;
  if (sigsetjmp(frame.jump, 0) == 0) entry(copy.data(), 0, &plan, &ranges, jobIndex);
  tFrame = outer;
}

}  // namespace

Runtime::Runtime(const std::string& libraryPath) : library_(libraryPath) { initialize(); }

std::string Runtime::defaultLibraryPath() {
  if (const char* path = std::getenv("ZINTO_LIBRARY"); path && *path) return path;
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    for (const auto& candidate : {exe.parent_path() / kLibraryFileName, exe.parent_path() / ".." / "lib" / kLibraryFileName}) {
      if (std::filesystem::exists(candidate, error)) return candidate.string();
    }
  }
  return kLibraryFileName;  // let the dynamic loader search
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

RunResult Runtime::run(const JobRun& job, const RunOptions& options) const {
  auto* entry = library_.get<ModuleEntry>(std::string(job.module).c_str());
  RunState state;
  JobRanges ranges;
  ranges.count = std::max<int32_t>(job.jobCount, 0);
  ranges.batch = std::max(options.batchSize, 1);
  ranges.state = &state;
  PatchPlan plan{&job.jobIndexedViews};

  const int workers = std::max(options.workers, 1);
  if (workers == 1) {
    RunWorker(entry, job, ranges, plan, state, options.accessPolicy, 0);
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&, w] { RunWorker(entry, job, ranges, plan, state, options.accessPolicy, w); });
    }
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
