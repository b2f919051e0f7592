#pragma once
// The diagnostic log: one time-stamped line per call, appended to a text file
// in the ANSI code page. Every failure is swallowed.
#include <string>

namespace tarnwick {

// Stores the log path; empty switches logging off. Touches no file.
void SetLogFileName(const std::u16string& path);
// Appends "Message: <date> <time>: <text>" and CR LF, or does nothing.
void WriteLogLine(const std::u16string& text);

}  // namespace tarnwick
