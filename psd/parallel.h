// Runs the steps of a piece of work on a few threads: the decoder's pieces
// of layers, the renderer's passes, the encoder's images. The threads are
// workers of one pool, started as the first piece of work asks for them and
// kept for the next, so that a pass costs no thread start (nor the pages of
// the buffers a worker keeps for itself).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

namespace psdcomp {

namespace parallel {
// Calls work(context) on this thread and on up to `helpers` of the pool's
// workers that are idle or can be started, and returns once every call has
// returned. `work` must take the work's steps until none is left, so that a
// call that starts late, or none at all, leaves nothing undone.
void Share(void (*work)(const void*), const void* context, int helpers);
}  // namespace parallel

// Calls step(0) .. step(count - 1), each once, on up to `threads` threads
// (this one among them), taking the steps in order. A step that throws
// stops the threads from starting further steps; once every thread has
// stopped, the exception of the lowest step that threw is thrown: the one
// a single thread would have met first, whatever the number of threads.
// A step may itself call ParallelFor.
template <class Step>
void ParallelFor(size_t count, int threads, const Step& step) {
  std::atomic<size_t> next = 0;
  std::atomic<bool> failed = false;
  std::exception_ptr failure;
  size_t failedStep = count;
  std::mutex mutex;
  const auto work = [&] {
    for (size_t i; !failed && (i = next++) < count;) {
      try {
        step(i);
      } catch (...) {
        const std::lock_guard lock(mutex);
        if (i < failedStep) failure = std::current_exception(), failedStep = i;
        failed = true;
      }
    }
  };
  const size_t workers = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), count);
  if (workers <= 1) {
    work();
  } else {
    parallel::Share([](const void* w) { (*static_cast<const decltype(work)*>(w))(); }, &work,
                    static_cast<int>(workers - 1));
  }
  if (failure) std::rethrow_exception(failure);
}

// At most `threads` threads, fewer for little work: starting one costs
// about as much as handling `perThread` units of the work.
inline int ThreadsFor(int64_t work, int64_t perThread, int threads) {
  return static_cast<int>(std::clamp<int64_t>(work / perThread, 1, std::max(threads, 1)));
}

}  // namespace psdcomp
