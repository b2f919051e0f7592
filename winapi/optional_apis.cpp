/*
 * Holds the platform-independent half of the table: its names, the rules for building paths and
 * flags, and the fill itself. Every system call goes through an OptionalApiLoader, so the same
 * logic runs over the Windows layer or a test's replacement. A fill takes the directory prefix and
 * flags once, loads the libraries, then resolves the entries from the stored modules; a failure at
 * any step leaves a null instead of stopping the rest.
 */
#include "winapi/optional_apis.h"

namespace tarnwick {

// Order must match SystemLibraryIndex, since the index picks both the file name here and the
// module slot in the table: 4 is kShcore and shcore.dll.
const char16_t* const kSystemLibraries[kSystemLibraryCount] = {
    u"kernel32.dll", u"shell32.dll", u"ole32.dll",    u"shlwapi.dll", u"shcore.dll",
    u"version.dll",  u"psapi.dll",   u"advapi32.dll", u"user32.dll",  u"Rasapi32.dll",
};

// The empty u"" literal joins with the stringized name, so the whole becomes a char16_t string.
#define TARNWICK_OPTIONAL_API_NAME(library, name, result, params) {library, u"" #name},
const OptionalApiName kOptionalApis[kOptionalApiCount] = {
    TARNWICK_OPTIONAL_APIS(TARNWICK_OPTIONAL_API_NAME)};
#undef TARNWICK_OPTIONAL_API_NAME

// Expands to 0 +1 +1 and so on, one per entry. Without the check, a count set too high would
// compile and leave trailing rows with a null name.
#define TARNWICK_COUNT_OPTIONAL_API(library, name, result, params) +1
static_assert(0 TARNWICK_OPTIONAL_APIS(TARNWICK_COUNT_OPTIONAL_API) == kOptionalApiCount);
#undef TARNWICK_COUNT_OPTIONAL_API

namespace {

// GetProcAddress takes 8-bit names; export names are ASCII, so a name with
// any other character cannot be found and yields nothing.
bool NarrowName(std::u16string_view name, std::string& out) {
  out.clear();
  out.reserve(name.size());
  for (char16_t c : name) {
    // An embedded zero would cut the C string short and look up a different, shorter name. On
    // false, out may hold the part already copied, so callers use it only on true.
    if (c == 0 || c > 0x7F) {
      return false;
    }
    out.push_back(static_cast<char>(c));
  }
  return true;
}

// The one rule for every system library: its full path in the system
// directory, and no load at all when that directory is unknown.
void* LoadFromPrefix(OptionalApiLoader& loader,
                     const std::u16string& prefix,
                     uint32_t flags,
                     std::u16string_view file_name) {
  if (prefix.empty()) {
    return nullptr;
  }
  return loader.LoadLibraryFullPath(prefix + std::u16string(file_name), flags);
}

}  // namespace

std::u16string SystemDirectoryPrefix(const char16_t* buffer, size_t capacity) {
  size_t length = 0;
  // The capacity bound comes first, so a buffer without a zero is never read past its end.
  while (length < capacity && buffer[length] != 0) {
    ++length;
  }
  std::u16string prefix(buffer, length);
  if (!prefix.empty() && prefix.back() != u'\\') {
    prefix.push_back(u'\\');
  }
  return prefix;
}

void* LookupSystemLibraryProc(OptionalApiLoader& loader,
                              const OptionalApiTable& table,
                              int index,
                              std::u16string_view name) {
  // Must precede the array access; it also turns away kNtdllLoaded, which has no slot in
  // libraries.
  if (index < 0 || index >= kSystemLibraryCount) {
    return nullptr;
  }
  void* module = table.libraries[index];
  std::string narrow;
  if (module == nullptr || !NarrowName(name, narrow)) {
    return nullptr;
  }
  return loader.ProcAddress(module, narrow.c_str());
}

TDllSearchMode ChooseDllSearchMode(bool has_set_default_dll_directories) {
  return has_set_default_dll_directories ? TDllSearchMode::kSystem32Only
                                         : TDllSearchMode::kAlteredSearchPath;
}

uint32_t SystemLibraryLoadFlags(TDllSearchMode mode) {
  return mode == TDllSearchMode::kSystem32Only ? kLoadLibrarySearchSystem32
                                               : kLoadWithAlteredSearchPath;
}

void* LoadSystemLibrary(OptionalApiLoader& loader, std::u16string_view file_name) {
  const std::u16string prefix = loader.SystemDirectoryPrefix();
  const uint32_t flags =
      SystemLibraryLoadFlags(ChooseDllSearchMode(loader.HasSetDefaultDllDirectories()));
  return LoadFromPrefix(loader, prefix, flags, file_name);
}

void FillOptionalApiTable(OptionalApiLoader& loader, OptionalApiTable& table) {
  const std::u16string prefix = loader.SystemDirectoryPrefix();
  const uint32_t flags =
      SystemLibraryLoadFlags(ChooseDllSearchMode(loader.HasSetDefaultDllDirectories()));
  // All modules are stored before any entry is resolved, because LookupSystemLibraryProc reads
  // them from the table.
  for (int i = 0; i < kSystemLibraryCount; ++i) {
    table.libraries[i] = LoadFromPrefix(loader, prefix, flags, kSystemLibraries[i]);
  }
  for (size_t i = 0; i < kOptionalApiCount; ++i) {
    const OptionalApiName& api = kOptionalApis[i];
    // Handled apart, as the lookup by index would return null for it.
    if (api.library == kNtdllLoaded) {
      void* ntdll = loader.LoadedModule(u"ntdll.dll");
      std::string narrow;
      table.entries[i] = ntdll != nullptr && NarrowName(api.name, narrow)
                             ? loader.ProcAddress(ntdll, narrow.c_str())
                             : nullptr;
    } else {
      // A library that failed to load nulls just its own entries: without shcore.dll, those are
      // SetProcessDpiAwareness and GetDpiForMonitor.
      table.entries[i] = LookupSystemLibraryProc(loader, table, api.library, api.name);
    }
  }
}

#ifndef _WIN32
// No system libraries off Windows: the table stays empty.
void RestrictDllSearch() {}
void LoadOptionalApis() {}
// Only this one-argument overload is stubbed; the one taking a loader is compiled on every
// platform.
void* LoadSystemLibrary(std::u16string_view) {
  return nullptr;
}
void* GetSystemLibraryProc(int, std::u16string_view) {
  return nullptr;
}
#endif

}  // namespace tarnwick
