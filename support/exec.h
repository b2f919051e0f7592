#pragma once
// The process runner: starts one child described by a TExecParams record,
// waits for it for a bounded time and reports whether the run succeeded.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/child_process.h"

namespace tarnwick {

using TUnicodeFileName = std::u16string;

struct TExecParams {
  TUnicodeFileName FileName;
  std::u16string Parameters;
  uint32_t Timeout = 0xFFFFFFFFu;  // INFINITE
  uint16_t ShowCommand = 1;        // SW_SHOWNORMAL
  TUnicodeFileName Directory;
  bool UsePipes = false;
  std::string Input;   // bytes, no code-page conversion
  std::string Output;  // bytes, appended to
  bool BreakawayFromJob = false;
  int32_t ExitCode = 0;
  void* ProcessHandle = nullptr;
};

void InitExecParams(TExecParams& params);
// True when the child was created, the wait did not fail and its exit code
// (STILL_ACTIVE while it runs) was read into ExitCode.
bool UnicodeExec(TExecParams& params);
// The same run through the given system (UnicodeExec uses the real one).
bool UnicodeExec(TExecParams& params, ChildProcessSystem& system);

// --- How UnicodeExec starts the child, as plain data ----------------------

// Creation flags and startup-information flags the runner uses.
inline constexpr uint32_t kExecCreateNoWindow = 0x08000000u;          // CREATE_NO_WINDOW
inline constexpr uint32_t kExecCreateBreakawayFromJob = 0x01000000u;  // CREATE_BREAKAWAY_FROM_JOB
inline constexpr uint32_t kExecStartfUseShowWindow = 0x00000001u;     // STARTF_USESHOWWINDOW
inline constexpr uint32_t kExecStartfUseStdHandles = 0x00000100u;     // STARTF_USESTDHANDLES
inline constexpr uint32_t kExecInfinite = 0xFFFFFFFFu;
// The wait used between drains of the output pipe when none was given.
inline constexpr uint32_t kExecPipePollInterval = 100;
// Name of the job a child may be allowed to leave.
inline constexpr char16_t kExecJobName[] = u"ARP Job";

// The file name in double quotes (unless it already starts with one), then
// the parameters after one space; no space when there are no parameters.
std::u16string BuildExecCommandLine(std::u16string_view file_name, std::u16string_view parameters);

// Works out the command line, directory, flags and startup choices for
// `params`. With pipes an infinite Timeout is replaced by 100 in the record
// itself.
ChildLaunch PlanExecLaunch(TExecParams& params);

}  // namespace tarnwick
