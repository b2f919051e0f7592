#pragma once
// Optional system functions, resolved once at start-up from system libraries
// loaded by full path; an entry is null where this Windows lacks it.
//
// Callers read an entry, test it for null and call through it only when it
// is set. None of these functions is imported directly by the program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// First start-up step, before any library is loaded: keeps the DLL search
// out of the program's own folder and the current directory, in the way
// ChooseDllSearchMode picks for this Windows.
void RestrictDllSearch();

// Start-up step: loads the system libraries and fills every entry. Runs once;
// later calls do nothing.
void LoadOptionalApis();

// Loads a system library other than the table's (the HTTP sender's WinINet)
// by the table's rules: LoadSystemLibrary below. Kept loaded for the life of
// the process; null when it cannot be loaded.
void* LoadSystemLibrary(std::u16string_view file_name);

// Indexes of the system libraries the table loads.
enum SystemLibraryIndex : int {
  kKernel32 = 0,
  kShell32 = 1,
  kOle32 = 2,
  kShlwapi = 3,
  kShcore = 4,
  kVersion = 5,
  kPsapi = 6,
  kAdvapi32 = 7,
  kUser32 = 8,
  kRasapi32 = 9,
  kSystemLibraryCount = 10,
  // Not loaded: taken from the process's already-loaded modules.
  kNtdllLoaded = 10,
};

// The address of export `name` of the system library with that index (0-9),
// or null when the library did not load, the index is out of range or the
// library has no such export.
void* GetSystemLibraryProc(int index, std::u16string_view name);

// ---- Portable rules of the table, shared with the Windows layer. ----

// File names of the system libraries, by SystemLibraryIndex.
extern const char16_t* const kSystemLibraries[kSystemLibraryCount];

struct OptionalApiName {
  int library;  // SystemLibraryIndex, or kNtdllLoaded
  const char16_t* name;
};
inline constexpr size_t kOptionalApiCount = 42;
// Every entry in the order it is resolved.
extern const OptionalApiName kOptionalApis[kOptionalApiCount];

// The prefix libraries are loaded with: the system directory as
// GetSystemDirectoryW left it in a zero-filled buffer of `capacity`
// characters, cut at the first zero, with one trailing backslash unless it
// already ends with one or is empty.
std::u16string SystemDirectoryPrefix(const char16_t* buffer, size_t capacity);

// How system libraries are kept from being found in the program's own folder.
enum class TDllSearchMode : uint8_t {
  // SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) for the process,
  // and each system library loaded by full path with
  // LOAD_LIBRARY_SEARCH_SYSTEM32, which takes its dependencies from there.
  kSystem32Only,
  // Windows without SetDefaultDllDirectories (Vista, 7 without its update):
  // SetDllDirectoryW(L"") takes the current directory out of the search, and
  // each system library is loaded by full path with
  // LOAD_WITH_ALTERED_SEARCH_PATH, so that its dependencies are looked up in
  // its own folder and never in the program's.
  kAlteredSearchPath,
};
inline constexpr uint32_t kLoadWithAlteredSearchPath = 0x00000008;
inline constexpr uint32_t kLoadLibrarySearchSystem32 = 0x00000800;

// The mode for a Windows that has SetDefaultDllDirectories, or lacks it.
TDllSearchMode ChooseDllSearchMode(bool has_set_default_dll_directories);
// The LoadLibraryExW flags for a system library's full path in that mode.
uint32_t SystemLibraryLoadFlags(TDllSearchMode mode);

// The library calls the table makes; the Windows layer implements it and
// tests replace it.
class OptionalApiLoader {
 public:
  virtual ~OptionalApiLoader() = default;
  // GetSystemDirectoryW's text, already turned into a prefix.
  virtual std::u16string SystemDirectoryPrefix() = 0;
  // Whether kernel32 exports SetDefaultDllDirectories.
  virtual bool HasSetDefaultDllDirectories() = 0;
  // LoadLibraryExW of a full path with the given flags.
  virtual void* LoadLibraryFullPath(const std::u16string& path, uint32_t flags) = 0;
  virtual void* LoadedModule(const char16_t* name) = 0;
  virtual void* ProcAddress(void* module, const char* name) = 0;
};

struct OptionalApiTable {
  void* libraries[kSystemLibraryCount] = {};
  void* entries[kOptionalApiCount] = {};
};

// A system library loaded by prefix + file name with the flags of the mode
// ChooseDllSearchMode picks for the loader's Windows. Null when the load
// fails, and without a load when the prefix is empty (the system directory
// could not be read): a bare name would be searched for in the program's
// folder too.
void* LoadSystemLibrary(OptionalApiLoader& loader, std::u16string_view file_name);

// Loads every library as LoadSystemLibrary does and resolves every entry in
// order.
void FillOptionalApiTable(OptionalApiLoader& loader, OptionalApiTable& table);

// GetSystemLibraryProc over a given table.
void* LookupSystemLibraryProc(OptionalApiLoader& loader,
                              const OptionalApiTable& table,
                              int index,
                              std::u16string_view name);

}  // namespace tarnwick

