/*
 * Keeps a list of temporary paths and removes them when the run is interrupted. A detached thread
 * waits for the signals, then takes the one mutex that guards the list and holds it until the
 * process ends. TemporaryFolder adds its path on creation and drops it on destruction, under the
 * same mutex.
 */
#include "temporary.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

namespace psdcomp {
namespace {

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& Registered() {
  static std::set<std::string> paths;
  return paths;
}

sigset_t InterruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  return signals;
}

}  // namespace

std::unique_lock<std::mutex> LockTemporaries() { return std::unique_lock(Mutex()); }

// Takes no lock itself: the caller holds the one from LockTemporaries, as the TemporaryFolder
// constructor does.
void RegisterTemporary(const std::string& path) { Registered().insert(path); }

void ForgetTemporary(const std::string& path) { Registered().erase(path); }

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void RemoveTemporariesOnInterrupt() {
  const sigset_t signals = InterruptSignals();
  // sigwait needs the signals blocked, and threads started later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    // The lock is kept: no new temporary appears and nothing is renamed into
    // place from here on.
    std::unique_lock lock = LockTemporaries();
    // ImageMagick may still make a pixel cache in its folder while it is
    // being removed: try again until it is gone.
    for (const std::string& path : Registered()) {
      std::error_code error;
      for (int attempt = 0; attempt < 100 && std::filesystem::exists(std::filesystem::symlink_status(path, error));
           ++attempt) {
        std::filesystem::remove_all(path, error);
      }
    }
    std::fprintf(stderr, "psdcomp: interrupted by SIG%s: its temporary files are removed\n", sigabbrev_np(signal));
    std::fflush(stderr);
    // With the default action restored and the signal unblocked, raising it ends the process as
    // killed by that signal, which a calling shell can see. The _exit is the fallback, 130 for
    // SIGINT (2).
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
  }).detach();
}

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" + prefix + "-XXXXXX";
  std::unique_lock lock = LockTemporaries();
  // Created and registered under one lock, so an interrupt cannot fall between the two. On failure
  // path_ stays empty.
  if (mkdtemp(pattern.data())) {
    path_ = pattern;
    RegisterTemporary(path_);
  }
}

TemporaryFolder::~TemporaryFolder() {
  if (path_.empty()) return;
  std::unique_lock lock = LockTemporaries();
  RemoveTree(path_);
  ForgetTemporary(path_);
}

}  // namespace psdcomp
