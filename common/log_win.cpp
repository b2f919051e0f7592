// Writing one log line to the file: open or create, convert, write, close.
#include <windows.h>

#include <string>

#include "common/log.h"
#include "support/cross_platform.h"
#include "support/wide.h"
#include "support/win_handle.h"

namespace tarnwick {

namespace {

// Opens the log for writing at its end, or creates it. Others may read the
// file while it is open, but not write it.
UniqueFile OpenLogFile(const std::u16string& path) {
  if (!IsExistingFile(path)) {
    return UniqueFile(::CreateFileW(W(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  UniqueFile file(::CreateFileW(W(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file && !::SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_END)) {
    file.reset();
  }
  return file;
}

}  // namespace

void WriteLogLine(const std::u16string& text) {
  const std::u16string& path = GetLogFileName();
  if (path.empty() || path.size() > kMaxLogPathLength) {
    return;
  }
  UniqueFile file = OpenLogFile(path);
  if (!file) {
    return;
  }

  SYSTEMTIME now;
  ::GetLocalTime(&now);
  const std::u16string line = FormatLogLine(
      {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds},
      text);

  // No ANSI code page needs more than three bytes for one UTF-16 code unit.
  std::string bytes(line.size() * 3 + 2, '\0');
  const int count =
      ::WideCharToMultiByte(CP_ACP, 0, W(line.c_str()), static_cast<int>(line.size()), bytes.data(),
                            static_cast<int>(bytes.size() - 2), nullptr, nullptr);
  if (count <= 0) {
    return;
  }
  bytes.resize(static_cast<size_t>(count));
  bytes.append("\r\n");
  DWORD written = 0;
  ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  // Closing the handle ends the call; a failed write or close is not reported.
}

}  // namespace tarnwick
