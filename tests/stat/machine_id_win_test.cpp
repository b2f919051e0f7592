// The machine identifiers' Windows sources: MachineGuid through the registry
// views, the system drive's serial, the firmware structure, the wmic lookup,
// and the values they give, checked against readings made here directly.
#include <gtest/gtest.h>
#include <windows.h>

#include <cwchar>
#include <string>

#include "stat/machine_id.h"
#include "support/wide.h"
#include "winapi/optional_apis.h"

namespace tarnwick {
namespace {

bool OnWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::u16string Decimal(uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

uint64_t Hex(const std::wstring& text, size_t pos, size_t count) {
  return std::wcstoull(text.substr(pos, count).c_str(), nullptr, 16);
}

// MachineGuid read with the plain API and folded by hand; 1 when absent.
uint64_t ExpectedMachineGuidFold() {
  wchar_t text[64] = {};
  DWORD size = sizeof(text) - sizeof(wchar_t);
  DWORD type = 0;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return 1;
  }
  const LONG r =
      ::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  ::RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ || std::wcslen(text) != 36) {
    return 1;
  }
  const std::wstring s = text;
  uint64_t low = Hex(s, 0, 8) | Hex(s, 9, 4) << 32 | Hex(s, 14, 4) << 48;
  const size_t data4[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  uint64_t high = 0;
  for (int i = 0; i < 8; ++i) {
    high |= Hex(s, data4[i], 2) << (8 * i);
  }
  return low ^ high;
}

class MachineIdWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The firmware table is read through the optional API table, as the
    // program's start-up leaves it.
    LoadOptionalApis();
    SetMachineIdSources(nullptr);
    ReleaseMachineIdState();
  }
  void TearDown() override { ReleaseMachineIdState(); }
};

TEST_F(MachineIdWinTest, MachineGuidIsFoundInThe64BitView) {
  const std::u16string text = ReadMachineGuidText(KEY_READ | KEY_WOW64_64KEY);
  ASSERT_EQ(text.size(), 36u);
  if (OnWine()) {
    // Only the 64-bit view holds the value there, as on 64-bit Windows: a
    // 32-bit process finds it on the second read, a 64-bit one on the first,
    // its default view being the 64-bit one.
    if (sizeof(void*) == 4) {
      EXPECT_EQ(ReadMachineGuidText(KEY_READ), u"");
    } else {
      EXPECT_EQ(ReadMachineGuidText(KEY_READ), text);
    }
  }
  const TGUID guid = GetMachineGuid();
  EXPECT_NE(guid, FallbackMachineGuid());
  EXPECT_EQ(FoldGuid(guid), ExpectedMachineGuidFold());
}

