#pragma once
// Host names (with an optional ":port") of the two statistics endpoints.
// They are settings of the build: the program links exactly one definition.

namespace tarnwick {

extern const char16_t kStatHostStand0[];
extern const char16_t kStatHostStand1[];

}  // namespace tarnwick
