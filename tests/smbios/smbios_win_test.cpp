/*
 * Runs the SMBIOS reader against the firmware table of the machine under test and checks it
 * against a second, direct firmware call. The fixture loads the optional API pointers once before
 * the first test, as the tests call through one of them. The first test holds what a usual machine
 * satisfies; the second compares exact versions and structure types, and skips outside Wine or for
 * a release without a record.
 */
#include "smbios/smbios.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/memory_stream.h"
#include "winapi/optional_apis.h"

namespace tarnwick {
namespace {

class SmbiosWinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadOptionalApis(); }
};

TEST_F(SmbiosWinTest, ReadsTheFirmwareTableAndFindsTheSystemStructure) {
  ASSERT_NE(GetSystemFirmwareTable, nullptr);
  TSMBIOSClient client;
  EXPECT_GE(client.RawHeader().MajorVersion, 2);
  ASSERT_TRUE(client.TableComplete());

  std::vector<uint8_t> types;
  for (const TSMBIOSTableDesc& desc : client.Tables()) {
    types.push_back(desc.Data[0]);
  }
  // Type 127 is the end-of-table structure of SMBIOS, so a walk that stopped early shows here.
  EXPECT_EQ(types.back(), 127);
  RecordProperty("types", ::testing::PrintToString(types));

  // Type 1 is System Information, and byte 1 of a structure is its length.
  const TSMBIOSTableDesc* system = client.FindStructure(1, 25);
  ASSERT_NE(system, nullptr);
  EXPECT_GE(system->Data[1], 25);  // UUID at offsets 8-23
  EXPECT_GE(system->Strings.size(), 1u);

  // The copy holds exactly what the firmware call gives after its header.
  const UINT n = GetSystemFirmwareTable(kSmbiosProviderSignature, 0, nullptr, 0);
  std::vector<uint8_t> raw(n);
  ASSERT_EQ(GetSystemFirmwareTable(kSmbiosProviderSignature, 0, raw.data(), n), n);
  // The raw data opens with an 8-byte header, so a result of 400 bytes leaves 392 for the stream.
  ASSERT_EQ(client.TableStream()->Size(), static_cast<int32_t>(n - 8));
  EXPECT_EQ(std::memcmp(client.TableStream()->Memory(), raw.data() + 8, n - 8), 0);
  EXPECT_EQ(client.RawHeader().Length, n - 8);
}

// Wine's own table, as each Wine release builds it.
struct WineTable {
  int wine_major;
  uint8_t major, minor;
  std::vector<uint8_t> types;
};

TEST_F(SmbiosWinTest, WineGivesTheTableOfItsRelease) {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one of Windows does not, so null means real
  // Windows.
  const auto wine_get_version = reinterpret_cast<const char*(__cdecl*)()>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
  if (wine_get_version == nullptr) {
    GTEST_SKIP() << "not running under Wine";
  }
  // atoi stops at the dot: "10.3" gives 10.
  const int wine_major = std::atoi(wine_get_version());
  const WineTable known[] = {
      {8, 2, 4, {0, 1, 3, 2, 32, 127}},      // Debian 12
      {10, 3, 0, {0, 1, 3, 2, 4, 32, 127}},  // Debian 13: a processor structure too
  };
  const WineTable* expected = nullptr;
  for (const WineTable& table : known) {
    if (table.wine_major == wine_major) {
      expected = &table;
    }
  }
  if (expected == nullptr) {
    GTEST_SKIP() << "no record of the table of Wine " << wine_get_version();
  }

  TSMBIOSClient client;
  EXPECT_EQ(client.RawHeader().MajorVersion, expected->major);
  EXPECT_EQ(client.RawHeader().MinorVersion, expected->minor);
  std::vector<uint8_t> types;
  for (const TSMBIOSTableDesc& desc : client.Tables()) {
    types.push_back(desc.Data[0]);
  }
  EXPECT_EQ(types, expected->types);
  const TSMBIOSTableDesc* system = client.FindStructure(1, 27);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->Data[1], 27);
}

}  // namespace
}  // namespace tarnwick
