// A plain model of the text formatter: the text each operation means, built
// with std::string from the rules, sharing nothing with the library.
//
// The bound is applied once, at the end: an operation whose buffer has
// `room` bytes left writes the first `room` bytes of the text below, and
// nothing when room is 0 or less. The one exception is a byte string of
// length 0, which gets no trailing padding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace zinto::fuzz::model {

struct Options {
  uint8_t kind;
  int8_t width;
  uint8_t precision;
  uint8_t lowercase;
};

inline Options Unpack(uint32_t raw) {
  return {uint8_t(raw), int8_t(uint8_t(raw >> 8)), uint8_t(raw >> 16), uint8_t(raw >> 24)};
}

// A text that keeps its first `limit` bytes and counts all of them, so that a
// run of a billion zeros costs nothing.
class Text {
 public:
  explicit Text(int64_t limit) : limit_(std::max<int64_t>(limit, 0)) {}

  void repeat(char c, int64_t count) {
    if (count <= 0) return;
    const int64_t keep = std::clamp<int64_t>(limit_ - int64_t(kept_.size()), 0, count);
    kept_.append(size_t(keep), c);
    length_ += count;
  }
  void put(char c) { repeat(c, 1); }
  void put(std::string_view text) {
    for (char c : text) put(c);
  }

  int64_t length() const { return length_; }
  const std::string& kept() const { return kept_; }

 private:
  int64_t limit_;
  int64_t length_ = 0;
  std::string kept_;
};

// `body` (of `length` bytes, of which `body.kept()` is known) in a field of
// `width`: right-justified for a positive width, left-justified for a
// negative one; never cut.
inline std::string Padded(const Text& body, int8_t width, int64_t limit, bool trailing = true) {
  Text field(limit);
  if (width > 0) field.repeat(' ', width - body.length());
  field.put(body.kept());
  if (width < 0 && trailing) field.repeat(' ', -int64_t{width} - body.length());
  return field.kept();
}

// The digits of a number, the power of ten after its first digit, its sign.
struct Decimal {
  std::string digits;
  int64_t scale;
  bool negative;
};

// Keeps at most `count` significant digits, adding one to the last kept
// digit when the first dropped one is 5 or more (unless rounding up is off),
// then drops trailing zeros; nothing left means scale 0.
inline void Round(Decimal& number, int64_t count, bool roundUp) {
  if (int64_t(number.digits.size()) > count) {
    const bool up = roundUp && number.digits[size_t(count)] >= '5';
    number.digits.resize(size_t(count));
    if (up) {
      int64_t at = count - 1;
      for (; at >= 0 && number.digits[size_t(at)] == '9'; --at) number.digits[size_t(at)] = '0';
      if (at >= 0) {
        ++number.digits[size_t(at)];
      } else {
        number.digits.insert(number.digits.begin(), '1');
        ++number.scale;
      }
    }
  }
  while (!number.digits.empty() && number.digits.back() == '0') number.digits.pop_back();
  if (number.digits.empty()) number.scale = 0;
}

// The sign and at least two digits of an exponent.
inline std::string Exponent(int64_t exponent) {
  std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
  if (digits.size() < 2) digits.insert(digits.begin(), '0');
  return (exponent < 0 ? "-" : "+") + digits;
}

// General form of an already rounded number: plain digits when
// -3 <= scale <= maxDigits, else one digit, the rest after a point, and the
// exponent.
inline Text General(const Decimal& number, int64_t maxDigits, char exponentLetter, int64_t limit) {
  Text text(limit);
  const std::string& d = number.digits;
  if (number.negative) text.put('-');
  if (number.scale < -3 || number.scale > maxDigits) {
    text.put(d.empty() ? '0' : d[0]);
    if (d.size() > 1) {
      text.put('.');
      text.put(std::string_view(d).substr(1));
    }
    text.put(exponentLetter);
    text.put(Exponent(number.scale - 1));
  } else if (number.scale > 0) {
    const size_t whole = size_t(std::min<int64_t>(number.scale, int64_t(d.size())));
    text.put(std::string_view(d).substr(0, whole));
    text.repeat('0', number.scale - int64_t(whole));
    if (whole < d.size()) {
      text.put('.');
      text.put(std::string_view(d).substr(whole));
    }
  } else {
    text.put('0');
    if (number.scale < 0 || !d.empty()) {
      text.put('.');
      text.repeat('0', -number.scale);
      text.put(d);
    }
  }
  return text;
}

// A digit buffer as the number renderer receives it.
struct Number {
  std::string digits;
  int32_t kind;  // 0 integer digits, 1 never rounded up
  int64_t scale;
  bool negative;
};

struct Rendered {
  std::string text;  // the bounded output
  Number number;     // the buffer afterwards
};

// FormatNumber: the fixed form for the kinds Decimal, DecimalSigned and
// Hexadecimal (and for General with precision 0 on integer digits), else the
// general form with at most maxDigits significant digits (all of them when
// maxDigits is 0 or less).
inline Rendered FormatNumber(Number number, int64_t maxDigits, Options options, int64_t limit) {
  const bool plainInteger = options.kind == 0 && options.precision == 0 && number.kind == 0;
  const int kind = plainInteger ? 1 : options.kind;
  if (kind == 1 || kind == 2 || kind == 3) {
    Text body(limit);
    if (number.negative) {
      body.put('-');
    } else if (kind == 2) {
      body.put('+');
    }
    body.repeat('0', int64_t{options.precision} - int64_t(number.digits.size()));
    body.put(number.digits);
    return {Padded(body, options.width, limit), number};
  }
  const int64_t count = maxDigits > 0 ? maxDigits : int64_t(number.digits.size());
  Decimal decimal{number.digits, number.scale, number.negative};
  Round(decimal, count, number.kind != 1);
  number.digits = decimal.digits;
  number.scale = decimal.scale;
  const Text body = General(decimal, count, options.lowercase ? 'e' : 'E', limit);
  return {Padded(body, options.width, limit), number};
}

// The digits of a magnitude in base 10 or 16.
inline std::string Digits(uint64_t magnitude, int base, bool lowercase) {
  const char* const symbols = lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), symbols[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  return digits;
}

inline std::string Unsigned(uint64_t value, Options options, int64_t limit) {
  const std::string digits = Digits(value, options.kind == 3 ? 16 : 10, options.lowercase);
  return FormatNumber({digits, 0, int64_t(digits.size()), false}, options.precision, options, limit).text;
}

inline std::string Signed(int64_t value, Options options, int64_t limit) {
  const uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
  const std::string digits = Digits(magnitude, options.kind == 3 ? 16 : 10, options.lowercase);
  return FormatNumber({digits, 0, int64_t(digits.size()), value < 0}, options.precision, options, limit).text;
}

// Format of a 32-bit integer: Hexadecimal shows the unsigned bit pattern.
inline std::string Int32(int32_t value, uint32_t raw, int64_t limit) {
  const Options options = Unpack(raw);
  return options.kind == 3 ? Unsigned(uint32_t(value), options, limit) : Signed(value, options, limit);
}

// Format of a byte string: only the width counts; an empty string gets
// leading padding but no trailing padding.
inline std::string Bytes(std::string_view source, uint32_t raw, int64_t limit) {
  Text body(limit);
  body.put(source);
  return Padded(body, Unpack(raw).width, limit, !source.empty());
}

}  // namespace zinto::fuzz::model
