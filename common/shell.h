#pragma once
// Shell launch and the shell's special folders.
#include <cstdint>
#include <string>

namespace tarnwick {

// Asks the shell to carry out `verb` on `file`. 0 on success, else a Windows
// error code. Empty parameters/directory are passed as null.
uint32_t ShellExec(const std::u16string& verb, const std::u16string& file,
                   const std::u16string& parameters, const std::u16string& directory,
                   int32_t show_command);

// The folder's path for a CSIDL; empty on failure.
std::u16string GetSpecialFolderPath(int32_t csidl);
// GetSpecialFolderPath(CSIDL_LOCAL_APPDATA).
std::u16string GetLocalAppDataFolder();

}  // namespace tarnwick
