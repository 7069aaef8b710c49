// Fuzzes every exported function of the text formatter through the built
// library, against the plain model in format_model.h.
//
// One input is a write window (start index and capacity, anywhere in the
// 32-bit range) and a run of formatter calls appended one after another into
// it, as the range-failure reports build their messages, each with random
// options, values and digit buffers. After every call:
//   - the bytes from the start index are the model's text, cut at the
//     capacity; every other byte, before the start and at or past the
//     capacity, keeps its sentinel;
//   - the index has advanced by exactly the bytes written;
//   - a digit buffer holds what the model says rounding leaves in it.
// Null addresses must end in the exact ArgumentNullException report, after
// the leading padding and nothing else; the byte copy and fill helpers must
// write exactly their count.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format_model.h"
#include "fuzz_support.h"
#include "support/formatter.h"
#include "test_support.h"
#include "text/ZintoString.h"

namespace {

using zinto::FormatOptions;
using zinto::NumberBuffer;
using zinto::fuzz::Check;
using zinto::fuzz::FuzzInput;
using zinto::fuzz::Quoted;
using zinto::host::Failure;
namespace model = zinto::fuzz::model;

using zinto::test::Zinto;

constexpr uint8_t kSentinel = 0xA5;
constexpr int32_t kGuard = 32;
constexpr int32_t kMaxRoom = 400;

// Runs one call into the library under the host's failure handling.
std::optional<Failure> Guarded(const std::function<void()>& call) { return zinto::test::LibraryRuntime().guarded(call); }

// `call` describes the call for a failure message.
using Describer = std::function<std::string()>;

void ExpectNoFailure(const std::optional<Failure>& failure, const Describer& call) {
  if (failure) zinto::fuzz::Fail(call() + " failed: " + failure->type + ": " + failure->message);
}

// ---------------------------------------------------------------------------
// Inputs.

int64_t ReadInteger(FuzzInput& in, bool is64) {
  int64_t value;
  switch (in.below(4)) {
    case 0:
      value = in.between(-300, 300);
      break;
    case 1: {  // next to a power of ten or sixteen, where digit counts change
      const bool hex = in.flag();
      uint64_t power = 1;
      for (uint32_t n = in.below(is64 ? (hex ? 16 : 20) : (hex ? 8 : 10)); n > 0; --n) power *= hex ? 16 : 10;
      value = int64_t(power + uint64_t(in.between(-2, 2)));
      if (in.flag()) value = int64_t(0 - uint64_t(value));
      break;
    }
    case 2: {  // the extremes
      const int64_t extreme = in.flag() ? (is64 ? INT64_MAX : INT32_MAX) : (is64 ? INT64_MIN : INT32_MIN);
      value = int64_t(uint64_t(extreme) - uint64_t(in.between(-3, 3)));
      break;
    }
    default:  // any magnitude
      value = int64_t(in.bytes(8) >> in.below(64));
      break;
  }
  return is64 ? value : int64_t(int32_t(uint32_t(uint64_t(value))));
}

model::Options ReadOptions(FuzzInput& in) {
  model::Options o{};
  const uint8_t kinds[] = {0, 1, 2, 3, 0, 1, 2, 3, 4, 255};
  o.kind = in.flag() ? in.pick(kinds) : in.byte();
  switch (in.below(3)) {
    case 0: o.width = 0; break;
    case 1: o.width = int8_t(in.between(-24, 24)); break;
    default: o.width = int8_t(in.byte()); break;
  }
  switch (in.below(3)) {
    case 0: o.precision = 0; break;
    case 1: o.precision = uint8_t(in.between(1, 24)); break;
    default: o.precision = in.byte(); break;
  }
  const uint8_t lowercase[] = {0, 1, 0x80};
  o.lowercase = in.flag() ? in.pick(lowercase) : in.byte();
  return o;
}

uint32_t Pack(model::Options o) {
  return uint32_t{o.kind} | uint32_t{uint8_t(o.width)} << 8 | uint32_t{o.precision} << 16 | uint32_t{o.lowercase} << 24;
}

FormatOptions ToLibrary(model::Options o) { return {o.kind, o.width, o.precision, o.lowercase}; }

// A digit buffer as FormatNumber and FormatGeneral receive it: decimal
// digits (or any digit characters when `anyDigits`), a scale near the digit
// count or anywhere, a sign flag and a buffer kind.
model::Number ReadNumber(FuzzInput& in, bool anyDigits) {
  model::Number number{};
  const char* const symbols = anyDigits ? "0123456789ABCDEFabcdef" : "0123456789";
  const uint32_t symbolCount = anyDigits ? 22 : 10;
  for (uint32_t n = in.below(25); n > 0; --n) number.digits += symbols[in.below(symbolCount)];
  const int32_t kinds[] = {0, 0, 1, 2, -1};
  number.kind = in.pick(kinds);
  switch (in.below(3)) {
    case 0: number.scale = int64_t(number.digits.size()); break;
    case 1: number.scale = in.between(-30, 40); break;
    default: number.scale = in.between(-(int64_t{1} << 30), int64_t{1} << 30); break;
  }
  number.negative = in.flag();
  return number;
}

int32_t ReadMaxDigits(FuzzInput& in) {
  switch (in.below(3)) {
    case 0: return int32_t(in.between(-3, 30));
    case 1: return int32_t(in.between(INT32_MIN, INT32_MAX));
    default: return int32_t(in.between(0, int64_t{1} << 30));
  }
}

// ---------------------------------------------------------------------------
// The bounded buffer: the bytes [start, capacity) and guards on both sides,
// all holding the sentinel. The start may lie anywhere up to 2^31 - 1; the
// library's dest is placed so that dest + start is the first real byte.

class Window {
 public:
  Window(int32_t start, int32_t capacity)
      : start_(start),
        capacity_(capacity),
        room_(std::max<int64_t>(0, int64_t{capacity} - start)),
        bytes_(size_t(room_ + 2 * kGuard), kSentinel),
        index_(start) {}

