// TUnicodeRegistry over an in-memory registry: paths, rights, views, strings.
#include <gtest/gtest.h>

#include "registry/fake_registry.h"
#include "registry/registry.h"

namespace tarnwick {
namespace {

using testing::FakeRegistry;

// Creating the object opens and closes nothing, and the access mask is handed back unchanged, view
// bit included.
TEST(UnicodeRegistry, StartsAtCurrentUserWithNoKeyOpen) {
  FakeRegistry fake;
  TUnicodeRegistry reg(0x20119, fake);
  EXPECT_EQ(reg.RootKey(), HKeyCurrentUser());
  EXPECT_EQ(reg.CurrentKey(), nullptr);
  EXPECT_EQ(reg.CurrentPath(), u"");
  EXPECT_EQ(reg.Access(), 0x20119u);
  EXPECT_EQ(reg.LastError(), 0);
  EXPECT_TRUE(fake.closed.empty());
}

// The leading backslash marks the path as absolute and has to be removed before the open. The fake
// puts its own backslash after the root name, so a path that kept it would become HKLM\\SOFTWARE
// with two and would not be found.
TEST(UnicodeRegistry, AbsolutePathOpensBelowTheRootWithoutItsBackslash) {
  FakeRegistry fake;
  fake.keys[u"HKLM\\SOFTWARE\\Microsoft\\Cryptography"] = {};
  TUnicodeRegistry reg(kKeyRead, fake);
  reg.SetRootKey(HKeyLocalMachine());
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"\\SOFTWARE\\Microsoft\\Cryptography"));
  ASSERT_EQ(fake.opens.size(), 1u);
  EXPECT_EQ(fake.opens[0].base, HKeyLocalMachine());
  EXPECT_EQ(fake.opens[0].path, u"SOFTWARE\\Microsoft\\Cryptography");
  EXPECT_EQ(fake.opens[0].rights, kKeyRead);
  EXPECT_EQ(reg.CurrentPath(), u"SOFTWARE\\Microsoft\\Cryptography");
  EXPECT_NE(reg.CurrentKey(), nullptr);
}

// The new key has to be opened before the old one is closed: the fake resolves the relative path
// through the old handle and returns 6 once that handle is gone. CurrentPath grows by the relative
// part, from A\B to A\B\Sub.
TEST(UnicodeRegistry, RelativePathOpensBelowTheOpenKeyAndClosesIt) {
  FakeRegistry fake;
  fake.keys[u"HKCU\\A\\B"] = {};
  fake.keys[u"HKCU\\A\\B\\Sub"] = {};
  fake.keys[u"HKCU\\Other"] = {};
  TUnicodeRegistry reg(kKeyRead, fake);

  // With no key open a relative path is taken below the root.
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"A\\B"));
  EXPECT_EQ(fake.opens.back().base, HKeyCurrentUser());
  EXPECT_EQ(reg.CurrentPath(), u"A\\B");
  const RegKey ab = reg.CurrentKey();

  ASSERT_TRUE(reg.OpenKeyReadOnly(u"Sub"));
  EXPECT_EQ(fake.opens.back().base, ab);
  EXPECT_EQ(fake.opens.back().path, u"Sub");
  EXPECT_EQ(reg.CurrentPath(), u"A\\B\\Sub");
  EXPECT_EQ(fake.closed, std::vector<std::u16string>{u"HKCU\\A\\B"});

  // An absolute path goes back to the root even with a key open.
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"\\Other"));
  EXPECT_EQ(fake.opens.back().base, HKeyCurrentUser());
  EXPECT_EQ(reg.CurrentPath(), u"Other");
  EXPECT_EQ(fake.closed.back(), u"HKCU\\A\\B\\Sub");
}

// Opens are tried with 0x20019, then 0x20009, then 0x0001, each joined with the view bits of the
// mask. With view 0x0100 and the first two denied, the fake sees 0x20119, 0x20109 and 0x0101, and
// Access ends as 0x0101, the rights that worked.
TEST(UnicodeRegistry, FallsBackThroughThreeRightsEachWithTheViewBits) {
  struct Case {
    std::set<uint32_t> denied;
    uint32_t view;
    // How many entries of order are expected to be used, counting the one that succeeds.
    size_t attempts;
    uint32_t access_after;
  };
  const Case cases[] = {
      {{}, 0, 1, 0x20019},
      {{0x20019}, 0, 2, 0x20009},
      {{0x20019, 0x20009}, 0x0100, 3, 0x0101},
      {{0x20019, 0x20009}, 0x0200, 3, 0x0201},
  };
  const uint32_t order[] = {0x20019, 0x20009, 0x0001};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access_after);
    FakeRegistry fake;
    fake.keys[u"HKCU\\K"] = {};
    fake.denied_rights = c.denied;
    // Rights other than the view bits in the mask play no part in the open.
    TUnicodeRegistry reg(0x0001 | c.view, fake);
    ASSERT_TRUE(reg.OpenKeyReadOnly(u"K"));
    ASSERT_EQ(fake.opens.size(), c.attempts);
    for (size_t i = 0; i < c.attempts; ++i) {
      EXPECT_EQ(fake.opens[i].rights, order[i] | c.view);
    }
    EXPECT_EQ(reg.Access(), c.access_after);
    // The refusals on the way leave no trace once an attempt succeeds.
    EXPECT_EQ(reg.LastError(), 0);
  }
}