TEST_F(MachineIdWinTest, SystemDriveSerial) {
  EXPECT_EQ(GetSystemDrive(), u"C:\\");

  uint32_t serial = 0;
  ASSERT_TRUE(GetSystemDriveSerial(serial));
  DWORD direct = 0;
  ASSERT_TRUE(::GetVolumeInformationW(L"C:\\", nullptr, 0, &direct, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(serial, direct);
  if (OnWine() && ::GetFileAttributesW(L"C:\\.windows-serial") == INVALID_FILE_ATTRIBUTES) {
    EXPECT_EQ(serial, 0x43000000u);
  }

  // The error mode is switched for the call only, also when it fails.
  ::SetErrorMode(SEM_NOGPFAULTERRORBOX);
  EXPECT_TRUE(SystemMachineIdSources().GetVolumeSerial(u"C:\\", serial));
  EXPECT_EQ(::GetErrorMode(), static_cast<UINT>(SEM_NOGPFAULTERRORBOX));
  EXPECT_FALSE(SystemMachineIdSources().GetVolumeSerial(u"C:\\NoSuchFolder\\", serial));
  EXPECT_EQ(::GetErrorMode(), static_cast<UINT>(SEM_NOGPFAULTERRORBOX));
  ::SetErrorMode(0);
}

TEST_F(MachineIdWinTest, UserIdsMatchTheSourcesReadDirectly) {
  DWORD serial = 0;
  ASSERT_TRUE(::GetVolumeInformationW(L"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  const uint64_t user_id = ExpectedMachineGuidFold() ^ serial;
  EXPECT_EQ(GetUserId(), Decimal(user_id));

  // Wine's firmware table has a System Information structure.
  const std::vector<uint8_t> structure = SystemMachineIdSources().ReadSystemInformation();
  ASSERT_GE(structure.size(), 27u);
  EXPECT_EQ(structure[0], 1);
  EXPECT_EQ(structure[1], structure.size());
  uint64_t fold = 0;
  for (int i = 0; i < 8; ++i) {
    fold ^= (uint64_t{structure[8 + i]} ^ uint64_t{structure[16 + i]}) << (8 * i);
  }
  EXPECT_EQ(GetUserId2(), Decimal(user_id ^ fold));
}

class WmicLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
    folder_ = std::wstring(temp) + L"TarnwickWmicLookup" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryW(folder_.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((folder_ + L"\\wbem").c_str(), nullptr));
    for (const wchar_t* name : {L"\\wmic.exe", L"\\wbem\\wmic.exe"}) {
      HANDLE file = ::CreateFileW((folder_ + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      ::CloseHandle(file);
    }
    wchar_t cwd[MAX_PATH];
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
    old_cwd_ = cwd;
    old_path_ = U(_wgetenv(L"PATH") ? _wgetenv(L"PATH") : L"");
    ASSERT_TRUE(::SetCurrentDirectoryW(folder_.c_str()));
  }
  void TearDown() override {
    ::SetCurrentDirectoryW(old_cwd_.c_str());
    ::SetEnvironmentVariableW(L"PATH", W(old_path_));
    ::DeleteFileW((folder_ + L"\\wbem\\wmic.exe").c_str());
    ::DeleteFileW((folder_ + L"\\wmic.exe").c_str());
    ::RemoveDirectoryW((folder_ + L"\\wbem").c_str());
    ::RemoveDirectoryW(folder_.c_str());
  }

  void SetPath(const std::u16string& path) { ::SetEnvironmentVariableW(L"PATH", W(path)); }

  std::wstring folder_;
  std::wstring old_cwd_;
  std::u16string old_path_;
};

bool StartsWithFolder(const std::u16string& path, const std::wstring& folder) {
  const std::u16string prefix(U(folder.c_str()));
  return path.size() >= prefix.size() &&
         ::CompareStringOrdinal(W(path), static_cast<int>(prefix.size()), W(prefix),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

TEST_F(WmicLookupTest, NeverTakesTheCopyInTheCurrentFolder) {
  // Relative PATH entries point into the current folder, and so do absolute
  // ones naming it in any case or form: they are all skipped.
  const std::u16string cwd(U(folder_.c_str()));
  std::wstring lower = folder_;
  ::CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
  wchar_t short_cwd[MAX_PATH] = {};
  ::GetShortPathNameW(folder_.c_str(), short_cwd, MAX_PATH);
  SetPath(u".;wbem;.\\wbem;" + cwd + u";" + std::u16string(U(lower.c_str())) + u"\\;" +
          std::u16string(U(short_cwd)) + u";" + old_path_);
  const std::u16string found = FindSystemWmic();
  EXPECT_FALSE(StartsWithFolder(found, folder_)) << std::string(found.begin(), found.end());
  EXPECT_FALSE(found.empty() ? false : !IsAbsoluteFolder(found));
  if (OnWine()) {
    // Wine keeps it in system32\wbem, reached through PATH.
    const std::u16string expected = u"\\system32\\wbem\\wmic.exe";
    ASSERT_GE(found.size(), expected.size());
    EXPECT_EQ(::CompareStringOrdinal(W(found.substr(found.size() - expected.size())), -1,
                                     W(expected), -1, TRUE),
              CSTR_EQUAL);

    // With nothing but relative entries there is no copy to run.
    SetPath(u".;wbem");
    EXPECT_EQ(FindSystemWmic(), u"");
    std::u16string output = u"x";
    EXPECT_EQ(SystemMachineIdSources().RunUuidCommand(output), -2);
    EXPECT_EQ(output, u"");
  }
}

TEST_F(WmicLookupTest, AbsolutePathFoldersAreSearchedInOrder) {
  if (!OnWine()) {
    GTEST_SKIP() << "the system folders may hold wmic.exe";
  }
  const std::u16string wbem = std::u16string(U(folder_.c_str())) + u"\\wbem";
  SetPath(u"\"" + wbem + u"\";" + old_path_);
  EXPECT_EQ(FindSystemWmic(), wbem + u"\\wmic.exe");
}

// Wine 8's wmic lacks the csproduct alias: it fails and the command gives no
// output. Wine 10's answers like Windows': a heading and the UUID.
TEST_F(MachineIdWinTest, WineWmicFailsWithoutOutputOrGivesTheUuid) {
  if (!OnWine()) {
    GTEST_SKIP() << "only Wine's wmic is known to fail";
  }
  std::u16string output = u"x";
  const int32_t result = SystemMachineIdSources().RunUuidCommand(output);
  EXPECT_NE(result, -2);  // found and started
  if (result != 0) {
    EXPECT_EQ(output, u"");
  } else {
    EXPECT_EQ(output.rfind(u"UUID", 0), 0u) << ::testing::PrintToString(output);
    const size_t line = output.find(u"\r\n");
    ASSERT_NE(line, std::u16string::npos);
    const std::u16string uuid = output.substr(line + 2, 36);
    EXPECT_EQ(uuid.size(), 36u);
    for (size_t i = 0; i < uuid.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_EQ(uuid[i] == u'-', dash) << ::testing::PrintToString(output);
    }
  }
}

}  // namespace
}  // namespace tarnwick
