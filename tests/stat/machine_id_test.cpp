// Machine identifiers over fake sources: GUID text, the fold, the registry
// reads, the system drive, the hardware UUID sources and the caches.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <set>
#include <stdexcept>

#include "registry/fake_registry.h"
#include "stat/machine_id.h"

namespace tarnwick {
namespace {

using testing::FakeRegistry;

constexpr char16_t kCryptography[] = u"SOFTWARE\\Microsoft\\Cryptography";
// The worked example: machine GUID, volume serial and hardware UUID.
constexpr char16_t kMachineGuid[] = u"a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f5061";
// User ids are written as unsigned decimals of xor-ed 64-bit values. The machine GUID folds to
// 0x26A8145089EDC949; xor with this serial gives 0x26A81450D797588D, which is kUserIdWithSerial.
constexpr uint32_t kSerial = 0x5E7A91C4;
constexpr char16_t kUserIdWithSerial[] = u"2785498706975611021";
constexpr char16_t kUserIdWithoutSerial[] = u"2785498705672653129";
// The hardware UUID folds to 0xB9B9E983DA2D91A1. Xor with the user id that includes the serial
// gives 0x9F11FDD30DBAC92C, which is this number.
constexpr char16_t kUserId2[] = u"11462221609544894764";
constexpr char16_t kHardwareUuid[] = u"6B8D0E2F-3A41-4C5D-8E9F-A0B1C2D3E4F5";

// A System Information structure of 27 bytes holding the example UUID.
std::vector<uint8_t> SystemInformation(std::vector<uint8_t> uuid) {
  // Type 1, length 27, a little-endian handle and four string numbers fill the first 8 bytes, so
  // the UUID lands at offsets 8 to 23. The resize pads the rest with zeros and would also cut a
  // UUID that is too long.
  std::vector<uint8_t> s = {1, 27, 0x01, 0x00, 1, 2, 3, 4};
  s.insert(s.end(), uuid.begin(), uuid.end());
  s.resize(27, 0);
  return s;
}
// The first three fields are stored with the low byte first, so 6B8D0E2F becomes 2f 0e 8d 6b; the
// last eight bytes stand in text order.
const std::vector<uint8_t> kExampleUuidBytes = {0x2f, 0x0e, 0x8d, 0x6b, 0x41, 0x3a, 0x5d, 0x4c,
                                                0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};

// By default this is a machine where nothing can be found; a test fills in the sources it needs.
// Calls are counted or recorded, which lets tests tell a cached answer from a fresh one that
// happens to be equal.
class FakeSources : public IMachineIdSources {
 public:
  FakeRegistry registry;
  std::map<std::u16string, std::u16string> env;
  std::optional<uint32_t> serial;
  std::vector<std::u16string> env_reads;
  std::vector<std::u16string> volume_roots;
  std::vector<uint8_t> system_information;
  bool firmware_throws = false;
  int firmware_reads = 0;
  // The code the console capture gives when no process was started.
  int32_t command_result = -2;
  std::u16string command_output;
  bool command_throws = false;
  int command_runs = 0;

  IRegistryApi& Registry() override { return registry; }
  std::u16string GetEnvVar(const std::u16string& name) override {
    env_reads.push_back(name);
    // An unset variable and an empty one look the same to the caller.
    auto it = env.find(name);
    return it == env.end() ? u"" : it->second;
  }
  bool GetVolumeSerial(const std::u16string& root, uint32_t& value) override {
    volume_roots.push_back(root);
    // On failure the caller's value is left untouched, so the code under test must go by the
    // result.
    if (serial) {
      value = *serial;
    }
    return serial.has_value();
  }
  std::vector<uint8_t> ReadSystemInformation() override {
    // Counted before the throw, so failed attempts show up in the counts too.
    ++firmware_reads;
    if (firmware_throws) {
      throw std::bad_alloc();
    }
    return system_information;
  }
  int32_t RunUuidCommand(std::u16string& output) override {
    ++command_runs;
    if (command_throws) {
      throw std::runtime_error("stream");
    }
    // Any other result clears the text, so command_output reaches the caller with result 0 alone.
    output = command_result == 0 ? command_output : u"";
    return command_result;
  }

