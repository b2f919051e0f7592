#pragma once
// The diagnostic log: one time-stamped line per call, appended to a text file
// in the ANSI code page. Every failure is swallowed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// Stores the log path; empty switches logging off. Touches no file.
void SetLogFileName(const std::u16string& path);
// Appends "Message: <date> <time>: <text>" and CR LF, or does nothing.
void WriteLogLine(const std::u16string& text);

// --- Portable parts of the log (log.cpp) ----------------------------------

// The longest log path that is written to; a longer one writes nothing.
inline constexpr size_t kMaxLogPathLength = 259;

// A local time, field for field as the system reports it.
struct TLogTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

// The path set by SetLogFileName (empty: logging is off).
const std::u16string& GetLogFileName();
// The line without its CR LF: "Message: Y-M-D h:m:s.ms: text", every number
// in plain decimal without leading zeros.
std::u16string FormatLogLine(const TLogTime& time, std::u16string_view text);

}  // namespace tarnwick
