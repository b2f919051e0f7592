/*
 * Derives two 64-bit machine identifiers and returns them as decimal text. The first folds the
 * machine GUID and xors in the system volume's serial; the second xors that value with the folded
 * hardware UUID, so computing it also computes the first. Raw data comes through the
 * IMachineIdSources in use, and a missing GUID or UUID is replaced by a fixed value. Results stay
 * in process-wide variables until ReleaseMachineIdState clears them, so new sources do not change
 * a cached result before that call. The last part searches folders for a system program.
 */
#include "stat/machine_id.h"

#include <algorithm>

#include "registry/registry.h"
#include "support/cross_platform.h"
#include "support/decimal.h"

namespace tarnwick {
namespace {

// Process-wide state; 0 or empty text means "not computed yet".
std::u16string g_system_drive;
uint64_t g_user_id = 0;
// Braced hardware UUID text. It is kept even when it does not parse, so a command that ended with
// 0 is not run again: empty output, for instance, is stored as "{}".
std::u16string g_hardware_guid_text;
uint64_t g_user_id2 = 0;
// Borrowed, not owned: a set object must stay alive until it is replaced or reset with null.
IMachineIdSources* g_sources = nullptr;

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') {
    return c - u'0';
  }
  if (c >= u'a' && c <= u'f') {
    return c - u'a' + 10;
  }
  if (c >= u'A' && c <= u'F') {
    return c - u'A' + 10;
  }
  return -1;
}

// Builds the number by shifts, so the processor's byte order and the alignment of p do not matter.
// Bytes 01 02 and six zeros give 0x0201.
uint64_t ReadLittleEndian64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | p[i];
  }
  return value;
}

}  // namespace

// --- GUID text and numbers --------------------------------------------------

TGUID FallbackMachineGuid() {
  TGUID guid;
  guid.bytes[0] = 1;
  return guid;
}

std::u16string GuidToText(const TGUID& guid) {
  // Data1, Data2 and Data3 are little-endian numbers: their digits come from
  // the bytes in reverse; Data4 is written byte by byte.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::u16string text = u"{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += u'-';
    }
    const uint8_t b = guid.bytes[kOrder[i]];
    text += kHexDigits[b >> 4];
    text += kHexDigits[b & 0x0F];
  }
  text += u'}';
  return text;
}

std::optional<TGUID> ParseGuidText(std::u16string_view text) {
  if (text.size() != 38 || text[0] != u'{') {
    return std::nullopt;
  }
  // 0-based positions of the hyphens; characters 1..36 otherwise hold the
  // 32 digits, two per byte, in text order.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  TGUID guid;
  int digit = 0;
  for (size_t pos = 1; pos <= 36; ++pos) {
    if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
      if (text[pos] != u'-') {
        return std::nullopt;
      }
      continue;
    }
    const int value = HexValue(text[pos]);
    if (value < 0) {
      return std::nullopt;
    }
    // Digits 0 and 1 belong to bytes[3], the top byte of Data1. The even digit overwrites the byte
    // and the odd one adds the low half, so "A5" goes through 0xA0 to 0xA5.
    uint8_t& b = guid.bytes[kOrder[digit / 2]];
    b = static_cast<uint8_t>(digit % 2 == 0 ? value << 4 : b | value);
    ++digit;
  }
  return guid;
}

// Different GUIDs can share a result, and one whose two halves are equal folds to 0. The fallback
// GUID folds to 1.
uint64_t FoldGuid(const TGUID& guid) {
  return ReadLittleEndian64(guid.bytes.data()) ^ ReadLittleEndian64(guid.bytes.data() + 8);
}

std::u16string UInt64ToDecimal(uint64_t value) {
  return UnsignedDecimal(value);
}