  // HKLM names the default registry view and HKLM64 the 64-bit one. The text is stored as given,
  // without adding braces.
  void SetMachineGuid(FakeRegistry::Value value, const char16_t* root = u"HKLM") {
    registry.keys[std::u16string(root) + u"\\" + kCryptography][u"MachineGuid"] = value;
  }
  // Rights of the open calls made so far.
  std::vector<uint32_t> OpenRights() const {
    // Gives the access masks in call order, which shows both the views that were asked and the
    // retries with lesser rights.
    std::vector<uint32_t> rights;
    for (const auto& call : registry.opens) {
      rights.push_back(call.rights);
    }
    return rights;
  }
};

class MachineIdTest : public ::testing::Test {
 protected:
  // The sources pointer and the caches outlive a test, so they are reset on both sides of it.
  // TearDown detaches the fake before the fixture destroys it; otherwise the pointer would refer
  // to a dead object.
  void SetUp() override {
    ReleaseMachineIdState();
    SetMachineIdSources(&fake_);
  }
  void TearDown() override {
    SetMachineIdSources(nullptr);
    ReleaseMachineIdState();
  }
  FakeSources fake_;
};

// The parser wants braces, while the registry value and the command's text come without them.
std::u16string Braced(std::u16string_view text) {
  return u"{" + std::u16string(text) + u"}";
}

TEST(GuidText, ParsesAndFormatsTheBracedForm) {
  const auto guid = ParseGuidText(Braced(kMachineGuid));
  ASSERT_TRUE(guid);
  // Stored as in memory: a4f1c2d3, 5b6e and 47f8 have their low byte first, the last eight bytes
  // follow the text.
  const TGUID expected{{0xd3, 0xc2, 0xf1, 0xa4, 0x6e, 0x5b, 0xf8, 0x47, 0x9a, 0x0b, 0x1c, 0x2d,
                        0x3e, 0x4f, 0x50, 0x61}};
  EXPECT_EQ(*guid, expected);
  EXPECT_EQ(GuidToText(expected), u"{A4F1C2D3-5B6E-47F8-9A0B-1C2D3E4F5061}");
  EXPECT_EQ(ParseGuidText(GuidToText(expected)), expected);
  EXPECT_EQ(GuidToText(FallbackMachineGuid()), u"{00000001-0000-0000-0000-000000000000}");
  // Upper and lower case digits are the same; character 38 is not examined.
  EXPECT_EQ(ParseGuidText(u"{A4F1C2D3-5B6E-47F8-9A0B-1C2D3E4F5061}"), expected);
  EXPECT_EQ(ParseGuidText(u"{a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f5061)"), expected);
}

TEST(GuidText, RejectsEverythingElse) {
  // The length must be exactly 38, the dashes must be in their places and the rest must be plain
  // hex digits. The blank and "0x" cases would slip past a general number parser. The string with
  // an embedded null is given its length, as it would otherwise end there, and its literal is
  // split so that \0 and 1 are not read as one octal escape.
  const std::u16string bad[] = {
      u"",
      u"a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f5061",
      u"{a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f506}",
      u"{a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f50611}",
      u"{{a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f5061}}",
      u"(a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f5061}",
      u"{a4f1c2d3-5b6e-47f8-9a0b+1c2d3e4f5061}",
      u"{a4f1c2d35-b6e-47f8-9a0b-1c2d3e4f5061}",
      u"{a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f506g}",
      u"{ a4f1c2d-5b6e-47f8-9a0b-1c2d3e4f5061}",
      u"{0x f1c2d-5b6e-47f8-9a0b-1c2d3e4f5061}",
      u"{a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f50\uFF11\uFF12}",  // full-width digits
      std::u16string(u"{a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f50\0"
                     u"1}",
                     38),
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(ParseGuidText(text)) << text.size();
  }
}

TEST(GuidText, FoldsAndWritesUnsignedDecimal) {
  // The fold is the xor of the two halves, each read as a little-endian 64-bit number:
  // 0x47F85B6EA4F1C2D3 xor 0x61504F3E2D1C0B9A.
  EXPECT_EQ(FoldGuid(*ParseGuidText(Braced(kMachineGuid))), 0x26A8145089EDC949u);
  EXPECT_EQ(FoldGuid(FallbackMachineGuid()), 1u);
  TGUID all_ff;
  all_ff.bytes.fill(0xFF);
  // Equal halves cancel out, so a GUID other than zero can fold to 0 as well.
  EXPECT_EQ(FoldGuid(all_ff), 0u);
  EXPECT_EQ(FoldGuid(TGUID{}), 0u);

  EXPECT_EQ(UInt64ToDecimal(0), u"0");
  EXPECT_EQ(UInt64ToDecimal(1585091013), u"1585091013");
  // The top bit is set here; a signed conversion would print a minus sign.
  EXPECT_EQ(UInt64ToDecimal(0x8000000000000000u), u"9223372036854775808");
  EXPECT_EQ(UInt64ToDecimal(~0ull), u"18446744073709551615");
}

TEST_F(MachineIdTest, WorkedExampleWithAndWithoutVolumeSerial) {
  fake_.SetMachineGuid(FakeRegistry::String(kMachineGuid));
  fake_.serial = kSerial;
  EXPECT_EQ(GetUserId(), kUserIdWithSerial);

  // Without this the cached id would be returned and the change of the sources would go unseen.
  ReleaseMachineIdState();
  // A serial that cannot be read leaves the bare fold as the id.
  fake_.serial.reset();
  EXPECT_EQ(GetUserId(), kUserIdWithoutSerial);

  // Digits in upper case give the same value.
  ReleaseMachineIdState();
  fake_.SetMachineGuid(FakeRegistry::String(u"A4F1C2D3-5B6E-47F8-9A0B-1C2D3E4F5061"));
  EXPECT_EQ(GetUserId(), kUserIdWithoutSerial);
}

TEST_F(MachineIdTest, MissingMachineGuidFallsBackToOne) {
  fake_.serial = kSerial;
  // The fallback GUID folds to 1, and 1 xor 0x5E7A91C4 is 0x5E7A91C5, in decimal 1585091013.
  EXPECT_EQ(GetUserId(), u"1585091013");
  ReleaseMachineIdState();
  fake_.serial.reset();
  EXPECT_EQ(GetUserId(), u"1");
}

TEST_F(MachineIdTest, DefaultViewValueIsTheOnlyReadWhenItHasText) {
  fake_.SetMachineGuid(FakeRegistry::String(kMachineGuid));
  // A different GUID in the other view, so that reading it by mistake would change the fold.
  fake_.SetMachineGuid(FakeRegistry::String(u"00000000-0000-0000-0000-000000000002"), u"HKLM64");
  EXPECT_EQ(FoldGuid(GetMachineGuid()), 0x26A8145089EDC949u);
  // 0x20019 is KEY_READ. One entry means that the first open succeeded and that no other view was
  // tried.
  EXPECT_EQ(fake_.OpenRights(), std::vector<uint32_t>{0x20019});
  ASSERT_EQ(fake_.registry.opens.size(), 1u);
  EXPECT_EQ(fake_.registry.opens[0].base, HKeyLocalMachine());
  EXPECT_EQ(fake_.registry.opens[0].path, kCryptography);
  EXPECT_TRUE(fake_.registry.open_keys.empty());
}

// An open is tried with KEY_READ, then 0x20009, then KEY_QUERY_VALUE alone (0x0001). The 64-bit
// view uses the same masks with KEY_WOW64_64KEY (0x0100) added, and here its first attempt
// succeeds.
TEST_F(MachineIdTest, SixtyFourBitViewIsReadOnlyAfterAnEmptyFirstRead) {
  fake_.SetMachineGuid(FakeRegistry::String(kMachineGuid), u"HKLM64");
  EXPECT_EQ(FoldGuid(GetMachineGuid()), 0x26A8145089EDC949u);
  // The default view lacks the key: all three rights fail there first.
  EXPECT_EQ(fake_.OpenRights(), (std::vector<uint32_t>{0x20019, 0x20009, 0x0001, 0x20119}));
  EXPECT_TRUE(fake_.registry.open_keys.empty());
}

// The second view is asked when the first yields no text, not when its text is bad. The braced
// value fails because another pair of braces is put around it, which makes 40 characters. The
// binary value has 72 bytes, the size of 36 UTF-16 units, so its type must be what rules it out.
TEST_F(MachineIdTest, MachineGuidValuesThatAreNotUsed) {
  struct Case {
    const char* what;
    FakeRegistry::Value value;
    bool second_read;
  };
  const Case cases[] = {
      // Text that fails to parse: no second read, the fallback GUID.
      {"braced", FakeRegistry::String(Braced(kMachineGuid)), false},
      {"blanks around", FakeRegistry::String(u" a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f5061 "), false},
      {"35 characters", FakeRegistry::String(u"a4f1c2d3-5b6e-47f8-9a0b-1c2d3e4f506"), false},
      // Nothing readable as a string: the 64-bit view is asked (and is empty).
      {"empty string", FakeRegistry::String(u""), true},
      {"dword", FakeRegistry::Bytes(kRegDword, {1, 0, 0, 0}), true},
      {"binary", FakeRegistry::Bytes(kRegBinary, std::vector<uint8_t>(72, 0x30)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSources fake;
    fake.SetMachineGuid(c.value);
    // There is no release between the cases: GetMachineGuid is not cached, and each case expects
    // opens of its own. The fixture's fake is put back before this local one goes out of scope.
    SetMachineIdSources(&fake);
    EXPECT_EQ(GetMachineGuid(), FallbackMachineGuid());
    // The 64-bit view lacks the key: its read tries all three rights.
    const std::vector<uint32_t> expected =
        c.second_read ? std::vector<uint32_t>{0x20019, 0x20119, 0x20109, 0x0101}
                      : std::vector<uint32_t>{0x20019};
    EXPECT_EQ(fake.OpenRights(), expected);
    SetMachineIdSources(&fake_);
  }
}

TEST_F(MachineIdTest, RegistryReadThatThrowsGivesTheFallbackGuid) {
  // Out of memory while the value's buffer is sized, in the default view's
  // read or in the 64-bit view's: user_id is 1 xor the serial, and the key is
  // closed on the way out.
  for (const char16_t* root : {u"HKLM", u"HKLM64"}) {
    // Index 4 is the terminator of "HKLM" and the '6' of "HKLM64", so it is within both strings.
    SCOPED_TRACE(root[4] == u'6' ? "64-bit view" : "default view");
    ReleaseMachineIdState();
    FakeSources fake;
    fake.SetMachineGuid(FakeRegistry::String(kMachineGuid), root);
    // The hook runs between the query for the size and the read of the data, while the key is
    // open.
    fake.registry.after_size_query = [] { throw std::bad_alloc(); };
    fake.serial = kSerial;
    SetMachineIdSources(&fake);
    EXPECT_EQ(GetUserId(), u"1585091013");
    EXPECT_TRUE(fake.registry.open_keys.empty());
    SetMachineIdSources(&fake_);
  }
}

TEST_F(MachineIdTest, ExpandStringIsReadUnexpanded) {
  // The value may also be of type REG_EXPAND_SZ; its text is used as stored. The fake has no
  // serial, hence the bare fold.
  fake_.SetMachineGuid(FakeRegistry::String(kMachineGuid, kRegExpandSz));
  EXPECT_EQ(GetUserId(), kUserIdWithoutSerial);
}

TEST_F(MachineIdTest, SystemDriveRootFromTheEnvironment) {
  struct Case {
    std::optional<std::u16string> env;
    std::u16string root;
  };
  // An unset or empty variable gives "c:\". Otherwise a backslash is added if the text does not
  // end in one; nothing checks that it names a drive root, as the last case shows.
  const Case cases[] = {
      {std::nullopt, u"c:\\"},
      {u"", u"c:\\"},
      {u"C:", u"C:\\"},
      {u"D:\\", u"D:\\"},
      {u"C:\\Windows", u"C:\\Windows\\"},
  };
  for (const Case& c : cases) {
    FakeSources fake;
    if (c.env) {
      fake.env[u"SystemDrive"] = *c.env;
    }
    SetMachineIdSources(&fake);
    ReleaseMachineIdState();
    // Called for what it does to the fake: the id needs the volume serial, and that needs the
    // drive root. One environment read in each case also shows that a release forgets the root.
    GetUserId();
    EXPECT_EQ(fake.env_reads, std::vector<std::u16string>{u"SystemDrive"});
    EXPECT_EQ(fake.volume_roots, std::vector<std::u16string>{c.root});
    // The root is kept once found.
    EXPECT_EQ(GetSystemDrive(), c.root);
    EXPECT_EQ(fake.env_reads.size(), 1u);
  }
}

TEST_F(MachineIdTest, UserIdIsCachedUnlessItIsZero) {
  fake_.SetMachineGuid(FakeRegistry::String(kMachineGuid));
  fake_.serial = kSerial;
  EXPECT_EQ(GetUserId(), kUserIdWithSerial);
  const size_t opens = fake_.registry.opens.size();
  EXPECT_EQ(GetUserId(), kUserIdWithSerial);
  EXPECT_EQ(fake_.registry.opens.size(), opens);
  EXPECT_EQ(fake_.volume_roots.size(), 1u);

  // A GUID whose fold equals the serial gives 0, which is worked out anew.
  ReleaseMachineIdState();
  fake_.registry.opens.clear();
  // The first field fills the low 32 bits of the fold, so the fold is 0x5E7A91C4 and xor with the
  // serial leaves 0.
  fake_.SetMachineGuid(FakeRegistry::String(u"5e7a91c4-0000-0000-0000-000000000000"));
  EXPECT_EQ(GetUserId(), u"0");
  EXPECT_EQ(GetUserId(), u"0");
  // Two calls with one open each, counted from the clear above. The volume list was not cleared,
  // so its 3 is one read from before plus two.
  EXPECT_EQ(fake_.registry.opens.size(), 2u);
  EXPECT_EQ(fake_.volume_roots.size(), 3u);
}

TEST_F(MachineIdTest, HardwareUuidFromTheFirmwareStructure) {
  fake_.SetMachineGuid(FakeRegistry::String(kMachineGuid));
  fake_.serial = kSerial;
  fake_.system_information = SystemInformation(kExampleUuidBytes);
  // The command would succeed too, with another UUID, so a wrong choice of source changes the
  // result.
  fake_.command_result = 0;
  fake_.command_output = u"UUID\r\r\n00000000-0000-0000-0000-000000000009\r\r\n";
  EXPECT_EQ(GetUserId2(), kUserId2);
  EXPECT_EQ(fake_.command_runs, 0);

  // Cached: neither source, nor the registry, is asked again.
  const size_t opens = fake_.registry.opens.size();
  EXPECT_EQ(GetUserId2(), kUserId2);
  EXPECT_EQ(fake_.firmware_reads, 1);
  EXPECT_EQ(fake_.registry.opens.size(), opens);
}

TEST_F(MachineIdTest, FirmwareUuidsThatFoldToZeroLeaveUserIdAlone) {
  // A UUID of all zeros or all ones folds to 0 and xor leaves the user id as it was. The structure
  // still counts as found, so the command is not run.
  for (uint8_t fill : {0x00, 0xFF}) {
    ReleaseMachineIdState();
    fake_.SetMachineGuid(FakeRegistry::String(kMachineGuid));
    fake_.serial = kSerial;
    fake_.system_information = SystemInformation(std::vector<uint8_t>(16, fill));
    EXPECT_EQ(GetUserId2(), kUserIdWithSerial);
    EXPECT_EQ(fake_.command_runs, 0);
  }
}

TEST_F(MachineIdTest, HardwareUuidFromTheCommandWhenTheFirmwareHasNone) {
  struct Case {
    const char* what;
    std::u16string output;
    bool found;
  };
  const std::u16string uuid = kHardwareUuid;
  // After the "UUID" header the rest is trimmed at both ends and then cut at the first line break.
  // Blanks before an inner break therefore stay and spoil the parse, while those at the very end
  // do not matter. Without an upper-case header the whole output is taken untouched, so even one
  // line break makes it fail.
  const Case cases[] = {
      {"header, blanks and line breaks", u"UUID  \r\r\n" + uuid + u"  \r\r\n\r\r\n", true},
      {"lower-case digits", u"UUID\r\r\n6b8d0e2f-3a41-4c5d-8e9f-a0b1c2d3e4f5\r\r\n", true},
      {"two lines, no blanks", u"UUID\r\n" + uuid + u"\r\n11111111-2222-3333-4444-555555555555\r\n",
       true},
      {"two lines, blanks before the break",
       u"UUID\r\n" + uuid + u"  \r\n11111111-2222-3333-4444-555555555555\r\n", false},
      {"header later in the output", u"Node,x\r\nUUID \t\r\n" + uuid, true},
      {"no header, just the UUID", uuid, true},
      {"no header, with a line break", uuid + u"\r\n", false},
      {"lower-case header", u"uuid\r\n" + uuid + u"\r\n", false},
      {"empty output", u"", false},
      {"header only", u"UUID\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseMachineIdState();
    FakeSources fake;
    fake.SetMachineGuid(FakeRegistry::String(kMachineGuid));
    fake.serial = kSerial;
    fake.command_result = 0;
    fake.command_output = c.output;
    SetMachineIdSources(&fake);
    // A text that does not parse leaves the user id with nothing mixed in.
    EXPECT_EQ(GetUserId2(), c.found ? kUserId2 : kUserIdWithSerial);
    EXPECT_EQ(fake.firmware_reads, 1);
    EXPECT_EQ(fake.command_runs, 1);
    SetMachineIdSources(&fake_);
  }
}

TEST(CommandOutput, TextTakenAsTheHardwareUuid) {
  // The rest is "\r\n AB \r\n"; trimming leaves "AB", which then gets its braces.
  EXPECT_EQ(UuidTextFromCommandOutput(u"UUID\r\n AB \r\n"), u"{AB}");
  // Trimming reaches only the ends, so "AB \r\nCD" is cut at the break and keeps its blank.
  EXPECT_EQ(UuidTextFromCommandOutput(u"UUID\r\nAB \r\nCD\r\n"), u"{AB }");
  // No header: nothing is trimmed or cut.
  EXPECT_EQ(UuidTextFromCommandOutput(u" x \r\n"), u"{ x \r\n}");
  EXPECT_EQ(UuidTextFromCommandOutput(u"UUID"), u"{}");
}

TEST_F(MachineIdTest, FailingSourcesGiveUserIdUnchanged) {
  struct Case {
    const char* what;
    std::vector<uint8_t> structure;
    bool firmware_throws;
    int32_t command_result;
    bool command_throws;
  };
  // In these cases the firmware gives no UUID, even when it throws, and the command is then tried
  // once. The last structure claims 27 bytes but has 9, so the actual size must be checked before
  // the UUID is read.
  const Case cases[] = {
      {"no structure, command not found", {}, false, -2, false},
      {"command exits with 1", {}, false, 1, false},
      {"command wait failed", {}, false, -1, false},
      {"firmware out of memory", {}, true, -2, false},
      {"command stream error", {}, false, 0, true},
      {"structure too short for a UUID", {1, 27, 0, 0, 1, 2, 3, 4, 5}, false, -2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseMachineIdState();
    FakeSources fake;
    fake.SetMachineGuid(FakeRegistry::String(kMachineGuid));
    fake.serial = kSerial;
    fake.system_information = c.structure;
    fake.firmware_throws = c.firmware_throws;
    fake.command_result = c.command_result;
    // A valid UUID in every case, so that using it despite a failure would change the id. The fake
    // hands it over with result 0 alone, and throws before it does so in the stream error case.
    fake.command_output = kHardwareUuid;
    fake.command_throws = c.command_throws;
    SetMachineIdSources(&fake);
    EXPECT_EQ(GetUserId2(), kUserIdWithSerial);
    EXPECT_EQ(fake.command_runs, 1);
    SetMachineIdSources(&fake_);
  }
}

TEST_F(MachineIdTest, ZeroUserId2IsComputedAgainButSourcesKeepTheirText) {
  // Fallback GUID (fold 1) and serial 1: user_id is 0. The command's text
  // does not parse, so user_id2 is 0 as well.
  fake_.serial = 1;
  // Result 0 makes the command's text the answer to keep, even though it does not parse. That is
  // why the second call below asks neither source again.
  fake_.command_result = 0;
  fake_.command_output = u"UUID\r\nnot a uuid\r\n";
  EXPECT_EQ(GetUserId2(), u"0");
  EXPECT_EQ(GetUserId2(), u"0");
  EXPECT_EQ(fake_.firmware_reads, 1);
  EXPECT_EQ(fake_.command_runs, 1);
  // user_id, also 0, was worked out on each call.
  EXPECT_EQ(fake_.volume_roots.size(), 2u);
}

TEST_F(MachineIdTest, FailedCommandIsRunAgainOnlyWhileUserId2IsZero) {
  fake_.serial = 1;
  // A command that exits with 1 leaves no text to keep. While the id is 0 each call starts from
  // the beginning, firmware first.
  fake_.command_result = 1;
  EXPECT_EQ(GetUserId2(), u"0");
  EXPECT_EQ(GetUserId2(), u"0");
  EXPECT_EQ(fake_.firmware_reads, 2);
  EXPECT_EQ(fake_.command_runs, 2);

  ReleaseMachineIdState();
  // 1 xor 2 is 3. An id other than 0 is cached, so the failed command is not repeated: one more
  // run, 3 in total.
  fake_.serial = 2;
  EXPECT_EQ(GetUserId2(), u"3");
  EXPECT_EQ(GetUserId2(), u"3");
  EXPECT_EQ(fake_.command_runs, 3);
}

TEST(SystemProgram, LooksOnlyInSystemFoldersAndAbsolutePathEntries) {
  struct Case {
    const char* what;
    std::u16string path;
    std::set<std::u16string> existing;
    std::u16string found;
  };
  // One folder comes without a closing backslash and the other with it; the joined paths must have
  // exactly one either way.
  const std::u16string sys = u"C:\\Windows\\system32";
  const std::u16string win = u"C:\\Windows\\";
  // The files of the skipped entries are listed as existing, so picking one would show. Entries
  // such as "C:rel" and "\rooted" look absolute but depend on the current drive or directory.
  // Quotes around an entry are removed.
  const Case cases[] = {
      {"system folder first",
       u"D:\\tools",
       {u"C:\\Windows\\system32\\wmic.exe", u"C:\\Windows\\wmic.exe", u"D:\\tools\\wmic.exe"},
       u"C:\\Windows\\system32\\wmic.exe"},
      {"then the Windows folder",
       u"D:\\tools",
       {u"C:\\Windows\\wmic.exe", u"D:\\tools\\wmic.exe"},
       u"C:\\Windows\\wmic.exe"},
      {"then absolute PATH folders in order",
       u".;bin;C:rel;\\rooted;;\"E:\\Quoted Dir\";D:\\tools\\",
       {u".\\wmic.exe", u"bin\\wmic.exe", u"C:rel\\wmic.exe", u"\\rooted\\wmic.exe",
        u"E:\\Quoted Dir\\wmic.exe", u"D:\\tools\\wmic.exe"},
       u"E:\\Quoted Dir\\wmic.exe"},
      {"UNC folder",
       u"\\\\server\\share\\bin",
       {u"\\\\server\\share\\bin\\wmic.exe"},
       u"\\\\server\\share\\bin\\wmic.exe"},
      {"relative entries only",
       u".;..\\x;wbem",
       {u".\\wmic.exe", u"wmic.exe", u"wbem\\wmic.exe"},
       u""},
      {"nowhere", u"", {}, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda captures nothing; the set of existing files comes in through the context pointer.
    // The cast below drops const for that void* parameter, and the set is only read.
    auto exists = [](const std::u16string& p, void* context) {
      return static_cast<const std::set<std::u16string>*>(context)->count(p) > 0;
    };
    EXPECT_EQ(FindSystemProgram(u"wmic.exe", sys, win, c.path, {}, exists,
                                const_cast<std::set<std::u16string>*>(&c.existing)),
              c.found);
  }
}

TEST(SystemProgram, PathEntriesNamingTheOwnFolderOrTheCurrentDirectoryAreSkipped) {
  // Own folder and current directory (on a share); every file exists, so the
  // first PATH entry that is searched wins over D:\tools.
  const std::vector<std::u16string> skipped = {u"C:\\Apps\\Tarnwick", u"\\\\srv\\share\\work\\"};
  struct Case {
    std::u16string entry;
    bool skipped;
  };
  const Case cases[] = {
      {u"C:\\Apps\\Tarnwick", true},
      {u"C:\\Apps\\Tarnwick\\", true},
      {u"c:\\APPS\\tarnwick", true},
      {u"\"C:\\Apps\\Tarnwick\"", true},
      {u"C:/Apps/Tarnwick/", true},
      {u"C:\\Apps\\\\Tarnwick\\\\", true},
      {u"C:\\Apps\\.\\Tarnwick\\.", true},
      {u"C:\\Apps\\Old\\..\\Tarnwick", true},
      {u"C:\\Apps\\Tarnwick. ", true},
      {u"\\\\?\\C:\\Apps\\Tarnwick", true},
      {u"\\\\srv\\share\\work", true},
      {u"//SRV/Share/Work/", true},
      {u"\\\\?\\UNC\\srv\\share\\work", true},
      // Other folders, however close, are searched.
      {u"C:\\Apps\\Tarnwick2", false},
      {u"C:\\Apps\\Tarnwick\\bin", false},
      {u"C:\\Apps", false},
      {u"D:\\Apps\\Tarnwick", false},
      {u"\\\\srv\\share\\work\\..", false},
      {u"\\\\srv2\\share\\work", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry.begin(), c.entry.end()));
    auto exists = [](const std::u16string&, void*) { return true; };
    // The system and Windows folders are empty, which leaves PATH. As every file exists, D:\tools
    // can win only if the entry before it was skipped.
    const std::u16string found =
        FindSystemProgram(u"wmic.exe", u"", u"", c.entry + u";D:\\tools", skipped, exists, nullptr);
    EXPECT_EQ(found == u"D:\\tools\\wmic.exe", c.skipped)
        << std::string(found.begin(), found.end());
  }
}

TEST_F(MachineIdTest, OffWindowsTheSystemSourcesGiveTheFallbackValues) {
#ifndef _WIN32
  // Null selects the system sources in place of the fixture's fake. With no registry value and no
  // serial the id is the fold of the fallback GUID, 1, and no hardware UUID changes it. On Windows
  // the test has no body, as real values differ from machine to machine.
  SetMachineIdSources(nullptr);
  EXPECT_EQ(GetUserId(), u"1");
  EXPECT_EQ(GetUserId2(), u"1");
#endif
}

}  // namespace
}  // namespace tarnwick
