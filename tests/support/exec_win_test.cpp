// The process runner against real child processes: this test program started
// again as one of the child routines below.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/exec.h"
#include "support/wide.h"
#include "testlib/child.h"

namespace tarnwick {
namespace {

HANDLE StdIn() {
  return GetStdHandle(STD_INPUT_HANDLE);
}

void WriteAll(HANDLE h, const void* data, DWORD size) {
  DWORD written = 0;
  WriteFile(h, data, size, &written, nullptr);
}

void WriteOut(const std::string& s) {
  WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()));
}

// Reads standard input up to and including the first 0x1A, then whatever is
// still waiting behind it. Nobody closes the pipe, so the mark is the end.
std::string ReadInput() {
  std::string bytes;
  char buffer[4096];
  while (bytes.find('\x1A') == std::string::npos) {
    DWORD read = 0;
    if (!ReadFile(StdIn(), buffer, sizeof(buffer), &read, nullptr) || read == 0) {
      return bytes;
    }
    bytes.append(buffer, read);
  }
  DWORD available = 0;
  while (PeekNamedPipe(StdIn(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    DWORD read = 0;
    if (!ReadFile(StdIn(), buffer, sizeof(buffer), &read, nullptr)) {
      break;
    }
    bytes.append(buffer, read);
  }
  return bytes;
}

TW_CHILD(exit_with) {
  return argc > 0 ? std::atoi(argv[0]) : 0;
}

// Writes back exactly what its standard input held.
TW_CHILD(echo_input) {
  WriteOut(ReadInput());
  return 0;
}

// Reports the length and a checksum of its standard input.
TW_CHILD(summarize_input) {
  const std::string bytes = ReadInput();
  unsigned sum = 0;
  for (unsigned char c : bytes) {
    sum = sum * 31 + c;
  }
  WriteOut(std::to_string(bytes.size()) + " " + std::to_string(sum));
  return 0;
}

// 1 MiB to standard error, then a little to standard output.
TW_CHILD(flood_stderr) {
  const std::string chunk(64 * 1024, 'e');
  for (int i = 0; i < 16; ++i) {
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), chunk.data(), static_cast<DWORD>(chunk.size()));
  }
  WriteOut("out");
  return 5;
}

// Writes its argument just before it ends.
TW_CHILD(write_and_exit) {
  Sleep(200);
  WriteOut(argc > 0 ? argv[0] : "");
  return 4;
}

// Reports the show-window choice it was started with: wShowWindow, plus 16
// when STARTF_USESHOWWINDOW was set.
TW_CHILD(report_show_window) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  GetStartupInfoW(&startup);
  return startup.wShowWindow + ((startup.dwFlags & STARTF_USESHOWWINDOW) ? 16 : 0);
}

// Runs until the event "<argv[0]>-quit" is set, then sets "<argv[0]>-ack".
TW_CHILD(run_until_told) {
  if (argc < 1) {
    return 100;
  }
  const std::string prefix = argv[0];
  HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, (prefix + "-quit").c_str());
  HANDLE ack = OpenEventA(EVENT_MODIFY_STATE, FALSE, (prefix + "-ack").c_str());
  if (!quit || !ack) {
    return 101;
  }
  const DWORD wait = WaitForSingleObject(quit, 30000);
  SetEvent(ack);
  return wait == WAIT_OBJECT_0 ? 7 : 102;
}

std::u16string SelfPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::u16string(U(path, n));
}

TExecParams ChildParams(const std::u16string& child_and_args) {
  TExecParams params;
  InitExecParams(params);
  params.FileName = SelfPath();
  params.Parameters = u"--child " + child_and_args;
  return params;
}

TEST(UnicodeExec, ReadsTheExitCodeOfAChildThatEnds) {
  TExecParams params = ChildParams(u"exit_with 3");
  params.Timeout = 10000;
  EXPECT_TRUE(UnicodeExec(params));
  EXPECT_EQ(params.ExitCode, 3);
  EXPECT_EQ(params.ProcessHandle, nullptr);
}

TEST(UnicodeExec, ReportsStillActiveAndLeavesTheChildRunning) {
  const std::string prefix = "tw-exec-test-" + std::to_string(GetCurrentProcessId());
  HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, (prefix + "-quit").c_str());
  HANDLE ack = CreateEventA(nullptr, TRUE, FALSE, (prefix + "-ack").c_str());
  ASSERT_TRUE(quit && ack) << GetLastError();

  TExecParams params =
      ChildParams(u"run_until_told " + std::u16string(prefix.begin(), prefix.end()));
  params.Timeout = 500;
  const DWORD start = GetTickCount();
  EXPECT_TRUE(UnicodeExec(params));
  const DWORD elapsed = GetTickCount() - start;
  EXPECT_EQ(params.ExitCode, 259);  // STILL_ACTIVE
  EXPECT_EQ(params.ProcessHandle, nullptr);
  EXPECT_GE(elapsed, 400u);

  // The runner's return did not end the child: it still answers.
  SetEvent(quit);
  EXPECT_EQ(WaitForSingleObject(ack, 10000), WAIT_OBJECT_0);
  CloseHandle(quit);
  CloseHandle(ack);
}

