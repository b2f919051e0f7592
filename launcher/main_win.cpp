// Tarnwick.exe: start-up, the main sequence, shut-down. Shows nothing.
#include <windows.h>

#include "common/log.h"
#include "launcher/launch.h"
#include "stat/machine_id.h"
#include "support/cross_platform.h"
#include "winapi/optional_apis.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before any library is loaded on demand: no DLL from the program's own
  // folder or the current directory.
  tarnwick::RestrictDllSearch();
  tarnwick::LoadOptionalApis();
  tarnwick::InitOwnPath();

  const uint32_t exit_code = tarnwick::RunLaunchSequence(tarnwick::WindowsLaunchPlatform());

  // Shut-down in the reverse order of start-up: each module drops its texts.
  tarnwick::ReleaseMachineIdState();
  tarnwick::SetLogFileName(u"");
  tarnwick::ReleaseOwnPath();
  return static_cast<int>(exit_code);
}
