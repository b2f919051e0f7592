#include <windows.h>

#include "stat/capture.h"
#include "support/child_stdio.h"
#include "support/wide.h"
#include "support/win_handle.h"

namespace tarnwick {
namespace {

// One pass: reads in chunks of up to 1024 bytes while data is known to be
// there, so it never blocks; a short read ends the pass.
void DrainPass(HANDLE pipe, std::string& output) {
  char buffer[kCaptureReadSize];
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
      return;
    }
    DWORD read = 0;
    if (!::ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr)) {
      return;
    }
    output.append(buffer, read);
    if (read != sizeof(buffer)) {
      return;
    }
  }
}

}  // namespace

int32_t CaptureConsoleOutput(const std::u16string& program,
                             const std::u16string& arguments,
                             uint16_t show_command,
                             const std::u16string& working_folder,
                             const std::string& input,
                             std::string& output) {
  output.clear();

  // Failures here are not reported: a missing end leaves the child without
  // that stream, and the input simply is not written.
  ChildStdio stdio;
  CreateInputPipe(stdio, input);
  CreateOutputPipe(stdio);
  OpenErrorSink(stdio);
  WriteChildInput(stdio, input);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = kCaptureStartupFlags;
  startup.wShowWindow = show_command;
  startup.hStdInput = stdio.input_read.get();
  startup.hStdOutput = stdio.output_write.get();
  startup.hStdError = stdio.error_write.get();

  std::u16string command_line = BuildCaptureCommandLine(program, arguments);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, W(command_line.data()), nullptr, nullptr, TRUE, 0, nullptr,
                        working_folder.empty() ? nullptr : W(working_folder), &startup, &info)) {
    output.clear();
    return kCaptureNotStarted;
  }
  UniqueHandle process(info.hProcess);
  ::CloseHandle(info.hThread);  // never needed

  DWORD wait;
  do {
    wait = ::WaitForSingleObject(process.get(), kCapturePollInterval);
    DrainPass(stdio.output_read.get(), output);
  } while (wait == WAIT_TIMEOUT);

  if (wait == WAIT_FAILED) {
    return kCaptureWaitFailed;
  }
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process.get(), &exit_code);
  return static_cast<int32_t>(exit_code);
}

}  // namespace tarnwick
