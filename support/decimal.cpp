/*
 * Takes digits off the low end of a number into a small buffer and appends them in reverse; signed
 * values contribute a minus and then their magnitude through the same routine.
 */
#include "support/decimal.h"

namespace tarnwick {

void AppendUnsignedDecimal(std::u16string& out, uint64_t value) {
  // Twenty digits suffice: the largest 64-bit value is 18446744073709551615.
  char16_t digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) {
    out.push_back(digits[--n]);
  }
}

std::u16string UnsignedDecimal(uint64_t value) {
  std::u16string text;
  AppendUnsignedDecimal(text, value);
  return text;
}

std::u16string SignedDecimal(int64_t value) {
  if (value >= 0) {
    return UnsignedDecimal(static_cast<uint64_t>(value));
  }
  // Negating in unsigned arithmetic also covers the smallest value.
  std::u16string text = u"-";
  AppendUnsignedDecimal(text, 0 - static_cast<uint64_t>(value));
  return text;
}

}  // namespace tarnwick