  uint8_t* dest() { return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(bytes_.data()) + kGuard - uintptr_t(start_)); }
  int32_t* index() { return &index_; }
  int32_t capacity() const { return capacity_; }
  int64_t roomLeft() const { return room_ - int64_t(written_.size()); }

  // After a call that should have appended `text`.
  void expectAppended(const std::string& text, const Describer& call) {
    written_ += text;
    const int64_t expectedIndex = int64_t{start_} + int64_t(written_.size());
    Check(index_ == expectedIndex,
          [&] { return call() + ": index " + std::to_string(index_) + ", expected " + std::to_string(expectedIndex); });
    const std::string actual(reinterpret_cast<const char*>(bytes_.data()) + kGuard, written_.size());
    Check(actual == written_, [&] { return call() + ": wrote " + Quoted(actual) + ", expected " + Quoted(written_); });
    for (size_t i = 0; i < bytes_.size(); ++i) {
      const bool inText = i >= size_t(kGuard) && i < size_t(kGuard) + written_.size();
      Check(inText || bytes_[i] == kSentinel, [&] {
        return call() + ": byte at index " + std::to_string(int64_t{start_} + int64_t(i) - kGuard) +
               " written outside [" + std::to_string(start_) + ", " + std::to_string(expectedIndex) + "), capacity " +
               std::to_string(capacity_);
      });
    }
  }

 private:
  int32_t start_, capacity_;
  int64_t room_;
  std::vector<uint8_t> bytes_;
  int32_t index_;
  std::string written_;
};

Window ReadWindow(FuzzInput& in) {
  switch (in.below(4)) {
    case 0: return {0, int32_t(in.below(kMaxRoom))};
    case 1: {  // any start, also past the capacity
      const int32_t capacity = int32_t(in.below(kMaxRoom));
      return {int32_t(in.below(uint32_t(capacity) + 8)), capacity};
    }
    case 2: {  // at the top of the 32-bit range
      const int32_t start = INT32_MAX - int32_t(in.below(2 * kMaxRoom));
      return {start, int32_t(std::min<int64_t>(INT32_MAX, int64_t{start} - 4 + in.below(kMaxRoom)))};
    }
    default:  // a start far past a small capacity
      return {int32_t(in.between(0, INT32_MAX)), int32_t(in.below(kMaxRoom))};
  }
}

// ---------------------------------------------------------------------------
// The calls.

// Digit storage the library may round in place: exactly digits + terminator.
struct DigitBuffer {
  std::vector<uint8_t> storage;
  NumberBuffer number;

  explicit DigitBuffer(const model::Number& m) : storage(m.digits.begin(), m.digits.end()) {
    storage.push_back(0);
    number = {storage.data(), m.kind, int32_t(m.digits.size()), int32_t(m.scale), uint8_t(m.negative)};
  }

  void expect(const model::Number& m, const Describer& call) const {
    Check(number.Digits == storage.data() && number.Kind == m.kind && number.IsNegative == uint8_t(m.negative),
          [&] { return call() + ": the digit buffer's address, kind or sign changed"; });
    const bool countKept = number.DigitCount == int32_t(m.digits.size());
    Check(countKept && number.Scale == m.scale &&
              std::equal(m.digits.begin(), m.digits.end(), storage.begin()) && storage[m.digits.size()] == 0,
          [&] {
            const size_t shown = std::min(storage.size(), size_t(std::max(number.DigitCount, 0)) + 1);
            return call() + ": digit buffer left as " +
                   Quoted(std::string(reinterpret_cast<const char*>(storage.data()), shown)) + " count " +
                   std::to_string(number.DigitCount) + " scale " + std::to_string(number.Scale) + ", expected " +
                   Quoted(m.digits) + " scale " + std::to_string(m.scale);
          });
  }
};

