// The bounded text formatter ZintoString, driven through the built library.
//
// Every output goes into a buffer pre-filled with a sentinel byte that the
// formatter never produces, so a byte written before the start index, past
// the final index or past the capacity is caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/formatter.h"
#include "test_support.h"
#include "text/ZintoString.h"

namespace {

using zinto::FormatOptions;
using zinto::NumberBuffer;
using zinto::host::Failure;
using zinto::test::LibraryRuntime;

using zinto::test::Zinto;

// The packed options word: Kind, Alignment, Precision, Lowercase from the
// low byte up.
int32_t Pack(uint8_t kind, int8_t width = 0, uint8_t precision = 0, uint8_t lowercase = 0) {
  // The width passes through uint8_t first, so a negative one fills just its own byte: Pack(0, -6)
  // gives 0x0000FA00. Widening it with its sign would set the precision and lowercase bytes as
  // well.
  return static_cast<int32_t>(uint32_t{kind} | uint32_t{static_cast<uint8_t>(width)} << 8 | uint32_t{precision} << 16 |
                              uint32_t{lowercase} << 24);
}

// Parentheses matter here, since braces would select the initializer-list constructor and treat
// the count as a character.
std::string Spaces(int count) { return std::string(count, ' '); }

constexpr uint8_t kSentinel = 0xA5;
// Guard bytes lie behind the capacity that the formatter is told about, so an overrun of up to 16
// bytes lands in the scanned vector.
constexpr int32_t kGuard = 16;
// Must exceed the longest text a test expects uncut; the 255-digit precision case is the largest,
// so 512 leaves room.
constexpr int32_t kRoomy = 512;

using Writer = std::function<void(uint8_t* dest, int32_t* destIndex, int32_t destLength)>;

struct Written {
  std::string text;  // the bytes from the start index to the final index
  int32_t index;
};

// Runs `write` on a sentinel-filled buffer of `capacity` bytes (plus guard
// bytes) from index `start`. Bytes outside [start, final index) must keep the
// sentinel, and the final index must lie between start and the capacity.
Written Write(const Writer& write, int32_t capacity = kRoomy, int32_t start = 0) {
  // The start may lie past the capacity, as with start 5 and capacity 0, and the buffer must still
  // reach the start for the range built at the end. That example allocates 5 + 16 bytes.
  std::vector<uint8_t> buffer(std::max(capacity, start) + kGuard, kSentinel);
  int32_t index = start;
  write(buffer.data(), &index, capacity);
  EXPECT_GE(index, start);
  // When the start is at or past the capacity, this limit equals the start, so together with the
  // line above it requires an unmoved index.
  EXPECT_LE(index, std::max(capacity, start));
  // The expectations above don't stop the function, so a wild index could still arrive here.
  // Clamping keeps the iterators below inside the vector. The lower bound can't exceed the upper
  // one, because the buffer is at least kGuard bytes longer than start.
  const int32_t end = std::clamp(index, start, static_cast<int32_t>(buffer.size()));
  for (int32_t i = 0; i < static_cast<int32_t>(buffer.size()); ++i) {
    if ((i < start || i >= end) && buffer[i] != kSentinel) {
      ADD_FAILURE() << "byte " << i << " written outside [" << start << ", " << end << ")";
      // One stray byte is enough to fail the test, so the scan stops instead of reporting a whole
      // overrun byte by byte.
      break;
    }
  }
  // Building from iterators keeps zero bytes in the text. The index is returned as the formatter
  // left it, not clamped, so callers can compare it exactly.
  return {std::string(buffer.begin() + start, buffer.begin() + end), index};
}

Writer Int32(int32_t value, int32_t options) {
  // Captures by value, because the writer outlives this call and the capacity tests run the same
  // writer many times.
  return [=](uint8_t* dest, int32_t* index, int32_t length) { Zinto().formatInt32(dest, index, length, value, options); };
}

Writer Bytes(std::string text, int8_t width = 0) {
  // The closure owns a copy of the text, so the pointer passed below stays valid in later calls.
  // The length goes along separately, which lets the text contain zero bytes.
  return [=](uint8_t* dest, int32_t* index, int32_t length) {
    Zinto().formatBytes(dest, index, length, reinterpret_cast<const uint8_t*>(text.data()),
                        static_cast<int32_t>(text.size()), Pack(0, width));
  };
}

Writer Signed(int64_t value, FormatOptions options) {
  // The 64-bit conversions take the options as a struct, not as the packed word that formatInt32
  // takes.
  return [=](uint8_t* dest, int32_t* index, int32_t length) { Zinto().convertSigned(dest, index, length, value, options); };
}

Writer Unsigned(uint64_t value, FormatOptions options) {
  return [=](uint8_t* dest, int32_t* index, int32_t length) {
    Zinto().convertUnsigned(dest, index, length, value, options);
  };
}

// A NumberBuffer over digits of its own (writable, zero-terminated, with the
// bytes after the terminator kept visible for in-place checks).
struct HandBuilt {
  // The number points into this vector, so resizing the vector after construction would leave that
  // pointer dangling.
  std::vector<uint8_t> storage;
  NumberBuffer number;

