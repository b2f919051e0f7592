#pragma once
// The program's sub-commands: `tarnwick-collector NAME ARGS...`. Each takes
// the arguments after its name and returns the exit status: 0 success, 1 a
// failure at run time (one log line), 2 a usage error (one line on standard
// error). Given --help or -h, each prints its usage on standard output and
// returns 0.
#include <span>
#include <string_view>

namespace tarnwick::collector {

using CommandArgs = std::span<const std::string_view>;

int ServeCommand(CommandArgs args);
int ExportCommand(CommandArgs args);
int MigrateCommand(CommandArgs args);
int ReportCommand(CommandArgs args);  // report_cli.cpp

// Whether the arguments ask for the usage (--help or -h among them).
bool WantsHelp(CommandArgs args);
// Prints a usage on standard output; returns 0, or 1 when it cannot be written.
int PrintUsage(std::string_view usage);

}  // namespace tarnwick::collector
