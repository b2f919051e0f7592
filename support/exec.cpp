#include "support/exec.h"

#include "support/cross_platform.h"

namespace tarnwick {

void InitExecParams(TExecParams& params) {
  params = TExecParams{};
}

std::u16string BuildExecCommandLine(std::u16string_view file_name, std::u16string_view parameters) {
  std::u16string program;
  if (!file_name.empty() && file_name.front() == u'"') {
    program = file_name;
  } else {
    program.reserve(file_name.size() + 2);
    program.push_back(u'"');
    program.append(file_name);
    program.push_back(u'"');
  }
  return JoinWithSeparator(program, parameters, u" ");
}

ExecLaunchPlan PlanExecLaunch(TExecParams& params) {
  ExecLaunchPlan plan;
  plan.command_line = BuildExecCommandLine(params.FileName, params.Parameters);
  plan.startup_flags = kExecStartfUseShowWindow;
  plan.show_window = params.ShowCommand;
  if (params.UsePipes) {
    plan.startup_flags |= kExecStartfUseStdHandles;
    plan.inherit_handles = true;
    if (params.Timeout == kExecInfinite) {
      params.Timeout = kExecPipePollInterval;
    }
  }
  if (params.ShowCommand == 0) {
    plan.creation_flags |= kExecCreateNoWindow;
  }
  if (params.BreakawayFromJob) {
    plan.creation_flags |= kExecCreateBreakawayFromJob;
  }
  return plan;
}

}  // namespace tarnwick
