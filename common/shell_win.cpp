/*
 * Launches a file through the shell, with the request built and the outcome judged by the portable
 * helpers in common/shell.cpp.
 */
#include <windows.h>

#include <shellapi.h>

#include "common/shell.h"
#include "support/wide.h"

namespace tarnwick {

uint32_t ShellExec(const std::u16string& verb,
                   const std::u16string& file,
                   const std::u16string& parameters,
                   const std::u16string& directory,
                   int32_t show_command) {
  const ShellExecRequest request =
      MakeShellExecRequest(verb, file, parameters, directory, show_command);
  // Zeroing also clears hInstApp, so a failure that leaves it unset reaches ShellExecResult as 0.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = request.mask;
  info.hwnd = nullptr;
  info.lpVerb = W(request.verb);
  info.lpFile = W(request.file);
  info.lpParameters = request.parameters ? W(request.parameters) : nullptr;
  info.lpDirectory = request.directory ? W(request.directory) : nullptr;
  info.nShow = request.show_command;
  const BOOL ok = ::ShellExecuteExW(&info);
  // Must directly follow the launch, since any later system call could overwrite the value.
  const DWORD last_error = ::GetLastError();
  return ShellExecResult(ok != FALSE, reinterpret_cast<uintptr_t>(info.hInstApp), last_error);
}

}  // namespace tarnwick
