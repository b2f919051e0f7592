#pragma once
// The flags of a sub-command, one grammar for all: "--name VALUE" or
// "--name" alone, in any order. A flag is given once unless it is declared
// to repeat; an unknown argument, a flag without its value or a flag given
// twice is a usage error, said in one log line.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::collector {

// A sub-command's arguments, after its name.
using CommandArgs = std::span<const std::string_view>;

// Whether the arguments ask for the usage (--help or -h among them).
bool WantsHelp(CommandArgs args);
// Prints a usage on standard output; returns 0, or 1 when it cannot be written.
int PrintUsage(std::string_view usage);

class Flags {
 public:
  // `command` begins each log line; `usage` ends the one for an unknown
  // argument.
  Flags(std::string_view command, std::string_view usage) : command_(command), usage_(usage) {}

  // "--name VALUE", at most once.
  Flags& Value(std::string_view name, std::optional<std::string>& slot);
  // "--name VALUE", any number of times, each value kept in order.
  Flags& Values(std::string_view name, std::vector<std::string>& slot);
  // "--name", at most once.
  Flags& Switch(std::string_view name, bool& slot);

  // Fills the slots; false after one log line on a usage error.
  bool Parse(CommandArgs args) const;

 private:
  using Slot = std::variant<std::optional<std::string>*, std::vector<std::string>*, bool*>;
  struct Flag {
    std::string_view name;
    Slot slot;
  };
  bool Fail(const std::string& why) const;

  std::string_view command_;
  std::string_view usage_;
  std::vector<Flag> flags_;
};

}  // namespace tarnwick::collector
