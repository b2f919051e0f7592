#pragma once
// The one place where UTF-16 text of the portable code meets the wchar_t of
// the Windows API. Both are 16-bit code units on Windows.
#include <string>
#include <string_view>

#ifdef _WIN32
static_assert(sizeof(wchar_t) == 2, "Windows text is UTF-16");

namespace tarnwick {

inline const wchar_t* W(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}
inline const wchar_t* W(const char16_t* s) {
  return reinterpret_cast<const wchar_t*>(s);
}
inline wchar_t* W(char16_t* s) {
  return reinterpret_cast<wchar_t*>(s);
}
inline std::u16string_view U(const wchar_t* s, size_t n) {
  return {reinterpret_cast<const char16_t*>(s), n};
}
inline std::u16string_view U(const wchar_t* s) {
  return reinterpret_cast<const char16_t*>(s);
}

}  // namespace tarnwick
#endif
