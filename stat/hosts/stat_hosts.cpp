/*
 * Gives the two endpoint host names from macros the build must define.
 */
#include "stat/hosts/stat_hosts.h"

namespace tarnwick {

const char16_t kStatHostStand0[] = TARNWICK_STAT_HOST_STAND0;
const char16_t kStatHostStand1[] = TARNWICK_STAT_HOST_STAND1;

}  // namespace tarnwick
