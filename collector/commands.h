#pragma once
// The program's sub-commands: `tarnwick-collector NAME ARGS...`. Each takes
// the arguments after its name and returns the exit status: 0 success, 1 a
// failure at run time (one log line), 2 a usage error (one line on standard
// error). Given --help or -h, each prints its usage on standard output and
// returns 0.
#include "collector/flags.h"

namespace tarnwick::collector {

int ServeCommand(CommandArgs args);
int ExportCommand(CommandArgs args);
int MigrateCommand(CommandArgs args);
// Backups, import and forgetting a machine: store_commands.cpp.
int BackupCommand(CommandArgs args);
int ImportCommand(CommandArgs args);
int ForgetCommand(CommandArgs args);
// ReportCommand: report_cli.h.

}  // namespace tarnwick::collector
