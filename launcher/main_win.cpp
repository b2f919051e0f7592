// Tarnwick.exe: start-up, the main sequence, shut-down. Shows nothing.
#include <windows.h>

#include "common/log.h"
#include "launcher/launch.h"
#include "stat/machine_id.h"
#include "support/cross_platform.h"
#include "winapi/optional_apis.h"

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace {

// Before any library is loaded on demand, limit the DLL search to the system
// folder. The function is missing on Windows 7 without its update, so it is
// looked up rather than imported.
void RestrictDllSearch() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) {
    return;
  }
  const auto set_default_dll_directories = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
  if (set_default_dll_directories != nullptr) {
    set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  RestrictDllSearch();
  tarnwick::LoadOptionalApis();
  tarnwick::InitOwnPath();

  const uint32_t exit_code = tarnwick::RunLaunchSequence(tarnwick::WindowsLaunchPlatform());

  // Shut-down in the reverse order of start-up: each module drops its texts.
  tarnwick::ReleaseMachineIdState();
  tarnwick::SetLogFileName(u"");
  tarnwick::ReleaseOwnPath();
  return static_cast<int>(exit_code);
}
