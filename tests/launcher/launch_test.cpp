// The main sequence against a fake platform that records every call in order.
#include "launcher/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

// Folds ASCII a to z and leaves other code units as they are, so u'v' matches u'V' but an accented
// letter matches just itself.
char16_t Fold(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// A test fills the input fields, runs the sequence and then reads calls. The overrides for
// ExeFileName, CompareNames, LocalAppDataFolder, ArgCount and Arg add no entry to calls, so the
// tests don't fix how often or when those are asked.
class FakePlatform : public LaunchPlatform {
 public:
  std::u16string exe = u"C:\\Program Files\\Old\\Tarnwick.exe";
  std::u16string local_app_data = u"C:\\Users\\u\\AppData\\Local";
  // Paths are looked up exactly as stored, with case counting, unlike in CompareNames.
  std::set<std::u16string> files;
  std::vector<std::u16string> args;
  bool run_result = true;
  // Reaches the caller through params.ExitCode, and just when run_result is false.
  int32_t run_exit_code_on_failure = 0;
  uint32_t shell_result = 0;

  // Everything that leaves the sequence, in order.
  std::vector<std::string> calls;
  bool stand = false;
  // Holds the parameters of the latest Run as they were on entry, before Run writes an exit code
  // into the caller's copy.
  TExecParams run_params;
  int set_stat_params_calls = 0;

  std::u16string ExeFileName() override { return exe; }
  void SetLogFileName(const std::u16string& path) override {
    calls.push_back("logfile " + Narrow(path));
  }
  void WriteLogLine(const std::u16string& text) override { calls.push_back("log " + Narrow(text)); }
  // Zero means the same length and the same letters apart from ASCII case. Length is compared
  // before letters, so u"b" sorts before u"aa"; this is not alphabetical order.
  int32_t CompareNames(const std::u16string& a, const std::u16string& b) override {
    if (a.size() != b.size()) {
      return a.size() < b.size() ? -1 : 1;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (Fold(a[i]) != Fold(b[i])) {
        return Fold(a[i]) < Fold(b[i]) ? -1 : 1;
      }
    }
    return 0;
  }
  // The two identifiers are checked here, so each test that runs the sequence also checks that
  // they are 0. The flag alone is kept, as it is the part that differs between tests.
  void SetStatParams(int32_t distrib_id, uint8_t type_id, bool stand_flag) override {
    EXPECT_EQ(distrib_id, 0);
    EXPECT_EQ(type_id, 0);
    stand = stand_flag;
    ++set_stat_params_calls;
    calls.push_back(stand_flag ? "stat stand1" : "stat stand0");
  }
  std::u16string LocalAppDataFolder() override { return local_app_data; }
  // The question is recorded as well as answered, which lets the outcome table show that a path
  // was started without being looked for first.
  bool IsExistingFile(const std::u16string& path) override {
    calls.push_back("exists? " + Narrow(path));
    return files.count(path) != 0;
  }
  int32_t ArgCount() override { return static_cast<int32_t>(args.size()); }
  // Arguments count from 1: Arg(1) is args[0]. Zero, negative and too large numbers give an empty
  // string instead of reading outside the vector.
  std::u16string Arg(int32_t n) override { return (n >= 1 && n <= ArgCount()) ? args[n - 1] : u""; }
  bool Run(TExecParams& params) override {
    run_params = params;
    calls.push_back("run " + Narrow(params.FileName) + "|" + Narrow(params.Parameters));
    if (!run_result) {
      // On success ExitCode keeps whatever the caller had put there.
      params.ExitCode = run_exit_code_on_failure;
    }
    return run_result;
  }
  uint32_t ShellExec(const std::u16string& verb,
                     const std::u16string& file,
                     const std::u16string& parameters,
                     const std::u16string& directory,
                     int32_t show_command) override {
    // The parts are joined by bars, so an empty directory shows as two bars in a row, as in "-x
    // y||1".
    calls.push_back("shell " + Narrow(verb) + "|" + Narrow(file) + "|" + Narrow(parameters) + "|" +
                    Narrow(directory) + "|" + std::to_string(show_command));
    return shell_result;
  }
  void SendStatEvent(int32_t event_id, uint64_t tag, const std::u16string& ext_info) override {
    calls.push_back("event " + std::to_string(event_id) + " " + std::to_string(tag) + " [" +
                    Narrow(ext_info) + "]");
  }
};

// The narrow form is compared with entries in calls and the wide form goes into files and
// run_params. Both must name the same path, or the existence test misses and the sequence takes
// another branch.
constexpr char kAppData[] = "C:\\Users\\u\\AppData\\Local\\Vandrel\\Vandrel.exe";
constexpr char16_t kAppData16[] = u"C:\\Users\\u\\AppData\\Local\\Vandrel\\Vandrel.exe";
// The expected fallback target: the folder of the launcher's own path, here C:\Program Files\Old,
// with the application's file name.
constexpr char kBeside[] = "C:\\Program Files\\Old\\Vandrel.exe";

// Fixes the three entries that open each run. The log file name has to come before the first log
// line. LaunchOutcome skips these three by position, so a further set-up call would shift its
// expected lists too.
TEST(LaunchSequence, StartsWithLogFileBesideTheProgramAndTheBanner) {
  FakePlatform fake;
  fake.files.insert(kAppData16);
  RunLaunchSequence(fake);
  ASSERT_GE(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0], "logfile C:\\Program Files\\Old\\Tarnwick.log");
  EXPECT_EQ(fake.calls[1], "log Tarnwick (ver. 4.0.1442.44844)");
  EXPECT_EQ(fake.calls[2], "stat stand0");
  EXPECT_EQ(fake.set_stat_params_calls, 1);
}

