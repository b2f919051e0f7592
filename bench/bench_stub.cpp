// BenchStub.exe: the least a launcher can do. It starts "Vandrel.exe" from
// its own folder with its own arguments and ends without waiting.
#include <windows.h>

#include "bench/bench_launch.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t target[MAX_PATH + 16];
  const DWORD length = GetModuleFileNameW(nullptr, target, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return 1;
  }
  wchar_t* name = target + length;
  while (name > target && name[-1] != L'\\') {
    --name;
  }
  lstrcpyW(name, L"Vandrel.exe");
  return tarnwick::bench::StartApplication(target) ? 0 : 2;
}
