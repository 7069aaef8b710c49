// Shared by the fuzzers: reading an input as a stream of decisions, and
// failing a check so that libFuzzer (or the corpus replay) reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zinto::fuzz {

// The input's bytes as a stream of small decisions. Past the end every read
// gives 0, so every input, the empty one included, is a valid case, and a
// byte changed by the fuzzer changes one decision.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  // `count` bytes, little-endian.
  uint64_t bytes(int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value |= uint64_t{byte()} << (8 * i);
    return value;
  }

  // Uniform enough in [0, bound), reading only as many bytes as bound needs.
  uint32_t below(uint32_t bound) {
    if (bound <= 1) return 0;
    const int count = bound <= 0x100 ? 1 : bound <= 0x10000 ? 2 : 4;
    return static_cast<uint32_t>(bytes(count) % bound);
  }

  // In [low, high], both inclusive.
  int64_t between(int64_t low, int64_t high) {
    const uint64_t span = static_cast<uint64_t>(high - low);
    const uint64_t offset = span < UINT32_MAX ? below(static_cast<uint32_t>(span + 1))
                            : span == UINT64_MAX ? bytes(8)
                                                 : bytes(8) % (span + 1);
    return low + static_cast<int64_t>(offset);
  }

  bool flag() { return byte() & 1; }

  template <class T, size_t N>
  const T& pick(const T (&choices)[N]) {
    return choices[below(N)];
  }

  bool exhausted() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Ends the process the way a sanitizer does, so that the fuzzer keeps the
// input and the replay test fails on it.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// `what` is the message, or a callable that makes it: a check that passes
// builds no text.
template <class What>
inline void Check(bool condition, const What& what) {
  if (condition) return;
  if constexpr (std::is_invocable_v<const What&>) {
    Fail(what());
  } else {
    Fail(what);
  }
}

// Printable form of a byte string for failure messages.
inline std::string Quoted(const std::string& bytes) {
  std::string text = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      text += escape;
    }
  }
  return text + "\"";
}

}  // namespace zinto::fuzz
