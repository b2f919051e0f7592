/*
 * Prepares a child's standard input: appends the end mark and picks the pipe buffer size.
 */
#include "support/child_process.h"

#include <limits>

namespace tarnwick {

std::string WithEndOfInputMark(const std::string& input) {
  std::string bytes;
  bytes.reserve(input.size() + 1);
  bytes.append(input);
  bytes.push_back(kEndOfInputMark);
  return bytes;
}

std::optional<uint32_t> InputPipeBufferSize(size_t bytes) {
  // The caller counts the mark too: 4096 gives 0, 4097 gives 4097.
  if (bytes <= kDefaultPipeBufferSize) {
    return 0u;
  }
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(bytes);
}

}  // namespace tarnwick
