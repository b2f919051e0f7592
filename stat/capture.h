#pragma once
// Runs one console program with its standard streams on pipes and captures
// its standard output.
#include <cstdint>
#include <string>

#include "support/child_process.h"

namespace tarnwick {

// The child's exit code; -1 when waiting for it or reading its exit code
// failed; -2 when it could not be started. `output` receives the
// standard-output bytes unchanged (ANSI code page text); standard error is
// never part of it.
int32_t CaptureConsoleOutput(const std::u16string& program,
                             const std::u16string& arguments,
                             uint16_t show_command,
                             const std::u16string& working_folder,
                             const std::string& input,
                             std::string& output);

// The same capture through the given system (the overload above uses the
// real one).
int32_t CaptureConsoleOutput(const std::u16string& program,
                             const std::u16string& arguments,
                             uint16_t show_command,
                             const std::u16string& working_folder,
                             const std::string& input,
                             std::string& output,
                             ChildProcessSystem& system);

// --- Portable rules of the capture ----------------------------------------

inline constexpr int32_t kCaptureWaitFailed = -1;
inline constexpr int32_t kCaptureNotStarted = -2;
inline constexpr uint32_t kCaptureStartupFlags = 0x101;  // STARTF_USESTDHANDLES | USESHOWWINDOW
inline constexpr uint32_t kCapturePollInterval = 100;    // ms between drains
inline constexpr size_t kCaptureReadSize = 1024;

// The command line: the program alone (unquoted) when there are no
// arguments; "program" + space + arguments when both are given; the
// arguments alone when there is no program.
std::u16string BuildCaptureCommandLine(const std::u16string& program,
                                       const std::u16string& arguments);

}  // namespace tarnwick
