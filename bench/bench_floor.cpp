// BenchFloor.exe: the start-up work every conforming launcher does before it
// starts the application, and nothing else: the ten system libraries loaded
// by full path, the local application-data folder asked of the shell, the
// target tested for existence, then the start with its own arguments.
#include <windows.h>

#include <shlobj.h>

#include "bench/bench_launch.h"

namespace {

constexpr const wchar_t* kSystemLibraries[] = {
    L"kernel32.dll", L"shell32.dll", L"ole32.dll",    L"shlwapi.dll", L"shcore.dll",
    L"version.dll",  L"psapi.dll",   L"advapi32.dll", L"user32.dll",  L"Rasapi32.dll",
};

void LoadSystemLibraries() {
  wchar_t path[1024] = {};
  UINT length = GetSystemDirectoryW(path, 1000);
  if (length == 0 || length >= 1000) {
    return;
  }
  if (path[length - 1] != L'\\') {
    path[length++] = L'\\';
  }
  for (const wchar_t* library : kSystemLibraries) {
    lstrcpyW(path + length, library);
    LoadLibraryW(path);  // kept loaded, as the launcher does
  }
}

bool LocalAppDataFolder(wchar_t* path) {
  LPITEMIDLIST list = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_LOCAL_APPDATA, &list))) {
    return false;
  }
  const bool ok = SHGetPathFromIDListW(list, path) != FALSE;
  IMalloc* malloc = nullptr;
  if (SUCCEEDED(SHGetMalloc(&malloc))) {
    malloc->Free(list);
    malloc->Release();
  }
  return ok;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  LoadSystemLibraries();
  wchar_t target[MAX_PATH + 32] = {};
  if (!LocalAppDataFolder(target)) {
    return 1;
  }
  lstrcatW(target, L"\\Vandrel\\Vandrel.exe");
  const DWORD attributes = GetFileAttributesW(target);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return 3;
  }
  return tarnwick::bench::StartApplication(target) ? 0 : 2;
}
