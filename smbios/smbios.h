#pragma once
// The firmware's SMBIOS structure table, copied once and cut into one
// descriptor per structure.
#include <cstdint>
#include <vector>

namespace tarnwick {

struct TSMBIOSTableDesc {
  const uint8_t* Data = nullptr;      // the structure's type byte
  std::vector<const char*> Strings;   // element 0 is string number 1
};

class TSMBIOSClient {
 public:
  // Reads the table through GetSystemFirmwareTable and walks it. Never
  // fails by result; may throw std::bad_alloc.
  TSMBIOSClient();
  ~TSMBIOSClient();
  TSMBIOSClient(const TSMBIOSClient&) = delete;
  TSMBIOSClient& operator=(const TSMBIOSClient&) = delete;

  // The first structure of `type`, or null when the table is incomplete,
  // has none, or the first one is shorter than `min_length`.
  const TSMBIOSTableDesc* FindStructure(uint8_t type, int32_t min_length) const;
};

}  // namespace tarnwick
