#include "stat/capture.h"

namespace tarnwick {
namespace {

// One pass: reads in chunks of up to 1024 bytes while data is known to be
// there, so it never blocks; a short read ends the pass.
void DrainPass(ChildProcessSystem& system, std::string& output) {
  char buffer[kCaptureReadSize];
  for (;;) {
    if (system.OutputAvailable() == 0) {
      return;
    }
    uint32_t read = 0;
    if (!system.ReadOutput(buffer, sizeof(buffer), read)) {
      return;
    }
    output.append(buffer, read < sizeof(buffer) ? read : sizeof(buffer));
    if (read != sizeof(buffer)) {
      return;
    }
  }
}

}  // namespace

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

int32_t CaptureConsoleOutput(const std::u16string& program,
                             const std::u16string& arguments,
                             uint16_t show_command,
                             const std::u16string& working_folder,
                             const std::string& input,
                             std::string& output,
                             ChildProcessSystem& system) {
  output.clear();

  // Failures are not reported: a missing end leaves the child without that
  // stream, and an input that could not be written is simply not there.
  system.OpenPipes(input);

  ChildLaunch launch;
  launch.command_line = BuildCaptureCommandLine(program, arguments);
  launch.directory = working_folder;
  launch.creation_flags = 0;
  launch.startup_flags = kCaptureStartupFlags;
  launch.show_window = show_command;
  launch.inherit_handles = true;
  launch.std_handles_from_pipes = true;
  if (!system.Start(launch)) {
    output.clear();
    return kCaptureNotStarted;
  }

  ChildWait wait;
  do {
    wait = system.Wait(kCapturePollInterval);
    DrainPass(system, output);
  } while (wait == ChildWait::kTimeout);

  if (wait == ChildWait::kFailed) {
    return kCaptureWaitFailed;
  }
  // An exit code that cannot be read is no success: report it like a failed
  // wait, so that the caller does not take the output for a good answer.
  uint32_t exit_code = 0;
  if (!system.ExitCode(exit_code)) {
    return kCaptureWaitFailed;
  }
  return static_cast<int32_t>(exit_code);
}

}  // namespace tarnwick
