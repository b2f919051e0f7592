#pragma once
// Build constants, shown in the banner and sent with every statistics event.
#include <cstdint>

namespace tarnwick::VandrelBuildId {

inline constexpr uint32_t kBuildNumber = 1442;
inline constexpr uint32_t kRevisionNumber = 44844;

}  // namespace tarnwick::VandrelBuildId