  HandBuilt(const std::string& digits, int32_t scale, bool negative = false, int32_t kind = 0)
      : storage(digits.begin(), digits.end()) {
    // The terminator must be appended before data() is taken, as push_back may move the storage.
    // It is not part of the digit count: "123" gives a count of 3 and four stored bytes.
    storage.push_back(0);
    number = {storage.data(), kind, static_cast<int32_t>(digits.size()), scale, static_cast<uint8_t>(negative)};
  }
  // A copy would have its own storage while its number still pointed at the digits of the
  // original. Declaring these also suppresses the implicit moves.
  HandBuilt(const HandBuilt&) = delete;
  HandBuilt& operator=(const HandBuilt&) = delete;
};

// ---------------------------------------------------------------------------
// Integers through Format.

struct Int32Case {
  int32_t value;
  int32_t options;
  std::string expected;
};

TEST(FormatInt32, RendersEachKindAndOption) {
  // Rounding rows follow from the first dropped digit: 12345 at precision 4 keeps 1234, drops a 5
  // and becomes 1.235E+04. 99999 at precision 3 carries through the three kept nines, which leaves
  // the single digit 1 and raises the exponent from 4 to 5. The row with 0x80 shows that a
  // lowercase byte other than 1 also selects small letters.
  const Int32Case cases[] = {
      // Options 0: plain decimal.
      {0, 0, "0"},
      {7, 0, "7"},
      {-42, 0, "-42"},
      {INT32_MAX, 0, "2147483647"},
      {INT32_MIN, 0, "-2147483648"},
      // Decimal and always-signed decimal; the sign does not count toward the precision.
      {7, Pack(1, 0, 3), "007"},
      {-7, Pack(1, 0, 3), "-007"},
      {-42, Pack(1), "-42"},
      {7, Pack(1, 0, 255), std::string(254, '0') + "7"},
      {7, Pack(2), "+7"},
      {0, Pack(2), "+0"},
      {-42, Pack(2), "-42"},
      {INT32_MIN, Pack(2), "-2147483648"},
      // Hexadecimal of the unsigned 32-bit pattern.
      {255, Pack(3), "FF"},
      {255, Pack(3, 0, 0, 1), "ff"},
      {255, Pack(3, 0, 4), "00FF"},
      {-1, Pack(3), "FFFFFFFF"},
      {INT32_MIN, Pack(3), "80000000"},
      {0, Pack(3), "0"},
      {0, Pack(3, 0, 8), "00000000"},
      {10, Pack(3), "A"},
      {0x7ABCDEF0, Pack(3, 0, 0, 1), "7abcdef0"},
      {0x7ABCDEF0, Pack(3, 0, 0, 0x80), "7abcdef0"},
      {-2, Pack(3, 0, 10), "00FFFFFFFE"},
      // Field width, both ways; a text as long as the field or longer is not padded.
      {7, Pack(0, 6), Spaces(5) + "7"},
      {7, Pack(0, -6), "7" + Spaces(5)},
      {-42, Pack(0, 6), "   -42"},
      {-42, Pack(0, -6), "-42   "},
      {7, Pack(2, 6, 3), "  +007"},
      {-7, Pack(1, -6, 3), "-007  "},
      {255, Pack(3, 6), "    FF"},
      {255, Pack(3, -6, 0, 1), "ff    "},
      {12345, Pack(0, 5), "12345"},
      {12345, Pack(0, -3), "12345"},
      {7, Pack(0, 127), Spaces(126) + "7"},
      {7, Pack(0, -128), "7" + Spaces(127)},
      // General: plain digits up to the precision, else scientific; half up.
      {12345, Pack(0, 0, 3), "1.23E+04"},
      {12345, Pack(0, 0, 3, 1), "1.23e+04"},
      {12345, Pack(0, 0, 5), "12345"},
      {12345, Pack(0, 0, 4), "1.235E+04"},
      {12345, Pack(0, 0, 2), "1.2E+04"},
      {12345, Pack(0, 0, 255), "12345"},
      {-12345, Pack(0, 0, 3), "-1.23E+04"},
      {12355, Pack(0, 0, 3), "1.24E+04"},
      {12350, Pack(0, 0, 3), "1.24E+04"},
      {12349, Pack(0, 0, 3), "1.23E+04"},
      {-12350, Pack(0, 0, 3), "-1.24E+04"},
      {99999, Pack(0, 0, 3), "1E+05"},
      {-99999, Pack(0, 0, 3), "-1E+05"},
      {99999, Pack(0, 0, 5), "99999"},
      {95, Pack(0, 0, 1), "1E+02"},
      {15, Pack(0, 0, 1), "2E+01"},
      {123, Pack(0, 0, 3), "123"},
      {1234, Pack(0, 0, 3), "1.23E+03"},
      {120, Pack(0, 0, 2), "1.2E+02"},
      {120, Pack(0, 0, 1), "1E+02"},
      {100, Pack(0, 0, 3), "100"},
      {0, Pack(0, 0, 3), "0"},
      {INT32_MAX, Pack(0, 0, 1), "2E+09"},
      {INT32_MIN, Pack(0, 0, 4), "-2.147E+09"},
      {12345, Pack(0, 12, 3), Spaces(4) + "1.23E+04"},
      {12345, Pack(0, -12, 3), "1.23E+04" + Spaces(4)},
      {-99999, Pack(0, 8, 3), "  -1E+05"},
      {120, Pack(0, -5, 3), "120  "},
      // Kinds without a name render as General, decimal default aside.
      {12000, Pack(4), "12000"},
      {-12345, Pack(200, 0, 3), "-1.23E+04"},
      {255, Pack(255, 0, 2, 1), "2.6e+02"},
  };
  for (const Int32Case& c : cases) {
    EXPECT_EQ(Write(Int32(c.value, c.options)).text, c.expected)
        << "value " << c.value << ", options 0x" << std::hex << c.options;
  }
}

// Values around every digit boundary and rounding edge, the extremes, and a
// spread over the whole range.
std::vector<int32_t> SweepValues() {
  std::vector<int32_t> values;
  for (int32_t v = -300; v <= 300; ++v) values.push_back(v);
  // The loop variable is 64 bits wide because the step after 1000000000 gives 10000000000, which
  // does not fit an int32_t. The values stored do fit, the largest being 1000000051.
  for (int64_t power = 10; power <= 1000000000; power *= 10) {
    // The offsets put values on both sides of a digit boundary and next to halfway points, such as
    // 999, 1000 and 1001, or 1049, 1050 and 1051. Small powers repeat values of the first loop,
    // which does no harm.
    for (int64_t offset : {-51, -50, -49, -5, -1, 0, 1, 5, 49, 50, 51}) {
      values.push_back(static_cast<int32_t>(power + offset));
      values.push_back(static_cast<int32_t>(-(power + offset)));
    }
  }
  values.insert(values.end(), {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1});
  // A fixed seed makes the spread the same in each run, so a failing value can be reproduced.
  // Unsigned overflow in the step below wraps by definition.
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 1000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Takes the upper half of the state, since the low bits of a generator with a power-of-two
    // modulus repeat after short periods.
    values.push_back(static_cast<int32_t>(state >> 32));
  }
  return values;
}

