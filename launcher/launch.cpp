#include "launcher/launch.h"

#include "launcher/vandrel_build_id.h"
#include "support/cross_platform.h"
#include "support/decimal.h"

namespace tarnwick {

std::u16string BannerLine() {
  return u"Tarnwick (ver. 4.0." + UnsignedDecimal(VandrelBuildId::kBuildNumber) + u"." +
         UnsignedDecimal(VandrelBuildId::kRevisionNumber) + u")";
}

std::u16string ForwardedArguments(LaunchPlatform& platform) {
  std::u16string text;
  const int32_t count = platform.ArgCount();
  for (int32_t i = 1; i <= count; ++i) {
    // An argument that held a space or another separator would fall apart on
    // the application's side; quote it so that it arrives whole.
    text = JoinWithSeparator(text, QuoteArgForForwarding(platform.Arg(i)), u" ");
  }
  return text;
}

uint32_t RunLaunchSequence(LaunchPlatform& platform) {
  uint32_t exit_code = 0;

  const std::u16string exe = platform.ExeFileName();
  platform.SetLogFileName(GetFolderPart(exe) + kLogFileName);
  platform.WriteLogLine(BannerLine());

  const std::u16string own_file_name = GetNamePart(exe);
  const bool stand = platform.CompareNames(own_file_name, kStandOneFileName) == 0;
  platform.SetStatParams(0, 0, stand);

  std::u16string target =
      AddTrailingBackslash(platform.LocalAppDataFolder()) + kAppBelowLocalAppData;
  if (!platform.IsExistingFile(target)) {
    if (platform.CompareNames(own_file_name, kAppFileName) == 0) {
      // Carrying the application's own name, the launcher has nowhere else
      // to look.
      platform.SendStatEvent(kEventAppNotFound, 0, u"");
      platform.WriteLogLine(target + u" not exists");
      return exit_code;
    }
    // Not tested for existence: a missing file shows up as a failed run and
    // a failed shell launch.
    target = GetFolderPart(exe) + kAppFileName;
  }

  const std::u16string args = ForwardedArguments(platform);
  platform.WriteLogLine(target + u" " + args);

  TExecParams run_params;
  InitExecParams(run_params);
  run_params.FileName = target;
  run_params.Parameters = args;
  run_params.Timeout = kRunnerWaitMs;
  if (platform.Run(run_params)) {
    platform.WriteLogLine(u"Success");
    return exit_code;
  }
  platform.WriteLogLine(u"UnicodeExec ExitCode=" + SignedDecimal(run_params.ExitCode));

  const uint32_t shell_result = platform.ShellExec(kShellVerb, target, args, u"", kShowNormal);
  if (shell_result == 0) {
    platform.WriteLogLine(u"Success");
    return exit_code;
  }
  platform.WriteLogLine(u"ShellExecute ExitCode=" + UnsignedDecimal(shell_result));
  platform.SendStatEvent(kEventShellFailed, shell_result, u"");
  exit_code = shell_result;
  return exit_code;
}

}  // namespace tarnwick
