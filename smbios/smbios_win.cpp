#include <windows.h>

#include "smbios/smbios.h"
#include "winapi/optional_apis.h"

namespace tarnwick {
namespace {

// GetSystemFirmwareTable through the optional-API entry, which is null
// where the system lacks it.
class WinSmbiosFirmware final : public SmbiosFirmwareSource {
 public:
  bool Available() override { return tarnwick::GetSystemFirmwareTable != nullptr; }
  uint32_t GetTable(void* buffer, uint32_t size) override {
    return tarnwick::GetSystemFirmwareTable(kSmbiosProviderSignature, 0, buffer, size);
  }
};

}  // namespace

SmbiosFirmwareSource& SystemSmbiosFirmware() {
  static WinSmbiosFirmware source;
  return source;
}

}  // namespace tarnwick
