/*
 * Runs one child process to its end or its timeout, using a record that carries both the request
 * and the results. The launch is first worked out as plain data, then handed to the system object,
 * which starts the child, waits and reads its output. With pipes the wait becomes a polling loop
 * that empties the output between waits; without them there is a single wait. A failed run leaves
 * an exit code of 0 and no output in the record.
 */
#include "support/exec.h"

#include <algorithm>

#include "support/cross_platform.h"

namespace tarnwick {
namespace {

// Holds the child's process handle in the record while the runner waits for
// it, and takes it out again however the run ends.
class ProcessHandleSlot {
 public:
  explicit ProcessHandleSlot(TExecParams& params) : params_(params) {}
  ~ProcessHandleSlot() { params_.ProcessHandle = nullptr; }
  ProcessHandleSlot(const ProcessHandleSlot&) = delete;
  ProcessHandleSlot& operator=(const ProcessHandleSlot&) = delete;

 private:
  TExecParams& params_;
};

// Reads whatever the output pipe holds, each time exactly the count that is
// waiting, and appends it.
void DrainOutput(ChildProcessSystem& system, std::string& output) {
  for (;;) {
    const uint32_t available = system.OutputAvailable();
    if (available == 0) {
      return;
    }
    std::string buffer(available, '\0');
    uint32_t read = 0;
    if (!system.ReadOutput(buffer.data(), available, read)) {
      return;
    }
    // The count reported back is capped at the buffer's size, so the append stays inside it.
    output.append(buffer.data(), std::min(read, available));
    // A successful read of nothing ends the drain; otherwise the loop could spin while bytes are
    // still reported as waiting.
    if (read == 0) {
      return;
    }
  }
}

bool Run(TExecParams& params, ChildProcessSystem& system) {
  if (params.BreakawayFromJob) {
    system.AllowBreakawayFromJob(kExecJobName);
  }
  if (params.UsePipes && !system.OpenPipes(params.Input)) {
    return false;
  }
  // Planning must come before the wait loop, because it may replace an infinite Timeout in the
  // record that Wait reads below.
  if (!system.Start(PlanExecLaunch(params))) {
    return false;
  }
  params.ProcessHandle = system.Process();

  for (;;) {
    const ChildWait wait = system.Wait(params.Timeout);
    if (wait == ChildWait::kFailed) {
      return false;
    }
    // Draining comes after the wait and before the exit test, so output written just before the
    // child ended is still collected.
    if (params.UsePipes) {
      DrainOutput(system, params.Output);
    }
    // With pipes a timeout only leads to another round; without them it ends the waiting, and the
    // exit code is read even so.
    if (!params.UsePipes || wait != ChildWait::kTimeout) {
      break;
    }
  }

  uint32_t exit_code = 0;
  if (!system.ExitCode(exit_code)) {
    return false;
  }
  // The bits are kept and the sign reinterpreted: 0xFFFFFFFF is stored as -1.
  params.ExitCode = static_cast<int32_t>(exit_code);
  return true;
}

}  // namespace

void InitExecParams(TExecParams& params) {
  params = TExecParams{};
}

std::u16string BuildExecCommandLine(std::u16string_view file_name, std::u16string_view parameters) {
  std::u16string program;
  // Only the first character is tested. The name a b.exe with parameters /x gives "a b.exe" /x,
  // while a name that opens with a quote is taken unchanged.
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

ChildLaunch PlanExecLaunch(TExecParams& params) {
  ChildLaunch launch;
  launch.command_line = BuildExecCommandLine(params.FileName, params.Parameters);
  launch.directory = params.Directory;
  launch.startup_flags = kExecStartfUseShowWindow;
  launch.show_window = params.ShowCommand;
  if (params.UsePipes) {
    launch.startup_flags |= kExecStartfUseStdHandles;
    launch.inherit_handles = true;
    launch.std_handles_from_pipes = true;
    if (params.Timeout == kExecInfinite) {
      params.Timeout = kExecPipePollInterval;
    }
  }
  if (params.ShowCommand == 0) {
    launch.creation_flags |= kExecCreateNoWindow;
  }
  if (params.BreakawayFromJob) {
    launch.creation_flags |= kExecCreateBreakawayFromJob;
  }
  return launch;
}

bool UnicodeExec(TExecParams& params, ChildProcessSystem& system) {
  params.ExitCode = 0;
  if (params.FileName.empty()) {
    return false;
  }
  bool ok = false;
  {
    // The inner scope clears ProcessHandle before the result is handled, and also when Run throws.
    ProcessHandleSlot slot(params);
    ok = Run(params, system);
  }
  if (!ok) {
    params.ExitCode = 0;
    params.Output.clear();
  }
  return ok;
}

}  // namespace tarnwick
