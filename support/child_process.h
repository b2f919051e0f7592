#pragma once
// One child process run by the process runner or the console capture, seen
// through the few system calls they make, so that their rules stay portable
// and a test can replace the system with a fake.
//
// With pipes, the child's standard input is a pipe that holds the whole input
// and an end-of-input mark before the child starts; its standard output is a
// pipe that the caller drains; its standard error is the null device, so that
// a child writing much of it can never stall.
#include <cstddef>
#include <cstdint>
#include <memory>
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

struct ChildLaunch {
  std::u16string command_line;  // the program is its first token
  std::u16string directory;     // empty: the caller's own
  uint32_t creation_flags = 0;
  uint32_t startup_flags = 0;  // STARTUPINFOW.dwFlags
  uint16_t show_window = 0;    // STARTUPINFOW.wShowWindow
  bool inherit_handles = false;
  bool std_handles_from_pipes = false;  // the pipes of OpenPipes as std handles
};

enum class ChildWait { kEnded, kTimeout, kFailed };

class ChildProcessSystem {
 public:
  virtual ~ChildProcessSystem() = default;
  // Lets children leave the named job, when it exists and may be changed;
  // every failure is silent. Never creates the job.
  virtual void AllowBreakawayFromJob(const std::u16string& job_name) = 0;
  // Creates the inheritable input pipe (sized for the input and its mark),
  // the output pipe and the error sink, then writes the input and the mark
  // in one write. Tries every step; false when any of them failed.
  virtual bool OpenPipes(const std::string& input) = 0;
  // Creates the child (no application name, no environment of its own).
  virtual bool Start(const ChildLaunch& launch) = 0;
  // The started child's process handle; null before Start.
  virtual void* Process() const = 0;
  virtual ChildWait Wait(uint32_t milliseconds) = 0;
  // Bytes waiting in the output pipe; 0 also when asking fails.
  virtual uint32_t OutputAvailable() = 0;
  // Reads up to `size` bytes of output; false when the read fails.
  virtual bool ReadOutput(char* buffer, uint32_t size, uint32_t& read) = 0;
  // The child's exit code; false when it cannot be read.
  virtual bool ExitCode(uint32_t& code) = 0;
  // Everything opened is closed when the object goes.
};

// The real system (Windows builds only).
std::unique_ptr<ChildProcessSystem> MakeSystemChildProcess();

}  // namespace tarnwick
