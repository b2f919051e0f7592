#pragma once
// The launcher's main sequence: log beside the program, statistics stand from
// the own file name, find Vandrel.exe, forward the arguments, start it through
// the process runner or else the shell, and report failures as events.
//
// The sequence is portable; every call it makes goes through LaunchPlatform,
// so tests drive it with a fake and launch_win.cpp supplies the real one.
#include <cstdint>
#include <string>

#include "support/exec.h"

namespace tarnwick {

inline constexpr char16_t kLogFileName[] = u"Tarnwick.log";
inline constexpr char16_t kStandOneFileName[] = u"Pellorin.exe";
inline constexpr char16_t kAppFileName[] = u"Vandrel.exe";
inline constexpr char16_t kAppBelowLocalAppData[] = u"Vandrel\\Vandrel.exe";
inline constexpr uint32_t kRunnerWaitMs = 500;
inline constexpr char16_t kShellVerb[] = u"open";
inline constexpr int32_t kShowNormal = 1;
inline constexpr int32_t kEventAppNotFound = 849;
inline constexpr int32_t kEventShellFailed = 851;

// The calls the main sequence makes, one per platform service it needs.
class LaunchPlatform {
 public:
  virtual ~LaunchPlatform() = default;

  // The own full path in long form, recorded at start-up.
  virtual std::u16string ExeFileName() = 0;
  virtual void SetLogFileName(const std::u16string& path) = 0;
  virtual void WriteLogLine(const std::u16string& text) = 0;
  // 0 exactly when the names are equal ignoring case (user locale).
  virtual int32_t CompareNames(const std::u16string& a, const std::u16string& b) = 0;
  virtual void SetStatParams(int32_t distrib_id, uint8_t type_id, bool stand) = 0;
  // Empty when the folder cannot be found.
  virtual std::u16string LocalAppDataFolder() = 0;
  virtual bool IsExistingFile(const std::u16string& path) = 0;
  // The process arguments after the program name, as parsed.
  virtual int32_t ArgCount() = 0;
  virtual std::u16string Arg(int32_t n) = 0;
  // The process runner: true when the child was created and its exit code read.
  virtual bool Run(TExecParams& params) = 0;
  // The shell launch: 0 on success, else a Windows error code.
  virtual uint32_t ShellExec(const std::u16string& verb,
                             const std::u16string& file,
                             const std::u16string& parameters,
                             const std::u16string& directory,
                             int32_t show_command) = 0;
  virtual void SendStatEvent(int32_t event_id, uint64_t tag, const std::u16string& ext_info) = 0;
};

// "Tarnwick (ver. 4.0.<build>.<revision>)".
std::u16string BannerLine();

// The launcher's arguments as forwarded to the application: each argument
// that holds a separator character re-quoted, all joined with single spaces.
std::u16string ForwardedArguments(LaunchPlatform& platform);

// Runs the main sequence once; returns the process exit code.
uint32_t RunLaunchSequence(LaunchPlatform& platform);

// The real platform (launch_win.cpp).
LaunchPlatform& WindowsLaunchPlatform();

}  // namespace tarnwick
