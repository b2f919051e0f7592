#include "stat/capture.h"

namespace tarnwick {

std::u16string BuildCaptureCommandLine(const std::u16string& program,
                                       const std::u16string& arguments) {
  if (arguments.empty()) {
    return program;
  }
  if (program.empty()) {
    return arguments;
  }
  std::u16string line;
  line.reserve(program.size() + arguments.size() + 3);
  line.push_back(u'"');
  line.append(program);
  line.append(u"\" ");
  line.append(arguments);
  return line;
}

}  // namespace tarnwick
