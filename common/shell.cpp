#include "common/shell.h"

namespace tarnwick {

namespace {
constexpr uint32_t kErrorNotEnoughMemory = 8;
}  // namespace

ShellExecRequest MakeShellExecRequest(const std::u16string& verb,
                                      const std::u16string& file,
                                      const std::u16string& parameters,
                                      const std::u16string& directory,
                                      int32_t show_command) {
  ShellExecRequest request;
  request.verb = verb.c_str();
  request.file = file.c_str();
  request.parameters = parameters.empty() ? nullptr : parameters.c_str();
  request.directory = directory.empty() ? nullptr : directory.c_str();
  request.show_command = show_command;
  return request;
}

uint32_t ShellExecResult(bool call_ok, uintptr_t inst_app, uint32_t last_error) {
  if (inst_app > 32) {
    return 0;
  }
  if (last_error != 0) {
    return last_error;
  }
  // hInstApp is set above 32 on success only when the process handle is
  // asked for, which ShellExec does not do: the call's own result decides.
  if (call_ok) {
    return 0;
  }
  return inst_app != 0 ? static_cast<uint32_t>(inst_app) : kErrorNotEnoughMemory;
}

}  // namespace tarnwick
