#include <windows.h>

#include "support/wide.h"
#include "winapi/optional_apis.h"

namespace tarnwick {

#define TARNWICK_DEFINE_OPTIONAL_API(library, name, result, params) \
  result(WINAPI* name) params = nullptr;
TARNWICK_OPTIONAL_APIS(TARNWICK_DEFINE_OPTIONAL_API)
#undef TARNWICK_DEFINE_OPTIONAL_API

namespace {

using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);

// Missing on Vista and on Windows 7 without its update, so looked up rather
// than imported.
SetDefaultDllDirectoriesFn FindSetDefaultDllDirectories() {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "SetDefaultDllDirectories")));
}

class WinOptionalApiLoader final : public OptionalApiLoader {
 public:
  std::u16string SystemDirectoryPrefix() override {
    constexpr UINT kCapacity = 1024;
    char16_t buffer[kCapacity] = {};
    ::GetSystemDirectoryW(W(buffer), kCapacity);
    return tarnwick::SystemDirectoryPrefix(buffer, kCapacity);
  }
  bool HasSetDefaultDllDirectories() override { return FindSetDefaultDllDirectories() != nullptr; }
  void* LoadLibraryFullPath(const std::u16string& path, uint32_t flags) override {
    // Loaded for the life of the process: never freed.
    return ::LoadLibraryExW(W(path), nullptr, flags);
  }
  void* LoadedModule(const char16_t* name) override { return ::GetModuleHandleW(W(name)); }
  void* ProcAddress(void* module, const char* name) override {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
  }
};

OptionalApiTable g_table;
bool g_loaded = false;

template <typename Entry>
void SetEntry(Entry& entry, void* address) {
  entry = reinterpret_cast<Entry>(address);
}

}  // namespace

void RestrictDllSearch() {
  const SetDefaultDllDirectoriesFn set_default_dll_directories = FindSetDefaultDllDirectories();
  if (ChooseDllSearchMode(set_default_dll_directories != nullptr) ==
          TDllSearchMode::kSystem32Only &&
      set_default_dll_directories(kLoadLibrarySearchSystem32)) {
    return;
  }
  // No process-wide restriction to the system folder: at least the current
  // directory leaves the search. The system libraries themselves are loaded
  // with the flags of their mode either way.
  ::SetDllDirectoryW(L"");
}

void LoadOptionalApis() {
  if (g_loaded) {
    return;
  }
  g_loaded = true;
  WinOptionalApiLoader loader;
  FillOptionalApiTable(loader, g_table);
  size_t i = 0;
#define TARNWICK_SET_OPTIONAL_API(library, name, result, params) \
  SetEntry(name, g_table.entries[i++]);
  TARNWICK_OPTIONAL_APIS(TARNWICK_SET_OPTIONAL_API)
#undef TARNWICK_SET_OPTIONAL_API
}

void* LoadSystemLibrary(std::u16string_view file_name) {
  WinOptionalApiLoader loader;
  return LoadSystemLibrary(loader, file_name);
}

void* GetSystemLibraryProc(int index, std::u16string_view name) {
  WinOptionalApiLoader loader;
  return LookupSystemLibraryProc(loader, g_table, index, name);
}

}  // namespace tarnwick
