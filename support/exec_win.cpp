#include <windows.h>

#include <string>

#include "support/child_stdio.h"
#include "support/exec.h"
#include "support/wide.h"
#include "support/win_handle.h"

namespace tarnwick {
namespace {

// Lets children leave the "ARP Job" job, when such a job exists and may be
// changed. Every failure is silent.
void AllowBreakawayFromJob() {
  UniqueHandle job(
      ::OpenJobObjectW(JOB_OBJECT_SET_ATTRIBUTES | JOB_OBJECT_QUERY, TRUE, W(kExecJobName)));
  if (!job) {
    return;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  DWORD returned = 0;
  if (!::QueryInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info,
                                   sizeof(info), &returned)) {
    return;
  }
  info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof(info));
}

// Reads whatever the pipe holds, in reads of exactly the available count.
void DrainOutput(HANDLE pipe, std::string& output) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
      return;
    }
    std::string buffer(available, '\0');
    DWORD read = 0;
    if (!::ReadFile(pipe, buffer.data(), available, &read, nullptr)) {
      return;
    }
    output.append(buffer.data(), read);
    if (read == 0) {
      return;
    }
  }
}

// Keeps the record's ProcessHandle while the runner waits; null again after.
class ProcessHandleSlot {
 public:
  ProcessHandleSlot(TExecParams& params, HANDLE process) : params_(params) {
    params_.ProcessHandle = process;
  }
  ~ProcessHandleSlot() { params_.ProcessHandle = nullptr; }
  ProcessHandleSlot(const ProcessHandleSlot&) = delete;
  ProcessHandleSlot& operator=(const ProcessHandleSlot&) = delete;

 private:
  TExecParams& params_;
};

bool Run(TExecParams& params) {
  if (params.BreakawayFromJob) {
    AllowBreakawayFromJob();
  }

  ChildStdio stdio;
  if (params.UsePipes) {
    if (!CreateInputPipe(stdio, params.Input) || !CreateOutputPipe(stdio) ||
        !OpenErrorSink(stdio) || !WriteChildInput(stdio, params.Input)) {
      return false;
    }
  }

  ExecLaunchPlan plan = PlanExecLaunch(params);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = plan.startup_flags;
  startup.wShowWindow = plan.show_window;
  if (params.UsePipes) {
    startup.hStdInput = stdio.input_read.get();
    startup.hStdOutput = stdio.output_write.get();
    startup.hStdError = stdio.error_write.get();
  }

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, W(plan.command_line.data()), nullptr, nullptr,
                        plan.inherit_handles ? TRUE : FALSE, plan.creation_flags, nullptr,
                        params.Directory.empty() ? nullptr : W(params.Directory), &startup,
                        &info)) {
    return false;
  }
  UniqueHandle process(info.hProcess);
  ::CloseHandle(info.hThread);  // never needed
  ProcessHandleSlot slot(params, process.get());

  for (;;) {
    const DWORD wait = ::WaitForSingleObject(process.get(), params.Timeout);
    if (wait == WAIT_FAILED) {
      return false;
    }
    if (params.UsePipes) {
      DrainOutput(stdio.output_read.get(), params.Output);
    }
    if (!params.UsePipes || wait != WAIT_TIMEOUT) {
      break;
    }
  }

  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) {
    return false;
  }
  params.ExitCode = static_cast<int32_t>(exit_code);
  return true;
}

}  // namespace

bool UnicodeExec(TExecParams& params) {
  params.ExitCode = 0;
  if (params.FileName.empty()) {
    return false;
  }
  if (!Run(params)) {
    params.ExitCode = 0;
    params.Output.clear();
    return false;
  }
  return true;
}

}  // namespace tarnwick