// Text without "UUID" is braced whole, and ParseGuidText later decides whether it is usable. With
// the header, "UUID  \r\n1234  \r\n" becomes "{1234}".
std::u16string UuidTextFromCommandOutput(std::u16string_view output) {
  std::u16string text(output);
  const size_t header = text.find(u"UUID");
  if (header != std::u16string::npos) {
    text.erase(0, header + 4);
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && text[begin] <= u' ') {
      ++begin;
    }
    while (end > begin && text[end - 1] <= u' ') {
      --end;
    }
    text = text.substr(begin, end - begin);
    // Cuts further lines after the value. The leading trim must come first, or the header's own
    // line break would be found here.
    const size_t cr = text.find(u'\r');
    if (cr != std::u16string::npos) {
      text.resize(cr);
    }
  }
  return u"{" + text + u"}";
}

std::u16string UuidTextFromSystemInformation(const std::vector<uint8_t>& structure) {
  // The 16 bytes are already in TGUID's memory order, so GuidToText does the reversal of the first
  // three fields.
  constexpr size_t kUuidOffset = 8;
  if (structure.size() < kUuidOffset + 16) {
    return {};
  }
  TGUID guid;
  for (size_t i = 0; i < 16; ++i) {
    guid.bytes[i] = structure[kUuidOffset + i];
  }
  return GuidToText(guid);
}

// --- Sources ----------------------------------------------------------------

#ifndef _WIN32
namespace {

// Off Windows there is no registry, volume, firmware table or command.
class NoRegistry final : public IRegistryApi {
 public:
  int32_t OpenKey(RegKey, const std::u16string&, uint32_t, RegKey* key) override {
    *key = nullptr;
    return 2;
  }
  int32_t QueryValue(RegKey, const std::u16string&, uint32_t*, uint8_t*, uint32_t*) override {
    return 2;
  }
  void CloseKey(RegKey) override {}
};

class NoSources final : public IMachineIdSources {
 public:
  IRegistryApi& Registry() override { return registry_; }
  std::u16string GetEnvVar(const std::u16string&) override { return {}; }
  bool GetVolumeSerial(const std::u16string&, uint32_t&) override { return false; }
  std::vector<uint8_t> ReadSystemInformation() override { return {}; }
  int32_t RunUuidCommand(std::u16string&) override { return -2; }

 private:
  NoRegistry registry_;
};

}  // namespace

IMachineIdSources& SystemMachineIdSources() {
  static NoSources sources;
  return sources;
}

std::u16string UpperCaseFolderName(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') {
      c = static_cast<char16_t>(c - u'a' + u'A');
    }
  }
  return text;
}
#endif

IMachineIdSources& MachineIdSources() {
  return g_sources != nullptr ? *g_sources : SystemMachineIdSources();
}

void SetMachineIdSources(IMachineIdSources* sources) {
  g_sources = sources;
}

// Leaves g_sources as it is. Clearing g_hardware_guid_text matters for user_id2: with the old text
// kept, a recomputation would not read the hardware again.
void ReleaseMachineIdState() {
  g_system_drive.clear();
  g_system_drive.shrink_to_fit();
  g_user_id = 0;
  g_hardware_guid_text.clear();
  g_hardware_guid_text.shrink_to_fit();
  g_user_id2 = 0;
}

// --- user_id ----------------------------------------------------------------

std::u16string ReadMachineGuidText(uint32_t access) {
  TUnicodeRegistry registry(access, MachineIdSources().Registry());
  registry.SetRootKey(HKeyLocalMachine());
  if (!registry.OpenKeyReadOnly(u"\\SOFTWARE\\Microsoft\\Cryptography")) {
    return {};
  }
  return registry.ReadString(u"MachineGuid");
}

