#pragma once
// Standard handles for a child whose input and output go through anonymous
// pipes: the input is written in full, followed by an end-of-input mark,
// before the child exists; standard error goes to the null device so that a
// child writing much of it can never stall.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// Ctrl-Z, the console's end-of-file mark, sent after every input.
inline constexpr char kEndOfInputMark = '\x1A';
// What CreatePipe gives when asked for buffer size 0.
inline constexpr size_t kDefaultPipeBufferSize = 4096;

// The bytes a child's standard input receives: `input`, then the mark.
std::string WithEndOfInputMark(const std::string& input);

// Buffer size to ask CreatePipe for so that `bytes` fit into the input pipe
// before anybody reads them: 0 (the system default) when the default buffer
// holds them, else `bytes`; nothing when no pipe can be that large.
std::optional<uint32_t> InputPipeBufferSize(size_t bytes);

}  // namespace tarnwick

#ifdef _WIN32
#include "support/win_handle.h"

namespace tarnwick {

// The parent's and the child's ends, all inheritable.
struct ChildStdio {
  UniqueFile input_read;    // the child's standard input
  UniqueFile input_write;   // the parent writes the input here
  UniqueFile output_read;   // the parent drains the output from here
  UniqueFile output_write;  // the child's standard output
  UniqueFile error_write;   // the child's standard error: the null device
};

// Creates the input pipe, sized for `input` and its mark. False on failure.
bool CreateInputPipe(ChildStdio& stdio, const std::string& input);
// Creates the output pipe with the default buffer size. False on failure.
bool CreateOutputPipe(ChildStdio& stdio);
// Opens the null device as the child's standard error. False on failure.
bool OpenErrorSink(ChildStdio& stdio);
// Writes `input` and the mark into the input pipe in one write.
bool WriteChildInput(const ChildStdio& stdio, const std::string& input);

}  // namespace tarnwick
#endif
