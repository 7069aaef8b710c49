// Runs the steps of a piece of work on a few threads of its own: the
// decoder's pieces of layers, the encoder's images.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace psdcomp {

// Calls step(0) .. step(count - 1), each once, on up to `threads` threads
// (this one among them), taking the steps in order. A step that throws
// stops the threads from starting further steps; once every thread has
// stopped, the exception of the lowest step that threw is thrown: the one
// a single thread would have met first, whatever the number of threads.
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
  std::vector<std::thread> helpers;
  for (size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// At most `threads` threads, fewer for little work: starting one costs
// about as much as handling `perThread` units of the work.
inline int ThreadsFor(int64_t work, int64_t perThread, int threads) {
  return static_cast<int>(std::clamp<int64_t>(work / perThread, 1, std::max(threads, 1)));
}

}  // namespace psdcomp
