#pragma once
// Runs one console program with its standard streams on pipes and captures
// its standard output.
#include <cstdint>
#include <string>

namespace tarnwick {

// The child's exit code; -1 when waiting failed; -2 when it could not be
// started. `output` receives the standard-output bytes unchanged (ANSI code
// page text); standard error is never part of it.
int32_t CaptureConsoleOutput(const std::u16string& program, const std::u16string& arguments,
                             uint16_t show_command, const std::u16string& working_folder,
                             const std::string& input, std::string& output);

}  // namespace tarnwick
