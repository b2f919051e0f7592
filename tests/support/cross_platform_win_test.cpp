// The path and command-line queries against the real system, under Wine.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cross_platform.h"
#include "support/wide.h"
#include "testlib/child.h"

namespace tarnwick {
namespace {

using namespace std::string_literals;

constexpr wchar_t kOutputVariable[] = L"TW_ARGS_OUT";

// Gives the running program's path. 32768 units hold the longest path Windows allows, and n leaves
// out the terminator, so the string is built from exactly n units.
std::u16string SelfPath() {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::u16string(U(buffer.data(), n));
}

// Folds ASCII letters alone; a letter such as É stays as it is. The tests use it where Windows may
// hand back a path in another case than it was written in.
std::u16string Lower(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  return s;
}

// The length test must come first: sizes are unsigned, so the subtraction would wrap for a tail
// longer than s.
bool EndsWith(const std::u16string& s, const std::u16string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A fresh folder under the temporary folder, removed with its files.
class TempFolder {
 public:
  TempFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so none is added. In process 812 the first
    // folder is named twcp812_0 and the next twcp812_1.
    path_ = std::u16string(U(temp)) + u"twcp" + Number(GetCurrentProcessId()) + u"_" +
            Number(counter_++);
    CreateDirectoryW(W(path_), nullptr);
  }
  ~TempFolder() { RemoveTree(path_); }
  const std::u16string& path() const { return path_; }
  std::u16string operator/(const std::u16string& name) const { return path_ + u"\\" + name; }

  static std::u16string Number(unsigned long n) {
    std::wstring w = std::to_wstring(n);
    return std::u16string(U(w.c_str()));
  }

 private:
  // Works from the inside out, because RemoveDirectoryW removes nothing but an empty folder.
  static void RemoveTree(const std::u16string& folder) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(W(folder + u"\\*"), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::u16string name(U(data.cFileName));
        // Without this skip the recursion would re-enter the folder itself or climb into its
        // parent. In a do-while loop, continue still runs the FindNextFileW condition.
        if (name == u"." || name == u"..") {
          continue;
        }
        const std::u16string full = folder + u"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(full);
        } else {
          // DeleteFileW refuses a read-only file, so the attributes are reset first.
          SetFileAttributesW(W(full), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(W(full));
        }
      } while (FindNextFileW(find, &data));
      // The search handle has to be closed before RemoveDirectoryW, since it keeps the folder in
      // use.
      FindClose(find);
    }
    RemoveDirectoryW(W(folder));
  }

  // Shared by the whole process, because two folders can be alive at once: RunReportingChild makes
  // its own while the calling test still holds one.
  static inline unsigned counter_ = 0;
  std::u16string path_;
};

// Returns void because ASSERT_NE needs that. A failed assertion leaves this function alone; the
// calling test carries on with the failure recorded.
void WriteFileBytes(const std::u16string& path, const std::string& bytes) {
  HANDLE h = CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
}

// Reads the file as raw UTF-16 units. A file that cannot be opened gives an empty string, which
// RunReportingChild then reports as a short report.
std::u16string ReadFileText(const std::u16string& path) {
  std::u16string text;
  HANDLE h =
      CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return text;
  }
  char16_t buffer[4096];
  DWORD read = 0;
  while (ReadFile(h, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    // ReadFile counts bytes while append takes units, hence the division.
    text.append(buffer, read / sizeof(char16_t));
  }
  CloseHandle(h);
  return text;
}

// U+0000 ends a part rather than separating two: "a", NUL, NUL gives "a" and "". Empty parts must
// be kept, as the report is read by position, and text after the last NUL is dropped.
std::vector<std::u16string> SplitAtNul(const std::u16string& text) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (size_t nul; (nul = text.find(u'\0', start)) != std::u16string::npos; start = nul + 1) {
    parts.push_back(text.substr(start, nul - start));
  }
  return parts;
}

