/*
 * Converts between microsecond times, day counts and their text. A time is first reduced to a day
 * number by DayOfMicros, which rounds down, and CivilFromDays then splits that number into year,
 * month and day for printing. ParseDay goes the other way through DaysFromCivil and converts the
 * result back to detect dates that do not exist. The functions keep no state.
 */
#include "collector/day.h"

#include <cstdio>

#include "collector/text.h"

namespace tarnwick::collector {
namespace {

constexpr std::int64_t kDayUs = 86400LL * 1000000;

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// H. Hinnant's algorithms, over the whole range of a 64-bit day count.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: March gives 0, and April (153 * 1 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  // Division truncates towards zero, so the shift by 146096 makes negative days round down and
  // keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

}  // namespace

std::int64_t DayOfMicros(std::int64_t us) {
  // Rounds down: for -1 the quotient is 0 and the remainder negative, giving day -1.
  return us / kDayUs - (us % kDayUs < 0 ? 1 : 0);
}

std::string FormatDay(std::int64_t day) {
  const Civil c = CivilFromDays(day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

std::optional<std::int64_t> ParseDay(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') {
    return std::nullopt;
  }
  const auto y = ParseUnsigned(t.substr(0, 4), 9999, LeadingZeros::kTaken);
  const auto m = ParseUnsigned(t.substr(5, 2), 12, LeadingZeros::kTaken);
  const auto d = ParseUnsigned(t.substr(8, 2), 31, LeadingZeros::kTaken);
  if (!y || !m || !d || *y < 1970 || *m < 1 || *d < 1) {
    return std::nullopt;
  }
  const auto day = DaysFromCivil(static_cast<std::int64_t>(*y), static_cast<unsigned>(*m),
                                 static_cast<unsigned>(*d));
  // A day past the month's end (such as 02-30) comes back as another date.
  if (CivilFromDays(day).day != *d) {
    return std::nullopt;
  }
  return day;
}

std::string UtcDay(std::int64_t us) {
  return FormatDay(DayOfMicros(us));
}

std::string UtcTimestamp(std::int64_t us) {
  const std::int64_t day = DayOfMicros(us);
  const Civil c = CivilFromDays(day);
  // The time within the day is never negative: -1 becomes 86399999999, printed as 23:59:59.999999
  // of day -1.
  const std::int64_t of_day = us % kDayUs + (us % kDayUs < 0 ? kDayUs : 0);
  const std::int64_t s = of_day / 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%06dZ",
                static_cast<long long>(c.year), c.month, c.day, static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                static_cast<int>(of_day % 1000000));
  return buf;
}

}  // namespace tarnwick::collector
