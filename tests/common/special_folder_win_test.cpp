// The shell's special folders and item ID lists, under Wine.
#include "common/special_folder_win.h"

#include <gtest/gtest.h>

#include "common/shell.h"
#include "support/wide.h"

namespace tarnwick {
namespace {

// Checks folder lookup and item ID list handling against the shell's own answers. The list tests
// obtain a list from the shell, turn it into a path and release it with FreeIdList, which clears
// the caller's pointer on success.
TEST(SpecialFolder, LocalAppDataIsAnExistingFolder) {
  const std::u16string folder = GetLocalAppDataFolder();
  ASSERT_FALSE(folder.empty());
  const DWORD attributes = GetFileAttributesW(W(folder));
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  wchar_t expected[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, expected), S_OK);
  EXPECT_EQ(folder, std::u16string(U(expected)));
}

TEST(SpecialFolder, FoldersWithoutAFileSystemPathGiveEmptyText) {
  EXPECT_EQ(GetSpecialFolderPath(0x7F), u"");          // no such CSIDL
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_DRIVES), u"");  // virtual: "My Computer"
}

TEST(IdList, PathOfAListAndFreeingItThroughTheShellAllocator) {
  LPITEMIDLIST list = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_LOCAL_APPDATA, &list), S_OK);
  // Both routes to the folder, by ID list and directly, must agree.
  EXPECT_EQ(GetIdListPath(list), GetLocalAppDataFolder());
  EXPECT_TRUE(FreeIdList(list));
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(FreeIdList(list));  // already gone

  // The variable is reused, which is fine because freeing left it null.
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &list), S_OK);
  EXPECT_EQ(GetIdListPath(list), u"");  // a virtual folder has no file-system path
  EXPECT_TRUE(FreeIdList(list));
}

TEST(IdList, ListTheShellDidNotAllocateIsLeftAlone) {
  // A private heap supplies memory that the shell's allocator doesn't own.
  HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);
  auto* foreign = static_cast<LPITEMIDLIST>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 16));
  LPITEMIDLIST list = foreign;
  EXPECT_FALSE(FreeIdList(list));
  // A refused list keeps its pointer, so the caller can still release it properly.
  EXPECT_EQ(list, foreign);
  // Destroying the heap also releases the block.
  HeapDestroy(heap);
}

}  // namespace
}  // namespace tarnwick
