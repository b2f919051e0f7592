/*
 * Parses decimals and percent-escapes by hand, one character at a time, and answers malformed
 * input with nullopt instead of a partial result.
 */
#include "collector/text.h"

#include <limits>

namespace tarnwick::collector {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

std::optional<std::uint64_t> ParseUnsigned(std::string_view text,
                                           std::uint64_t max,
                                           LeadingZeros zeros) {
  // The length limit counts leading zeros too, even where they are taken; 2^64 - 1 itself has 20
  // digits.
  if (text.empty() || text.size() > 20 ||
      (zeros == LeadingZeros::kRefused && text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently. After 1844674407370955161 a 5
    // passes, since (2^64 - 1 - 5) / 10 is that same value; a 6 lowers the limit by one and is
    // refused.
    if (value > (kU64Max - digit) / 10) {
      return std::nullopt;  // beyond 2^64 - 1
    }
    value = value * 10 + digit;
  }
  if (value > max) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> PercentDecode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plus == Plus::kSpace) {
      out.push_back(' ');
      continue;
    }
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) {
      return std::nullopt;
    }
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // Output is not scanned again: "%2B" gives 2 * 16 + 11 = 43, a "+" that stays one even under
    // kSpace.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace tarnwick::collector
