// Rendering of a NumberBuffer: the fixed form (sign, zeros, digits) and the
// general form (at most n significant digits, rounded half up, plain or
// scientific), both padded to the field width.
#include <stdint.h>

#include "text/ZintoString.h"
#include "text/ZintoStringSteps.h"

namespace zinto {

namespace {

// The digits live in the writable scratch buffer of the conversion that
// built the record; the general form rounds them in place.
uint8_t* GetDigitsPointer(NumberBuffer* number) { return const_cast<uint8_t*>(number->Digits); }

// Sign, zeros up to Precision digits, then the digits as they are: the same
// steps serve base 10 and base 16.
void FormatDecimalOrHexadecimal(uint8_t* dest, int32_t* destIndex, int32_t destLength, NumberBuffer* number,
                                uint8_t kind, FormatOptions options) {
  const int32_t digitCount = number->DigitCount;
  const int32_t zeros = options.Precision > digitCount ? options.Precision - digitCount : 0;
  const uint8_t sign = number->IsNegative ? '-' : kind == 2 ? '+' : 0;
  const int32_t length = digitCount + zeros + (sign != 0 ? 1 : 0);
  if (AlignLeft(dest, destIndex, destLength, options.Alignment, length)) return;

  if (sign != 0 && !PutByte(dest, destIndex, destLength, sign)) return;
  for (int32_t i = 0; i < zeros; ++i) {
    if (!PutByte(dest, destIndex, destLength, '0')) return;
  }
  const uint8_t* digits = GetDigitsPointer(number);
  for (int32_t i = 0; i < digitCount; ++i) {
    if (!PutByte(dest, destIndex, destLength, digits[i])) return;
  }
  AlignRight(dest, destIndex, destLength, options.Alignment, length);
}

// The first digit cut off decides; a Kind 1 buffer is never rounded up.
bool ShouldRoundUp(const uint8_t* digits, int32_t pos, int32_t kind) { return kind != 1 && digits[pos] >= '5'; }

// Cuts the digits to at most `pos` significant ones, half up, and drops
// trailing zeros.
void RoundNumber(NumberBuffer* number, int32_t pos) {
  uint8_t* digits = GetDigitsPointer(number);
  int32_t i = 0;
  while (i < pos && digits[i] != 0) ++i;

  if (i == pos && ShouldRoundUp(digits, i, number->Kind)) {
    while (i > 0 && digits[i - 1] == '9') --i;
    if (i > 0) {
      ++digits[i - 1];
    } else {
      // All kept digits were 9: the carry makes one more integer digit.
      digits[0] = '1';
      ++number->Scale;
      i = 1;
    }
  } else {
    while (i > 0 && digits[i - 1] == '0') --i;
    if (i == 0) number->Scale = 0;
  }
  digits[i] = 0;
  number->DigitCount = i;
}

bool IsScientific(int32_t scale, int32_t nMaxDigits) { return !(-3 <= scale && scale <= nMaxDigits); }

// Decimal digits of a value: truncating divisions by 10 until 0, at least 1.
int32_t GetLengthIntegerToString(int64_t value) {
  int32_t length = 0;
  do {
    value /= 10;
    ++length;
  } while (value != 0);
  return length;
}

// The number of bytes FormatGeneral writes for `number` when space does not
// run out.
int32_t GetLengthForFormatGeneral(const NumberBuffer* number, int32_t nMaxDigits) {
  const bool scientific = IsScientific(number->Scale, nMaxDigits);
  const int64_t digPos = scientific ? 1 : number->Scale;
  int64_t length = number->IsNegative ? 1 : 0;
  length += digPos > 0 ? digPos : 1;
  const int64_t integerDigits = digPos > 0 ? (digPos < number->DigitCount ? digPos : number->DigitCount) : 0;
  const int64_t fractionDigits = number->DigitCount - integerDigits;
  if (fractionDigits > 0 || digPos < 0) length += 1 + (digPos < 0 ? -digPos : 0) + fractionDigits;
  if (scientific) {
    const int32_t exponentDigits = GetLengthIntegerToString(int64_t{number->Scale} - 1);
    length += 2 + (exponentDigits > 2 ? exponentDigits : 2);
  }
  return length < INT32_MAX ? static_cast<int32_t>(length) : INT32_MAX;
}

}  // namespace

void FormatGeneral(uint8_t* dest, int32_t* destIndex, int32_t destLength, NumberBuffer* number, int32_t nMaxDigits,
                   uint8_t expChar) {
  const uint8_t* digits = GetDigitsPointer(number);
  const bool scientific = IsScientific(number->Scale, nMaxDigits);
  int32_t digPos = scientific ? 1 : number->Scale;

  if (number->IsNegative && !PutByte(dest, destIndex, destLength, '-')) return;
  if (digPos > 0) {
    // The integer part; past the last digit it is made up with zeros.
    for (; digPos > 0; --digPos) {
      const uint8_t digit = *digits != 0 ? *digits++ : '0';
      if (!PutByte(dest, destIndex, destLength, digit)) return;
    }
  } else if (!PutByte(dest, destIndex, destLength, '0')) {
    return;
  }

  if (*digits != 0 || digPos < 0) {
    if (!PutByte(dest, destIndex, destLength, '.')) return;
    for (; digPos < 0; ++digPos) {
      if (!PutByte(dest, destIndex, destLength, '0')) return;
    }
    while (*digits != 0) {
      if (!PutByte(dest, destIndex, destLength, *digits++)) return;
    }
  }

  if (scientific) {
    if (!PutByte(dest, destIndex, destLength, expChar)) return;
    const FormatOptions exponentOptions = {2, 0, 2, 0};  // DecimalSigned, at least two digits
    ConvertIntegerToString(dest, destIndex, destLength, int64_t{number->Scale} - 1, exponentOptions);
  }
}

void FormatNumber(uint8_t* dest, int32_t* destIndex, int32_t destLength, NumberBuffer* number, int32_t nMaxDigits,
                  FormatOptions options) {
  // Options 0 on integer digits mean plain decimal.
  uint8_t kind = options.Kind;
  if (kind == 0 && options.Precision == 0 && number->Kind == 0) kind = 1;
  if (kind >= 1 && kind <= 3) {
    FormatDecimalOrHexadecimal(dest, destIndex, destLength, number, kind, options);
    return;
  }

  const int32_t digitLimit = nMaxDigits > 0 ? nMaxDigits : number->DigitCount;
  RoundNumber(number, digitLimit);
  const int32_t length = GetLengthForFormatGeneral(number, digitLimit);
  if (AlignLeft(dest, destIndex, destLength, options.Alignment, length)) return;
  FormatGeneral(dest, destIndex, destLength, number, digitLimit, options.Lowercase == 0 ? 'E' : 'e');
  AlignRight(dest, destIndex, destLength, options.Alignment, length);
}

}  // namespace zinto
