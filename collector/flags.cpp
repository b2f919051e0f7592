/*
 * Matches a sub-command's arguments, and then the lines of an optional settings file, against a
 * table of registered flags, and stores what they give through pointers to the caller's variables.
 * Registration comes first, then a single Parse, which walks the whole command line before it
 * opens the file; the on_command_line marks it leaves tell the file pass which flags to leave
 * alone. The file pass also records places, which Where reads back for messages. A parse that
 * fails may leave some slots already filled.
 */
#include "collector/flags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "collector/log.h"
#include "collector/report.h"

namespace tarnwick::collector {

bool WantsHelp(CommandArgs args) {
  for (const std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      return true;
    }
  }
  return false;
}

// The result comes from the flush, because output may sit in the stdio buffer and fail only when
// it is written out.
int PrintUsage(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Keeps the slot's address and a view of the name, so both must outlive this object's use. The
// pointer's type picks the variant alternative that later decides how the flag is parsed.
Flags& Flags::Value(std::string_view name, std::optional<std::string>& slot) {
  flags_.emplace_back(name, &slot);
  return *this;
}

Flags& Flags::Values(std::string_view name, std::vector<std::string>& slot) {
  flags_.emplace_back(name, &slot);
  return *this;
}

Flags& Flags::Switch(std::string_view name, bool& slot) {
  flags_.emplace_back(name, &slot);
  return *this;
}

// Kept outside flags_, so a settings file cannot name another file: such a line is an unknown
// setting.
Flags& Flags::File(std::string_view name) {
  file_flag_ = name;
  return *this;
}

std::string Flags::Where(std::string_view name) const {
  for (const Flag& flag : flags_) {
    // A file line records its place even when the command line overrides it, hence the
    // on_command_line test.
    if (flag.name == name && !flag.on_command_line && !flag.where.empty()) {
      return flag.where;
    }
  }
  return std::string(name);
}

std::string Flags::Where(std::string_view name, std::size_t index) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name && !flag.on_command_line && index < flag.value_wheres.size()) {
      return flag.value_wheres[index];
    }
  }
  return std::string(name);
}

bool Flags::Fail(const std::string& why) const {
  Log(std::string(command_) + ": " + why);
  return false;
}

bool Flags::Parse(CommandArgs args) {
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const std::string name(arg);
    // Without the empty test, an empty argument would match when no file flag was registered.
    if (!file_flag_.empty() && arg == file_flag_) {
      if (file) {
        return Fail(name + " given twice");
      }
      if (i + 1 >= args.size()) {
        return Fail(name + " needs a value");
      }
      file = std::string(args[++i]);
      continue;
    }
    std::size_t k = 0;
    // Names match whole, so "--name=value" is an unknown argument.
    while (k < flags_.size() && flags_[k].name != arg) {
      ++k;
    }
    if (k == flags_.size()) {
      return Fail("unknown argument " + report::Quote(arg) + "; " + std::string(usage_));
    }
    Flag& flag = flags_[k];
    if (flag.on_command_line && !std::holds_alternative<std::vector<std::string>*>(flag.slot)) {
      return Fail(name + " given twice");
    }
    flag.on_command_line = true;
    if (auto* const* on = std::get_if<bool*>(&flag.slot)) {
      **on = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      return Fail(name + " needs a value");
    }
    // Whatever follows is taken as the value, even text that starts with "--".
    std::string value(args[++i]);
    if (auto* const* one = std::get_if<std::optional<std::string>*>(&flag.slot)) {
      **one = std::move(value);
    } else {
      std::get<std::vector<std::string>*>(flag.slot)->push_back(std::move(value));
    }
  }
  return !file || ReadFile(*file);
}

namespace {

// A configuration file is small; anything larger is not one.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The whole of a regular file of at most kMaxFileBytes, else why not. A FIFO
// or a device is never waited on: it is opened without blocking and refused.
std::optional<std::string> ReadSmallFile(const std::string& path, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  struct stat st {};
  // Checks the descriptor already open, so the file tested is the one read even if the path
  // changes meanwhile.
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else {
    char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        why = std::strerror(errno);
        break;
      }
      if (n == 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
      // Tested after each append: exactly 65536 bytes pass, and text never grows beyond 65536 +
      // 8192 = 73728.
      if (text.size() > kMaxFileBytes) {
        why = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
        break;
      }
    }
  }
  close(fd);
  // A non-empty why is the failure mark, so the caller must pass it in empty.
  if (!why.empty()) {
    return std::nullopt;
  }
  return text;
}

// Counting '\r' as blank lets files with CR LF line ends parse the same.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The line without its comment: from a "#" at its start or after a blank.
std::string_view WithoutComment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    // "a = b#c # note" keeps "a = b#c ". There is no quoting, so a value cannot hold a blank
    // followed by "#".
    if (line[i] == '#' && (i == 0 || IsBlank(line[i - 1]))) {
      return line.substr(0, i);
    }
  }
  return line;
}

}  // namespace

bool Flags::ReadFile(const std::string& path) {
  std::string why;
  const std::optional<std::string> text = ReadSmallFile(path, why);
  if (!text) {
    return Fail("cannot read " + path + ": " + why);
  }
  std::string_view rest = *text;
  std::size_t number = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = Trim(WithoutComment(rest.substr(0, end)));
    // A last line without '\n' must consume the rest: npos + 1 wraps to 0, and the loop would
    // never end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Counted before blank lines are skipped, so the numbers match an editor's.
    ++number;
    if (line.empty()) {
      continue;
    }
    const std::string here = path + ":" + std::to_string(number) + ": ";
    // Splits at the first "=", so "filter = a=b" gives the value "a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return Fail(here + report::Quote(line) + " is not \"name = value\"");
    }
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    std::size_t k = 0;
    // Key "port" (4) matches "--port" (6); a key written with its dashes does not.
    while (k < flags_.size() &&
           !(flags_[k].name.size() == key.size() + 2 && flags_[k].name.starts_with("--") &&
             flags_[k].name.substr(2) == key)) {
      ++k;
    }
    // An empty key would otherwise match a flag named just "--".
    if (key.empty() || k == flags_.size()) {
      return Fail(here + "unknown setting " + report::Quote(key));
    }
    Flag& flag = flags_[k];
    const std::string where = here + std::string(key);
    if (value.empty()) {
      return Fail(where + " needs a value");
    }
    const bool repeats = std::holds_alternative<std::vector<std::string>*>(flag.slot);
    if (!flag.where.empty() && !repeats) {
      return Fail(where + " given twice (also on line " + std::to_string(flag.line) + ")");
    }
    // A repeating flag keeps the place of its first line here; value_wheres holds one for each
    // value.
    if (flag.where.empty()) {
      flag.where = where;
      flag.line = number;
    }
    if (auto* const* on = std::get_if<bool*>(&flag.slot)) {
      // Checked before the override, so a bad word fails the parse even when the command line set
      // the switch.
      if (value != "true" && value != "false") {
        return Fail(where + " needs true or false");
      }
      if (!flag.on_command_line) {
        **on = value == "true";
      }
      continue;
    }
    if (flag.on_command_line) {
      continue;  // the command line's value (or list) wins
    }
    if (auto* const* one = std::get_if<std::optional<std::string>*>(&flag.slot)) {
      **one = std::string(value);
    } else {
      // Both lists grow together, so an index into a slot that began empty also finds its place in
      // value_wheres.
      std::get<std::vector<std::string>*>(flag.slot)->push_back(std::string(value));
      flag.value_wheres.push_back(where);
    }
  }
  return true;
}

}  // namespace tarnwick::collector