// Builds the conversion up to but not including its letter, which the caller appends. Width -20,
// precision 3 and plus give "%-+20.3". A width or precision of 0 is left out, so printf applies
// its own default.
std::string PrintfConversion(int8_t width, uint8_t precision, bool plus) {
  std::string conversion = "%";
  // printf expects flags before the width, so the sign of the width becomes the '-' flag here and
  // just its magnitude is written further down.
  if (width < 0) conversion += '-';
  if (plus) conversion += '+';
  // The width is widened to int before abs, so -128 becomes 128, which an int8_t could not hold.
  if (width != 0) conversion += std::to_string(std::abs(int{width}));
  if (precision > 0) conversion += "." + std::to_string(precision);
  return conversion;
}

// printf's "%.pd" keeps at least p digits like the fixed kinds, except that it
// prints nothing for 0 with precision 0, which the formatter never asks of it.
std::string FixedByPrintf(int32_t value, uint8_t kind, int8_t width, uint8_t precision, bool lowercase) {
  // Kind 2 differs from kinds 0 and 1 by the plus flag alone, and kind 3 is the one that uses the
  // letter case.
  const std::string conversion = PrintfConversion(width, precision, kind == 2) + (kind == 3 ? (lowercase ? "x" : "X") : "d");
  char text[300];
  // "%x" takes an unsigned argument. The cast also gives the expected pattern for negative values,
  // so -1 becomes FFFFFFFF.
  if (kind == 3) {
    std::snprintf(text, sizeof text, conversion.c_str(), static_cast<uint32_t>(value));
  } else {
    std::snprintf(text, sizeof text, conversion.c_str(), value);
  }
  return text;
}

TEST(FormatInt32, FixedKindsAgreeWithPrintf) {
  for (int32_t value : SweepValues()) {
    for (uint8_t kind : {0, 1, 2, 3}) {
      for (uint8_t precision : {0, 1, 3, 12}) {
        // Kind 0 switches to the general form once a precision is given, and "%d" does not model
        // that. The %g comparison below covers those options.
        if (kind == 0 && precision > 0) continue;  // the general form
        for (int8_t width : {0, 7, -7, 20, -20}) {
          for (bool lowercase : {false, true}) {
            const int32_t options = Pack(kind, width, precision, lowercase);
            // Asserts instead of expecting, because one formatting mistake could otherwise be
            // reported for a great many of the combinations. Each swept value takes part in 130 of
            // them: 13 pairs of kind and precision, 5 widths and 2 letter cases.
            ASSERT_EQ(Write(Int32(value, options)).text, FixedByPrintf(value, kind, width, precision, lowercase))
                << "value " << value << ", options 0x" << std::hex << options;
          }
        }
      }
    }
  }
}

// printf's "%.pg" shares the general form's choice of notation, its dropped
// trailing zeros and its exponent of at least two digits; it rounds exact ties
// to even where the formatter rounds half up, so ties are left to the table.
bool IsTie(int32_t value, size_t precision) {
  // Widened before taking the magnitude, as that of INT32_MIN does not fit an int32_t.
  const std::string digits = std::to_string(std::llabs(int64_t{value}));
  // The digit at index precision is the first one dropped, and a tie needs a 5 there followed by
  // nothing but zeros. With precision 3, 12350 is a tie and 12355 is not. For 15 with precision 1
  // the search starts at the end of the string and finds nothing, so that is a tie too.
  return digits.size() > precision && digits[precision] == '5' &&
         digits.find_first_not_of('0', precision + 1) == std::string::npos;
}

TEST(FormatInt32, GeneralKindAgreesWithPrintfAwayFromTies) {
  for (int32_t value : SweepValues()) {
    // Precision 0 is absent because the two sides disagree on it: printf's %g treats it as 1,
    // while kind 0 with precision 0 means plain decimal.
    for (uint8_t precision : {1, 2, 3, 4, 5, 6, 9, 10, 12}) {
      if (IsTie(value, precision)) continue;
      for (int8_t width : {0, 12, -12}) {
        for (bool lowercase : {false, true}) {
          const std::string conversion = PrintfConversion(width, precision, false) + (lowercase ? "g" : "G");
          char expected[64];
          // A double represents every int32_t exactly, so the conversion adds no rounding of its
          // own and printf rounds the true value.
          std::snprintf(expected, sizeof expected, conversion.c_str(), static_cast<double>(value));
          const int32_t options = Pack(0, width, precision, lowercase);
          ASSERT_EQ(Write(Int32(value, options)).text, expected)
              << "value " << value << ", options 0x" << std::hex << options;
        }
      }
    }
  }
}