TGUID GetMachineGuid() {
  // Never fails: running out of memory in a read (a value too large to hold,
  // say) gives the fallback GUID like every other failure.
  try {
    std::u16string text = ReadMachineGuidText(kKeyRead);
    // A 32-bit process on 64-bit Windows finds the value in the 64-bit view
    // only; that view is asked only when the default one gave nothing.
    if (text.empty()) {
      text = ReadMachineGuidText(kKeyRead | kKeyWow64_64Key);
    }
    // The parser needs the braces: a bare 36-character value grows to the required 38. Empty text
    // stays empty and ends as the fallback.
    if (!text.empty()) {
      text = u"{" + text + u"}";
    }
    return ParseGuidText(text).value_or(FallbackMachineGuid());
  } catch (...) {
    return FallbackMachineGuid();
  }
}

std::u16string GetSystemDrive() {
  if (g_system_drive.empty()) {
    std::u16string root = MachineIdSources().GetEnvVar(u"SystemDrive");
    if (root.empty()) {
      root = u"c:";
    }
    // GetVolumeInformationW requires a trailing backslash on the root, so "c:" is stored as "c:\".
    g_system_drive = AddTrailingBackslash(root);
  }
  return g_system_drive;
}

bool GetSystemDriveSerial(uint32_t& serial) {
  const std::u16string root = GetSystemDrive();
  return MachineIdSources().GetVolumeSerial(root, serial);
}

uint64_t GetUserIdValue() {
  if (g_user_id == 0) {
    uint64_t value = FoldGuid(GetMachineGuid());
    uint32_t serial = 0;
    // The 32-bit serial changes only the low half: 0x1122334455667788 with serial 0x0000FFFF gives
    // 0x1122334455668877. An unreadable serial is left out and the GUID alone makes the value.
    if (GetSystemDriveSerial(serial)) {
      value ^= serial;
    }
    // A value that comes out as 0 reads as not computed, so the next call works it out again.
    g_user_id = value;
  }
  return g_user_id;
}

std::u16string GetUserId() {
  return UInt64ToDecimal(GetUserIdValue());
}

// --- user_id2 ---------------------------------------------------------------

uint64_t ComputeUserId2() {
  IMachineIdSources& sources = MachineIdSources();
  TGUID hardware;

  // Firmware is asked first; a structure that is absent or too short leaves the text empty, which
  // leads on to the command.
  if (g_hardware_guid_text.empty()) {
    try {
      const std::vector<uint8_t> structure = sources.ReadSystemInformation();
      if (!structure.empty()) {
        g_hardware_guid_text = UuidTextFromSystemInformation(structure);
      }
    } catch (...) {
      // Out of memory or a stream error while reading the firmware table:
      // the command is tried instead.
    }
  }

  try {
    if (g_hardware_guid_text.empty()) {
      std::u16string output;
      if (sources.RunUuidCommand(output) == 0) {
        g_hardware_guid_text = UuidTextFromCommandOutput(output);
      }
    }
    // Text that does not parse counts as an all-zero GUID. That folds to 0, so user_id2 then
    // equals user_id.
    hardware = ParseGuidText(g_hardware_guid_text).value_or(TGUID{});
  } catch (...) {
    hardware = TGUID{};
  }

  return GetUserIdValue() ^ FoldGuid(hardware);
}

std::u16string GetUserId2() {
  if (g_user_id2 == 0) {
    g_user_id2 = ComputeUserId2();
  }
  return UInt64ToDecimal(g_user_id2);
}

// --- Locating the command ---------------------------------------------------

bool IsAbsoluteFolder(std::u16string_view path) {
  auto is_separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1])) {
    return true;
  }
  // "C:\x" passes, while "C:" and "C:x" fail because they depend on the drive's current folder,
  // and "\x" fails because it depends on the current drive.
  return path.size() >= 3 &&
         ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
         path[1] == u':' && is_separator(path[2]);
}

