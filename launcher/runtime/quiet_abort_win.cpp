// Linked into the launcher executables whichever C++ run-time they take
// (cmake/LeanRuntime.cmake): abort() in the C run-time reports "abnormal
// program termination" in a message box in a windowed program. Paths that
// reach it (the library's own fatal errors, and with the standard run-time
// the default terminate handler too) are made silent before main: the
// run-time writes its error messages to standard error, which a windowed
// program does not have, and SIGABRT ends the process at once with the exit
// code abort() gives.
#include <windows.h>

#include <csignal>
#include <cstdlib>

namespace {

void __cdecl EndOnAbortSignal(int) {
  ::TerminateProcess(::GetCurrentProcess(), 3);
  std::_Exit(3);
}

struct QuietRuntimeErrors {
  QuietRuntimeErrors() {
    _set_error_mode(_OUT_TO_STDERR);
    std::signal(SIGABRT, EndOnAbortSignal);
  }
};
const QuietRuntimeErrors g_quiet_runtime_errors;

}  // namespace
