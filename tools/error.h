// The one kind of failure the tool reports: a single line of text and the
// exit code it ends with.
#pragma once

#include <stdexcept>
#include <string>

namespace psdcomp {

enum ExitCode : int {
  kExitOk = 0,
  kExitBadInput = 1,        // a document or an output path is unusable
  kExitBadUsage = 2,        // the command line is wrong
  kExitLibraryFailure = 3,  // the library ended a job with a failure
};

struct Error : std::runtime_error {
  Error(ExitCode code, const std::string& message) : std::runtime_error(message), code(code) {}
  ExitCode code;
};

}  // namespace psdcomp
