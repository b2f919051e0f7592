// The console capture against real child processes: this test program
// started again as one of the child routines below.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "stat/capture.h"
#include "support/wide.h"
#include "testlib/child.h"

namespace tarnwick {
namespace {

void WriteAll(HANDLE h, const void* data, DWORD size) {
  DWORD written = 0;
  WriteFile(h, data, size, &written, nullptr);
}

// Within a block of 256 the factor 7, being odd, gives each byte value once; i / 256 then shifts
// the next block by one, so byte 0 is 0 and byte 256 is 1. Blocks that were lost or swapped
// therefore change the text.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 7 + i / 256);
  }
  return bytes;
}

// Depends on the order of the bytes as well as their values, and wraps on overflow. "ab" gives 97
// * 31 + 98 = 3105. The loop variable is unsigned so that bytes from 0x80 up add 128 to 255.
unsigned Checksum(const std::string& bytes) {
  unsigned sum = 0;
  for (unsigned char c : bytes) {
    sum = sum * 31 + c;
  }
  return sum;
}

// 2048 bytes in eight writes, the last ones after a pause, then exit code 3.
TW_CHILD(write_2048) {
  const std::string bytes = Pattern(2048);
  for (int i = 0; i < 8; ++i) {
    // The pause is longer than the 100 ms poll of the capture, so the parent meets a poll with
    // nothing new and must still collect the last three blocks.
    if (i == 5) {
      Sleep(250);
    }
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data() + i * 256, 256);
  }
  return 3;
}

// Sends 16 * 64 KiB = 1 MiB to standard error. If that went into a pipe nobody drained, the child
// would block in a write and not reach its exit code 0.
TW_CHILD(flood_stderr) {
  const std::string chunk(64 * 1024, 'e');
  for (int i = 0; i < 16; ++i) {
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), chunk.data(), static_cast<DWORD>(chunk.size()));
  }
  return 0;
}

// Writes its own command line, as UTF-16 bytes.
TW_CHILD(report_command_line) {
  const wchar_t* line = GetCommandLineW();
  WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), line,
           static_cast<DWORD>(wcslen(line) * sizeof(wchar_t)));
  return 0;
}

// Writes "<show window> <startup flags>" and "<length> <checksum>" of its
// standard input, read up to the 0x1A mark.
TW_CHILD(report_start) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  GetStartupInfoW(&startup);
  std::string input;
  char buffer[4096];
  // A pipe read returns what is there at the moment, so a long input takes many rounds. On end of
  // file or an error the loop leaves early, and the smaller size in the report gives it away.
  while (input.find('\x1A') == std::string::npos) {
    DWORD read = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) ||
        read == 0) {
      break;
    }
    input.append(buffer, read);
  }
  // The mask keeps the two flags the capture sets and drops others the system may add.
  const std::string report = std::to_string(startup.wShowWindow) + " " +
                             std::to_string(startup.dwFlags & 0x101) + " " +
                             std::to_string(input.size()) + " " + std::to_string(Checksum(input));
  WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), report.data(), static_cast<DWORD>(report.size()));
  return 0;
}

TW_CHILD(exit_all_ones) {
  ExitProcess(0xFFFFFFFFu);
}

std::u16string SelfPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::u16string(U(path, n));
}

TEST(CaptureConsoleOutput, CollectsAllOutputInOrderAndTheExitCode) {
  std::string output = "old";
  EXPECT_EQ(CaptureConsoleOutput(SelfPath(), u"--child write_2048", 0, u"", "", output), 3);
  EXPECT_EQ(output, Pattern(2048));
}

TEST(CaptureConsoleOutput, LeavesStandardErrorOut) {
  std::string output = "old";
  EXPECT_EQ(CaptureConsoleOutput(SelfPath(), u"--child flood_stderr", 0, u"", "", output), 0);
  EXPECT_EQ(output, "");
}

TEST(CaptureConsoleOutput, GivesMinusTwoAndNoOutputWhenNothingStarts) {
  // An empty program with empty arguments builds an empty command line, the second way for a start
  // to fail.
  for (const std::u16string& program :
       {std::u16string(u"C:\\no\\such\\folder\\missing.exe"), std::u16string()}) {
    std::string output = "old";
    EXPECT_EQ(CaptureConsoleOutput(program, u"", 0, u"", "", output), -2);
    EXPECT_EQ(output, "");
  }
}

TEST(CaptureConsoleOutput, ChildReceivesTheBuiltCommandLine) {
  const std::u16string self = SelfPath();
  struct Case {
    std::u16string program;
    std::u16string arguments;
    // The doubled blank and the inner quotes must arrive untouched. With an empty program the
    // arguments are the whole line.
    std::u16string expected;
  } cases[] = {
      {self, u"--child report_command_line  a \"b c\"",
       u"\"" + self + u"\" --child report_command_line  a \"b c\""},
      {u"", u"\"" + self + u"\" --child report_command_line",
       u"\"" + self + u"\" --child report_command_line"},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(CaptureConsoleOutput(c.program, c.arguments, 0, u"", "", output), 0);
    // An odd count would mean half a UTF-16 unit, so it is ruled out before the bytes are read as
    // char16_t.
    ASSERT_EQ(output.size() % 2, 0u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(output.data()), output.size() / 2),
              c.expected);
  }
}

TEST(CaptureConsoleOutput, ExitCodeAllOnesReadsAsMinusOne) {
  std::string output;
  EXPECT_EQ(CaptureConsoleOutput(SelfPath(), u"--child exit_all_ones", 0, u"", "", output), -1);
}

TEST(CaptureConsoleOutput, StartsTheChildWithTheShowCommandAndTheInput) {
  struct Case {
    uint16_t show;
    std::string input;
  } cases[] = {
      {0, ""}, {1, "abc"}, {0, std::string(1 << 20, 'x')}};  // 1 MiB: above the pipe's default
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(
        CaptureConsoleOutput(SelfPath(), u"--child report_start", c.show, u"", c.input, output), 0);
    // The capture ends the input with 0x1A, so even an empty input sends one byte. For show 1 and
    // "abc" the report is "1 257 4 2987000", where 257 is 0x101.
    const std::string sent = c.input + '\x1A';
    EXPECT_EQ(output, std::to_string(c.show) + " 257 " + std::to_string(sent.size()) + " " +
                          std::to_string(Checksum(sent)));
  }
}

}  // namespace
}  // namespace tarnwick