std::u16string FolderCompareForm(std::u16string_view folder) {
  std::u16string text(folder);
  std::replace(text.begin(), text.end(), u'/', u'\\');
  // "\\?\C:\x" and "\\.\C:\x" name C:\x; "\\?\UNC\server\share" names
  // \\server\share.
  if (text.starts_with(u"\\\\?\\") || text.starts_with(u"\\\\.\\")) {
    text.erase(0, 4);
    // "UNC\server\share" has its first three letters replaced by one backslash, and the one that
    // follows completes "\\server\share".
    if (UpperCaseFolderName(text.substr(0, 4)) == u"UNC\\") {
      text.replace(0, 3, u"\\");
    }
  }

  std::u16string root;
  size_t pos = 0;
  if (text.starts_with(u"\\\\")) {
    root = u"\\\\";
    pos = 2;
  } else if (text.size() >= 2 && text[1] == u':') {
    root = text.substr(0, 2) + u"\\";
    pos = 2;
  }
  std::vector<std::u16string> segments;
  while (pos < text.size()) {
    size_t end = text.find(u'\\', pos);
    if (end == std::u16string::npos) {
      end = text.size();
    }
    std::u16string segment = text.substr(pos, end - pos);
    pos = end + 1;
    // Tested before the trimming below, which would reduce ".." to nothing and lose the step up.
    // At the root there is nothing to pop.
    if (segment == u"..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
      continue;
    }
    // Windows drops the trailing dots and blanks of a path's last segment
    // ("x." and "x " open x). Dropping them from every segment, "." and runs
    // of dots included, can only make more entries match, never fewer.
    while (!segment.empty() && (segment.back() == u'.' || segment.back() == u' ')) {
      segment.pop_back();
    }
    if (!segment.empty()) {
      segments.push_back(std::move(segment));
    }
  }
  // For example, "C:/Games/./bin/../App. " has only the segments Games and App left by now, and
  // the result is "C:\GAMES\APP".
  std::u16string form = root;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) {
      form += u'\\';
    }
    form += segments[i];
  }
  return UpperCaseFolderName(std::move(form));
}

bool IsSameFolder(std::u16string_view a, std::u16string_view b) {
  return FolderCompareForm(a) == FolderCompareForm(b);
}

std::u16string FindSystemProgram(const std::u16string& name,
                                 const std::u16string& system_dir,
                                 const std::u16string& windows_dir,
                                 const std::u16string& path_list,
                                 const std::vector<std::u16string>& skipped_folders,
                                 bool (*exists)(const std::u16string& path, void* context),
                                 void* context) {
  auto try_folder = [&](std::u16string folder) -> std::u16string {
    // Also turns away empty text, from an unknown system folder or an empty PATH entry, so back()
    // below has a character to read.
    if (!IsAbsoluteFolder(folder)) {
      return {};
    }
    if (folder.back() != u'\\' && folder.back() != u'/') {
      folder += u'\\';
    }
    std::u16string candidate = folder + name;
    return exists(candidate, context) ? candidate : std::u16string();
  };

  // The order decides which copy wins. These two folders are not checked against skipped_folders.
  for (const std::u16string* folder : {&system_dir, &windows_dir}) {
    std::u16string found = try_folder(*folder);
    if (!found.empty()) {
      return found;
    }
  }
  size_t start = 0;
  // The bound is inclusive, so an empty last entry still gets a turn and is refused by try_folder.
  // After the last entry, start is one past the size and the loop ends.
  while (start <= path_list.size()) {
    size_t end = path_list.find(u';', start);
    if (end == std::u16string::npos) {
      end = path_list.size();
    }
    std::u16string entry;
    for (size_t i = start; i < end; ++i) {
      if (path_list[i] != u'"') {
        entry += path_list[i];
      }
    }
    // A copy planted in the launcher's own folder or the current directory
    // is never run, however the PATH entry spells that folder.
    const bool skipped =
        std::any_of(skipped_folders.begin(), skipped_folders.end(),
                    [&](const std::u16string& folder) { return IsSameFolder(entry, folder); });
    if (!skipped) {
      std::u16string found = try_folder(entry);
      if (!found.empty()) {
        return found;
      }
    }
    start = end + 1;
  }
  return {};
}

}  // namespace tarnwick
