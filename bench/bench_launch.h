#pragma once
// The start both benchmark stubs end with: CreateProcessW on the target with
// the stub's own arguments, shown normally, no handles inherited, no wait.
#include <windows.h>

#include "bench/bench_shared.h"

namespace tarnwick::bench {

inline bool StartApplication(const wchar_t* target) {
  static wchar_t command_line[32768];
  command_line[0] = L'"';
  lstrcpyW(command_line + 1, target);
  lstrcatW(command_line, L"\" ");
  const wchar_t* arguments = ArgumentsOf(GetCommandLineW());
  if (lstrlenW(command_line) + lstrlenW(arguments) >= 32767) {
    return false;
  }
  lstrcatW(command_line, arguments);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

}  // namespace tarnwick::bench
