/*
 * Checks how a table of optional Windows functions is filled from system libraries, using a fake
 * loader in place of the real one. The loader records the paths, flags and module requests it gets
 * and hands out addresses that are unique per module and export name. A test sets what is missing,
 * fills the table, and compares its entries with the addresses the loader would give. Other tests
 * cover the directory prefix, the choice of load flags and lookups by library index.
 */
#include "winapi/optional_apis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

TEST(SystemDirectoryPrefixTest, AddsExactlyOneBackslashUnlessEmpty) {
  const struct {
    std::u16string directory;
    std::u16string prefix;
  } cases[] = {
      {u"C:\\windows\\system32", u"C:\\windows\\system32\\"},
      {u"C:\\windows\\system32\\", u"C:\\windows\\system32\\"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    // The buffer is longer than any of the paths and filled with zeros, so each copied path is
    // terminated.
    std::vector<char16_t> buffer(1024, 0);
    std::copy(c.directory.begin(), c.directory.end(), buffer.begin());
    EXPECT_EQ(SystemDirectoryPrefix(buffer.data(), buffer.size()), c.prefix);
  }
}

TEST(SystemDirectoryPrefixTest, StopsAtFirstZeroOrAtTheBufferEnd) {
  const char16_t cut[] = u"C:\\a\0junk";
  // The size passed covers the text after the embedded zero too, so only stopping at that zero
  // gives the right prefix.
  EXPECT_EQ(SystemDirectoryPrefix(cut, std::size(cut)), u"C:\\a\\");
  const char16_t full[3] = {u'C', u':', u'x'};  // no terminator at all
  // With no zero in the buffer, the length is the only thing that ends the scan.
  EXPECT_EQ(SystemDirectoryPrefix(full, 3), u"C:x\\");
}

// Modules are the addresses of their names' strings in `modules_`; exports
// are looked up in a per-module set.
class FakeLoader final : public OptionalApiLoader {
 public:
  std::u16string prefix = u"C:\\sys\\";
  bool has_set_default_dll_directories = true;
  std::set<std::u16string> missing_libraries;
  bool ntdll_loaded = true;
  std::set<std::string> missing_exports;

  std::vector<std::u16string> loaded_paths;
  std::set<uint32_t> load_flags;
  std::vector<std::u16string> module_handle_requests;

  std::u16string SystemDirectoryPrefix() override { return prefix; }
  bool HasSetDefaultDllDirectories() override { return has_set_default_dll_directories; }
  void* LoadLibraryFullPath(const std::u16string& path, uint32_t flags) override {
    // Recorded before the missing check, so loaded_paths lists attempts, including those that
    // fail.
    loaded_paths.push_back(path);
    load_flags.insert(flags);
    // Missing libraries are named without a directory. For a path with no backslash, npos + 1
    // wraps to 0 and the whole string is the name.
    const std::u16string name = path.substr(path.rfind(u'\\') + 1);
    if (missing_libraries.count(name) != 0) {
      return nullptr;
    }
    return Module(path);
  }
  void* LoadedModule(const char16_t* name) override {
    module_handle_requests.push_back(name);
    // Keyed by the bare name, while loaded libraries are keyed by full path, so the two kinds
    // never share an address.
    return ntdll_loaded ? Module(name) : nullptr;
  }
  void* ProcAddress(void* module, const char* name) override {
    if (missing_exports.count(name) != 0) {
      return nullptr;
    }
    // The entry is created on first request. Map nodes do not move when others are added, so
    // addresses given out earlier stay valid.
    return &exports_[{module, name}];
  }

  void* Module(const std::u16string& name) { return &modules_[name]; }
  // Gives the address ProcAddress returns for this pair, without regard to missing_exports.
  void* Export(const std::u16string& module, const std::string& name) {
    return &exports_[{Module(module), name}];
  }

 private:
  std::map<std::u16string, int> modules_;
  std::map<std::pair<void*, std::string>, int> exports_;
};

std::u16string EntryName(size_t i) {
  return kOptionalApis[i].name;
}

// Copies unit by unit, which suits only ASCII text such as the table's names in failure messages.
std::string Narrow(const std::u16string& s) {
  return std::string(s.begin(), s.end());
}

size_t EntryIndex(const std::u16string& name) {
  for (size_t i = 0; i < kOptionalApiCount; ++i) {
    if (EntryName(i) == name) {
      return i;
    }
  }
  ADD_FAILURE() << "no entry " << Narrow(name);
  // The failure is already recorded; 0 is returned so that the caller still has an index inside
  // the table.
  return 0;
}

TEST(OptionalApiTableTest, LoadsEveryLibraryByFullPathAndResolvesFromIt) {
  FakeLoader loader;
  OptionalApiTable table;
  FillOptionalApiTable(loader, table);

  // The match is ordered and complete: a library loaded twice, in another order or by bare name
  // fails it.
  EXPECT_THAT(loader.loaded_paths,
              ::testing::ElementsAre(u"C:\\sys\\kernel32.dll", u"C:\\sys\\shell32.dll",
                                     u"C:\\sys\\ole32.dll", u"C:\\sys\\shlwapi.dll",
                                     u"C:\\sys\\shcore.dll", u"C:\\sys\\version.dll",
                                     u"C:\\sys\\psapi.dll", u"C:\\sys\\advapi32.dll",
                                     u"C:\\sys\\user32.dll", u"C:\\sys\\Rasapi32.dll"));
  // ntdll is only looked up among the loaded modules, never loaded.
  EXPECT_THAT(loader.module_handle_requests, ::testing::ElementsAre(u"ntdll.dll"));

  // The expected address depends on the module's full path, so an entry resolved from the wrong
  // library does not match.
  EXPECT_EQ(table.entries[EntryIndex(u"GetSystemFirmwareTable")],
            loader.Export(u"C:\\sys\\kernel32.dll", "GetSystemFirmwareTable"));
  EXPECT_EQ(table.entries[EntryIndex(u"VerQueryValueW")],
            loader.Export(u"C:\\sys\\version.dll", "VerQueryValueW"));
  EXPECT_EQ(table.entries[EntryIndex(u"RasGetConnectStatusW")],
            loader.Export(u"C:\\sys\\Rasapi32.dll", "RasGetConnectStatusW"));
  EXPECT_EQ(table.entries[EntryIndex(u"ZwQueryInformationProcess")],
            loader.Export(u"ntdll.dll", "ZwQueryInformationProcess"));
  for (size_t i = 0; i < kOptionalApiCount; ++i) {
    EXPECT_NE(table.entries[i], nullptr) << Narrow(EntryName(i));
  }
}

TEST(OptionalApiTableTest, EntriesKeepTheirOrderAndLibraries) {
  // First and last entry of each library group, and ntdll between shcore and
  // Rasapi32.
  EXPECT_EQ(EntryName(0), u"GetLogicalProcessorInformation");
  EXPECT_EQ(EntryName(14), u"GetSystemFirmwareTable");
  EXPECT_EQ(kOptionalApis[14].library, kKernel32);
  EXPECT_EQ(EntryName(36), u"SetProcessDpiAwareness");
  EXPECT_EQ(kOptionalApis[37].library, kShcore);
  EXPECT_EQ(EntryName(38), u"ZwQueryInformationProcess");
  EXPECT_EQ(kOptionalApis[38].library, kNtdllLoaded);
  EXPECT_EQ(EntryName(41), u"RasGetConnectStatusW");
  EXPECT_EQ(kOptionalApis[41].library, kRasapi32);
}

TEST(OptionalApiTableTest, MissingLibraryNullsOnlyItsOwnEntries) {
  FakeLoader loader;
  // Only the load of this one library fails, so the loop below can tell its entries from the rest
  // by their library index.
  loader.missing_libraries = {u"shcore.dll"};
  OptionalApiTable table;
  FillOptionalApiTable(loader, table);

  EXPECT_EQ(table.libraries[kShcore], nullptr);
  for (size_t i = 0; i < kOptionalApiCount; ++i) {
    if (kOptionalApis[i].library == kShcore) {
      EXPECT_EQ(table.entries[i], nullptr) << Narrow(EntryName(i));
    } else {
      EXPECT_NE(table.entries[i], nullptr) << Narrow(EntryName(i));
    }
  }
}

TEST(OptionalApiTableTest, MissingExportsAndNtdllGiveNullEntries) {
  FakeLoader loader;
  loader.missing_exports = {"SetThreadDescription"};
  // The missing module nulls its entry just as a missing export does, while the other entries are
  // still filled.
  loader.ntdll_loaded = false;
  OptionalApiTable table;
  FillOptionalApiTable(loader, table);

  EXPECT_EQ(table.entries[EntryIndex(u"SetThreadDescription")], nullptr);
  EXPECT_EQ(table.entries[EntryIndex(u"ZwQueryInformationProcess")], nullptr);
  EXPECT_NE(table.entries[EntryIndex(u"GetSystemFirmwareTable")], nullptr);
}

TEST(DllSearchTest, ModeAndFlagsFollowSetDefaultDllDirectories) {
  EXPECT_EQ(ChooseDllSearchMode(true), TDllSearchMode::kSystem32Only);
  // In the Windows headers 0x800 is LOAD_LIBRARY_SEARCH_SYSTEM32 and 0x8 is
  // LOAD_WITH_ALTERED_SEARCH_PATH.
  EXPECT_EQ(SystemLibraryLoadFlags(TDllSearchMode::kSystem32Only), 0x800u);
  EXPECT_EQ(ChooseDllSearchMode(false), TDllSearchMode::kAlteredSearchPath);
  EXPECT_EQ(SystemLibraryLoadFlags(TDllSearchMode::kAlteredSearchPath), 0x8u);
}

TEST(DllSearchTest, TableAndOtherSystemLibrariesLoadByFullPathWithTheModesFlags) {
  for (bool has_set_default_dll_directories : {true, false}) {
    SCOPED_TRACE(has_set_default_dll_directories);
    FakeLoader loader;
    loader.has_set_default_dll_directories = has_set_default_dll_directories;
    OptionalApiTable table;
    FillOptionalApiTable(loader, table);
    EXPECT_EQ(LoadSystemLibrary(loader, u"wininet.dll"), loader.Module(u"C:\\sys\\wininet.dll"));

    // One load for each library of the table, plus wininet.dll, which is loaded separately and
    // comes last.
    ASSERT_EQ(loader.loaded_paths.size(), kSystemLibraryCount + 1u);
    EXPECT_EQ(loader.loaded_paths.back(), u"C:\\sys\\wininet.dll");
    // The flags are kept in a set, so a single element proves that all the loads used the same
    // value.
    EXPECT_THAT(loader.load_flags,
                ::testing::ElementsAre(has_set_default_dll_directories ? 0x800u : 0x8u));
  }
}

TEST(DllSearchTest, UnreadableSystemDirectoryLoadsNothing) {
  FakeLoader loader;
  // Without a prefix only a bare file name would be left, which Windows would look for along its
  // search path. So no load may even be attempted.
  loader.prefix = u"";
  OptionalApiTable table;
  FillOptionalApiTable(loader, table);
  EXPECT_EQ(LoadSystemLibrary(loader, u"wininet.dll"), nullptr);
  EXPECT_THAT(loader.loaded_paths, ::testing::IsEmpty());
  for (size_t i = 0; i < kOptionalApiCount; ++i) {
    // Only ntdll's entry, taken from the loaded module, is set.
    EXPECT_EQ(table.entries[i] != nullptr, kOptionalApis[i].library == kNtdllLoaded)
        << Narrow(EntryName(i));
  }
}

TEST(OptionalApiTableTest, LookupRefusesBadIndexesUnloadedLibrariesAndNonAsciiNames) {
  FakeLoader loader;
  loader.missing_libraries = {u"psapi.dll"};
  OptionalApiTable table;
  FillOptionalApiTable(loader, table);

  EXPECT_EQ(LookupSystemLibraryProc(loader, table, kKernel32, u"Beep"),
            loader.Export(u"C:\\sys\\kernel32.dll", "Beep"));
  // Valid library indexes run from 0 to 9, so -1 and 10 are the nearest values outside on either
  // side.
  EXPECT_EQ(LookupSystemLibraryProc(loader, table, -1, u"Beep"), nullptr);
  EXPECT_EQ(LookupSystemLibraryProc(loader, table, 10, u"Beep"), nullptr);
  // The fake would give an address even for a null module, so a null result shows that the lookup
  // stopped before asking it.
  EXPECT_EQ(LookupSystemLibraryProc(loader, table, kPsapi, u"EnumProcesses"), nullptr);
  // The same holds here: the name has to be refused before it is narrowed and passed on.
  EXPECT_EQ(LookupSystemLibraryProc(loader, table, kKernel32, u"B\u00e9ep"), nullptr);
}

}  // namespace
}  // namespace tarnwick