// Each outcome after the statistics set-up: existence test, log lines,
// started processes and events in order, and the exit code.
struct Outcome {
  // Also the source of the test's name, so two rows must still differ after punctuation has been
  // replaced by underscores.
  const char* what;
  const char16_t* exe;
  bool app_in_local_app_data;
  bool run_result;
  // Zero counts as success. Another value is expected again in the log line, as the tag of the
  // event and as the exit code.
  uint32_t shell_result;
  std::vector<std::string> calls;
  uint32_t exit_code;
};

class LaunchOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(LaunchOutcome, LogsActsAndExits) {
  const Outcome& o = GetParam();
  FakePlatform fake;
  fake.exe = o.exe;
  if (o.app_in_local_app_data) {
    fake.files.insert(kAppData16);
  }
  // Two arguments, so that the joining space shows in the expected "-x y".
  fake.args = {u"-x", u"y"};
  fake.run_result = o.run_result;
  fake.shell_result = o.shell_result;

  EXPECT_EQ(RunLaunchSequence(fake), o.exit_code);
  // Drops the log file, banner and statistics entries. The whole remainder is compared in order,
  // so an extra or missing call fails the row.
  const std::vector<std::string> after_setup(fake.calls.begin() + 3, fake.calls.end());
  EXPECT_THAT(after_setup, ElementsAreArray(o.calls));
}

const std::string kExists = std::string("exists? ") + kAppData;