// X(library, entry name, result type, parameter list) for every entry, in the
// order it is resolved. The types are only expanded in the Windows build.
#define TARNWICK_OPTIONAL_APIS(X)                                                        \
  X(kKernel32, GetLogicalProcessorInformation, BOOL,                                     \
    (PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD))                                     \
  X(kKernel32, GetLogicalProcessorInformationEx, BOOL,                                   \
    (LOGICAL_PROCESSOR_RELATIONSHIP, PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, PDWORD))  \
  X(kKernel32, RegDeleteKeyExW, LONG, (HKEY, LPCWSTR, REGSAM, DWORD))                    \
  X(kKernel32, GetNativeSystemInfo, void, (LPSYSTEM_INFO))                               \
  X(kKernel32, IsWow64Process, BOOL, (HANDLE, PBOOL))                                    \
  X(kKernel32, GetProductInfo, BOOL, (DWORD, DWORD, DWORD, DWORD, PDWORD))               \
  X(kKernel32, QueryDosDeviceW, DWORD, (LPCWSTR, LPWSTR, DWORD))                         \
  X(kKernel32, GetLogicalDriveStringsW, DWORD, (DWORD, LPWSTR))                          \
  X(kKernel32, GetFinalPathNameByHandleW, DWORD, (HANDLE, LPWSTR, DWORD, DWORD))         \
  X(kKernel32, Wow64DisableWow64FsRedirection, BOOL, (PVOID*))                           \
  X(kKernel32, Wow64RevertWow64FsRedirection, BOOL, (PVOID))                             \
  X(kKernel32, GetUserDefaultLocaleName, int, (LPWSTR, int))                             \
  X(kKernel32, CreateHardLinkW, BOOL, (LPCWSTR, LPCWSTR, LPSECURITY_ATTRIBUTES))         \
  X(kKernel32, SetThreadDescription, HRESULT, (HANDLE, PCWSTR))                          \
  X(kKernel32, GetSystemFirmwareTable, UINT, (DWORD, DWORD, PVOID, DWORD))               \
  X(kVersion, GetFileVersionInfoSizeW, DWORD, (LPCWSTR, LPDWORD))                        \
  X(kVersion, GetFileVersionInfoW, BOOL, (LPCWSTR, DWORD, DWORD, LPVOID))                \
  X(kVersion, VerQueryValueW, BOOL, (LPCVOID, LPCWSTR, LPVOID*, PUINT))                  \
  X(kPsapi, GetModuleFileNameExW, DWORD, (HANDLE, HMODULE, LPWSTR, DWORD))               \
  X(kPsapi, GetProcessImageFileNameW, DWORD, (HANDLE, LPWSTR, DWORD))                    \
  X(kPsapi, GetProcessMemoryInfo, BOOL, (HANDLE, _PROCESS_MEMORY_COUNTERS*, DWORD))      \
  X(kPsapi, GetModuleInformation, BOOL, (HANDLE, HMODULE, _MODULEINFO*, DWORD))          \
  X(kPsapi, EnumProcessModules, BOOL, (HANDLE, HMODULE*, DWORD, LPDWORD))                \
  X(kUser32, ShutdownBlockReasonCreate, BOOL, (HWND, LPCWSTR))                           \
  X(kUser32, ShutdownBlockReasonQuery, BOOL, (HWND, LPWSTR, DWORD*))                     \
  X(kUser32, ShutdownBlockReasonDestroy, BOOL, (HWND))                                   \
  X(kUser32, SetProcessDPIAware, BOOL, (void))                                           \
  X(kShell32, SHGetKnownFolderPath, HRESULT, (const GUID&, DWORD, HANDLE, PWSTR*))       \
  X(kShell32, Shell_NotifyIconGetRect, HRESULT, (const NOTIFYICONIDENTIFIER*, RECT*))    \
  X(kShell32, SHQueryUserNotificationState, HRESULT, (QUERY_USER_NOTIFICATION_STATE*))   \
  X(kOle32, CoCreateInstanceEx, HRESULT,                                                 \
    (REFCLSID, IUnknown*, DWORD, COSERVERINFO*, DWORD, MULTI_QI*))                       \
  X(kOle32, CoInitializeEx, HRESULT, (LPVOID, DWORD))                                    \
  X(kOle32, CoAddRefServerProcess, ULONG, (void))                                        \
  X(kOle32, CoReleaseServerProcess, ULONG, (void))                                       \
  X(kOle32, CoResumeClassObjects, HRESULT, (void))                                       \
  X(kOle32, CoSuspendClassObjects, HRESULT, (void))                                      \
  X(kShcore, SetProcessDpiAwareness, HRESULT, (PROCESS_DPI_AWARENESS))                   \
  X(kShcore, GetDpiForMonitor, HRESULT, (HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*))      \
  X(kNtdllLoaded, ZwQueryInformationProcess, NTSTATUS,                                   \
    (HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG))                                    \
  X(kRasapi32, RasSetCredentialsW, DWORD, (LPCWSTR, LPCWSTR, tagRASCREDENTIALSW*, BOOL)) \
  X(kRasapi32, RasEnumConnectionsW, DWORD, (tagRASCONNW*, LPDWORD, LPDWORD))             \
  X(kRasapi32, RasGetConnectStatusW, DWORD, (HRASCONN__*, tagRASCONNSTATUSW*))

#ifdef _WIN32
#include <windows.h>
// Parameter types of the entries.
#include <objbase.h>
#include <shellapi.h>
#include <shellscalingapi.h>
#include <winternl.h>

struct _PROCESS_MEMORY_COUNTERS;
struct _MODULEINFO;
struct HRASCONN__;
struct tagRASCONNW;
struct tagRASCONNSTATUSW;
struct tagRASCREDENTIALSW;

namespace tarnwick {

// The entries: one per function, named after it, null until
// LoadOptionalApis has run and wherever the function is missing.
#define TARNWICK_DECLARE_OPTIONAL_API(library, name, result, params) \
  extern result(WINAPI* name) params;
TARNWICK_OPTIONAL_APIS(TARNWICK_DECLARE_OPTIONAL_API)
#undef TARNWICK_DECLARE_OPTIONAL_API

}  // namespace tarnwick
#endif
