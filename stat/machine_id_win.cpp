// The Windows sources of the machine identifiers: registry, environment,
// volume serial, the firmware's System Information structure and the
// "wmic csproduct get uuid" command.
#include <windows.h>

#include <climits>

#include "registry/registry.h"
#include "smbios/smbios.h"
#include "stat/capture.h"
#include "stat/machine_id.h"
#include "support/cross_platform.h"
#include "support/wide.h"

namespace tarnwick {
namespace {

constexpr uint8_t kSystemInformationType = 1;
constexpr int32_t kSystemInformationMinLength = 27;

std::u16string FolderFrom(UINT (*query)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = query(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) {
    return {};
  }
  return std::u16string(U(buffer, n));
}

UINT SystemDirectory(LPWSTR buffer, UINT size) {
  return ::GetSystemDirectoryW(buffer, size);
}

UINT WindowsDirectory(LPWSTR buffer, UINT size) {
  // The system's Windows folder, also under Terminal Services.
  return ::GetSystemWindowsDirectoryW(buffer, size);
}

bool IsFile(const std::u16string& path, void*) {
  return IsExistingFile(path);
}

uint32_t QueryCurrentDirectory(const void*, char16_t* buffer, uint32_t size) {
  return ::GetCurrentDirectoryW(size, W(buffer));
}

uint32_t QueryShortPathName(const void* path, char16_t* buffer, uint32_t size) {
  return ::GetShortPathNameW(W(*static_cast<const std::u16string*>(path)), W(buffer), size);
}

// The launcher's own folder and the current directory, each as given and in
// its long and short (8.3) forms, so that a PATH entry naming either is
// recognised whichever form it uses.
std::vector<std::u16string> FoldersNeverSearched() {
  std::u16string own_path = GetExeFileName();
  if (own_path.empty()) {
    own_path = GetFullLongPath(GetModulePath(nullptr));  // before start-up
  }
  std::vector<std::u16string> folders;
  for (const std::u16string& folder :
       {GetFolderPart(own_path), CallWithGrowingBuffer(QueryCurrentDirectory, MAX_PATH, nullptr)}) {
    if (folder.empty()) {
      continue;
    }
    folders.push_back(folder);
    folders.push_back(GetLongPath(folder));
    folders.push_back(CallWithGrowingBuffer(QueryShortPathName, MAX_PATH, &folder));
  }
  return folders;
}

std::u16string AnsiToUtf16(const std::string& text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (n <= 0) {
    return {};
  }
  std::u16string result(static_cast<size_t>(n), u'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, W(result.data()), n);
  return result;
}

class SystemSources final : public IMachineIdSources {
 public:
  IRegistryApi& Registry() override { return SystemRegistryApi(); }

  std::u16string GetEnvVar(const std::u16string& name) override {
    return tarnwick::GetEnvVar(name);
  }

  bool GetVolumeSerial(const std::u16string& root, uint32_t& serial) override {
    // No "insert a disk" box for an empty or failing drive.
    const UINT previous_mode = ::SetErrorMode(SEM_FAILCRITICALERRORS);
    wchar_t volume_name[MAX_PATH + 1];
    DWORD serial_number = 0;
    DWORD max_component_length = 0;
    DWORD flags = 0;
    const BOOL ok = ::GetVolumeInformationW(W(root), volume_name, MAX_PATH + 1, &serial_number,
                                            &max_component_length, &flags, nullptr, 0);
    ::SetErrorMode(previous_mode);
    if (ok) {
      serial = serial_number;
    }
    return ok != FALSE;
  }

  std::vector<uint8_t> ReadSystemInformation() override {
    TSMBIOSClient client;
    const TSMBIOSTableDesc* structure =
        client.FindStructure(kSystemInformationType, kSystemInformationMinLength);
    if (structure == nullptr) {
      return {};
    }
    // The client has checked that the whole formatted area lies in its copy.
    const uint8_t length = structure->Data[1];
    return std::vector<uint8_t>(structure->Data, structure->Data + length);
  }

  int32_t RunUuidCommand(std::u16string& output) override {
    output.clear();
    const std::u16string program = FindSystemWmic();
    if (program.empty()) {
      return kCaptureNotStarted;
    }
    std::string captured;
    const int32_t result =
        CaptureConsoleOutput(program, u"csproduct get uuid", SW_HIDE, u"", "", captured);
    if (result == 0) {
      output = AnsiToUtf16(captured);
    }
    return result;
  }
};

}  // namespace

IMachineIdSources& SystemMachineIdSources() {
  static SystemSources sources;
  return sources;
}

std::u16string FindSystemWmic() {
  return FindSystemProgram(u"wmic.exe", FolderFrom(SystemDirectory), FolderFrom(WindowsDirectory),
                           tarnwick::GetEnvVar(u"PATH"), FoldersNeverSearched(), IsFile, nullptr);
}

std::u16string UpperCaseFolderName(std::u16string text) {
  // The invariant locale without linguistic casing maps case as the file
  // system does.
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
    return text;
  }
  const int length = static_cast<int>(text.size());
  std::u16string upper(text.size(), u'\0');
  if (::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, W(text), length, W(upper.data()), length) !=
      length) {
    return text;
  }
  return upper;
}

}  // namespace tarnwick
