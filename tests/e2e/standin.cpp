// Stand-in for the application the launcher starts. It appends what it was
// given to a record file as JSON lines (ASCII; every other code unit as
// \uXXXX), then waits and ends as told:
//   TW_STANDIN_RECORD    record file (default: standin-record.jsonl beside it)
//   TW_STANDIN_SLEEP_MS  milliseconds to wait before ending (default 0)
//   TW_STANDIN_EXIT      exit code in decimal (default 0)
// Record lines:
//   {"event":"start","pid":N,"exe":"...","command_line":"...","argv":[...]}
//   {"event":"exit","pid":N,"code":N}
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>

namespace {

std::wstring EnvVar(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
  return (n > 0 && n < 1024) ? std::wstring(buffer, n) : std::wstring();
}

unsigned long EnvNumber(const wchar_t* name, unsigned long fallback) {
  const std::wstring text = EnvVar(name);
  if (text.empty()) {
    return fallback;
  }
  return std::wcstoul(text.c_str(), nullptr, 10);
}

std::wstring OwnPath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::string Json(const wchar_t* text, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < length; ++i) {
    const unsigned c = static_cast<unsigned short>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\u";
      out.push_back(kHex[(c >> 12) & 0xF]);
      out.push_back(kHex[(c >> 8) & 0xF]);
      out.push_back(kHex[(c >> 4) & 0xF]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

std::string Json(const std::wstring& text) {
  return Json(text.data(), text.size());
}

void Append(const std::wstring& file, const std::string& line) {
  // Opened per line and closed again, so a reader sees every finished line.
  const HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return;
  }
  const std::string data = line + "\n";
  DWORD written = 0;
  WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  CloseHandle(h);
}

}  // namespace

int wmain() {
  const std::wstring own = OwnPath();
  std::wstring record = EnvVar(L"TW_STANDIN_RECORD");
  if (record.empty()) {
    record = own.substr(0, own.find_last_of(L'\\') + 1) + L"standin-record.jsonl";
  }
  const std::string pid = std::to_string(GetCurrentProcessId());

  const wchar_t* command_line = GetCommandLineW();
  std::string line = "{\"event\":\"start\",\"pid\":" + pid + ",\"exe\":" + Json(own) +
                     ",\"command_line\":" + Json(command_line, wcslen(command_line)) +
                     ",\"argv\":[";
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(command_line, &argc)) {
    for (int i = 0; i < argc; ++i) {
      line += (i > 0 ? "," : "") + Json(argv[i], wcslen(argv[i]));
    }
    LocalFree(argv);
  }
  line += "]}";
  Append(record, line);

  const unsigned long sleep_ms = EnvNumber(L"TW_STANDIN_SLEEP_MS", 0);
  const unsigned long code = EnvNumber(L"TW_STANDIN_EXIT", 0);
  if (sleep_ms > 0) {
    Sleep(sleep_ms);
  }
  Append(record, "{\"event\":\"exit\",\"pid\":" + pid + ",\"code\":" + std::to_string(code) + "}");
  ExitProcess(static_cast<UINT>(code));
}