std::string Describe(model::Options o) {
  return "kind " + std::to_string(o.kind) + " width " + std::to_string(o.width) + " precision " +
         std::to_string(o.precision) + " lowercase " + std::to_string(o.lowercase);
}

std::string Describe(const model::Number& n) {
  return "digits " + Quoted(n.digits) + " kind " + std::to_string(n.kind) + " scale " + std::to_string(n.scale) +
         (n.negative ? " negative" : "");
}

void FormatBytes(FuzzInput& in, Window& w) {
  std::string source;
  for (uint32_t n = in.below(in.flag() ? 8 : 300); n > 0; --n) source += char(in.byte());
  model::Options o{};
  o.width = int8_t(in.byte());
  const uint32_t raw = Pack(o) | (in.bytes(4) & 0xFF00FFFFu);  // the other fields must not matter
  // Exactly the source's bytes, so that reading one more is caught.
  const std::vector<uint8_t> bytes(source.begin(), source.end());
  const int32_t start = *w.index();
  const Describer call = [&] {
    return "FormatBytes(" + Quoted(source) + ", width " + std::to_string(o.width) + ", capacity " +
           std::to_string(w.capacity()) + ", index " + std::to_string(start) + ")";
  };
  const std::string expected = model::Bytes(source, raw, w.roomLeft());
  ExpectNoFailure(Guarded([&] {
                    Zinto().formatBytes(w.dest(), w.index(), w.capacity(), bytes.data(), int32_t(bytes.size()),
                                        int32_t(raw));
                  }),
                  call);
  w.expectAppended(expected, call);
}

void FormatInt32(FuzzInput& in, Window& w) {
  const int32_t value = int32_t(ReadInteger(in, false));
  const model::Options o = ReadOptions(in);
  const Describer call = [&] { return "FormatInt32(" + std::to_string(value) + ", " + Describe(o) + ")"; };
  const std::string expected = model::Int32(value, Pack(o), w.roomLeft());
  ExpectNoFailure(Guarded([&] { Zinto().formatInt32(w.dest(), w.index(), w.capacity(), value, int32_t(Pack(o))); }), call);
  w.expectAppended(expected, call);
}

void ConvertSigned(FuzzInput& in, Window& w) {
  const int64_t value = ReadInteger(in, true);
  const model::Options o = ReadOptions(in);
  const Describer call = [&] { return "ConvertIntegerToString(" + std::to_string(value) + ", " + Describe(o) + ")"; };
  const std::string expected = model::Signed(value, o, w.roomLeft());
  ExpectNoFailure(Guarded([&] { Zinto().convertSigned(w.dest(), w.index(), w.capacity(), value, ToLibrary(o)); }), call);
  w.expectAppended(expected, call);
}

void ConvertUnsigned(FuzzInput& in, Window& w) {
  const uint64_t value = uint64_t(ReadInteger(in, true));
  const model::Options o = ReadOptions(in);
  const Describer call = [&] {
    return "ConvertUnsignedIntegerToString(" + std::to_string(value) + ", " + Describe(o) + ")";
  };
  const std::string expected = model::Unsigned(value, o, w.roomLeft());
  ExpectNoFailure(Guarded([&] { Zinto().convertUnsigned(w.dest(), w.index(), w.capacity(), value, ToLibrary(o)); }),
                  call);
  w.expectAppended(expected, call);
}

void FormatNumber(FuzzInput& in, Window& w) {
  const model::Options o = ReadOptions(in);
  // The general form rounds decimal digits; the fixed form writes any digits.
  const bool general = !(o.kind >= 1 && o.kind <= 3);
  const model::Number number = ReadNumber(in, !general);
  const int32_t maxDigits = ReadMaxDigits(in);
  const Describer call = [&] {
    return "FormatNumber(" + Describe(number) + ", nMaxDigits " + std::to_string(maxDigits) + ", " + Describe(o) + ")";
  };
  const model::Rendered expected = model::FormatNumber(number, maxDigits, o, w.roomLeft());
  DigitBuffer buffer(number);
  ExpectNoFailure(Guarded([&] {
                    Zinto().formatNumber(w.dest(), w.index(), w.capacity(), &buffer.number, maxDigits, ToLibrary(o));
                  }),
                  call);
  w.expectAppended(expected.text, call);
  buffer.expect(expected.number, call);
}