TEST(UnicodeExec, ChildSeesTheInputAndOneEndMark) {
  for (const std::string& input : {std::string(), std::string("line 1\r\nline \"2\"\0\xff", 18)}) {
    TExecParams params = ChildParams(u"echo_input");
    params.UsePipes = true;
    params.Input = input;
    EXPECT_TRUE(UnicodeExec(params));
    EXPECT_EQ(params.Output, input + '\x1A');
    EXPECT_EQ(params.ExitCode, 0);
    EXPECT_EQ(params.Timeout, 100u);  // INFINITE became the poll interval
  }
}

TEST(UnicodeExec, AppendsOutputWrittenAsTheChildEnds) {
  TExecParams params = ChildParams(u"write_and_exit late");
  params.UsePipes = true;
  params.Timeout = 10000;  // one wait, which sees the child end
  params.Output = "pre|";
  EXPECT_TRUE(UnicodeExec(params));
  EXPECT_EQ(params.Output, "pre|late");
  EXPECT_EQ(params.ExitCode, 4);
}

TEST(UnicodeExec, FailsForAMissingProgramAndEmptiesOutput) {
  for (bool pipes : {false, true}) {
    TExecParams params;
    InitExecParams(params);
    params.FileName = u"C:\\no\\such\\folder\\missing.exe";
    params.Parameters = u"x";
    params.UsePipes = pipes;
    params.Output = "old";
    params.ExitCode = 9;
    EXPECT_FALSE(UnicodeExec(params));
    EXPECT_EQ(params.ExitCode, 0);
    EXPECT_EQ(params.Output, "");
    EXPECT_EQ(params.ProcessHandle, nullptr);
  }
}

TEST(UnicodeExec, EmptyFileNameFailsAndKeepsOutput) {
  TExecParams params;
  InitExecParams(params);
  params.UsePipes = true;
  params.Output = "old";
  params.ExitCode = 9;
  EXPECT_FALSE(UnicodeExec(params));
  EXPECT_EQ(params.ExitCode, 0);
  EXPECT_EQ(params.Output, "old");
  EXPECT_EQ(params.Timeout, 0xFFFFFFFFu);
}

TEST(UnicodeExec, HandsTheShowCommandToTheChild) {
  for (uint16_t show : {0, 1}) {
    TExecParams params = ChildParams(u"report_show_window");
    params.ShowCommand = show;
    params.Timeout = 10000;
    EXPECT_TRUE(UnicodeExec(params));
    EXPECT_EQ(params.ExitCode, 16 + show);
  }
}

TEST(UnicodeExec, BreakawayStartsTheChildWithOrWithoutTheJob) {
  HANDLE existing = OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, W(kExecJobName));
  ASSERT_EQ(existing, nullptr) << "a job named ARP Job exists on this machine";
  TExecParams params = ChildParams(u"exit_with 6");
  params.BreakawayFromJob = true;
  params.Timeout = 10000;
  EXPECT_TRUE(UnicodeExec(params));
  EXPECT_EQ(params.ExitCode, 6);

  // With the job present the runner changes its limits and still starts the
  // child. (Wine reads job limits back as zeros, so the flag itself cannot be
  // checked here.)
  HANDLE job = CreateJobObjectW(nullptr, W(kExecJobName));
  ASSERT_NE(job, nullptr) << GetLastError();
  params = ChildParams(u"exit_with 6");
  params.BreakawayFromJob = true;
  params.Timeout = 10000;
  EXPECT_TRUE(UnicodeExec(params));
  EXPECT_EQ(params.ExitCode, 6);
  CloseHandle(job);
}

TEST(UnicodeExec, LargeErrorOutputDoesNotStallTheChild) {
  TExecParams params = ChildParams(u"flood_stderr");
  params.UsePipes = true;
  params.Timeout = 10000;
  EXPECT_TRUE(UnicodeExec(params));
  EXPECT_EQ(params.ExitCode, 5);
  EXPECT_EQ(params.Output, "out");  // standard error never reaches Output
}

TEST(UnicodeExec, FeedsAnInputLargerThanThePipesDefaultBuffer) {
  std::string input(1 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<char>('a' + i % 26);
  }
  unsigned sum = 0;
  for (unsigned char c : input + '\x1A') {
    sum = sum * 31 + c;
  }
  TExecParams params = ChildParams(u"summarize_input");
  params.UsePipes = true;
  params.Input = input;
  EXPECT_TRUE(UnicodeExec(params));
  EXPECT_EQ(params.Output, std::to_string(input.size() + 1) + " " + std::to_string(sum));
}

}  // namespace
}  // namespace tarnwick