// A failed open must change nothing but LastError: handle, path and access mask stay those of the
// key that is still open.
TEST(UnicodeRegistry, FailedOpenKeepsTheOpenKeyAndReportsTheLastCode) {
  FakeRegistry fake;
  fake.keys[u"HKCU\\A"] = {};
  fake.keys[u"HKCU\\A\\Locked"] = {};
  TUnicodeRegistry reg(0x20119, fake);
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"A"));
  const RegKey a = reg.CurrentKey();

  // Set after the first open, which would otherwise be refused as well.
  fake.denied_rights = {0x20019, 0x20009, 0x0001};
  EXPECT_FALSE(reg.OpenKeyReadOnly(u"Locked"));
  EXPECT_EQ(reg.LastError(), FakeRegistry::kAccessDenied);
  // The rights are still denied here, yet the code is kNotFound, because the fake looks for the
  // key first.
  EXPECT_FALSE(reg.OpenKeyReadOnly(u"Missing"));
  EXPECT_EQ(reg.LastError(), FakeRegistry::kNotFound);
  EXPECT_EQ(reg.CurrentKey(), a);
  EXPECT_EQ(reg.CurrentPath(), u"A");
  EXPECT_EQ(reg.Access(), 0x20119u);
  EXPECT_TRUE(fake.closed.empty());
}

// Setting the root that is already in use leaves the open key alone. Another root closes it and
// empties the path, since both belonged to the old root.
TEST(UnicodeRegistry, SetRootKeyClosesTheOpenKeyOnlyForAnotherRoot) {
  FakeRegistry fake;
  fake.keys[u"HKCU\\A"] = {};
  {
    TUnicodeRegistry reg(kKeyRead, fake);
    ASSERT_TRUE(reg.OpenKeyReadOnly(u"A"));
    reg.SetRootKey(HKeyCurrentUser());
    EXPECT_NE(reg.CurrentKey(), nullptr);
    EXPECT_TRUE(fake.closed.empty());
    reg.SetRootKey(HKeyLocalMachine());
    EXPECT_EQ(reg.CurrentKey(), nullptr);
    EXPECT_EQ(reg.CurrentPath(), u"");
    EXPECT_EQ(fake.closed.size(), 1u);

    // The destructor closes a key that is still open.
    reg.SetRootKey(HKeyCurrentUser());
    ASSERT_TRUE(reg.OpenKeyReadOnly(u"A"));
  }
  // One close came from the change of root and the second from the destructor at the end of the
  // block.
  EXPECT_EQ(fake.closed.size(), 2u);
  EXPECT_TRUE(fake.open_keys.empty());
}

// Cuts the bytes to size or fills up with zeros. u"abcd" with size 7 loses the high byte of its
// last letter, which gives a value with an odd size.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text, size_t size) {
  std::vector<uint8_t> bytes = FakeRegistry::String(text).data;
  bytes.resize(size);
  return bytes;
}

