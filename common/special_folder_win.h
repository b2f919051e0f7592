#pragma once
// The shell's item ID lists behind GetSpecialFolderPath (common/shell.h).
#include <windows.h>

#include <shlobj.h>

#include <string>

namespace tarnwick {

// The list's file-system path (at most MAX_PATH code units); empty on failure.
std::u16string GetIdListPath(LPCITEMIDLIST list);
// Frees a list that the shell allocator owns and sets it to null. True when
// the list is gone (freed now, or null already); false leaves it untouched.
bool FreeIdList(LPITEMIDLIST& list);

}  // namespace tarnwick
