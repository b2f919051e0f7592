#pragma once
// Names shared by the start-up benchmark's starter and its stand-in
// application.
#include <windows.h>

namespace tarnwick::bench {

// A block of 8 bytes: the stand-in's first performance-counter reading.
inline constexpr wchar_t kStampMapping[] = L"Local\\TarnwickBenchStamp";
// Set by the stand-in once the reading is in the block.
inline constexpr wchar_t kStampEvent[] = L"Local\\TarnwickBenchStampReady";

// The command line's arguments after the program name, as written (the
// stubs forward them unchanged).
inline const wchar_t* ArgumentsOf(const wchar_t* command_line) {
  const wchar_t* p = command_line;
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"') {
      ++p;
    }
    if (*p == L'"') {
      ++p;
    }
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') {
      ++p;
    }
  }
  while (*p == L' ' || *p == L'\t') {
    ++p;
  }
  return p;
}

}  // namespace tarnwick::bench
