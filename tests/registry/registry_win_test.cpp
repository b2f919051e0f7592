// TUnicodeRegistry against real keys that the test creates under
// HKEY_CURRENT_USER\Software and removes.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "registry/registry.h"
#include "support/wide.h"

namespace tarnwick {
namespace {

// Each test gets a fresh key, since SetUp and TearDown run around each one. The process id in the
// name keeps test processes that run at the same time apart.
class RegistryWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = u"Software\\TarnwickRegistryTest" + Number(::GetCurrentProcessId());
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, W(path_), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    // Sizes are in bytes. "abc" takes 6, or 8 with its terminator, so the size alone decides
    // whether the terminator is stored.
    Set(key, L"WithTerminator", REG_SZ, L"abc", 8);
    Set(key, L"NoTerminator", REG_SZ, L"abc", 6);
    // Five code units, one of them the zero in the middle, plus the terminator: 12 bytes.
    Set(key, L"ZeroInside", REG_SZ, L"ab\0cd", 12);
    // 14 characters and the terminator make 30 bytes.
    Set(key, L"Expand", REG_EXPAND_SZ, L"%SystemRoot%\\x", 30);
    const DWORD number = 0x00410041;  // "AA" if it were read as text
    Set(key, L"Number", REG_DWORD, &number, 4);
    HKEY sub = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(key, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    Set(sub, L"Name", REG_SZ, L"inner", 12);
    ::RegCloseKey(sub);
    ::RegCloseKey(key);
  }

  // Removes Sub together with its parent. GoogleTest calls this even when SetUp ended in a fatal
  // failure.
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, W(path_)); }

  // Builds the digits from the last to the first: 42 gives "2", then "42". The loop tests at its
  // end so that 0 gives "0" instead of an empty string.
  static std::u16string Number(DWORD n) {
    std::u16string digits;
    do {
      digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
      n /= 10;
    } while (n != 0);
    return digits;
  }

  // Returns void because ASSERT_EQ leaves the function without a value when it fails.
  static void Set(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }

  std::u16string path_;
};

// Repeats the main string cases of the in-memory tests against Windows itself. The expand string
// must come back with %SystemRoot% still in it.
TEST_F(RegistryWinTest, ReadsStringsOfRealKeys) {
  TUnicodeRegistry reg(KEY_READ);
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"\\" + path_)) << reg.LastError();
  EXPECT_EQ(reg.CurrentPath(), path_);
  EXPECT_EQ(reg.Access(), static_cast<uint32_t>(KEY_READ));

  EXPECT_EQ(reg.ReadString(u"WithTerminator"), u"abc");
  EXPECT_EQ(reg.ReadString(u"NoTerminator"), u"abc");
  EXPECT_EQ(reg.ReadString(u"ZeroInside"), u"ab");
  EXPECT_EQ(reg.ReadString(u"Expand"), u"%SystemRoot%\\x");
  EXPECT_EQ(reg.ReadString(u"Number"), u"");
  EXPECT_EQ(reg.ReadString(u"Missing"), u"");
  EXPECT_EQ(reg.LastError(), ERROR_FILE_NOT_FOUND);

  TRegValueInfo info;
  ASSERT_TRUE(reg.GetDataInfo(u"Number", info));
  EXPECT_EQ(info.Kind, TRegValueKind::Integer);
  EXPECT_EQ(info.Size, 4u);
  ASSERT_TRUE(reg.GetDataInfo(u"Expand", info));
  EXPECT_EQ(info.Kind, TRegValueKind::ExpandString);
  EXPECT_EQ(reg.GetDataSize(u"WithTerminator"), 8);
  // Windows reports the 6 stored bytes; Wine adds room for a terminator.
  EXPECT_GE(reg.GetDataSize(u"NoTerminator"), 6);
}

// The leading backslash is missing, so the first open counts as relative and the second one starts
// from the key just opened.
TEST_F(RegistryWinTest, OpensRelativeToTheOpenKey) {
  TUnicodeRegistry reg(KEY_READ);
  ASSERT_TRUE(reg.OpenKeyReadOnly(path_));  // relative, no key open: below the root
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"Sub")) << reg.LastError();
  EXPECT_EQ(reg.CurrentPath(), path_ + u"\\Sub");
  EXPECT_EQ(reg.ReadString(u"Name"), u"inner");

  EXPECT_FALSE(reg.OpenKeyReadOnly(u"NoSuchKey"));
  EXPECT_EQ(reg.LastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg.CurrentPath(), path_ + u"\\Sub");
  // The old handle still has to work after the failed open, not just the recorded path.
  EXPECT_EQ(reg.ReadString(u"Name"), u"inner");

  // Another root closes the key; the same path is not found under it.
  reg.SetRootKey(HKeyLocalMachine());
  EXPECT_EQ(reg.CurrentKey(), nullptr);
  EXPECT_EQ(reg.ReadString(u"Name"), u"");
}

}  // namespace
}  // namespace tarnwick
