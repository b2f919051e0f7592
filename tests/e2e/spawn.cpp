// Starts a program with an exact command line and reports how it ended, so
// that the end-to-end tests control every character the launcher sees and
// get its full 32-bit exit code.
//
//   spawn.exe REQUEST RESULT TIMEOUT_MS
// REQUEST holds UTF-16LE text: the program's path, U+0000, the command line.
// RESULT receives one ASCII line: "exit <code> <milliseconds>", or
// "timeout <milliseconds>" (the program was then ended), or "error <code>"
// when it could not be started.
//
//   spawn.exe --short PATH RESULT
// writes the 8.3 form of PATH (GetShortPathNameW) to RESULT as UTF-16LE.
#include <windows.h>

#include <string>

namespace {

bool ReadAll(const wchar_t* path, std::string& data) {
  const HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return false;
  }
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
    data.append(buffer, n);
  }
  CloseHandle(h);
  return true;
}

void WriteAll(const wchar_t* path, const std::string& text) {
  const HANDLE h =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return;
  }
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && wcscmp(argv[1], L"--short") == 0) {
    wchar_t short_path[MAX_PATH];
    const DWORD n = GetShortPathNameW(argv[2], short_path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
      return 5;
    }
    WriteAll(argv[3], std::string(reinterpret_cast<const char*>(short_path), n * sizeof(wchar_t)));
    return 0;
  }
  if (argc != 4) {
    return 2;
  }
  std::string raw;
  if (!ReadAll(argv[1], raw) || raw.size() % 2 != 0) {
    return 3;
  }
  std::wstring request(raw.size() / 2, L'\0');
  memcpy(request.data(), raw.data(), raw.size());
  const size_t split = request.find(L'\0');
  if (split == std::wstring::npos) {
    return 4;
  }
  const std::wstring application = request.substr(0, split);
  std::wstring command_line = request.substr(split + 1);
  const DWORD timeout_ms = wcstoul(argv[3], nullptr, 10);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    WriteAll(argv[2], "error " + std::to_string(GetLastError()) + "\n");
    return 0;
  }
  CloseHandle(process.hThread);
  const DWORD wait = WaitForSingleObject(process.hProcess, timeout_ms);
  QueryPerformanceCounter(&end);
  const long long ms = (end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
  if (wait != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    WriteAll(argv[2], "timeout " + std::to_string(ms) + "\n");
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    WriteAll(argv[2], "exit " + std::to_string(code) + " " + std::to_string(ms) + "\n");
  }
  CloseHandle(process.hProcess);
  return 0;
}
