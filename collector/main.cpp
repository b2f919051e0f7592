// tarnwick-collector: receives the launcher's statistics events and stores
// them. The sub-commands are in the table below.
#include <string>
#include <string_view>
#include <vector>

#include "collector/commands.h"
#include "collector/log.h"
#include "collector/report_cli.h"

namespace {

using tarnwick::collector::CommandArgs;

// A sub-command: `run` gets the arguments after the command's name, and what it returns is the
// exit status of the process.
struct Command {
  std::string_view name;
  std::string_view what;
  int (*run)(CommandArgs args);
};

// The one list behind dispatch, the usage line and the help text, which show the commands in this
// order.
constexpr Command kCommands[] = {
    {"serve", "receive the launcher's events and store them", tarnwick::collector::ServeCommand},
    {"export", "write every stored event as a line of JSON", tarnwick::collector::ExportCommand},
    {"report", "the failure report, as text, CSV or JSON", tarnwick::collector::ReportCommand},
    {"migrate", "bring a store's schema up to date", tarnwick::collector::MigrateCommand},
    {"backup", "copy a SQLite store while it is served", tarnwick::collector::BackupCommand},
    {"import", "store export's lines again, in this or another store",
     tarnwick::collector::ImportCommand},
    {"forget", "erase one machine's events and per-machine rows",
     tarnwick::collector::ForgetCommand},
};

}  // namespace

int main(int argc, char** argv) {
  // Views into argv, which lives as long as main, so a command may keep them while it runs.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty()) {
    for (const Command& command : kCommands) {
      if (args[0] == command.name) {
        return command.run(CommandArgs(args).subspan(1));
      }
    }
  }
  // Joins the names for the usage line: "serve|export|report" and so on.
  std::string names;
  for (const Command& command : kCommands) {
    if (!names.empty()) {
      names += '|';
    }
    names += command.name;
  }
  const std::string usage = "usage: tarnwick-collector " + names + " ...";
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::string text = usage + "\n";
    for (const Command& command : kCommands) {
      // Pads the name to 8 columns: "serve" gets 3 spaces, "migrate" 1. A name longer than 8 would
      // wrap the unsigned subtraction and make the string constructor throw.
      text += "  " + std::string(command.name) + std::string(8 - command.name.size(), ' ') +
              std::string(command.what) + "\n";
    }
    text += "tarnwick-collector COMMAND --help shows the options of a command.";
    return tarnwick::collector::PrintUsage(text);
  }
  // Reached without a command or with an unknown one; status 2 tells it from a command's own
  // success.
  tarnwick::collector::Log(usage);
  return 2;
}