// The rows cover three paths. If the file exists, the runner is tried, and the shell follows if
// the runner fails. If it is missing and the launcher bears the application's own name, event 849
// is sent, nothing is started and the exit code is 0. If it is missing under another name, the
// copy beside the launcher is started with no second existence test. With a shell result of 5 the
// log says ExitCode=5, event 851 carries tag 5 and the exit code is 5.
INSTANTIATE_TEST_SUITE_P(
    FailureTable,
    LaunchOutcome,
    ::testing::Values(
        Outcome{"runner succeeds",
                u"C:\\Program Files\\Old\\Tarnwick.exe",
                true,
                true,
                0,
                {kExists, std::string("log ") + kAppData + " -x y",
                 std::string("run ") + kAppData + "|-x y", "log Success"},
                0},
        Outcome{"runner fails, shell succeeds",
                u"C:\\Program Files\\Old\\Tarnwick.exe",
                true,
                false,
                0,
                {kExists, std::string("log ") + kAppData + " -x y",
                 std::string("run ") + kAppData + "|-x y", "log UnicodeExec ExitCode=0",
                 std::string("shell open|") + kAppData + "|-x y||1", "log Success"},
                0},
        Outcome{"runner fails, shell fails",
                u"C:\\Program Files\\Old\\Tarnwick.exe",
                true,
                false,
                5,
                {kExists, std::string("log ") + kAppData + " -x y",
                 std::string("run ") + kAppData + "|-x y", "log UnicodeExec ExitCode=0",
                 std::string("shell open|") + kAppData + "|-x y||1", "log ShellExecute ExitCode=5",
                 "event 851 5 []"},
                5},
        Outcome{"missing under the application's own name",
                u"C:\\Program Files\\Old\\Vandrel.exe",
                false,
                true,
                0,
                {kExists, "event 849 0 []", std::string("log ") + kAppData + " not exists"},
                0},
        Outcome{"own name in another case",
                u"C:\\Program Files\\Old\\vANDREL.exe",
                false,
                true,
                0,
                {kExists, "event 849 0 []", std::string("log ") + kAppData + " not exists"},
                0},
        Outcome{"missing, fallback beside the launcher runs",
                u"C:\\Program Files\\Old\\Tarnwick.exe",
                false,
                true,
                0,
                {kExists, std::string("log ") + kBeside + " -x y",
                 std::string("run ") + kBeside + "|-x y", "log Success"},
                0},
        Outcome{"missing, fallback missing too",
                u"C:\\Program Files\\Old\\Pellorin.exe",
                false,
                false,
                2,
                {kExists, std::string("log ") + kBeside + " -x y",
                 std::string("run ") + kBeside + "|-x y", "log UnicodeExec ExitCode=0",
                 std::string("shell open|") + kBeside + "|-x y||1", "log ShellExecute ExitCode=2",
                 "event 851 2 []"},
                2},
        Outcome{"shell code with the top bit set stays unsigned",
                u"C:\\Program Files\\Old\\Tarnwick.exe",
                true,
                false,
                0x80000000u,
                {kExists, std::string("log ") + kAppData + " -x y",
                 std::string("run ") + kAppData + "|-x y", "log UnicodeExec ExitCode=0",
                 std::string("shell open|") + kAppData + "|-x y||1",
                 "log ShellExecute ExitCode=2147483648", "event 851 2147483648 []"},
                0x80000000u},
        Outcome{"largest shell code",
                u"C:\\Program Files\\Old\\Tarnwick.exe",
                true,
                false,
                0xFFFFFFFFu,
                {kExists, std::string("log ") + kAppData + " -x y",
                 std::string("run ") + kAppData + "|-x y", "log UnicodeExec ExitCode=0",
                 std::string("shell open|") + kAppData + "|-x y||1",
                 "log ShellExecute ExitCode=4294967295", "event 851 4294967295 []"},
                0xFFFFFFFFu}),
    [](const ::testing::TestParamInfo<Outcome>& info) {
      // GoogleTest accepts just letters, digits and underscores in these names. "runner fails,
      // shell fails" becomes "runner_fails__shell_fails". The cast matters because isalnum is
      // undefined for negative values of char.
      std::string name;
      for (const char* p = info.param.what; *p; ++p) {
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      }
      return name;
    });

// Reads the copy kept by Run, because the "run" entry in calls shows the file name and parameters
// but not the timeout, the show command or the flags.
TEST(LaunchSequence, RunnerGetsTargetArgumentsAndFixedSettings) {
  FakePlatform fake;
  fake.files.insert(kAppData16);
  fake.args = {u"a", u"b"};
  RunLaunchSequence(fake);
  EXPECT_EQ(fake.run_params.FileName, kAppData16);
  EXPECT_EQ(fake.run_params.Parameters, u"a b");
  EXPECT_EQ(fake.run_params.Timeout, 500u);
  EXPECT_EQ(fake.run_params.ShowCommand, 1);
  EXPECT_TRUE(fake.run_params.Directory.empty());
  EXPECT_FALSE(fake.run_params.UsePipes);
  EXPECT_FALSE(fake.run_params.BreakawayFromJob);
}

