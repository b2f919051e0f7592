/*
 * Checks the filled table against the running Windows. The suite loads it once, and the tests then
 * compare the global entries and loaded modules with direct system lookups or try them in live
 * calls. Expected paths are built here from GetSystemDirectoryW, apart from the loader's own
 * prefix code, so a mistake there shows up as a mismatch.
 */
#include "winapi/optional_apis.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/wide.h"

namespace tarnwick {
namespace {

std::wstring SystemDirectory() {
  // Zero-filled, so a failed call yields an empty string.
  wchar_t buffer[MAX_PATH] = {};
  ::GetSystemDirectoryW(buffer, MAX_PATH);
  return buffer;
}

// Finds a module only if it is already loaded from that full path and never loads one, so null
// means the table's load did not succeed. The index must be 0 to 9, as it goes straight into the
// array.
HMODULE LoadedSystemLibrary(int index) {
  return ::GetModuleHandleW((SystemDirectory() + L"\\" + W(kSystemLibraries[index])).c_str());
}

class OptionalApisWinTest : public ::testing::Test {
 protected:
  // Runs once, before the first test; the entries are process-wide globals, so every test sees the
  // same load.
  static void SetUpTestSuite() { LoadOptionalApis(); }
};

TEST_F(OptionalApisWinTest, EveryEntryIsTheExportOfItsSystemLibrary) {
  // Compares each typed entry with a direct lookup, which also shows that
  // the entries were filled in their declared order.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
// The ntdll case is split off first because kNtdllLoaded is 10, one past the end of
// kSystemLibraries. A missing library makes the expected address null, so its entries must be null
// too.
#define TARNWICK_CHECK_ENTRY(library, name, result, params)                                       \
  {                                                                                               \
    const HMODULE module = library == kNtdllLoaded ? ntdll : LoadedSystemLibrary(library);        \
    void* expected = module ? reinterpret_cast<void*>(::GetProcAddress(module, #name)) : nullptr; \
    EXPECT_EQ(reinterpret_cast<void*>(name), expected) << #name;                                  \
  }
  TARNWICK_OPTIONAL_APIS(TARNWICK_CHECK_ENTRY)
#undef TARNWICK_CHECK_ENTRY
}

TEST_F(OptionalApisWinTest, FirmwareTableAndProcessQueryAreResolved) {
  ASSERT_NE(GetSystemFirmwareTable, nullptr);
  // A null buffer of size 0 makes the call return the size it needs, which proves the pointer
  // works without an allocation.
  EXPECT_GT(GetSystemFirmwareTable(0x52534D42, 0, nullptr, 0), 8u);

  ASSERT_NE(ZwQueryInformationProcess, nullptr);
  PROCESS_BASIC_INFORMATION info = {};
  ULONG length = 0;
  // Asserted rather than expected, since info is read next and means nothing after a failure.
  ASSERT_EQ(ZwQueryInformationProcess(::GetCurrentProcess(), ProcessBasicInformation, &info,
                                      sizeof(info), &length),
            0);
  EXPECT_EQ(static_cast<DWORD>(info.UniqueProcessId), ::GetCurrentProcessId());
}

TEST_F(OptionalApisWinTest, LibrariesComeFromTheSystemDirectory) {
  for (int i = 0; i < kSystemLibraryCount; ++i) {
    const HMODULE module = LoadedSystemLibrary(i);
    if (module == nullptr) {
      continue;  // not present on this system
    }
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(module, path, MAX_PATH);
    const std::wstring expected = SystemDirectory() + L"\\" + W(kSystemLibraries[i]);
    // Compared without regard to case, because the loader's spelling of a path may differ from the
    // table's, as in Rasapi32.dll.
    EXPECT_EQ(::CompareStringOrdinal(path, -1, expected.c_str(), -1, TRUE), CSTR_EQUAL) << i;
  }
  // The libraries every Windows has.
  for (int i : {kKernel32, kShell32, kOle32, kShlwapi, kVersion, kAdvapi32, kUser32}) {
    // kShcore, kPsapi and kRasapi32 are left out, so their absence is only skipped in the loop
    // above.
    EXPECT_NE(LoadedSystemLibrary(i), nullptr) << i;
  }
}

TEST_F(OptionalApisWinTest, OtherSystemLibrariesLoadFromTheSystemDirectory) {
  // This name is not in kSystemLibraries, so the test covers the one-argument load rather than the
  // table fill.
  const HMODULE wininet = static_cast<HMODULE>(LoadSystemLibrary(u"wininet.dll"));
  ASSERT_NE(wininet, nullptr);
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(wininet, path, MAX_PATH);
  const std::wstring expected = SystemDirectory() + L"\\wininet.dll";
  EXPECT_EQ(::CompareStringOrdinal(path, -1, expected.c_str(), -1, TRUE), CSTR_EQUAL);
  EXPECT_EQ(LoadSystemLibrary(u"tarnwick-no-such-library.dll"), nullptr);
}

TEST_F(OptionalApisWinTest, ShcoreEntriesFollowItsAvailability) {
  const HMODULE shcore = LoadedSystemLibrary(kShcore);
  if (shcore == nullptr) {
    EXPECT_EQ(SetProcessDpiAwareness, nullptr);
    EXPECT_EQ(GetDpiForMonitor, nullptr);
  } else {
    EXPECT_EQ(reinterpret_cast<void*>(GetDpiForMonitor),
              reinterpret_cast<void*>(::GetProcAddress(shcore, "GetDpiForMonitor")));
    EXPECT_NE(GetDpiForMonitor, nullptr);
  }
  // Other entries do not depend on it.
  EXPECT_NE(GetNativeSystemInfo, nullptr);
  EXPECT_NE(VerQueryValueW, nullptr);
}

TEST_F(OptionalApisWinTest, LookupByIndexAndName) {
  EXPECT_EQ(GetSystemLibraryProc(kKernel32, u"GetSystemFirmwareTable"),
            reinterpret_cast<void*>(GetSystemFirmwareTable));
  EXPECT_EQ(GetSystemLibraryProc(kKernel32, u"TarnwickNoSuchExport"), nullptr);
  // Index 10 is also kNtdllLoaded, so lookup by index refuses ntdll as well as out-of-range
  // values.
  EXPECT_EQ(GetSystemLibraryProc(kSystemLibraryCount, u"GetSystemFirmwareTable"), nullptr);
  EXPECT_EQ(GetSystemLibraryProc(-1, u"GetSystemFirmwareTable"), nullptr);
}

TEST_F(OptionalApisWinTest, SecondStartUpKeepsTheTable) {
  auto* before = GetSystemFirmwareTable;
  // The fixture has already loaded the table, so this call takes the early return.
  LoadOptionalApis();
  EXPECT_EQ(GetSystemFirmwareTable, before);
}

}  // namespace
}  // namespace tarnwick
