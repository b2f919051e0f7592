/*
 * Checks how a process launch is planned and run, without starting a real process.
 * BuildExecCommandLine and PlanExecLaunch are tested on their results, including the Timeout that
 * planning writes back into the parameters. The UnicodeExec tests pass in a FakeChildProcess:
 * waits, arrivals and exit_code script what the child does, and calls logs each step. Comparing
 * that log pins the order of job, pipes, start, wait, read and exit code, and where a failure cuts
 * it short.
 */
#include "support/exec.h"

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/fake_child_process.h"

namespace tarnwick {
namespace {

// The file name is quoted even when it has no spaces, and one space joins the parameters on. Two
// leading spaces in the parameters therefore show up as three.
TEST(BuildExecCommandLine, QuotesTheFileNameAndAppendsParameters) {
  struct Case {
    std::u16string file_name;
    std::u16string parameters;
    std::u16string expected;
  } cases[] = {
      {u"C:\\Program Files\\A\\a.exe", u"x \"y z\"", u"\"C:\\Program Files\\A\\a.exe\" x \"y z\""},
      // Already starts with a quote: used as given, closing quote or not.
      {u"\"C:\\A\\a.exe\"", u"-v", u"\"C:\\A\\a.exe\" -v"},
      {u"\"C:\\A\\a.exe", u"-v", u"\"C:\\A\\a.exe -v"},
      // No parameters: no trailing space.
      {u"C:\\A\\a.exe", u"", u"\"C:\\A\\a.exe\""},
      // Spaces inside the parameters are theirs, untouched.
      {u"a.exe", u"  two  spaces ", u"\"a.exe\"   two  spaces "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildExecCommandLine(c.file_name, c.parameters), c.expected);
  }
}

TEST(PlanExecLaunch, ShowCommandZeroAloneSelectsNoWindow) {
  for (uint16_t show : {0, 1, 5, 7}) {
    TExecParams params;
    params.FileName = u"a.exe";
    params.ShowCommand = show;
    const ChildLaunch plan = PlanExecLaunch(params);
    // Values other than zero add no flag, yet each is still handed on through show_window.
    EXPECT_EQ(plan.creation_flags, show == 0 ? kExecCreateNoWindow : 0u) << show;
    EXPECT_EQ(plan.show_window, show);
    EXPECT_EQ(plan.startup_flags, kExecStartfUseShowWindow);
    EXPECT_FALSE(plan.inherit_handles);
    EXPECT_FALSE(plan.std_handles_from_pipes);
  }
}

TEST(PlanExecLaunch, BreakawayAddsItsCreationFlag) {
  TExecParams params;
  params.FileName = u"a.exe";
  params.ShowCommand = 0;
  params.BreakawayFromJob = true;
  EXPECT_EQ(PlanExecLaunch(params).creation_flags,
            kExecCreateNoWindow | kExecCreateBreakawayFromJob);
  // The flags go to Windows as plain numbers, so these must equal its CREATE_BREAKAWAY_FROM_JOB
  // and CREATE_NO_WINDOW.
  EXPECT_EQ(kExecCreateBreakawayFromJob, 0x01000000u);
  EXPECT_EQ(kExecCreateNoWindow, 0x08000000u);
}

TEST(PlanExecLaunch, PipesUseStdHandlesInheritAndPollAnInfiniteWait) {
  TExecParams params;
  params.FileName = u"a.exe";
  params.Parameters = u"p";
  params.Directory = u"C:\\W";
  params.UsePipes = true;
  const ChildLaunch plan = PlanExecLaunch(params);
  EXPECT_EQ(plan.command_line, u"\"a.exe\" p");
  EXPECT_EQ(plan.directory, u"C:\\W");
  // STARTF_USESHOWWINDOW (0x1) together with STARTF_USESTDHANDLES (0x100).
  EXPECT_EQ(plan.startup_flags, 0x101u);
  EXPECT_TRUE(plan.inherit_handles);
  EXPECT_TRUE(plan.std_handles_from_pipes);
  EXPECT_EQ(plan.creation_flags, 0u);
  // Planning changes the caller's params: an infinite wait becomes 100 ms. Otherwise the runner
  // would sit in one wait and not empty the output pipe while the child runs.
  EXPECT_EQ(params.Timeout, 100u);

  // A finite wait is kept, and without pipes INFINITE stays.
  params.Timeout = 2500;
  // Called just for its effect on Timeout; the plan is not needed.
  PlanExecLaunch(params);
  EXPECT_EQ(params.Timeout, 2500u);
  TExecParams no_pipes;
  no_pipes.FileName = u"a.exe";
  PlanExecLaunch(no_pipes);
  EXPECT_EQ(no_pipes.Timeout, 0xFFFFFFFFu);
}

// Each field first gets a value unlike its default, so a forgotten reset shows. A field added to
// TExecParams needs a line in both halves.
TEST(InitExecParams, ResetsEveryField) {
  TExecParams params;
  params.FileName = u"f";
  params.Parameters = u"p";
  params.Timeout = 100;
  params.ShowCommand = 0;
  params.Directory = u"d";
  params.UsePipes = true;
  params.Input = "in";
  params.Output = "out";
  params.BreakawayFromJob = true;
  params.ExitCode = 3;
  // Any non-null address will do; it is not dereferenced here.
  params.ProcessHandle = &params;
  InitExecParams(params);
  EXPECT_TRUE(params.FileName.empty());
  EXPECT_TRUE(params.Parameters.empty());
  EXPECT_EQ(params.Timeout, 0xFFFFFFFFu);
  EXPECT_EQ(params.ShowCommand, 1);
  EXPECT_TRUE(params.Directory.empty());
  EXPECT_FALSE(params.UsePipes);
  EXPECT_TRUE(params.Input.empty());
  EXPECT_TRUE(params.Output.empty());
  EXPECT_FALSE(params.BreakawayFromJob);
  EXPECT_EQ(params.ExitCode, 0);
  EXPECT_EQ(params.ProcessHandle, nullptr);
}

TEST(ChildProcess, InputEndsWithOneMarkAndTheInputPipeFitsIt) {
  EXPECT_EQ(WithEndOfInputMark(""), std::string("\x1A"));
  // The explicit lengths matter: without them the string would stop at the embedded NUL.
  EXPECT_EQ(WithEndOfInputMark(std::string("a\0b", 3)), std::string("a\0b\x1A", 4));

  EXPECT_EQ(InputPipeBufferSize(1), 0u);
  // Up to 4096 bytes the answer is 0, which asks CreatePipe for its default size; from 4097 on it
  // is the input's own size.
  EXPECT_EQ(InputPipeBufferSize(4096), 0u);
  EXPECT_EQ(InputPipeBufferSize(4097), 4097u);
  EXPECT_EQ(InputPipeBufferSize((1u << 20) + 1), (1u << 20) + 1);
  // The shift is valid only where size_t is wider than 32 bits. Such a size does not fit the
  // 32-bit size CreatePipe takes, so there is no answer.
  if constexpr (sizeof(size_t) > 4) {
    EXPECT_EQ(InputPipeBufferSize(size_t{1} << 32), std::nullopt);
  }
}

using ::tarnwick::testing::FakeChildProcess;
using Calls = std::vector<std::string>;

// Output starts with "pre|" so that a test can tell appending from replacing and clearing. Timeout
// keeps its infinite default, which is why the logs show "wait 100".
TExecParams PipedParams() {
  TExecParams params;
  params.FileName = u"C:\\A\\a.exe";
  params.UsePipes = true;
  params.Input = "in";
  params.Output = "pre|";
  return params;
}

TEST(UnicodeExecRules, WithPipesPollsUntilTheEndAndDrainsAfterEveryWait) {
  TExecParams params = PipedParams();
  params.BreakawayFromJob = true;
  FakeChildProcess child;
  child.waits = {ChildWait::kTimeout, ChildWait::kTimeout, ChildWait::kEnded};
  // One entry arrives per wait. The empty second one causes no read, so two waits follow each
  // other in the log, and "bc" is still collected after the child has ended.
  child.arrivals = {"a", "", "bc"};
  child.exit_code = 3;
  std::vector<void*> handles_while_waiting;
  // ProcessHandle is set only while the call runs, so it has to be sampled from inside the waits.
  child.on_wait = [&] { handles_while_waiting.push_back(params.ProcessHandle); };

  EXPECT_TRUE(UnicodeExec(params, child));
  EXPECT_EQ(params.ExitCode, 3);
  EXPECT_EQ(params.Output, "pre|abc");
  EXPECT_EQ(child.pipe_input, "in");
  EXPECT_EQ(child.calls, (Calls{"job ARP Job", "pipes", "start", "wait 100", "read 1", "wait 100",
                                "wait 100", "read 2", "exit code"}));
  EXPECT_EQ(handles_while_waiting, std::vector<void*>(3, child.Process()));
  // Keeps the comparison above from passing on null handles.
  EXPECT_NE(child.Process(), nullptr);
  EXPECT_EQ(params.ProcessHandle, nullptr);
}

TEST(UnicodeExecRules, WithoutPipesWaitsOnceAndCountsARunningChildAsSuccess) {
  TExecParams params;
  params.FileName = u"a.exe";
  params.Timeout = 500;
  FakeChildProcess child;
  child.waits = {ChildWait::kTimeout};
  child.arrivals = {"ignored"};
  // 259 is STILL_ACTIVE, what Windows reports for a running process. Without pipes a timeout ends
  // the waiting instead of starting another round.
  child.exit_code = 259;
  EXPECT_TRUE(UnicodeExec(params, child));
  EXPECT_EQ(params.ExitCode, 259);
  EXPECT_EQ(params.Output, "");
  EXPECT_EQ(child.calls, (Calls{"start", "wait 500", "exit code"}));
}

TEST(UnicodeExecRules, DrainStopsOnAFailedOrEmptyRead) {
  for (bool fail : {false, true}) {
    TExecParams params = PipedParams();
    FakeChildProcess child;
    child.arrivals = {"abc"};
    child.read_fails = fail;
    // With fail false the read succeeds but yields no bytes. Either way three bytes still count as
    // waiting, so a drain that did not stop would loop forever.
    child.read_limit = 0;
    EXPECT_TRUE(UnicodeExec(params, child));
    EXPECT_EQ(params.Output, "pre|");
    EXPECT_EQ(child.calls, (Calls{"pipes", "start", "wait 100", "read 3", "exit code"}));
  }
}

TEST(UnicodeExecRules, EveryFailureGivesFalseExitCodeZeroAndEmptyOutput) {
  struct Case {
    const char* name;
    bool pipes_ok;
    bool start_ok;
    ChildWait wait;
    bool exit_code_ok;
    Calls calls;
  } cases[] = {
      {"pipes", false, true, ChildWait::kEnded, true, {"pipes"}},
      {"start", true, false, ChildWait::kEnded, true, {"pipes", "start"}},
      {"wait", true, true, ChildWait::kFailed, true, {"pipes", "start", "wait 100"}},
      {"exit code",
       true,
       true,
       ChildWait::kEnded,
       false,
       {"pipes", "start", "wait 100", "read 4", "exit code"}},
  };
  for (const auto& c : cases) {
    TExecParams params = PipedParams();
    // A stale value, so that the zero below shows the call reset it.
    params.ExitCode = 9;
    FakeChildProcess child;
    child.open_pipes_result = c.pipes_ok;
    child.start_result = c.start_ok;
    child.waits = {c.wait};
    child.arrivals = {"data"};
    if (!c.exit_code_ok) {
      child.exit_code.reset();
    }
    EXPECT_FALSE(UnicodeExec(params, child)) << c.name;
    EXPECT_EQ(params.ExitCode, 0) << c.name;
    EXPECT_EQ(params.Output, "") << c.name;
    EXPECT_EQ(params.ProcessHandle, nullptr) << c.name;
    EXPECT_EQ(child.calls, c.calls) << c.name;
  }
}

// The empty name is refused before planning: Timeout stays infinite instead of becoming 100, and
// Output keeps its text, unlike in the failures above. ExitCode is reset all the same.
TEST(UnicodeExecRules, EmptyFileNameTouchesNothing) {
  TExecParams params = PipedParams();
  params.FileName.clear();
  params.ExitCode = 9;
  FakeChildProcess child;
  EXPECT_FALSE(UnicodeExec(params, child));
  EXPECT_EQ(params.ExitCode, 0);
  EXPECT_EQ(params.Output, "pre|");
  EXPECT_EQ(params.Timeout, 0xFFFFFFFFu);
  EXPECT_TRUE(child.calls.empty());
}

}  // namespace
}  // namespace tarnwick
