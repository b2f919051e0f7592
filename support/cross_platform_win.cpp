// Windows queries of the path and command-line module.
#include <windows.h>

#include "support/cross_platform.h"
#include "support/wide.h"

namespace tarnwick {

namespace {

// Sizes for the first try only; the calling helpers enlarge the buffer when the text is longer.
constexpr uint32_t kPathBufferSize = MAX_PATH;
constexpr uint32_t kEnvBufferSize = 1024;
// The longest path Windows hands out, with its terminator.
constexpr uint32_t kLongestPath = 32768;

// Built on first use, so it does not depend on the initialisation order of other statics.
// InitOwnPath fills it and GetExeFileName hands out a reference to it.
std::u16string& OwnPath() {
  static std::u16string path;
  return path;
}

const char16_t* CommandLine() {
  return reinterpret_cast<const char16_t*>(::GetCommandLineW());
}

// The context is the module handle itself, not a pointer to a string as in the queries below.
uint32_t QueryModuleFileName(const void* module, char16_t* buffer, uint32_t size) {
  return ::GetModuleFileNameW(static_cast<HMODULE>(const_cast<void*>(module)), W(buffer), size);
}

uint32_t QueryLongPathName(const void* path, char16_t* buffer, uint32_t size) {
  return ::GetLongPathNameW(W(*static_cast<const std::u16string*>(path)), W(buffer), size);
}

uint32_t QueryFullPathName(const void* name, char16_t* buffer, uint32_t size) {
  return ::GetFullPathNameW(W(*static_cast<const std::u16string*>(name)), size, W(buffer), nullptr);
}

uint32_t QueryEnvironmentVariable(const void* name, char16_t* buffer, uint32_t size) {
  return ::GetEnvironmentVariableW(W(*static_cast<const std::u16string*>(name)), W(buffer), size);
}

}  // namespace

void InitOwnPath() {
  OwnPath() = GetFullLongPath(GetArg(0));
}

void ReleaseOwnPath() {
  // Swapping with a temporary gives the storage back, which clear() need not do. References from
  // GetExeFileName stay valid but then read empty.
  std::u16string().swap(OwnPath());
}

const std::u16string& GetExeFileName() {
  return OwnPath();
}

int32_t GetArgCount() {
  return GetArgCountIn(CommandLine());
}

std::u16string GetArg(int32_t n) {
  if (n == 0) {
    // Asks the system, because the first word of the command line is whatever the starting process
    // wrote there.
    return GetModulePath(nullptr);
  }
  return GetArgIn(CommandLine(), n);
}

std::u16string GetModulePath(void* module) {
  // The buffer grows 260, 520, 1040 and so on to 16640, then to the 32768 limit. A failed query
  // returns 0, which gives empty text.
  return CallUntilFits(QueryModuleFileName, kPathBufferSize, kLongestPath, module);
}

std::u16string GetFullLongPath(const std::u16string& name) {
  // Same counting as the growing-buffer queries: the length when it fits,
  // the size needed otherwise, 0 on failure.
  std::u16string full = CallWithGrowingBuffer(QueryFullPathName, kPathBufferSize, &name);
  std::u16string long_path = GetLongPath(full);
  // GetLongPathNameW fails for a path that does not exist; the full path is then kept as it is.
  return long_path.empty() ? full : long_path;
}

std::u16string GetLongPath(const std::u16string& path) {
  return CallWithGrowingBuffer(QueryLongPathName, kPathBufferSize, &path);
}

std::u16string GetEnvVar(const std::u16string& name) {
  return CallWithGrowingBuffer(QueryEnvironmentVariable, kEnvBufferSize, &name);
}

int32_t CompareTextUserLocale(const std::u16string& a, const std::u16string& b) {
  // CompareStringW returns 1, 2 or 3 for less, equal or greater and 0 on failure, so subtracting 2
  // gives -1, 0, 1 or -2.
  return ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, W(a), static_cast<int>(a.size()),
                          W(b), static_cast<int>(b.size())) -
         2;
}

bool IsExistingFile(const std::u16string& path) {
  const DWORD attributes = ::GetFileAttributesW(W(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace tarnwick
