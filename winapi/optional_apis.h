#pragma once
// Optional system functions, resolved once at start-up from system libraries
// loaded by full path; an entry is null where this Windows lacks it.
#include <cstdint>

namespace tarnwick {

// Start-up step: loads the system libraries and fills every entry. Runs once.
void LoadOptionalApis();

}  // namespace tarnwick