void FormatGeneral(FuzzInput& in, Window& w) {
  const model::Number number = ReadNumber(in, false);
  const int32_t maxDigits = ReadMaxDigits(in);
  const uint8_t letters[] = {'E', 'e'};
  const uint8_t letter = in.flag() ? in.pick(letters) : in.byte();
  const Describer call = [&] {
    return "FormatGeneral(" + Describe(number) + ", nMaxDigits " + std::to_string(maxDigits) + ", letter " +
           std::to_string(letter) + ")";
  };
  const std::string expected =
      model::General({number.digits, number.scale, number.negative}, maxDigits, char(letter), w.roomLeft()).kept();
  DigitBuffer buffer(number);
  ExpectNoFailure(Guarded([&] {
                    Zinto().formatGeneral(w.dest(), w.index(), w.capacity(), &buffer.number, maxDigits, letter);
                  }),
                  call);
  w.expectAppended(expected, call);
  buffer.expect(number, call);
}

// FormatBytes through a null address: the copy's start address is tested
// first, then the source, and only when a byte is to be copied.
void FormatBytesNull(FuzzInput& in) {
  const bool nullDest = in.flag();
  const int32_t capacity = int32_t(in.below(64));
  const int32_t length = int32_t(in.below(64));
  int8_t width = int8_t(in.byte());
  // Leading padding goes through dest before any test: a null dest gets none.
  if (nullDest && width > length) width = int8_t(length);
  std::vector<uint8_t> storage(size_t(capacity) + kGuard, kSentinel);
  const std::vector<uint8_t> source(size_t(length), 'x');
  uint8_t* const dest = nullDest ? nullptr : storage.data();
  const uint8_t* const src = nullDest && in.flag() ? source.data() : nullptr;
  int32_t index = 0;
  const Describer call = [&] {
    return std::string("FormatBytes(dest ") + (dest ? "set" : "null") + ", src " + (src ? "set" : "null") + ", length " +
           std::to_string(length) + ", width " + std::to_string(width) + ", capacity " + std::to_string(capacity) + ")";
  };
  const std::optional<Failure> failure =
      Guarded([&] { Zinto().formatBytes(dest, &index, capacity, src, length, int32_t(uint32_t(uint8_t(width)) << 8)); });

  const int32_t padding = std::min(capacity, width > length ? width - length : 0);
  const bool copies = capacity - padding > 0 && length > 0;
  if (copies) {
    const Failure expected{"System.ArgumentNullException", nullDest ? "destination" : "source"};
    Check(failure == expected, [&] {
      return call() + ": expected " + expected.type + ": " + expected.message + ", got " +
             (failure ? failure->type + ": " + failure->message : std::string("no failure"));
    });
  } else {
    ExpectNoFailure(failure, call);
  }
  Check(index == padding, [&] { return call() + ": index " + std::to_string(index) + ", expected " + std::to_string(padding); });
  for (size_t i = 0; i < storage.size(); ++i) {
    Check(storage[i] == (int64_t(i) < padding ? ' ' : kSentinel), [&] { return call() + ": byte " + std::to_string(i); });
  }
}

// The byte copy and fill helpers: exactly `count` bytes, at any alignment.
void CopyAndFill(FuzzInput& in) {
  const bool fill = in.flag();
  const size_t offset = in.below(32);
  const uint32_t count = in.below(in.flag() ? 70 : 600);
  const uint8_t value = in.byte();
  std::vector<uint8_t> target(offset + count + kGuard, kSentinel);
  std::vector<uint8_t> source(count);
  for (size_t i = 0; i < count; ++i) source[i] = uint8_t(i * 7 + value);
  std::vector<uint8_t> expected = target;
  if (fill) {
    std::fill_n(expected.begin() + std::ptrdiff_t(offset), count, value);
    Zinto().memSet(target.data() + offset, value, count);
  } else {
    std::copy(source.begin(), source.end(), expected.begin() + std::ptrdiff_t(offset));
    Zinto().memCopy(target.data() + offset, source.data(), count);
  }
  Check(target == expected, [&] {
    return std::string(fill ? "MemSet" : "MemCopy") + " of " + std::to_string(count) + " bytes at offset " +
           std::to_string(offset);
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Zinto();  // loads the library before the first input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  switch (in.below(8)) {
    case 0: FormatBytesNull(in); return 0;
    case 1: CopyAndFill(in); return 0;
    default: break;
  }
  Window w = ReadWindow(in);
  for (int call = 0; call < 12 && !in.exhausted(); ++call) {
    switch (in.below(6)) {
      case 0: FormatBytes(in, w); break;
      case 1: FormatInt32(in, w); break;
      case 2: ConvertSigned(in, w); break;
      case 3: ConvertUnsigned(in, w); break;
      case 4: FormatNumber(in, w); break;
      default: FormatGeneral(in, w); break;
    }
  }
  return 0;
}
