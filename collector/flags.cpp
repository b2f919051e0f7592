#include "collector/flags.h"

#include <cstdio>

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

int PrintUsage(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

Flags& Flags::Value(std::string_view name, std::optional<std::string>& slot) {
  flags_.push_back({name, &slot});
  return *this;
}

Flags& Flags::Values(std::string_view name, std::vector<std::string>& slot) {
  flags_.push_back({name, &slot});
  return *this;
}

Flags& Flags::Switch(std::string_view name, bool& slot) {
  flags_.push_back({name, &slot});
  return *this;
}

bool Flags::Fail(const std::string& why) const {
  Log(std::string(command_) + ": " + why);
  return false;
}

bool Flags::Parse(CommandArgs args) const {
  std::vector<bool> given(flags_.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::size_t k = 0;
    while (k < flags_.size() && flags_[k].name != arg) {
      ++k;
    }
    if (k == flags_.size()) {
      return Fail("unknown argument " + report::Quote(arg) + "; " + std::string(usage_));
    }
    const std::string name(arg);
    if (given[k] && !std::holds_alternative<std::vector<std::string>*>(flags_[k].slot)) {
      return Fail(name + " given twice");
    }
    given[k] = true;
    if (auto* const* on = std::get_if<bool*>(&flags_[k].slot)) {
      **on = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      return Fail(name + " needs a value");
    }
    std::string value(args[++i]);
    if (auto* const* one = std::get_if<std::optional<std::string>*>(&flags_[k].slot)) {
      **one = std::move(value);
    } else {
      std::get<std::vector<std::string>*>(flags_[k].slot)->push_back(std::move(value));
    }
  }
  return true;
}

}  // namespace tarnwick::collector