// Text ends at the first zero, or at the end of the data if there is none. Half a code unit is
// dropped: 7 bytes give 3 units, and 1 byte gives none. The dword bytes 41 00 42 00 would read as
// "AB", so the empty result shows that the type is checked and not just the content.
TEST(UnicodeRegistry, ReadStringTrimsAndFiltersByKind) {
  struct Case {
    const char* what;
    FakeRegistry::Value value;
    std::u16string expected;
  };
  // The length is given because a string built from the bare literal would stop at its first zero.
  const std::u16string abc0(u"abc\0", 4);
  const std::u16string inner_zero(u"ab\0cd\0", 6);
  const Case cases[] = {
      {"with terminator", {kRegSz, Utf16Bytes(abc0, 8)}, u"abc"},
      {"without terminator", {kRegSz, Utf16Bytes(u"abc", 6)}, u"abc"},
      {"zero inside", {kRegSz, Utf16Bytes(inner_zero, 12)}, u"ab"},
      {"odd size", {kRegSz, Utf16Bytes(u"abcd", 7)}, u"abc"},
      {"one byte", {kRegSz, {0x41}}, u""},
      {"no data", {kRegSz, {}}, u""},
      {"expand string unexpanded", {kRegExpandSz, Utf16Bytes(u"%PATH%", 12)}, u"%PATH%"},
      {"dword", {kRegDword, {0x41, 0, 0x42, 0}}, u""},
      {"binary", {kRegBinary, Utf16Bytes(u"abc", 6)}, u""},
      {"multi string", {kRegMultiSz, Utf16Bytes(std::u16string(u"a\0b\0\0", 5), 10)}, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistry fake;
    fake.keys[u"HKCU\\K"][u"v"] = c.value;
    TUnicodeRegistry reg(kKeyRead, fake);
    ASSERT_TRUE(reg.OpenKeyReadOnly(u"K"));
    EXPECT_EQ(reg.ReadString(u"v"), c.expected);
  }
}

// Without an open key the exact error code is left open and just has to be nonzero. A missing
// value gives size -1, which keeps it apart from a value that exists with 0 bytes.
TEST(UnicodeRegistry, MissingValueAndNoOpenKeyGiveNothing) {
  FakeRegistry fake;
  fake.keys[u"HKCU\\K"] = {};
  TUnicodeRegistry reg(kKeyRead, fake);
  EXPECT_EQ(reg.ReadString(u"v"), u"");
  EXPECT_NE(reg.LastError(), 0);
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"K"));
  EXPECT_EQ(reg.GetDataSize(u"v"), -1);
  EXPECT_EQ(reg.LastError(), FakeRegistry::kNotFound);
  EXPECT_EQ(reg.ReadString(u"v"), u"");
}

// The size query reports 6 bytes for "abc"; the value then becomes "abcdef" with 12, so the read
// gets kMoreData. The result is empty rather than a cut-off string.
TEST(UnicodeRegistry, ValueThatGrowsBetweenTheTwoQueriesGivesNothing) {
  FakeRegistry fake;
  fake.keys[u"HKCU\\K"][u"v"] = FakeRegistry::String(u"abc");
  fake.after_size_query = [&] { fake.keys[u"HKCU\\K"][u"v"] = FakeRegistry::String(u"abcdef"); };
  TUnicodeRegistry reg(kKeyRead, fake);
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"K"));
  EXPECT_EQ(reg.ReadString(u"v"), u"");
  EXPECT_EQ(reg.LastError(), FakeRegistry::kMoreData);

  char16_t buffer[4] = {};
  // Starts as String so that the check below proves the failed read has reset it to Unknown.
  TRegValueKind kind = TRegValueKind::String;
  // The longer value is already stored by now: 12 bytes do not fit the 8 of the buffer.
  EXPECT_EQ(reg.GetData(u"v", buffer, sizeof buffer, kind), 0);
  EXPECT_EQ(kind, TRegValueKind::Unknown);
}

// The size is that of the stored data, whatever the type: even the dword reports 5 bytes here. A
// type without a kind of its own gives Unknown, but its data is still delivered.
TEST(UnicodeRegistry, ReportsValueKindsAndSizes) {
  struct Case {
    uint32_t type;
    TRegValueKind kind;
  };
  const Case cases[] = {
      {kRegSz, TRegValueKind::String},       {kRegExpandSz, TRegValueKind::ExpandString},
      {kRegDword, TRegValueKind::Integer},   {kRegBinary, TRegValueKind::Binary},
      {kRegMultiSz, TRegValueKind::Unknown}, {0, TRegValueKind::Unknown},
      {11, TRegValueKind::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    FakeRegistry fake;
    fake.keys[u"HKCU\\K"][u"v"] = {c.type, {1, 2, 3, 4, 5}};
    TUnicodeRegistry reg(kKeyRead, fake);
    ASSERT_TRUE(reg.OpenKeyReadOnly(u"K"));
    TRegValueInfo info;
    ASSERT_TRUE(reg.GetDataInfo(u"v", info));
    EXPECT_EQ(info.Kind, c.kind);
    EXPECT_EQ(info.Size, 5u);
    uint8_t buffer[8] = {};
    TRegValueKind kind = TRegValueKind::Unknown;
    EXPECT_EQ(reg.GetData(u"v", buffer, sizeof buffer, kind), 5);
    EXPECT_EQ(kind, c.kind);
    // The last of the five bytes, which shows that the copy was complete.
    EXPECT_EQ(buffer[4], 5);
  }
}

}  // namespace
}  // namespace tarnwick
