#pragma once
// Helpers shared by the fuzz targets: turning fuzz bytes into UTF-16 text and
// failing loudly when a property does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnwick::fuzz {

// Pairs of bytes as little-endian UTF-16 code units; an odd last byte is
// dropped.
inline std::u16string BytesToUtf16(const uint8_t* data, size_t size) {
  std::u16string text;
  text.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) {
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return text;
}

// Each byte widened to one code unit (as 8-bit console output reads after
// conversion from a single-byte code page).
inline std::u16string BytesToWidened(const uint8_t* data, size_t size) {
  return std::u16string(data, data + size);
}

inline std::string Printable(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace tarnwick::fuzz

#define FUZZ_CHECK(cond)                                 \
  do {                                                   \
    if (!(cond)) {                                       \
      ::tarnwick::fuzz::Fail(__FILE__, __LINE__, #cond); \
    }                                                    \
  } while (0)