// Writes what this process makes of its own command line to the file named
// by TW_ARGS_OUT: GetArgCount, GetArg(0) to GetArg(count + 1), GetArg(-1),
// GetModulePath(null) and the recorded own path, each ending in U+0000.
TW_CHILD(report_args) {
  // Has to run before GetExeFileName is asked below, which reports the path recorded here.
  InitOwnPath();
  const int32_t count = GetArgCount();
  std::u16string report = TempFolder::Number(static_cast<unsigned long>(count)) + u'\0';
  // Runs one index past the last argument on purpose, so the loop writes count + 2 parts.
  // RunReportingChild relies on that number and on the order of the parts after it.
  for (int32_t i = 0; i <= count + 1; ++i) {
    report += GetArg(i) + u'\0';
  }
  report += GetArg(-1) + u'\0';
  report += GetModulePath(nullptr) + u'\0';
  report += GetExeFileName() + u'\0';
  const std::u16string out = GetEnvVar(u"TW_ARGS_OUT");
  HANDLE h = CreateFileW(W(out), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return 1;
  }
  DWORD written = 0;
  WriteFile(h, report.data(), static_cast<DWORD>(report.size() * sizeof(char16_t)), &written,
            nullptr);
  CloseHandle(h);
  return 0;
}

struct ChildReport {
  std::vector<std::u16string> args;  // GetArg(0) .. GetArg(count)
  std::u16string past_last, negative, module_path, own_path;
};

// Starts `program` with exactly `command_line` and reads back its report.
::testing::AssertionResult RunReportingChild(const std::u16string& program,
                                             const std::u16string& command_line,
                                             ChildReport& report) {
  // Lives until the function returns, so the report is read before the destructor deletes it.
  TempFolder folder;
  const std::u16string out = folder / u"report.bin";
  // The child gets a copy of this process's environment when it is created, so the variable must
  // be set before CreateProcessW.
  SetEnvironmentVariableW(kOutputVariable, W(out));
  // CreateProcessW may write into its command-line buffer, so it gets a private copy.
  std::u16string line = command_line;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(W(program), W(line.data()), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return ::testing::AssertionFailure() << "CreateProcessW failed: " << GetLastError();
  }
  // A child still running after 30 seconds has exit code 259 (STILL_ACTIVE), so it fails the zero
  // check below.
  WaitForSingleObject(pi.hProcess, 30000);
  // Starts at a nonzero value so that a failed GetExitCodeProcess does not pass for success.
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  SetEnvironmentVariableW(kOutputVariable, nullptr);
  if (code != 0) {
    return ::testing::AssertionFailure() << "child exit code " << code;
  }
  std::vector<std::u16string> parts = SplitAtNul(ReadFileText(out));
  // Even a count of 0 gives six parts: the count, GetArg(0), GetArg(1), GetArg(-1) and two paths.
  if (parts.size() < 6) {
    return ::testing::AssertionFailure() << "short report";
  }
  const int count = _wtoi(W(parts[0]));
  if (static_cast<int>(parts.size()) != count + 6) {
    return ::testing::AssertionFailure() << "report does not match its count " << count;
  }
  // With a count of 3 there are 9 parts: part 0 is the count, 1 to 4 are GetArg(0) to GetArg(3), 5
  // is past the end, 6 is GetArg(-1), and 7 and 8 are the paths.
  report.args.assign(parts.begin() + 1, parts.begin() + 2 + count);
  report.past_last = parts[count + 2];
  report.negative = parts[count + 3];
  report.module_path = parts[count + 4];
  report.own_path = parts[count + 5];
  return ::testing::AssertionSuccess();
}

TEST(ProcessCommandLine, ChildParsesItsRealCommandLine) {
  struct Case {
    std::u16string tail;
    std::vector<std::u16string> args;
  };
  // Quotes switch blank-splitting off and on and are dropped, so x"y z"w becomes "xy zw". A
  // backslash does not escape a quote, an empty pair of quotes yields no argument, and an unclosed
  // quote runs to the end of the line.
  const Case cases[] = {
      {u"a \"b c\" x\"y z\"w \"\" \"C:\\dir\\\" \t tab\tsep \u00E9\u4E2D",
       {u"a", u"b c", u"xy zw", u"C:\\dir\\", u"tab", u"sep", u"\u00E9\u4E2D"}},
      {u"\"a b", {u"a b"}},
      {u"a \"", {u"a"}},
      {u"", {}},
  };
  const std::u16string self = SelfPath();
  for (const Case& c : cases) {
    // The first word differs from the module file name on purpose.
    ChildReport report;
    ASSERT_TRUE(
        RunReportingChild(self, u"\"some other name.exe\" --child report_args " + c.tail, report));
    // The 3 are the program, --child and report_args, so the first case expects 7 + 3 = 10.
    ASSERT_EQ(report.args.size(), c.args.size() + 3);
    // Argument 0 is the module's real path, not the first word of the command line.
    EXPECT_EQ(report.args[0], self);
    EXPECT_EQ(report.args[1], u"--child");
    EXPECT_EQ(report.args[2], u"report_args");
    for (size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_EQ(report.args[i + 3], c.args[i]) << i;
    }
    EXPECT_EQ(report.past_last, u"");
    EXPECT_EQ(report.negative, u"");
  }
}

