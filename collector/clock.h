#pragma once
// The time now, and the waits of the collector's background threads that
// tests shorten through the environment.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "collector/text.h"

namespace tarnwick::collector {

// Microseconds since the Unix epoch, from the system clock.
inline std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A number of milliseconds from the environment variable `name`, for tests;
// `fallback` when it is unset or not a number from 1 (at most a day).
inline std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (!text) {
    return fallback;
  }
  const auto n = ParseUnsigned(text, 86'400'000);
  return n && *n > 0 ? std::chrono::milliseconds(*n) : fallback;
}

}  // namespace tarnwick::collector