// The whole last path component decides, extension included and case ignored.
// C:\Pellorin.exe\Other.exe gives false because its last part is Other.exe, while a bare
// Pellorin.exe without a folder gives true.
TEST(LaunchSequence, StandFlagFollowsTheOwnFileNameOnly) {
  const struct {
    const char16_t* exe;
    bool stand;
  } cases[] = {
      {u"C:\\x\\Pellorin.exe", true},  {u"C:\\x\\PELLORIN.EXE", true},
      {u"C:\\x\\pellorin.Exe", true},  {u"Pellorin.exe", true},
      {u"C:\\x\\Tarnwick.exe", false}, {u"C:\\x\\Pellorin.exe.exe", false},
      {u"C:\\x\\Pellorin", false},     {u"C:\\Pellorin.exe\\Other.exe", false},
      {u"C:\\x\\Vandrel.exe", false},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.exe = c.exe;
    fake.files.insert(kAppData16);
    RunLaunchSequence(fake);
    EXPECT_EQ(fake.stand, c.stand) << Narrow(c.exe);
  }
}

// The logged line is the path, a space and the arguments, and the space stays when there are none.
// Contains compares a whole entry, so a trimmed line would fail.
TEST(LaunchSequence, WithoutArgumentsTheCommandLineLineEndsInOneSpace) {
  FakePlatform fake;
  fake.files.insert(kAppData16);
  RunLaunchSequence(fake);
  EXPECT_THAT(fake.calls, ::testing::Contains(std::string("log ") + kAppData + " "));
  EXPECT_TRUE(fake.run_params.Parameters.empty());
}

// An empty folder is joined like another one, which leaves \Vandrel\Vandrel.exe with no drive. The
// launcher is given the application's own name so that the missing file ends the sequence: event
// 849, one log line and no start.
TEST(LaunchSequence, MissingLocalAppDataFolderGivesAPathOnTheCurrentDrive) {
  FakePlatform fake;
  fake.exe = u"C:\\x\\Vandrel.exe";
  fake.local_app_data = u"";
  EXPECT_EQ(RunLaunchSequence(fake), 0u);
  EXPECT_THAT(fake.calls,
              ElementsAre("logfile C:\\x\\Tarnwick.log", "log Tarnwick (ver. 4.0.1442.44844)",
                          "stat stand0", "exists? \\Vandrel\\Vandrel.exe", "event 849 0 []",
                          "log \\Vandrel\\Vandrel.exe not exists"));
}

TEST(LaunchSequence, ArgumentsHoldingSeparatorsAreQuotedWhenForwarded) {
  const struct {
    std::vector<std::u16string> args;
    const char16_t* forwarded;
  } cases[] = {
      {{u"a", u"b"}, u"a b"},
      {{u"b c"}, u"\"b c\""},
      {{u"x\ty", u"z"}, u"\"x\ty\" z"},
      {{u"C:\\dir\\", u"C:\\my dir\\"}, u"C:\\dir\\ \"C:\\my dir\\\\\""},
      {{u"\u00e9t\u00e9", u"\u65e5\u672c"}, u"\u00e9t\u00e9 \u65e5\u672c"},
      {{u"\x01"}, u"\"\x01\""},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.files.insert(kAppData16);
    fake.args = c.args;
    RunLaunchSequence(fake);
    EXPECT_EQ(fake.run_params.Parameters, c.forwarded);
  }
}

// The runner's code is logged as a signed number, while the shell's is unsigned: the bits
// 0x80000000 read -2147483648 here and 2147483648 in the outcome table.
TEST(LaunchSequence, UnicodeExecExitCodeIsLoggedSigned) {
  FakePlatform fake;
  fake.files.insert(kAppData16);
  fake.run_result = false;
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the smallest value
  // cannot be written as one negated int literal.
  fake.run_exit_code_on_failure = -2147483647 - 1;
  RunLaunchSequence(fake);
  EXPECT_THAT(fake.calls, ::testing::Contains("log UnicodeExec ExitCode=-2147483648"));
}

}  // namespace
}  // namespace tarnwick
