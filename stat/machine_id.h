#pragma once
// The two anonymous machine identifiers, folded from the machine GUID, the
// system volume's serial and the hardware UUID.
//
// The rules (parsing, folding, the order of the sources, the caches) are
// portable; the sources themselves sit behind IMachineIdSources, whose
// Windows form is in machine_id_win.cpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

class IRegistryApi;

// A GUID in its 16-byte memory form (Data1, Data2, Data3 little-endian).
struct TGUID {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const TGUID&) const = default;
};

// Decimal user_id, computed on first use and cached.
std::u16string GetUserId();
// Decimal user_id2, computed on first use and cached.
std::u16string GetUserId2();

// --- GUID text and numbers --------------------------------------------------

// {00000001-0000-0000-0000-000000000000}: stands in for a missing machine GUID.
TGUID FallbackMachineGuid();
// The 38-character braced form with upper-case digits.
std::u16string GuidToText(const TGUID& guid);
// The braced form: exactly 38 characters, "{" first, hyphens at 10, 15, 20
// and 25 (1-based), hexadecimal digits of either case at every other place up
// to 37; character 38 is not examined. Nothing on any other text.
std::optional<TGUID> ParseGuidText(std::u16string_view text);
// First eight bytes as a little-endian number xor the last eight the same way.
uint64_t FoldGuid(const TGUID& guid);
std::u16string UInt64ToDecimal(uint64_t value);
// The text of a "csproduct get uuid" command output that is taken as the
// braced hardware UUID text.
std::u16string UuidTextFromCommandOutput(std::u16string_view output);
// The braced text of the UUID in a System Information structure (its
// formatted area, at least 24 bytes); empty when the structure is too short.
std::u16string UuidTextFromSystemInformation(const std::vector<uint8_t>& structure);

// --- Sources ----------------------------------------------------------------

class IMachineIdSources {
 public:
  virtual ~IMachineIdSources() = default;
  // The registry functions for the MachineGuid reads.
  virtual IRegistryApi& Registry() = 0;
  // An environment variable's value; empty when it is not set.
  virtual std::u16string GetEnvVar(const std::u16string& name) = 0;
  // The serial number of the volume at `root`, asked without any
  // critical-error message box; false when it cannot be read.
  virtual bool GetVolumeSerial(const std::u16string& root, uint32_t& serial) = 0;
  // The formatted area of the firmware's first System Information structure
  // when its length is at least 27 bytes; empty otherwise. May throw when
  // memory runs out or the table's stream fails.
  virtual std::vector<uint8_t> ReadSystemInformation() = 0;
  // Runs the system's "wmic" with "csproduct get uuid", hidden: its exit code
  // (-1 wait failed, -2 not started or not found) and, for 0, its standard
  // output converted from the ANSI code page. May throw like the above.
  virtual int32_t RunUuidCommand(std::u16string& output) = 0;
};

// The sources in use: the system's unless a test set its own (null resets).
IMachineIdSources& MachineIdSources();
void SetMachineIdSources(IMachineIdSources* sources);
// The system's sources (on Windows; elsewhere every source gives nothing).
IMachineIdSources& SystemMachineIdSources();

// Shut-down step (and a fresh start for tests): forgets every cached value.
void ReleaseMachineIdState();

// --- Steps of the computation, over MachineIdSources() ------------------------

// One read of HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid with the
// given access mask; empty text when nothing could be read.
std::u16string ReadMachineGuidText(uint32_t access);
// The machine GUID, or the fallback GUID on any failure.
TGUID GetMachineGuid();
// Root of the system drive with a trailing backslash; cached.
std::u16string GetSystemDrive();
bool GetSystemDriveSerial(uint32_t& serial);
// The cached user_id value, computed first when it is 0.
uint64_t GetUserIdValue();
uint64_t ComputeUserId2();

// --- Locating the command (portable part of the lookup) ---------------------

// The first existing `name` in `system_dir`, then `windows_dir`, then each
// absolute folder listed in `path_list` (";"-separated, quotes removed;
// relative entries such as "." or "bin" and drive-relative ones are skipped,
// and so is every entry naming one of `skipped_folders`, by IsSameFolder).
// Empty when none exists.
std::u16string FindSystemProgram(const std::u16string& name,
                                 const std::u16string& system_dir,
                                 const std::u16string& windows_dir,
                                 const std::u16string& path_list,
                                 const std::vector<std::u16string>& skipped_folders,
                                 bool (*exists)(const std::u16string& path, void* context),
                                 void* context);
// The full path of the system's own "wmic.exe" (system folder, Windows
// folder, absolute PATH folders); empty when there is none. Windows only.
std::u16string FindSystemWmic();
// "C:\x", "C:/x" or "\\server\share": a path that does not depend on the
// current folder or drive.
bool IsAbsoluteFolder(std::u16string_view path);
// The form in which folder names are compared: "/" read as "\", a "\\?\" or
// "\\.\" prefix dropped, runs of separators and "." and ".." segments
// resolved, trailing dots and blanks of each segment and the trailing
// separator dropped, and then upper-cased by UpperCaseFolderName.
std::u16string FolderCompareForm(std::u16string_view folder);
// Whether two texts name the same folder: equal compare forms.
bool IsSameFolder(std::u16string_view a, std::u16string_view b);
// Upper case as the file system compares names: the system's own casing
// table on Windows; off Windows ASCII letters only.
std::u16string UpperCaseFolderName(std::u16string text);

}  // namespace tarnwick
