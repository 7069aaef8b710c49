// The run's temporary files and folders: each is known from the moment it is
// made until it is renamed into place or removed, so that an interrupted run
// (SIGINT, SIGTERM, SIGHUP) removes them all before it ends.
#pragma once

#include <mutex>
#include <string>

namespace psdcomp {

// Blocks the interrupting signals in this thread and in every thread it
// starts later, and starts the thread that receives them: it removes every
// registered path, says so in one line and ends the process by the signal.
// Call it first in main, before any other thread starts.
void RemoveTemporariesOnInterrupt();

// Held while a temporary path is made and registered, and while one is
// renamed into place and forgotten, so that an interrupt finds each path
// either registered or no longer temporary.
std::unique_lock<std::mutex> LockTemporaries();
void RegisterTemporary(const std::string& path);  // with LockTemporaries() held
void ForgetTemporary(const std::string& path);    // with LockTemporaries() held

// Removes a file, or a folder with everything in it; a missing path is not
// an error.
void RemoveTree(const std::string& path);

// A private folder for this run's temporary files, made in $TMPDIR (or
// /tmp), registered, and removed with its contents by the destructor.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }  // empty when it could not be made

 private:
  std::string path_;
};

}  // namespace psdcomp
