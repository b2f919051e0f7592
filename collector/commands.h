#pragma once
// The program's sub-commands: `tarnwick-collector NAME ARGS...`. Each takes
// the arguments after its name and returns the exit status: 0 success, 1 a
// failure at run time (one log line), 2 a usage error (one line).
#include <span>
#include <string_view>

namespace tarnwick::collector {

using CommandArgs = std::span<const std::string_view>;

int ServeCommand(CommandArgs args);
int ExportCommand(CommandArgs args);
int ReportCommand(CommandArgs args);  // report_cli.cpp

}  // namespace tarnwick::collector
