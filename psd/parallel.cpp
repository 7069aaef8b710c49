#include "psd/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace psdcomp::parallel {
namespace {

// One call of Share: the work and how many more workers may still join it.
struct Task {
  void (*work)(const void*);
  const void* context;
  int wanted;      // workers that may still join (guarded by the pool's mutex)
  int active = 0;  // workers inside work() now (likewise)
};

// The workers: started when a task wants more than are idle, then kept,
// waiting for the next task. Never destroyed (a worker may still be waiting
// as the process ends), and given up in a child after fork, which has none
// of the parent's threads.
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = [] {
      pthread_atfork([] { Get().mutex_.lock(); }, [] { Get().mutex_.unlock(); }, [] { new (&Get()) Pool(); });
      return new Pool();
    }();
    return *pool;
  }

  void Share(void (*work)(const void*), const void* context, int helpers) {
    Task task{work, context, std::min(helpers, kMostWorkers)};
    int wake = 0;
    {
      const std::lock_guard lock(mutex_);
      for (int start = task.wanted - idle_; start > 0 && workers_ < kMostWorkers; --start) {
        try {
          std::thread([this] { Work(); }).detach();
        } catch (const std::system_error&) {
          break;  // the workers there are do the work, or this thread alone
        }
        ++workers_, ++idle_;
      }
      task.wanted = std::min(task.wanted, idle_);
      if (task.wanted > 0) tasks_.push_back(&task);
      wake = task.wanted;
    }
    for (int k = 0; k < wake; ++k) wake_.notify_one();
    work(context);
    std::unique_lock lock(mutex_);
    if (task.wanted > 0) Drop(&task);
    done_.wait(lock, [&] { return task.active == 0; });
  }

 private:
  static constexpr int kMostWorkers = 256;

  void Drop(Task* task) {
    task->wanted = 0;
    tasks_.erase(std::find(tasks_.begin(), tasks_.end(), task));
  }

  [[noreturn]] void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !tasks_.empty(); });
      Task* task = tasks_.front();
      ++task->active, --idle_;
      if (--task->wanted == 0) tasks_.pop_front();
      lock.unlock();
      task->work(task->context);
      lock.lock();
      ++idle_;
      if (--task->active == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Task*> tasks_;  // those that want more workers, oldest first
  int workers_ = 0, idle_ = 0;
};

}  // namespace

void Share(void (*work)(const void*), const void* context, int helpers) { Pool::Get().Share(work, context, helpers); }

}  // namespace psdcomp::parallel
