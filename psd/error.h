// The one kind of failure the tool reports: a single line of text and the
// exit code it ends with.
#pragma once

#include <algorithm>
#include <cstdint>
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

// Walks `text` as UTF-8: each well-formed character that a terminal shows
// as itself goes to keep(character), each control character (C0, DEL and
// the C1 range) to escape(character, its code point), and each byte that
// is not UTF-8 to escape(byte, -1). The one place that decides which bytes
// of a document or a command line may reach a terminal or a JSON text as
// they are.
template <class Keep, class Escape>
void ScanText(std::string_view text, const Keep& keep, const Escape& escape) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The length of a well-formed UTF-8 sequence starting here, 0 if none.
    size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      if ((next & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      code = code << 6 | (next & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool outside = code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF);
    if (length == 0 || overlong || outside) {
      for (size_t k = 0; k < std::max<size_t>(length, 1); ++k) escape(text.substr(i + k, 1), -1);
      i += std::max<size_t>(length, 1);
    } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      escape(text.substr(i, length), static_cast<int>(code));
      i += length;
    } else {
      keep(text.substr(i, length));
      i += length;
    }
  }
}

// Text from a document or the command line (a layer name, a blend mode
// key, a path) as it may stand inside a one-line message: control
// characters and bytes that are not UTF-8 become \xNN, one per byte.
// Printable text is printable as it is: Printable(Printable(t)) is
// Printable(t).
inline std::string Printable(std::string_view text) {
  std::string printable;
  ScanText(
      text, [&](std::string_view character) { printable += character; },
      [&](std::string_view bytes, int) {
        for (const char byte : bytes) {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(byte));
          printable += escaped;
        }
      });
  return printable;
}

// The tool's one kind of failure. Its message is one line of printable
// text whatever bytes of the document it quotes.
struct Error : std::runtime_error {
  Error(ExitCode code, const std::string& message) : std::runtime_error(Printable(message)), code(code) {}
  ExitCode code;
};

}  // namespace psdcomp
