// The test programs can start themselves again as a child routine.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "testlib/child.h"

TW_CHILD(exit_with_argument_count) {
  // The words a and b give 42, a value that the test runner's own results, 0 and 1, cannot
  // imitate.
  return 40 + argc;
}

TEST(ChildRoutine, RunsInsteadOfTheTestsAndGivesItsExitCode) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // The quotes keep a program path with spaces together as one word.
  std::wstring command = L"\"" + std::wstring(self) + L"\" --child exit_with_argument_count a b";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it needs a modifiable buffer.
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 42u);
}
