// The launcher's platform: each call forwards to the module that owns it.
#include "common/log.h"
#include "common/shell.h"
#include "launcher/launch.h"
#include "stat/mini_stat.h"
#include "support/cross_platform.h"
#include "support/exec.h"

namespace tarnwick {
namespace {

// Connects RunLaunchSequence to the real system by passing arguments and results through
// unchanged. The object has no data members, so nothing set through it, such as the log file name,
// is kept here. Call order is left to the sequence, which names the log before writing to it.
class WinLaunchPlatform final : public LaunchPlatform {
 public:
  std::u16string ExeFileName() override { return GetExeFileName(); }
  // The namespace qualifier is needed: inside the class the plain name finds this member first,
  // and the call would recurse without end.
  void SetLogFileName(const std::u16string& path) override { tarnwick::SetLogFileName(path); }
  void WriteLogLine(const std::u16string& text) override { tarnwick::WriteLogLine(text); }
  int32_t CompareNames(const std::u16string& a, const std::u16string& b) override {
    return CompareTextUserLocale(a, b);
  }
  void SetStatParams(int32_t distrib_id, uint8_t type_id, bool stand) override {
    tarnwick::SetStatParams(distrib_id, type_id, stand);
  }
  std::u16string LocalAppDataFolder() override { return GetLocalAppDataFolder(); }
  bool IsExistingFile(const std::u16string& path) override {
    return tarnwick::IsExistingFile(path);
  }
  int32_t ArgCount() override { return GetArgCount(); }
  std::u16string Arg(int32_t n) override { return GetArg(n); }
  // Passed by reference because the sequence logs params.ExitCode after a false return.
  bool Run(TExecParams& params) override { return UnicodeExec(params); }
  uint32_t ShellExec(const std::u16string& verb,
                     const std::u16string& file,
                     const std::u16string& parameters,
                     const std::u16string& directory,
                     int32_t show_command) override {
    return tarnwick::ShellExec(verb, file, parameters, directory, show_command);
  }
  void SendStatEvent(int32_t event_id, uint64_t tag, const std::u16string& ext_info) override {
    tarnwick::SendStatEvent(event_id, tag, ext_info);
  }
};

}  // namespace

LaunchPlatform& WindowsLaunchPlatform() {
  // Built on the first call and kept until exit, so callers share one instance and must not delete
  // it.
  static WinLaunchPlatform platform;
  return platform;
}

}  // namespace tarnwick
