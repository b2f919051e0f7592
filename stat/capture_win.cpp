#include "stat/capture.h"

namespace tarnwick {

int32_t CaptureConsoleOutput(const std::u16string& program,
                             const std::u16string& arguments,
                             uint16_t show_command,
                             const std::u16string& working_folder,
                             const std::string& input,
                             std::string& output) {
  // The system object owns the child's handles and the pipe ends; they close
  // when it goes, right after the capture.
  const auto system = MakeSystemChildProcess();
  return CaptureConsoleOutput(program, arguments, show_command, working_folder, input, output,
                              *system);
}

}  // namespace tarnwick
