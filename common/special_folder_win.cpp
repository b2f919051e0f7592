// The shell's special folders, found through item ID lists.
#include "common/special_folder_win.h"

#include "common/shell.h"
#include "support/cross_platform.h"
#include "support/wide.h"

namespace tarnwick {

namespace {

// Owns one reference to the shell allocator.
class ShellMalloc {
 public:
  ShellMalloc() {
    if (FAILED(::SHGetMalloc(&malloc_))) {
      malloc_ = nullptr;
    }
  }
  // A copy would release the single reference twice.
  ShellMalloc(const ShellMalloc&) = delete;
  ShellMalloc& operator=(const ShellMalloc&) = delete;
  ~ShellMalloc() {
    if (malloc_ != nullptr) {
      malloc_->Release();
    }
  }
  IMalloc* get() const { return malloc_; }

 private:
  IMalloc* malloc_ = nullptr;
};

}  // namespace

std::u16string GetIdListPath(LPCITEMIDLIST list) {
  std::u16string path(MAX_PATH, u'\0');
  if (!::SHGetPathFromIDListW(list, W(path.data()))) {
    return {};
  }
  // The buffer starts as MAX_PATH NULs; without this cut the path would keep that full length,
  // padding included.
  TruncateAtNul(path);
  return path;
}

bool FreeIdList(LPITEMIDLIST& list) {
  if (list == nullptr) {
    return true;
  }
  ShellMalloc malloc;
  // DidAlloc gives 1 for a block of this allocator, 0 for a foreign one and -1 when it cannot
  // tell; only 1 goes on to Free.
  if (malloc.get() == nullptr || malloc.get()->DidAlloc(list) <= 0) {
    return false;
  }
  malloc.get()->Free(list);
  // Clearing the caller's pointer makes a repeated call return true instead of freeing twice.
  list = nullptr;
  return true;
}

std::u16string GetSpecialFolderPath(int32_t csidl) {
  LPITEMIDLIST list = nullptr;
  if (FAILED(::SHGetSpecialFolderLocation(nullptr, csidl, &list))) {
    return {};
  }
  std::u16string path = GetIdListPath(list);
  // The path is already a separate string, so it outlives the list.
  FreeIdList(list);
  return path;
}

std::u16string GetLocalAppDataFolder() {
  return GetSpecialFolderPath(CSIDL_LOCAL_APPDATA);
}

}  // namespace tarnwick
