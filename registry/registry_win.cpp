// The registry functions of advapi32 behind IRegistryApi.
#include <windows.h>

#include "registry/registry.h"
#include "support/wide.h"

namespace tarnwick {
namespace {

// Holds no state of its own, so one instance can serve every reader.
class SystemRegistry final : public IRegistryApi {
 public:
  int32_t OpenKey(RegKey base, const std::u16string& path, uint32_t rights, RegKey* key) override {
    HKEY opened = nullptr;
    const LONG r = ::RegOpenKeyExW(static_cast<HKEY>(base), W(path), 0, rights, &opened);
    *key = r == ERROR_SUCCESS ? opened : nullptr;
    return r;
  }

  int32_t QueryValue(RegKey key,
                     const std::u16string& name,
                     uint32_t* type,
                     uint8_t* data,
                     uint32_t* size) override {
    DWORD value_type = 0;
    // In and out: the buffer's capacity goes in, the data's size comes back. When the buffer is
    // too small, the call returns ERROR_MORE_DATA and the size needed, which reaches the caller
    // along with the error.
    DWORD value_size = *size;
    const LONG r = ::RegQueryValueExW(static_cast<HKEY>(key), W(name), nullptr, &value_type, data,
                                      &value_size);
    *type = value_type;
    *size = value_size;
    return r;
  }

  void CloseKey(RegKey key) override { ::RegCloseKey(static_cast<HKEY>(key)); }
};

}  // namespace

IRegistryApi& SystemRegistryApi() {
  static SystemRegistry api;
  return api;
}

// The shared instance outlives the call, as the reader keeps only a reference to it.
TUnicodeRegistry::TUnicodeRegistry(uint32_t access)
    : TUnicodeRegistry(access, SystemRegistryApi()) {}

}  // namespace tarnwick
