// LeanAbortChild.exe: a windowed program with the launcher's trimmed run-time
// that calls abort(), for LeanRuntimeCheck.exe. The C run-time's abort()
// reports itself in a message box in a windowed program unless told not to;
// with the trimmed run-time it must end at once, silently, with exit code 3.
#include <windows.h>

#include <cstdlib>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::abort();
}
