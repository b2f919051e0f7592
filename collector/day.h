#pragma once
// Calendar days and times of day, in UTC and the proleptic Gregorian
// calendar. Days are counted from 1970-01-01 (day 0) and written YYYY-MM-DD;
// times are microseconds since the Unix epoch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::collector {

// The day that holds a time (the earlier one for times before the epoch).
std::int64_t DayOfMicros(std::int64_t micros_since_epoch);
// "YYYY-MM-DD" of a day.
std::string FormatDay(std::int64_t day);
// A day written YYYY-MM-DD from 1970-01-01 to 9999-12-31, each field in its
// full width; nothing for any other text or a date that does not exist.
std::optional<std::int64_t> ParseDay(std::string_view text);

// "YYYY-MM-DD" of a time.
std::string UtcDay(std::int64_t us);
// ISO 8601 "YYYY-MM-DDTHH:MM:SS.ffffffZ" of a time.
std::string UtcTimestamp(std::int64_t us);

}  // namespace tarnwick::collector
