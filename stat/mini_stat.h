#pragma once
// Statistics events: one HTTP GET per event to the endpoint chosen by the
// stand flag, carrying the build, the machine identifiers and the event.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

void SetStatParams(int32_t distrib_id, uint8_t type_id, bool stand);
// Builds the event URL and sends it; the outcome is not reported.
void SendStatEvent(int32_t event_id, uint64_t tag, const std::u16string& ext_info);

}  // namespace tarnwick
