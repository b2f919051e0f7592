#pragma once
// The flags of a sub-command, one grammar for all: "--name VALUE" or
// "--name" alone, in any order. A flag is given once unless it is declared
// to repeat; an unknown argument, a flag without its value or a flag given
// twice is a usage error, said in one log line.
//
// A command may also take its flags from a configuration file (File): one
// "name = value" a line, the flag's name without its dashes; a line whose
// first character other than a blank is "#", and anything after a blank
// followed by "#", is a comment. A switch reads "true" or "false". A
// repeating flag may have many lines; any other flag one. A flag given on
// the command line wins over the file's lines for it (a repeating one: the
// command line's list replaces the file's). An unknown name, a line without
// "=", an empty value or a flag on two lines stops the parse with one log
// line naming the file, the line number and the name.
#include <cstddef>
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
  // "--name FILE", at most once: the configuration file, read after the
  // command line.
  Flags& File(std::string_view name);

  // Fills the slots; false after one log line on a usage error.
  bool Parse(CommandArgs args);

  // Where the value of flag `name` came from, to begin a message about it:
  // "--name" (the command line, or not given), else "FILE:LINE: name".
  std::string Where(std::string_view name) const;
  // The same for the `index`-th value of a flag that repeats.
  std::string Where(std::string_view name, std::size_t index) const;

 private:
  using Slot = std::variant<std::optional<std::string>*, std::vector<std::string>*, bool*>;
  struct Flag {
    Flag(std::string_view n, Slot s) : name(n), slot(s) {}
    std::string_view name;
    Slot slot;
    bool on_command_line = false;
    std::string where;  // the file's "FILE:LINE: name" of its value
    std::size_t line = 0;
    std::vector<std::string> value_wheres;  // of each value a repeating flag took from the file
  };
  bool Fail(const std::string& why) const;
  bool ReadFile(const std::string& path);

  std::string_view command_;
  std::string_view usage_;
  std::vector<Flag> flags_;
  std::string_view file_flag_;
};

}  // namespace tarnwick::collector
