#pragma once
// Shell launch and the shell's special folders.
#include <cstdint>
#include <string>

namespace tarnwick {

// Asks the shell to carry out `verb` on `file`. 0 on success, else a Windows
// error code. Empty parameters/directory are passed as null.
uint32_t ShellExec(const std::u16string& verb,
                   const std::u16string& file,
                   const std::u16string& parameters,
                   const std::u16string& directory,
                   int32_t show_command);

// --- How ShellExec asks the shell, as plain data ------------------------

inline constexpr uint32_t kShellExecMask = 0x500;  // SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI

// The members of SHELLEXECUTEINFOW that ShellExec sets; every other member
// stays zero. The pointers point into the caller's strings.
struct ShellExecRequest {
  uint32_t mask = kShellExecMask;
  const char16_t* verb = nullptr;
  const char16_t* file = nullptr;
  const char16_t* parameters = nullptr;  // null when empty
  const char16_t* directory = nullptr;   // null when empty
  int32_t show_command = 0;
};

ShellExecRequest MakeShellExecRequest(const std::u16string& verb,
                                      const std::u16string& file,
                                      const std::u16string& parameters,
                                      const std::u16string& directory,
                                      int32_t show_command);

// ShellExec's result from ShellExecuteExW's own result, the shell's hInstApp
// and the last-error value read right after the call: 0 when hInstApp is
// above 32, else the last error when it is set. With hInstApp 32 or less and
// no last error the call's result decides: success gives 0; a failure never
// reads as success: hInstApp's own value when it is not 0, else
// ERROR_NOT_ENOUGH_MEMORY (8).
uint32_t ShellExecResult(bool call_ok, uintptr_t inst_app, uint32_t last_error);

// The folder's path for a CSIDL; empty on failure.
std::u16string GetSpecialFolderPath(int32_t csidl);
// GetSpecialFolderPath(CSIDL_LOCAL_APPDATA).
std::u16string GetLocalAppDataFolder();

}  // namespace tarnwick
