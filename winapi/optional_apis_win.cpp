#include <windows.h>

#include "support/wide.h"
#include "winapi/optional_apis.h"

namespace tarnwick {

#define TARNWICK_DEFINE_OPTIONAL_API(library, name, result, params) \
  result(WINAPI* name) params = nullptr;
TARNWICK_OPTIONAL_APIS(TARNWICK_DEFINE_OPTIONAL_API)
#undef TARNWICK_DEFINE_OPTIONAL_API

namespace {

class WinOptionalApiLoader final : public OptionalApiLoader {
 public:
  std::u16string SystemDirectoryPrefix() override {
    constexpr UINT kCapacity = 1024;
    char16_t buffer[kCapacity] = {};
    ::GetSystemDirectoryW(W(buffer), kCapacity);
    return tarnwick::SystemDirectoryPrefix(buffer, kCapacity);
  }
  void* LoadLibraryFullPath(const std::u16string& path) override {
    // Loaded for the life of the process: never freed.
    return ::LoadLibraryW(W(path));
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

std::u16string SystemLibraryPath(std::u16string_view file_name) {
  return WinOptionalApiLoader().SystemDirectoryPrefix().append(file_name);
}

void* GetSystemLibraryProc(int index, std::u16string_view name) {
  WinOptionalApiLoader loader;
  return LookupSystemLibraryProc(loader, g_table, index, name);
}

}  // namespace tarnwick
