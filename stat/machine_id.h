#pragma once
// The two anonymous machine identifiers, folded from the machine GUID, the
// system volume's serial and the hardware UUID.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// A GUID in its 16-byte memory form (Data1, Data2, Data3 little-endian).
struct TGUID {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const TGUID&) const = default;
};

// Decimal user_id, computed on first use and cached.
std::u16string GetUserId();
// Decimal user_id2, computed on first use and cached.
std::u16string GetUserId2();

}  // namespace tarnwick
