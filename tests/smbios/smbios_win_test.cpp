#include "smbios/smbios.h"

#include <gtest/gtest.h>
#include <windows.h>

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
  EXPECT_EQ(types.back(), 127);
  RecordProperty("types", ::testing::PrintToString(types));

  const TSMBIOSTableDesc* system = client.FindStructure(1, 25);
  ASSERT_NE(system, nullptr);
  EXPECT_GE(system->Data[1], 25);  // UUID at offsets 8-23
  EXPECT_GE(system->Strings.size(), 1u);

  // The copy holds exactly what the firmware call gives after its header.
  const UINT n = GetSystemFirmwareTable(kSmbiosProviderSignature, 0, nullptr, 0);
  std::vector<uint8_t> raw(n);
  ASSERT_EQ(GetSystemFirmwareTable(kSmbiosProviderSignature, 0, raw.data(), n), n);
  ASSERT_EQ(client.TableStream()->Size(), static_cast<int32_t>(n - 8));
  EXPECT_EQ(std::memcmp(client.TableStream()->Memory(), raw.data() + 8, n - 8), 0);
  EXPECT_EQ(client.RawHeader().Length, n - 8);
}

TEST_F(SmbiosWinTest, WineGivesAVersion24TableOfSixStructures) {
  // Wine's own table: types 0, 1, 3, 2, 32, 127.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    GTEST_SKIP() << "not running under Wine";
  }
  TSMBIOSClient client;
  EXPECT_EQ(client.RawHeader().MajorVersion, 2);
  EXPECT_EQ(client.RawHeader().MinorVersion, 4);
  std::vector<uint8_t> types;
  for (const TSMBIOSTableDesc& desc : client.Tables()) {
    types.push_back(desc.Data[0]);
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{0, 1, 3, 2, 32, 127}));
  const TSMBIOSTableDesc* system = client.FindStructure(1, 27);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->Data[1], 27);
}

}  // namespace
}  // namespace tarnwick
