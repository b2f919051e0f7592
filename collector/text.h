#pragma once
// Text rules that the collector's parsers share: unsigned decimals and
// percent-decoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::collector {

// A leading zero is refused in a number that stands alone ("007"), and taken
// in a fixed-width field (a date's "01").
enum class LeadingZeros { kRefused, kTaken };

// Decimal without sign, 1 to 20 digits, at most `max`; with leading zeros
// refused, "0" alone is still zero.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text,
                                           std::uint64_t max,
                                           LeadingZeros zeros = LeadingZeros::kRefused);

// In an HTML form's query a "+" is a space; elsewhere it is itself.
enum class Plus { kItself, kSpace };

// Percent-decodes `text` ("%XX", either case of hex digit; every other byte
// copied, "+" as `plus` says). Nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, Plus plus = Plus::kItself);

}  // namespace tarnwick::collector