TEST(OwnPath, StartedThroughItsShortNameRecordsTheLongName) {
  TempFolder folder;
  const std::u16string long_folder = folder / u"Long Folder Name";
  ASSERT_TRUE(CreateDirectoryW(W(long_folder), nullptr));
  const std::u16string long_exe = long_folder + u"\\Long Program Name.exe";
  ASSERT_TRUE(CopyFileW(W(SelfPath()), W(long_exe), FALSE)) << GetLastError();
  wchar_t short_buffer[MAX_PATH];
  const DWORD n = GetShortPathNameW(W(long_exe), short_buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::u16string short_exe(U(short_buffer, n));
  // If the volume makes no short names, both paths are equal and the checks below would prove
  // nothing, so the test stops here.
  ASSERT_NE(Lower(short_exe), Lower(long_exe));

  ChildReport report;
  ASSERT_TRUE(RunReportingChild(short_exe, u"x --child report_args", report));
  EXPECT_EQ(Lower(report.own_path), Lower(long_exe));
  // This compares the case too, so the name must come back as it is stored on disk.
  EXPECT_TRUE(EndsWith(report.own_path, u"\\Long Program Name.exe")) << W(report.own_path);
}

TEST(ModulePath, ModuleLongerThanMaxPathComesBackWhole) {
  TempFolder folder;
  std::u16string deep = folder.path();
  // CreateDirectoryW makes one level at a time, and each pass adds 61 units. A start of 30 units
  // takes seven passes and ends at 457, well beyond MAX_PATH.
  while (deep.size() < 400) {
    deep += u"\\" + std::u16string(60, u'd');
    ASSERT_TRUE(CreateDirectoryW(W(deep), nullptr)) << GetLastError();
  }
  const std::u16string image = deep + u"\\image.exe";
  ASSERT_TRUE(CopyFileW(W(SelfPath()), W(image), FALSE)) << GetLastError();
  // Mapped as an image only: nothing of it runs.
  HMODULE module = LoadLibraryExW(W(image), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(Lower(GetModulePath(module)), Lower(image));
  // A mapped image cannot be deleted, so it is released before the TempFolder destructor runs.
  FreeLibrary(module);
}

TEST(ModulePath, NamesTheProgramAndLoadedModules) {
  EXPECT_EQ(GetModulePath(nullptr), SelfPath());
  // Ties the test to the name of its executable; renaming the build target means changing this
  // line.
  EXPECT_TRUE(EndsWith(Lower(GetModulePath(nullptr)), u"\\cross_platform_win_test.exe"));
  EXPECT_TRUE(EndsWith(Lower(GetModulePath(GetModuleHandleW(L"kernel32.dll"))), u"\\kernel32.dll"));
  EXPECT_EQ(GetArg(0), SelfPath());
}

TEST(FullLongPath, ExistingNamesGetTheirLongFormMissingOnesTheirFullPath) {
  TempFolder folder;
  const std::u16string file = folder / u"A Long File Name.txt";
  WriteFileBytes(file, "x");
  wchar_t short_buffer[MAX_PATH];
  const DWORD n = GetShortPathNameW(W(file), short_buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(Lower(GetFullLongPath(std::u16string(U(short_buffer, n)))), Lower(file));
  EXPECT_EQ(Lower(GetLongPath(std::u16string(U(short_buffer, n)))), Lower(file));

  // Relative names resolve against the current folder.
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(W(folder.path())));
  EXPECT_EQ(Lower(GetFullLongPath(u"a long file name.txt")), Lower(file));
  // A missing file has no stored name to look up, so the name keeps the spelling it was given.
  EXPECT_EQ(GetFullLongPath(u"missing.txt"), folder / u"missing.txt");
  // A full path beyond 260 code units is asked for with a larger buffer.
  const std::u16string long_name(300, u'n');
  EXPECT_EQ(GetFullLongPath(long_name), folder / long_name);
  // Must come before the folder is destroyed, as Windows does not remove a process's current
  // folder. Later tests also get their old current folder back.
  SetCurrentDirectoryW(saved);

  // The ".." is resolved in the text alone, although the folder before it does not exist. For a
  // missing file GetLongPath gives an empty string, where GetFullLongPath falls back to the full
  // path.
  EXPECT_EQ(GetFullLongPath(u"C:\\no such folder\\..\\nope\\x.txt"), u"C:\\nope\\x.txt");
  EXPECT_EQ(GetLongPath(u"C:\\no such folder\\x.txt"), u"");
}

TEST(EnvVar, ValuesOfAnyLengthComeBackWhole) {
  // 1023 units plus the terminator exactly fill 1024, and a value of 1024 is the first that does
  // not fit.
  for (size_t length : {1u, 1023u, 1024u, 5000u}) {
    const std::u16string value(length, u'v');
    ASSERT_TRUE(SetEnvironmentVariableW(L"TW_LONG_VALUE", W(value)));
    EXPECT_EQ(GetEnvVar(u"TW_LONG_VALUE"), value) << length;
  }
  SetEnvironmentVariableW(L"TW_LONG_VALUE", nullptr);
  EXPECT_EQ(GetEnvVar(u"TW_LONG_VALUE"), u"");
  EXPECT_FALSE(GetEnvVar(u"SystemDrive").empty());
}

TEST(CompareText, IgnoresCaseUnderTheUserLocale) {
  EXPECT_EQ(CompareTextUserLocale(u"APP.EXE", u"app.exe"), 0);
  EXPECT_EQ(CompareTextUserLocale(u"PELLORIN.EXE", u"Pellorin.exe"), 0);
  EXPECT_EQ(CompareTextUserLocale(u"\u00C9T\u00C9.exe", u"\u00E9t\u00E9.EXE"), 0);
  EXPECT_EQ(CompareTextUserLocale(u"", u""), 0);
  // By code unit "B" sorts before "a", so this expects alphabetical order. The results are checked
  // as exactly -1, 0 and 1, not just by sign.
  EXPECT_EQ(CompareTextUserLocale(u"a.exe", u"B.exe"), -1);
  EXPECT_EQ(CompareTextUserLocale(u"b.exe", u"A.exe"), 1);
  EXPECT_EQ(CompareTextUserLocale(u"Vandrel.exe", u"Vandrel.exe.lnk"), -1);
}

TEST(ExistingFile, OnlyFilesCount) {
  TempFolder folder;
  const std::u16string file = folder / u"f.txt";
  WriteFileBytes(file, "x");
  EXPECT_TRUE(IsExistingFile(file));
  EXPECT_FALSE(IsExistingFile(folder.path()));
  EXPECT_FALSE(IsExistingFile(folder / u"missing.txt"));
  EXPECT_FALSE(IsExistingFile(u""));
}

// The two parsers disagree: the launcher reads "C:\dir\" as C:\dir\, while CommandLineToArgvW
// takes \" as a literal quote. Each argument is therefore quoted anew, and both lists must match.
TEST(Forwarding, RealParserGivesBackTheArgumentsTheLauncherParsed) {
  const std::u16string tails[] = {
      u"a \"b c\" x\"y z\"w \"\" \"C:\\dir\\\"",
      u"\"C:\\my dir\\\" \"C:\\my dir\\\\\" \"a\\\\ b\\\\\\\" end\\",
      u"\"a\tb\" \"\x01\" \" \" \"\\\" \"\\\\\"",
      u"\u00E9\u4E2D \"\u00E9 \u4E2D\" \"a\\b c\\d\" \\\\server\\share\\",
      u"\"unclosed \\",
  };
  for (const std::u16string& tail : tails) {
    const std::u16string line = u"app.exe " + tail;
    std::vector<std::u16string> parsed;
    std::u16string forwarded;
    // Starts at 1 because word 0 is the program, which is not forwarded.
    for (int32_t i = 1; i <= GetArgCountIn(line.c_str()); ++i) {
      parsed.push_back(GetArgIn(line.c_str(), i));
      forwarded = JoinWithSeparator(forwarded, QuoteArgForForwarding(parsed.back()), u" ");
    }
    const std::u16string child_line = u"\"C:\\dir\\Vandrel.exe\" " + forwarded;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(W(child_line), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::u16string> reparsed;
    for (int i = 1; i < argc; ++i) {
      reparsed.push_back(std::u16string(U(argv[i])));
    }
    // One block holds the pointers and the strings, so it is freed only after every argument has
    // been copied.
    LocalFree(argv);
    EXPECT_EQ(reparsed, parsed) << "forwarded: " << W(forwarded);
  }
}

}  // namespace
}  // namespace tarnwick
