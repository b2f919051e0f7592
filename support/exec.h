#pragma once
// The process runner: starts one child described by a TExecParams record,
// waits for it for a bounded time and reports whether the run succeeded.
#include <cstdint>
#include <string>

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

}  // namespace tarnwick
