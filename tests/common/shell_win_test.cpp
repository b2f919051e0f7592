// The shell launch against real programs. A copy of this test program started
// by the shell with TW_SHELL_TEST_REPORT set records its command line in that
// file and ends before main, whatever its arguments.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>

#include "common/shell.h"
#include "support/wide.h"

namespace {

// Launches this same executable through ShellExec and checks the command line the new process
// received. The two processes share only an environment variable holding a report path:
// LaunchAndReadReport sets it and launches, the copy's static initialiser finds it and writes the
// file, and the parent polls until the file appears. A last test checks the error code for a
// program that doesn't exist.
constexpr wchar_t kReportVariable[] = L"TW_SHELL_TEST_REPORT";

// Runs during static initialisation, ahead of any test. Without the variable, or with a path too
// long for the buffer, it returns false and the tests run normally.
const bool kReportedAndEnded = [] {
  wchar_t path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(kReportVariable, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    return false;
  }
  const std::wstring final_path = path;
  const std::wstring temp_path = final_path + L".tmp";
  HANDLE file = CreateFileW(temp_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    const wchar_t* line = GetCommandLineW();
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(wcslen(line) * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
    // The report gets its final name only once it's written and closed, so the polling parent
    // never reads half a line.
    MoveFileW(temp_path.c_str(), final_path.c_str());
  }
  ExitProcess(0);
}();

std::u16string SelfPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::u16string(tarnwick::U(path, n));
}

// The command line of a copy started by the shell, or "" when none reported.
std::wstring LaunchAndReadReport(const std::u16string& parameters, uint32_t& result) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring report =
      std::wstring(temp) + L"tw_shell_report_" + std::to_wstring(GetCurrentProcessId()) + L".bin";
  // A report left from an earlier launch would be taken for the new one.
  DeleteFileW(report.c_str());
  // The started copy inherits this environment, so the variable must be set before the launch; it
  // is cleared right after so that later processes don't report too.
  SetEnvironmentVariableW(kReportVariable, report.c_str());
  result = tarnwick::ShellExec(u"open", SelfPath(), parameters, u"", 1);
  SetEnvironmentVariableW(kReportVariable, nullptr);

  std::wstring line;
  // Waits at most about 10 seconds: 200 tries, 50 ms apart.
  for (int i = 0; i < 200; ++i) {
    HANDLE file = CreateFileW(report.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      wchar_t buffer[4096];
      DWORD read = 0;
      ReadFile(file, buffer, sizeof(buffer), &read, nullptr);
      CloseHandle(file);
      line.assign(buffer, read / sizeof(wchar_t));
      break;
    }
    Sleep(50);
  }
  DeleteFileW(report.c_str());
  return line;
}

TEST(ShellExec, StartsAProgramWithItsParametersOrNone) {
  struct Case {
    std::u16string parameters;
    int expected_argc;
    std::wstring last_argument;
  } cases[] = {
      {u"", 1, L""},
      {u"one \"two three\"", 3, L"two three"},
  };
  for (const auto& c : cases) {
    // Preset to a value other than 0, so the check below proves that the call's result was stored.
    uint32_t result = 99;
    const std::wstring line = LaunchAndReadReport(c.parameters, result);
    EXPECT_EQ(result, 0u);
    ASSERT_FALSE(line.empty()) << "the started program did not report";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    // The count includes the program's own name: one "two three" gives 3, as the quotes hold the
    // last two words together.
    EXPECT_EQ(argc, c.expected_argc) << line;
    if (argc > 1 && argc == c.expected_argc) {
      EXPECT_EQ(argv[argc - 1], c.last_argument);
    }
    LocalFree(argv);
  }
}

TEST(ShellExec, GivesTheSystemErrorForAMissingFile) {
  const uint32_t result =
      tarnwick::ShellExec(u"open", u"C:\\no\\such\\folder\\missing.exe", u"", u"", 1);
  EXPECT_TRUE(result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) << result;
}

}  // namespace
