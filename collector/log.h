#pragma once
// The collector's log: one line per call on standard error, beginning
// "tarnwick-collector: ", written at once.
#include <string_view>

namespace tarnwick::collector {

void Log(std::string_view line);

}  // namespace tarnwick::collector
