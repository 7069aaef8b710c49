// The one kind of failure the tool reports: a single line of text and the
// exit code it ends with.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Text from a document (a layer name) as it may stand inside a one-line
// message: control characters become \xNN.
inline std::string Printable(std::string_view text) {
  std::string printable;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      printable += escaped;
    } else {
      printable += char(c);
    }
  }
  return printable;
}

}  // namespace psdcomp
