#include "collector/log.h"

#include <unistd.h>

#include <string>

namespace tarnwick::collector {

void Log(std::string_view line) {
  std::string text = "tarnwick-collector: ";
  for (const char c : line) {
    text.push_back(c == '\n' || c == '\r' ? ' ' : c);  // one line, whatever the message
  }
  text.push_back('\n');
  // One write, so that lines of several threads never interleave.
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) {
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tarnwick::collector