TEST(FormatInt32, KindsFourTo255RenderAsGeneral) {
  const int32_t values[] = {0, 1, 7, -42, 100, 120, 12000, -12000, 12345, -12355, 99999, 1000000, INT32_MAX, INT32_MIN};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int kind = 4; kind <= 255; ++kind) {
    for (int32_t value : values) {
      for (uint8_t precision : {0, 1, 3, 5, 12}) {
        for (int8_t width : {0, 9, -9}) {
          for (uint8_t lowercase : {0, 1}) {
            // The expected side is the formatter's own output for kind 0, which the two tests
            // above compare with literals and printf. At precision 0 kind 0 takes the plain
            // decimal path while these kinds take the general one, yet the texts must match: 12000
            // stays "12000".
            ASSERT_EQ(Write(Int32(value, Pack(kind, width, precision, lowercase))).text,
                      Write(Int32(value, Pack(0, width, precision, lowercase))).text)
                << "kind " << kind << ", value " << value << ", precision " << int{precision} << ", width "
                << int{width};
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// 64-bit conversions.

TEST(ConvertToString, SignedAndUnsigned64BitValues) {
  struct SignedCase {
    int64_t value;
    FormatOptions options;
    std::string expected;
  };
  // The braces hold kind, width, precision and lowercase, in that order. INT64_MIN has 19 digits,
  // so precision 19 prints them in full, while 18 drops the final 8 and rounds the kept ...580 up
  // to ...581. In hexadecimal a negative value prints as a minus sign and its magnitude, and the
  // sign does not count toward the precision.
  const SignedCase signedCases[] = {
      {INT64_MIN, {}, "-9223372036854775808"},
      {INT64_MAX, {}, "9223372036854775807"},
      {INT64_MIN, {2, 0, 0, 0}, "-9223372036854775808"},
      {INT64_MIN, {1, 0, 25, 0}, "-0000009223372036854775808"},
      {INT64_MIN, {0, 0, 3, 0}, "-9.22E+18"},
      {INT64_MAX, {0, 0, 3, 1}, "9.22e+18"},
      {INT64_MIN, {0, 0, 19, 0}, "-9223372036854775808"},
      {INT64_MIN, {0, 0, 18, 0}, "-9.22337203685477581E+18"},
      // Only Format of a 32-bit value reinterprets negative values as unsigned.
      {-255, {3, 0, 0, 0}, "-FF"},
      {INT64_MIN, {3, 0, 0, 1}, "-8000000000000000"},
      {-1, {3, 0, 4, 0}, "-0001"},
      {-0x0123456789ABCDF0, {3, 0, 0, 0}, "-123456789ABCDF0"},
      {-1, {0, -4, 0, 0}, "-1  "},
      // The options the general form uses for its exponent.
      {4, {2, 0, 2, 0}, "+04"},
      {-5, {2, 0, 2, 0}, "-05"},
      {119, {2, 0, 2, 0}, "+119"},
      {0, {2, 0, 2, 0}, "+00"},
  };
  for (const SignedCase& c : signedCases) {
    EXPECT_EQ(Write(Signed(c.value, c.options)).text, c.expected) << "signed " << c.value;
  }

  struct UnsignedCase {
    uint64_t value;
    FormatOptions options;
    std::string expected;
  };
  // UINT64_MAX has 20 digits: precision 20 keeps it plain, and 19 drops the final 5, which turns
  // ...5161 into ...5162. The 18-digit hexadecimal row has 15 significant digits and so gets three
  // leading zeros.
  const UnsignedCase unsignedCases[] = {
      {UINT64_MAX, {}, "18446744073709551615"},
      {UINT64_MAX, {3, 0, 0, 0}, "FFFFFFFFFFFFFFFF"},
      {UINT64_MAX, {3, 0, 0, 1}, "ffffffffffffffff"},
      {uint64_t{1} << 63, {3, 0, 0, 0}, "8000000000000000"},
      {0x0123456789ABCDEF, {3, 0, 18, 0}, "000123456789ABCDEF"},
      {UINT64_MAX, {0, 0, 3, 0}, "1.84E+19"},
      {UINT64_MAX, {0, 0, 20, 0}, "18446744073709551615"},
      {UINT64_MAX, {0, 0, 19, 0}, "1.844674407370955162E+19"},
      {UINT64_MAX, {2, 0, 0, 0}, "+18446744073709551615"},
      {0, {2, 0, 0, 0}, "+0"},
      {0, {}, "0"},
      {10, {3, 3, 0, 0}, "  A"},
  };
  for (const UnsignedCase& c : unsignedCases) {
    EXPECT_EQ(Write(Unsigned(c.value, c.options)).text, c.expected) << "unsigned " << c.value;
  }
}

// ---------------------------------------------------------------------------
// Byte strings.

TEST(FormatBytes, CopiesTheCountedBytesPaddedToTheField) {
  struct Case {
    std::string text;
    int8_t width;
    std::string expected;
  };
  // The explicit length is needed because a string built from the bare literal would end at the
  // zero after 'a'.
  const std::string binary("a\0b\xff\x01", 5);
  std::string longText;
  // 150 bytes is more than the widest field of 128, so this text is not padded at any width. The
  // characters run from '!' to 'z' and repeat after 90, so neighbouring bytes differ.
  for (int i = 0; i < 150; ++i) longText += static_cast<char>('!' + i % 90);
  // An empty text is not symmetric: width 4 yields four spaces of leading padding, but width -4
  // yields nothing, as trailing padding is expected only after a text that has bytes.
  const Case cases[] = {
      {"abc", 0, "abc"},
      {"abc", 6, "   abc"},
      {"abc", -6, "abc   "},
      {"abc", 2, "abc"},
      {"abc", -2, "abc"},
      {"abc", 3, "abc"},
      {"", 0, ""},
      {"", 4, "    "},
      {"", -4, ""},
      {binary, 0, binary},
      {binary, -7, binary + "  "},
      {longText, 0, longText},
      {longText, 127, longText},
      {"x", 127, Spaces(126) + "x"},
      {"x", -128, "x" + Spaces(127)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(Bytes(c.text, c.width)).text, c.expected) << "'" << c.text << "', width " << int{c.width};
  }
}

// ---------------------------------------------------------------------------
// The bound: every text is cut at the capacity wherever it falls, and a start
// index at or past the capacity writes nothing.

TEST(BoundedOutput, CutsEveryTextAtEveryCapacityAndStartIndex) {
  struct Case {
    const char* what;
    Writer write;
    std::string full;
  };
  // The rows cover the separate stages of output, such as sign, zeros, digits, exponent and
  // padding on either side, so that the cut falls inside each of them as the capacity grows.
  const Case cases[] = {
      {"decimal", Int32(-42, 0), "-42"},
      {"decimal extreme", Int32(INT32_MIN, 0), "-2147483648"},
      {"signed zeros", Int32(7, Pack(2, 6, 3)), "  +007"},
      {"hexadecimal", Int32(255, Pack(3, -6, 4, 1)), "00ff  "},
      {"general", Int32(12345, Pack(0, 0, 3)), "1.23E+04"},
      {"general right", Int32(-12345, Pack(0, 12, 3)), "   -1.23E+04"},
      {"general left", Int32(12345, Pack(0, -12, 3)), "1.23E+04    "},
      {"general plain", Int32(120, Pack(0, 0, 3)), "120"},
      {"64-bit", Signed(INT64_MIN, {}), "-9223372036854775808"},
      {"64-bit hex", Unsigned(UINT64_MAX, {3, 0, 0, 0}), "FFFFFFFFFFFFFFFF"},
      {"bytes", Bytes("Index "), "Index "},
      {"bytes right", Bytes("abc", 6), "   abc"},
      {"bytes left", Bytes("abc", -6), "abc   "},
      {"long bytes", Bytes(std::string(70, 'q'), -72), std::string(70, 'q') + "  "},
      {"fraction",
       [](uint8_t* dest, int32_t* index, int32_t length) {
         // Built anew on each call, since the writer runs once per capacity and start. Digits 12
         // at scale -1 stand for 0.012.
         HandBuilt buffer("12", -1, true);
         Zinto().formatGeneral(dest, index, length, &buffer.number, 5, 'E');
       },
       "-0.012"},
      {"long exponent",
       [](uint8_t* dest, int32_t* index, int32_t length) {
         // The exponent is the scale minus one, so -99 gives -100 and puts the cut inside a
         // three-digit exponent.
         HandBuilt buffer("1", -99);
         Zinto().formatGeneral(dest, index, length, &buffer.number, 5, 'e');
       },
       "1e-100"},
  };
  for (const Case& c : cases) {
    // Verifies the full text with ample room first, because the expectations below are prefixes of
    // it.
    ASSERT_EQ(Write(c.write).text, c.full) << c.what;
    const int32_t length = static_cast<int32_t>(c.full.size());
    for (int32_t start : {0, 1, 5}) {
      // Runs from no capacity at all, through capacities below the start and the exact fit, to two
      // bytes to spare.
      for (int32_t capacity = 0; capacity <= start + length + 2; ++capacity) {
        // The difference is limited to 0 while still signed; converted first, a capacity below the
        // start would become a huge size. With start 5 and capacity 7 the room is 2, so "-42" must
        // come out as "-4" with the index at 7.
        const size_t room = static_cast<size_t>(std::max(0, capacity - start));
        const Written written = Write(c.write, capacity, start);
        EXPECT_EQ(written.text, c.full.substr(0, room)) << c.what << ", start " << start << ", capacity " << capacity;
        EXPECT_EQ(written.index, start + static_cast<int32_t>(std::min(room, c.full.size())));
      }
    }
  }
}

TEST(BoundedOutput, AnExhaustedIndexStaysExhausted) {
  // Uses its own buffer rather than Write, because the index has to carry over from one call to
  // the next.
  std::vector<uint8_t> buffer(8 + kGuard, kSentinel);
  int32_t index = 0;
  // The eight bytes fill the capacity exactly. Both later calls ask for leading padding, so they
  // would show a space in the guard if padding ignored the bound.
  Zinto().formatBytes(buffer.data(), &index, 8, reinterpret_cast<const uint8_t*>("Index 12"), 8, 0);
  Zinto().formatInt32(buffer.data(), &index, 8, -42, Pack(0, 6));
  Zinto().formatBytes(buffer.data(), &index, 8, reinterpret_cast<const uint8_t*>("xyz"), 3, Pack(0, 4));
  EXPECT_EQ(index, 8);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 8), "Index 12");
  EXPECT_EQ(std::count(buffer.begin() + 8, buffer.end(), kSentinel), kGuard);
}

// Also far from the buffer and with capacities no caller should pass: the
// index is compared, never the room left.
TEST(BoundedOutput, NothingIsWrittenFromAnIndexAtOrPastTheCapacity) {
  const Writer writers[] = {Bytes("abc", 6), Bytes("abc", -6), Bytes(std::string(40, 'q')), Int32(-42, Pack(0, 6)),
                            Int32(12345, Pack(0, -12, 3)), Unsigned(UINT64_MAX, {3, 0, 0, 0})};
  // Pairs of start and capacity. INT32_MAX with INT32_MIN is the telling one: subtracting the
  // start from the capacity in 32 bits wraps around to 1, which would look like room for a byte.
  const int32_t positions[][2] = {{0, -1}, {5, -5}, {7, 7}, {INT32_MAX, INT32_MIN}, {INT32_MAX, INT32_MAX},
                                  {INT32_MAX, -1}};
  for (const Writer& write : writers) {
    for (const auto& [start, capacity] : positions) {
      // A small buffer suffices since nothing may be written, whatever the index says. Write can't
      // serve here, as it would size its buffer from the start index.
      std::vector<uint8_t> buffer(64, kSentinel);
      int32_t index = start;
      write(buffer.data(), &index, capacity);
      EXPECT_EQ(index, start) << "capacity " << capacity;
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kSentinel), 64);
    }
  }
}

// ---------------------------------------------------------------------------
// Null addresses: checked only when at least one byte is to be copied, the
// destination before the source; leading padding is written before.

TEST(FormatBytes, NullAddressesAbortOnlyWhenBytesAreToBeCopied) {
  // kNullAtIndex is an address that is not null itself but becomes null once the start index is
  // added.
  enum class Dest { kBuffer, kNull, kNullAtIndex };
  struct Case {
    const char* what;
    Dest dest;
    int32_t start;
    int32_t capacity;
    bool nullSource;
    int32_t srcLength;
    int8_t width;
    // When set, the test expects an abort with this text as its message.
    const char* message;  // nullptr: no abort
    // What must be in the buffer afterwards, including padding written before an abort.
    std::string written;  // by the buffer cases
  };
  // Width 5 with three bytes puts two spaces in front. With capacity 10 the null source is then
  // reached and aborts, leaving the spaces and an index of 2. With capacity 2 the spaces use up
  // the room, nothing remains to be copied, and there is no abort.
  const Case cases[] = {
      {"null destination", Dest::kNull, 0, 10, false, 3, 0, "destination", ""},
      {"both null", Dest::kNull, 0, 10, true, 3, 0, "destination", ""},
      {"destination plus index null", Dest::kNullAtIndex, 5, 10, false, 3, 0, "destination", ""},
      {"null source", Dest::kBuffer, 0, 10, true, 3, 0, "source", ""},
      {"null source after padding", Dest::kBuffer, 0, 10, true, 3, 5, "source", "  "},
      {"null source, one byte of room", Dest::kBuffer, 2, 3, true, 3, 0, "source", ""},
      {"null destination, no room", Dest::kNull, 0, 0, false, 3, 0, nullptr, ""},
      {"null destination, count 0", Dest::kNull, 0, 10, false, 0, 0, nullptr, ""},
      {"null source, count 0", Dest::kBuffer, 0, 10, true, 0, 0, nullptr, ""},
      {"null source, count 0, padded", Dest::kBuffer, 0, 10, true, 0, 4, nullptr, "    "},
      {"null source, count 0, left", Dest::kBuffer, 0, 10, true, 0, -4, nullptr, ""},
      {"null source, index at the end", Dest::kBuffer, 10, 10, true, 3, 0, nullptr, ""},
      {"null source, index past the end", Dest::kBuffer, 12, 10, true, 3, 0, nullptr, ""},
      {"null source, padding fills the buffer", Dest::kBuffer, 0, 2, true, 3, 5, nullptr, "  "},
  };
  const uint8_t source[] = {'a', 'b', 'c'};
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(std::max(c.capacity, c.start) + kGuard, kSentinel);
    uint8_t* dest = buffer.data();
    if (c.dest == Dest::kNull) dest = nullptr;
    // Unsigned arithmetic wraps, so adding the start index to this address gives exactly 0.
    if (c.dest == Dest::kNullAtIndex) dest = reinterpret_cast<uint8_t*>(uintptr_t{0} - static_cast<uintptr_t>(c.start));
    const uint8_t* src = c.nullSource ? nullptr : source;
    int32_t index = c.start;
    // The index is captured by reference, which lets the code below inspect how far the call got
    // even when it aborted.
    const std::optional<Failure> failure = LibraryRuntime().guarded(
        [&] { Zinto().formatBytes(dest, &index, c.capacity, src, c.srcLength, Pack(0, c.width)); });
    if (c.message) {
      // An empty optional does not equal a Failure, so a call that fails to abort is caught here
      // as well.
      EXPECT_EQ(failure, (Failure{"System.ArgumentNullException", c.message})) << c.what;
    } else {
      // The streamed part is evaluated only if the expectation fails, and then the optional holds
      // a value to dereference.
      EXPECT_FALSE(failure.has_value()) << c.what << ": " << failure->type << " " << failure->message;
    }
    // The whole buffer is compared, guard included. Without a buffer the index is the one thing
    // left to observe, and it must not have moved.
    if (c.dest == Dest::kBuffer) {
      EXPECT_EQ(index, c.start + static_cast<int32_t>(c.written.size())) << c.what;
      std::vector<uint8_t> expected(buffer.size(), kSentinel);
      std::copy(c.written.begin(), c.written.end(), expected.begin() + c.start);
      EXPECT_EQ(buffer, expected) << c.what;
    } else {
      EXPECT_EQ(index, c.start) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Number buffers.

TEST(FormatGeneral, RendersHandBuiltBuffersWithoutChangingThem) {
  struct Case {
    std::string digits;
    int32_t scale;
    bool negative;
    int32_t nMaxDigits;
    uint8_t expChar;
    std::string expected;
  };
  // The scale places the decimal point relative to the first digit: 123 at scale 1 is 1.23 and at
  // scale 5 is 12300. The rows fix both edges of plain notation: with nMaxDigits 5, scale 5 is
  // plain and 6 is scientific, while scale -3 is plain and -4 is scientific. The exponent printed
  // is the scale minus one.
  const Case cases[] = {
      {"123", 0, false, 5, 'E', "0.123"},
      {"123", -2, false, 5, 'E', "0.00123"},
      {"123", -3, false, 5, 'E', "0.000123"},
      {"123", -4, false, 5, 'E', "1.23E-05"},
      {"123", 1, false, 5, 'E', "1.23"},
      {"123", 3, false, 5, 'E', "123"},
      {"123", 5, false, 5, 'E', "12300"},
      {"123", 6, false, 5, 'E', "1.23E+05"},
      {"123", 6, false, 5, 'e', "1.23e+05"},
      {"123", 6, true, 6, 'E', "-123000"},
      {"1", 120, false, 5, 'E', "1E+119"},
      {"1", -99, false, 5, 'E', "1E-100"},
      // nMaxDigits is taken as it is, 0 included.
      {"1", 0, false, 0, 'E', "0.1"},
      {"1", 1, false, 0, 'E', "1E+00"},
      {"12", -1, true, 5, 'E', "-0.012"},
      {"", 0, false, 3, 'E', "0"},
      {"", 0, true, 3, 'E', "-0"},
      {"5", 0, false, 3, 'x', "0.5"},
  };
  for (const Case& c : cases) {
    HandBuilt buffer(c.digits, c.scale, c.negative);
    // Copied before the call, so that the comparison covers the digit bytes and the terminator as
    // they were.
    const std::vector<uint8_t> digitsBefore = buffer.storage;
    const Written written = Write([&](uint8_t* dest, int32_t* index, int32_t length) {
      Zinto().formatGeneral(dest, index, length, &buffer.number, c.nMaxDigits, c.expChar);
    });
    EXPECT_EQ(written.text, c.expected) << c.digits << " scale " << c.scale;
    EXPECT_EQ(buffer.storage, digitsBefore);
    EXPECT_EQ(buffer.number.DigitCount, static_cast<int32_t>(c.digits.size()));
    EXPECT_EQ(buffer.number.Scale, c.scale);
  }
}

TEST(FormatNumber, ChoosesTheFormAndRoundsTheCallersBufferInPlace) {
  struct Case {
    const char* what;
    std::string digits;
    int32_t scale;
    bool negative;
    // Separate from the kind in the options: a buffer of kind 1 cuts digits without rounding up,
    // and it also takes the general form where the default options would otherwise give plain
    // decimal.
    int32_t kind;  // of the buffer
    int32_t nMaxDigits;
    FormatOptions options;
    std::string expected;
    // Rounding ends the digits by writing a zero over the first dropped one and leaves the bytes
    // behind it alone, so remains of the old digits are part of the expectation.
    std::string storageAfter;  // the whole digit storage, terminator included
    int32_t digitCount;
    int32_t scaleAfter;
  };
  using namespace std::string_literals;
  // The storage literals are split before a digit because "\05" would be read as one octal escape,
  // and the s suffix keeps their embedded zeros. For 99999 cut to 3, the carry leaves 1, a zero,
  // the untouched 999 and the terminator, and the scale grows from 5 to 6. For 19951 the carry
  // stops at the leading 1, so the scale stays 5.
  const Case cases[] = {
      {"cut", "12345", 5, false, 0, 3, {0, 0, 3, 0}, "1.23E+04", "123\0" "5\0"s, 3, 5},
      {"half up", "12355", 5, false, 0, 3, {0, 0, 3, 0}, "1.24E+04", "124\0" "5\0"s, 3, 5},
      {"away from zero", "12355", 5, true, 0, 3, {0, 0, 3, 0}, "-1.24E+04", "124\0" "5\0"s, 3, 5},
      {"carry", "99999", 5, false, 0, 3, {0, 0, 3, 0}, "1E+05", "1\0" "999\0"s, 1, 6},
      {"carry into a kept digit", "19951", 5, false, 0, 3, {0, 0, 3, 0}, "2E+04", "2\0" "951\0"s, 1, 5},
      {"kind 1 never rounds up", "99999", 5, false, 1, 3, {0, 0, 3, 0}, "9.99E+04", "999\0" "9\0"s, 3, 5},
      {"kind 2 rounds", "99999", 5, false, 2, 3, {0, 0, 3, 0}, "1E+05", "1\0" "999\0"s, 1, 6},
      {"trailing zeros dropped", "12000", 5, false, 0, 0, {4, 0, 0, 0}, "12000", "12\0" "00\0"s, 2, 5},
      {"no digit left", "000", 3, true, 0, 3, {0, 0, 3, 0}, "-0", "\0" "00\0"s, 0, 0},
      {"kind 1 disables the decimal default", "120", 3, false, 1, 0, {}, "120", "12\0\0"s, 2, 3},
      {"fixed form leaves the buffer", "12000", 5, false, 0, 3, {1, 0, 3, 0}, "12000", "12000\0"s, 5, 5},
      {"decimal default leaves the buffer", "12000", 5, false, 0, 0, {}, "12000", "12000\0"s, 5, 5},
      {"general form reads nMaxDigits", "12345", 5, false, 0, -2, {0, 0, 3, 0}, "12345", "12345\0"s, 5, 5},
      {"general kind with nMaxDigits", "12345", 5, false, 0, 3, {9, 0, 0, 0}, "1.23E+04", "123\0" "5\0"s, 3, 5},
  };
  for (const Case& c : cases) {
    HandBuilt buffer(c.digits, c.scale, c.negative, c.kind);
    const Written written = Write([&](uint8_t* dest, int32_t* index, int32_t length) {
      Zinto().formatNumber(dest, index, length, &buffer.number, c.nMaxDigits, c.options);
    });
    EXPECT_EQ(written.text, c.expected) << c.what;
    // Built from the iterators, as the stored zeros would end a string made from a plain pointer.
    EXPECT_EQ(std::string(buffer.storage.begin(), buffer.storage.end()), c.storageAfter) << c.what;
    EXPECT_EQ(buffer.number.DigitCount, c.digitCount) << c.what;
    EXPECT_EQ(buffer.number.Scale, c.scaleAfter) << c.what;
    EXPECT_EQ(buffer.number.IsNegative, c.negative) << c.what;
    // The rounding must happen in the caller's storage, without pointing the number at other
    // digits.
    EXPECT_EQ(buffer.number.Digits, buffer.storage.data()) << c.what;
  }
}

// The length computed for right-justification is what the general form then
// writes: a padded general number fills its field exactly.
TEST(FormatNumber, GeneralNumbersFillTheirFieldExactly) {
  for (const char* digits : {"1", "12", "105", "98765", "12345678", "9999"}) {
    // The scales surround the switches of notation and of exponent length. Rounding can cross
    // them: 9999 at scale -99 and precision 3 becomes 1 at scale -98, so the exponent is -99 with
    // two digits and not -100 with three. A length computed before rounding would be wrong there.
    for (int32_t scale : {-99, -5, -4, -3, -2, -1, 0, 1, 2, 3, 5, 8, 9, 12, 120}) {
      for (bool negative : {false, true}) {
        for (uint8_t precision : {1, 3, 5, 8}) {
          const auto render = [&](int8_t width) {
            return Write([&](uint8_t* dest, int32_t* index, int32_t length) {
                     // A new buffer for each call, because formatNumber rounds in place and a
                     // reused one would arrive already rounded.
                     HandBuilt buffer(digits, scale, negative);
                     Zinto().formatNumber(dest, index, length, &buffer.number, precision, {0, width, precision, 0});
                   })
                .text;
          };
          // The unpadded text is the reference, and its size is the field width that must need no
          // padding.
          const std::string text = render(0);
          const int8_t fits = static_cast<int8_t>(text.size());
          const std::string context = std::string(digits) + " scale " + std::to_string(scale) + " precision " +
                                      std::to_string(precision) + ": " + text;
          // A computed length that is one too small would show up here as an extra space, and one
          // too large as a missing space at the wider fields.
          EXPECT_EQ(render(fits), text) << context;
          EXPECT_EQ(render(-fits), text) << context;
          EXPECT_EQ(render(fits + 1), " " + text) << context;
          EXPECT_EQ(render(fits + 3), "   " + text) << context;
          EXPECT_EQ(render(-fits - 3), text + "   ") << context;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Byte copy and fill.

TEST(MemOps, CopyAndFillWriteExactlyCountBytes) {
  // Must exceed the largest offset of 31, so that sentinel bytes remain on both sides of the
  // destination: at least 40 in front and 9 behind.
  constexpr size_t kPad = 40;
  for (uint32_t count = 0; count <= 100; ++count) {
    for (size_t misalign : {0, 1, 31}) {
      std::vector<uint8_t> source(count + kPad);
      // The step 37 is odd, so bytes repeat only after 256 positions. The source has at most 140,
      // hence its bytes are distinct and a copy shifted by one position can't match.
      for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 37 + 11);
      const std::vector<uint8_t> sourceBefore = source;

      std::vector<uint8_t> copied(count + 2 * kPad, kSentinel);
      Zinto().memCopy(copied.data() + kPad + misalign, source.data() + misalign, count);
      // Compares the whole vector, so that a byte written on either side of the range fails the
      // test just as a wrong byte inside it does.
      std::vector<uint8_t> expected(copied.size(), kSentinel);
      std::copy_n(source.begin() + misalign, count, expected.begin() + kPad + misalign);
      EXPECT_EQ(copied, expected) << "copy of " << count << " bytes, offset " << misalign;
      EXPECT_EQ(source, sourceBefore);

      // None of the values equals the sentinel, so a byte that was skipped or overrun differs from
      // what is expected.
      for (uint8_t value : {0x00, 0x5A, 0xFF}) {
        std::vector<uint8_t> filled(count + 2 * kPad, kSentinel);
        Zinto().memSet(filled.data() + kPad + misalign, value, count);
        std::vector<uint8_t> expectedFill(filled.size(), kSentinel);
        std::fill_n(expectedFill.begin() + kPad + misalign, count, value);
        EXPECT_EQ(filled, expectedFill) << "fill of " << count << " bytes with " << int{value} << ", offset " << misalign;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Exported constant tables: {address of elements, count}.

struct TableRecord {
  // Held as a plain 64-bit integer, which the test below casts to the element type of the table in
  // question.
  uint64_t address;
  int32_t count;
};
// The fields take 12 bytes, and the alignment of the address pads them to 16.
static_assert(sizeof(TableRecord) == 16);

const TableRecord& Table(const char* name) {
  // The reference points at the record inside the loaded library and is not a copy. The joined
  // name is a temporary that lives until the lookup has returned.
  return *LibraryRuntime().library().get<const TableRecord>((std::string("Plumo.Zinto.ZintoString.") + name).c_str());
}

TEST(FormatterTables, HoldTheirElements) {
  const TableRecord& infinity = Table("InfinityString");
  // Asserted before the read below, which takes a fixed number of bytes and would run past the
  // elements of a shorter table.
  ASSERT_EQ(infinity.count, 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(infinity.address), 8), "Infinity");

  const TableRecord& nan = Table("NanString");
  ASSERT_EQ(nan.count, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(nan.address), 3), "NaN");

  const TableRecord& log = Table("logTable");
  ASSERT_EQ(log.count, 256);
  const auto* logs = reinterpret_cast<const uint8_t*>(log.address);
  // Entry 0 is checked on its own because the formula below would give -1 for it.
  EXPECT_EQ(logs[0], 0);
  // An entry holds the position of the highest set bit of its index: bit_width(5) is 3, so entry 5
  // is 2, and entry 255 is 7.
  for (unsigned i = 1; i < 256; ++i) EXPECT_EQ(int{logs[i]}, static_cast<int>(std::bit_width(i)) - 1) << "entry " << i;

  const TableRecord& powers = Table("g_PowerOf10_U32");
  ASSERT_EQ(powers.count, 8);
  const auto* values = reinterpret_cast<const uint32_t*>(powers.address);
  uint32_t power = 1;
  // Covers 1 up to 10000000. The last multiplication gives 100000000, which still fits 32 bits.
  for (int i = 0; i < 8; ++i, power *= 10) EXPECT_EQ(values[i], power) << "entry " << i;
}

}  // namespace
