/*
 * Runs one child process through Win32 calls, with its pipes, error sink and process handle held
 * as members of one object. For a piped child, OpenPipes comes before Start, because Start only
 * copies the handles already stored. Wait and ExitCode then work on the process handle, while
 * OutputAvailable and ReadOutput work on the parent's end of the output pipe.
 */
#include <windows.h>

#include "support/child_process.h"
#include "support/wide.h"
#include "support/win_handle.h"

namespace tarnwick {
namespace {

SECURITY_ATTRIBUTES Inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = nullptr;
  // Makes the handle inheritable, but a child receives it only if CreateProcessW is also told to
  // inherit handles.
  sa.bInheritHandle = TRUE;
  return sa;
}

bool CreateInheritablePipe(UniqueFile& read_end, UniqueFile& write_end, DWORD size) {
  SECURITY_ATTRIBUTES sa = Inheritable();
  HANDLE r = INVALID_HANDLE_VALUE;
  HANDLE w = INVALID_HANDLE_VALUE;
  if (!::CreatePipe(&r, &w, &sa, size)) {
    return false;
  }
  // The caller's handles are replaced only after both ends exist; a failed call leaves them as
  // they were.
  read_end.reset(r);
  write_end.reset(w);
  return true;
}

class SystemChildProcess final : public ChildProcessSystem {
 public:
  void AllowBreakawayFromJob(const std::u16string& job_name) override {
    UniqueHandle job(
        ::OpenJobObjectW(JOB_OBJECT_SET_ATTRIBUTES | JOB_OBJECT_QUERY, TRUE, W(job_name)));
    if (!job) {
      return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    DWORD returned = 0;
    if (!::QueryInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info,
                                     sizeof(info), &returned)) {
      return;
    }
    // The limits were read first because setting them replaces the whole structure; adding one
    // flag to what was read keeps the job's other limits.
    info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof(info));
  }

  bool OpenPipes(const std::string& input) override {
    bool ok = CreateInputPipe(input);
    // The call stands left of "&& ok" so that it runs even after an earlier failure; the other way
    // round, short-circuiting would skip it.
    ok = CreateInheritablePipe(output_read_, output_write_, 0) && ok;
    ok = OpenErrorSink() && ok;
    return WriteInput(input) && ok;
  }

  bool Start(const ChildLaunch& launch) override {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = launch.startup_flags;
    startup.wShowWindow = launch.show_window;
    // Start adds no flags itself: these handles take effect only if startup_flags holds
    // STARTF_USESTDHANDLES, and the child can use them only with inherit_handles set.
    if (launch.std_handles_from_pipes) {
      startup.hStdInput = input_read_.get();
      startup.hStdOutput = output_write_.get();
      startup.hStdError = error_write_.get();
    }
    // CreateProcessW may write into the command line: a private copy.
    std::u16string command_line = launch.command_line;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, W(command_line.data()), nullptr, nullptr,
                          launch.inherit_handles ? TRUE : FALSE, launch.creation_flags, nullptr,
                          launch.directory.empty() ? nullptr : W(launch.directory), &startup,
                          &info)) {
      return false;
    }
    process_.reset(info.hProcess);
    ::CloseHandle(info.hThread);  // never needed
    return true;
  }

  void* Process() const override { return process_.get(); }

  // Waiting 0 milliseconds polls: kTimeout then means that the child is still running.
  ChildWait Wait(uint32_t milliseconds) override {
    switch (::WaitForSingleObject(process_.get(), milliseconds)) {
      case WAIT_FAILED:
        return ChildWait::kFailed;
      case WAIT_TIMEOUT:
        return ChildWait::kTimeout;
      default:
        return ChildWait::kEnded;
    }
  }

  uint32_t OutputAvailable() override {
    DWORD available = 0;
    if (!::PeekNamedPipe(output_read_.get(), nullptr, 0, nullptr, &available, nullptr)) {
      return 0;
    }
    return available;
  }

  // The parent keeps its own copy of the output pipe's write end, so reading an empty pipe blocks,
  // even after the child has ended. Ask OutputAvailable first.
  bool ReadOutput(char* buffer, uint32_t size, uint32_t& read) override {
    DWORD count = 0;
    const bool ok = ::ReadFile(output_read_.get(), buffer, size, &count, nullptr);
    read = ok ? count : 0;
    return ok;
  }

  // A child that is still running also gives true, with the code STILL_ACTIVE (259), so wait for
  // kEnded before trusting the value.
  bool ExitCode(uint32_t& code) override {
    DWORD value = 0;
    if (!::GetExitCodeProcess(process_.get(), &value)) {
      return false;
    }
    code = value;
    return true;
  }

 private:
  bool CreateInputPipe(const std::string& input) {
    const auto size = InputPipeBufferSize(input.size() + 1);
    // Tests whether a size exists, not whether it is nonzero: 0 is valid and asks for the default
    // buffer.
    return size && CreateInheritablePipe(input_read_, input_write_, *size);
  }

  bool OpenErrorSink() {
    SECURITY_ATTRIBUTES sa = Inheritable();
    error_write_.reset(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return error_write_.valid();
  }

  bool WriteInput(const std::string& input) {
    // No write end means that CreateInputPipe failed; OpenPipes calls this even then.
    if (!input_write_) {
      return false;
    }
    // Nobody reads yet, so the write returns only because the buffer was sized for these same
    // bytes. That sizing also refused counts beyond 32 bits, which keeps the DWORD cast exact.
    const std::string bytes = WithEndOfInputMark(input);
    DWORD written = 0;
    return ::WriteFile(input_write_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) &&
           written == bytes.size();
  }

  // Closed in reverse order: the process, then input read and write, output
  // read and write, error.
  UniqueFile error_write_;
  UniqueFile output_write_;
  UniqueFile output_read_;
  UniqueFile input_write_;
  UniqueFile input_read_;
  UniqueHandle process_;
};

}  // namespace

std::unique_ptr<ChildProcessSystem> MakeSystemChildProcess() {
  return std::make_unique<SystemChildProcess>();
}

}  // namespace tarnwick
