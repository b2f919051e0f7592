/*
 * Pins down how the console capture builds a command line and drives a child, without starting a
 * process. FakeChildProcess is scripted with wait results, arriving bytes and an exit code, and
 * records the launch settings and the sequence of calls. The capture opens the pipes, starts the
 * child, then alternates waits with reads until a wait reports an end or a failure; the tests
 * compare both the result and that order.
 */
#include "stat/capture.h"

#include <gtest/gtest.h>

#include "support/fake_child_process.h"

namespace tarnwick {
namespace {

TEST(BuildCaptureCommandLine, QuotesTheProgramOnlyWhenArgumentsFollow) {
  struct Case {
    std::u16string program;
    std::u16string arguments;
    std::u16string expected;
  } cases[] = {
      {u"wmic", u"csproduct get uuid", u"\"wmic\" csproduct get uuid"},
      {u"C:\\Windows\\System32\\wbem\\WMIC.exe", u"", u"C:\\Windows\\System32\\wbem\\WMIC.exe"},
      {u"C:\\Program Files\\x.exe", u"", u"C:\\Program Files\\x.exe"},
      {u"", u"prog.exe -a", u"prog.exe -a"},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildCaptureCommandLine(c.program, c.arguments), c.expected);
  }
  // 6 for the quoted name, 1 blank and 18 for the arguments: no terminator is counted.
  EXPECT_EQ(BuildCaptureCommandLine(u"wmic", u"csproduct get uuid").size(), 25u);
}

using ::tarnwick::testing::FakeChildProcess;
using Calls = std::vector<std::string>;

TEST(CaptureConsoleOutputRules, StartsHiddenWithPipesAndTheBuiltCommandLine) {
  FakeChildProcess child;
  child.open_pipes_result = false;  // not reported: the child still starts
  std::string output = "old";
  EXPECT_EQ(CaptureConsoleOutput(u"C:\\W\\wmic.exe", u"csproduct get uuid", 0, u"C:\\T", "in",
                                 output, child),
            0);
  EXPECT_EQ(child.pipe_input, "in");
  EXPECT_EQ(child.launch.command_line, u"\"C:\\W\\wmic.exe\" csproduct get uuid");
  EXPECT_EQ(child.launch.directory, u"C:\\T");
  EXPECT_EQ(child.launch.creation_flags, 0u);
  // STARTF_USESHOWWINDOW (0x1) and STARTF_USESTDHANDLES (0x100): without the first, Windows
  // ignores the show command, without the second the pipe handles.
  EXPECT_EQ(child.launch.startup_flags, 0x101u);
  EXPECT_EQ(child.launch.show_window, 0);
  EXPECT_TRUE(child.launch.inherit_handles);
  EXPECT_TRUE(child.launch.std_handles_from_pipes);
  EXPECT_EQ(output, "");
}

TEST(CaptureConsoleOutputRules, DrainsInFullChunksAfterEveryPollIncludingTheLast) {
  FakeChildProcess child;
  child.waits = {ChildWait::kTimeout, ChildWait::kEnded};
  // A short read ends a drain: 5 bytes take one read, 2100 take three (1024, 1024 and 52).
  child.arrivals = {"early", std::string(2100, 'x')};
  child.exit_code = 3;
  std::string output;
  EXPECT_EQ(CaptureConsoleOutput(u"p", u"a", 0, u"", "", output, child), 3);
  EXPECT_EQ(output, "early" + std::string(2100, 'x'));
  EXPECT_EQ(child.calls, (Calls{"pipes", "start", "wait 100", "read 1024", "wait 100", "read 1024",
                                "read 1024", "read 1024", "exit code"}));
}

TEST(CaptureConsoleOutputRules, ResultCodes) {
  struct Case {
    const char* name;
    bool start_ok;
    ChildWait last_wait;
    std::optional<uint32_t> exit_code;
    // An exit code of 0xFFFFFFFF becomes -1 as a signed number, so a caller cannot tell it from a
    // failed wait.
    int32_t expected;
    std::string expected_output;
  } cases[] = {
      {"exit code", true, ChildWait::kEnded, 7, 7, "abc"},
      {"all ones", true, ChildWait::kEnded, 0xFFFFFFFFu, -1, "abc"},
      {"unreadable exit code is no success", true, ChildWait::kEnded, std::nullopt, -1, "abc"},
      {"wait failed, keeps what was drained", true, ChildWait::kFailed, 0, -1, "abc"},
      {"not started", false, ChildWait::kEnded, 0, -2, ""},
  };
  for (const auto& c : cases) {
    FakeChildProcess child;
    child.start_result = c.start_ok;
    // "ab" comes with the first wait and "c" with the last, so "abc" also proves a drain after a
    // failed wait.
    child.waits = {ChildWait::kTimeout, c.last_wait};
    child.arrivals = {"ab", "c"};
    child.exit_code = c.exit_code;
    std::string output = "old";
    EXPECT_EQ(CaptureConsoleOutput(u"p", u"a", 0, u"", "", output, child), c.expected) << c.name;
    EXPECT_EQ(output, c.expected_output) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick
