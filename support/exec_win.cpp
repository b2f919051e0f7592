#include "support/exec.h"

namespace tarnwick {

bool UnicodeExec(TExecParams& params) {
  // The system object owns the child's handles and the pipe ends; they close
  // when it goes, right after the run.
  const auto system = MakeSystemChildProcess();
  return UnicodeExec(params, *system);
}

}  // namespace tarnwick
