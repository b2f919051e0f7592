// The log file against the real file system, under Wine (ANSI code page 1252).
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/log.h"
#include "support/wide.h"

namespace tarnwick {
namespace {

// Drives SetLogFileName and WriteLogLine against files in a per-process temporary folder and
// checks the raw bytes left on disk. The fixture creates the folder and chooses a log path before
// each test, then switches logging off and empties the folder. The chosen log name outlasts the
// call that sets it, so each test sets its own before writing. Expected lines are regular
// expressions from LinePattern, since the time stamp differs on each run.
std::string ReadBytes(const std::u16string& path) {
  std::string bytes;
  HANDLE h = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // A file that can't be opened gives the same empty string as an empty file; use Exists to tell a
  // missing one apart.
  if (h == INVALID_HANDLE_VALUE) {
    return bytes;
  }
  char buffer[4096];
  DWORD read = 0;
  // At the end of a file ReadFile succeeds with zero bytes, so the count has to be tested as well
  // as the result.
  while (ReadFile(h, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    bytes.append(buffer, read);
  }
  CloseHandle(h);
  return bytes;
}

void WriteBytes(const std::u16string& path, const std::string& bytes) {
  HANDLE h = CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
}

// True for folders as well as files.
bool Exists(const std::u16string& path) {
  return GetFileAttributesW(W(path)) != INVALID_FILE_ATTRIBUTES;
}

// One line as the log writes it: no leading zeros in the time stamp.
std::string LinePattern(const std::string& text) {
  // Accepts "0" or digits that don't start with 0, so "5" and "10" match but "05" doesn't.
  const std::string n = "(0|[1-9][0-9]*)";
  return "Message: [1-9][0-9]{3}-" + n + "-" + n + " " + n + ":" + n + ":" + n + "\\." + n + ": " +
         text + "\r\n";
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process ID keeps runs at the same time apart. CreateDirectoryW fails on an existing
    // folder, so a test never starts among leftovers.
    folder_ = std::u16string(U(temp)) + u"twlog" +
              std::u16string(U(std::to_wstring(GetCurrentProcessId()).c_str()));
    ASSERT_TRUE(CreateDirectoryW(W(folder_), nullptr)) << GetLastError();
    log_ = folder_ + u"\\Tarnwick.log";
  }
  void TearDown() override {
    // The name would otherwise still point into the deleted folder when the next test begins.
    SetLogFileName(u"");
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(W(folder_ + u"\\*"), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::u16string full = folder_ + u"\\" + std::u16string(U(data.cFileName));
        // DeleteFileW refuses read-only files, so the attributes are reset first.
        SetFileAttributesW(W(full), FILE_ATTRIBUTE_NORMAL);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryW(W(full));
        } else {
          DeleteFileW(W(full));
        }
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
    RemoveDirectoryW(W(folder_));
  }

  std::u16string folder_;
  std::u16string log_;
};

TEST_F(LogFileTest, CreatesTheFileThenAppendsOneLinePerCall) {
  SetLogFileName(log_);
  WriteLogLine(u"Tarnwick (ver. 4.0.1442.44844)");
  const std::string first = ReadBytes(log_);
  EXPECT_TRUE(std::regex_match(
      first, std::regex(LinePattern("Tarnwick \\(ver\\. 4\\.0\\.1442\\.44844\\)"))))
      << first;
  WriteLogLine(u"");
  WriteLogLine(u"second");
  const std::string all = ReadBytes(log_);
  // regex_match must cover the whole file, and "." doesn't match CR or LF, so the first pattern
  // can't swallow a second line: exactly three lines pass.
  EXPECT_TRUE(std::regex_match(
      all, std::regex(LinePattern(".*") + LinePattern("") + LinePattern("second"))))
      << all;
}

TEST_F(LogFileTest, KeepsTheLinesOfAnExistingFile) {
  WriteBytes(log_, "earlier run\r\n");
  SetLogFileName(log_);
  WriteLogLine(u"now");
  const std::string all = ReadBytes(log_);
  EXPECT_TRUE(std::regex_match(all, std::regex("earlier run\r\n" + LinePattern("now")))) << all;
}

TEST_F(LogFileTest, WritesTheAnsiCodePageWithItsDefaultCharacter) {
  ASSERT_EQ(GetACP(), 1252u);
  SetLogFileName(log_);
  // U+00E9 exists in code page 1252 as byte E9. U+4E2D doesn't, nor does U+1F600, whose surrogate
  // pair counts as two code units, hence three question marks.
  WriteLogLine(u"caf\u00E9 \u4E2D\U0001F600 end");
  const std::string all = ReadBytes(log_);
  ASSERT_GE(all.size(), 9u);
  EXPECT_EQ(all.substr(0, 9), "Message: ");  // no byte-order mark
  EXPECT_TRUE(std::regex_match(all, std::regex(LinePattern("caf\xE9 \\?\\?\\? end")))) << all;
}

TEST_F(LogFileTest, WritesNothingWhenOffOrThePathIsUnusable) {
  SetLogFileName(log_);
  // An empty name switches the log off again, so the path set just before must not be created.
  SetLogFileName(u"");
  WriteLogLine(u"lost");
  EXPECT_FALSE(Exists(log_));

  // A folder in the file's place.
  ASSERT_TRUE(CreateDirectoryW(W(log_), nullptr));
  SetLogFileName(log_);
  WriteLogLine(u"lost");
  EXPECT_EQ(GetFileAttributesW(W(log_)) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  RemoveDirectoryW(W(log_));

  // 259 code units are the most a log path may hold.
  const std::u16string prefix = folder_ + u"\\";
  // The padding fills the path to exactly 259 units, and the next one to 260, so the pair tests
  // both sides of the limit.
  const std::u16string longest = prefix + std::u16string(259 - prefix.size(), u'a');
  const std::u16string too_long = prefix + std::u16string(260 - prefix.size(), u'b');
  SetLogFileName(longest);
  WriteLogLine(u"kept");
  EXPECT_TRUE(std::regex_match(ReadBytes(longest), std::regex(LinePattern("kept"))));
  SetLogFileName(too_long);
  WriteLogLine(u"lost");
  EXPECT_FALSE(Exists(too_long));
}

TEST_F(LogFileTest, SharesTheOpenFileForReadingOnly) {
  struct Case {
    DWORD holder_access;
    DWORD holder_share;
    bool written;
  };
  // Windows checks sharing both ways. The first holder doesn't allow other writers, so the log
  // can't open the file; the third has write access itself, which the log's own share mode
  // refuses. Only a reader that allows writers lets the line through.
  const Case cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  SetLogFileName(log_);
  for (const Case& c : cases) {
    // Starts each case from the same content. This open shares nothing, so the previous holder
    // must be closed by now.
    WriteBytes(log_, "before\r\n");
    HANDLE holder =
        CreateFileW(W(log_), c.holder_access, c.holder_share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    WriteLogLine(u"line");
    CloseHandle(holder);
    const std::string all = ReadBytes(log_);
    if (c.written) {
      EXPECT_TRUE(std::regex_match(all, std::regex("before\r\n" + LinePattern("line")))) << all;
    } else {
      EXPECT_EQ(all, "before\r\n");
    }
  }
  // Nothing was left open: the next call writes again.
  WriteLogLine(u"after");
  // The last case wrote nothing, so "after" directly follows "before".
  EXPECT_TRUE(std::regex_match(ReadBytes(log_), std::regex("before\r\n" + LinePattern("after"))));
}

}  // namespace
}  // namespace tarnwick
