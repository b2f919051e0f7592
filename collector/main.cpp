// tarnwick-collector: receives the launcher's statistics events and stores
// them. The sub-commands are in the table below.
#include <string>
#include <string_view>
#include <vector>

#include "collector/commands.h"
#include "collector/log.h"

namespace {

using tarnwick::collector::CommandArgs;

struct Command {
  std::string_view name;
  int (*run)(CommandArgs args);
};

constexpr Command kCommands[] = {
    {"serve", tarnwick::collector::ServeCommand},
    {"export", tarnwick::collector::ExportCommand},
    {"report", tarnwick::collector::ReportCommand},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty()) {
    for (const Command& command : kCommands) {
      if (args[0] == command.name) {
        return command.run(CommandArgs(args).subspan(1));
      }
    }
  }
  std::string names;
  for (const Command& command : kCommands) {
    if (!names.empty()) {
      names += '|';
    }
    names += command.name;
  }
  tarnwick::collector::Log("usage: tarnwick-collector " + names + " ...");
  return 2;
}
