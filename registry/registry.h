#pragma once
// A small read-only view of the registry: one root key, at most one open key,
// opening for reading with weaker rights as fallbacks, and string values.
//
// The rules live in portable code; the registry functions themselves are
// reached through IRegistryApi, whose Windows form is in registry_win.cpp.
#include <cstdint>
#include <string>

namespace tarnwick {

// An opaque registry key handle (an HKEY on Windows).
using RegKey = void*;

// The predefined root keys, with the values Windows gives them.
RegKey PredefinedRegKey(uint32_t value);
inline RegKey HKeyCurrentUser() {
  return PredefinedRegKey(0x80000001u);
}
inline RegKey HKeyLocalMachine() {
  return PredefinedRegKey(0x80000002u);
}

// Access rights and view bits of the registry functions.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kStandardRightsRead = 0x20000;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr uint32_t kKeyWow64_32Key = 0x0200;
inline constexpr uint32_t kKeyViewMask = kKeyWow64_64Key | kKeyWow64_32Key;

// Registry value types.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;

// The three registry calls the reader makes, with the meaning (and result
// codes, 0 for success) of RegOpenKeyExW, RegQueryValueExW and RegCloseKey.
class IRegistryApi {
 public:
  virtual ~IRegistryApi() = default;
  virtual int32_t OpenKey(RegKey base,
                          const std::u16string& path,
                          uint32_t rights,
                          RegKey* key) = 0;
  // `data` may be null to ask for the type and size only. `size` is the
  // buffer size on entry and the data size on return.
  virtual int32_t QueryValue(RegKey key,
                             const std::u16string& name,
                             uint32_t* type,
                             uint8_t* data,
                             uint32_t* size) = 0;
  virtual void CloseKey(RegKey key) = 0;
};

// The real registry functions (Windows only).
IRegistryApi& SystemRegistryApi();

// Value kinds as the reader reports them.
enum class TRegValueKind : uint8_t {
  Unknown = 0,
  String = 1,
  ExpandString = 2,
  Integer = 3,
  Binary = 4,
};
TRegValueKind RegValueKindOf(uint32_t type);

struct TRegValueInfo {
  TRegValueKind Kind = TRegValueKind::Unknown;
  uint32_t Size = 0;
};

class TUnicodeRegistry {
 public:
  // Over the real registry (Windows only).
  explicit TUnicodeRegistry(uint32_t access);
  TUnicodeRegistry(uint32_t access, IRegistryApi& api);
  ~TUnicodeRegistry();
  TUnicodeRegistry(const TUnicodeRegistry&) = delete;
  TUnicodeRegistry& operator=(const TUnicodeRegistry&) = delete;

  // A different root closes the open key; the same root keeps it open.
  void SetRootKey(RegKey key);
  // Opens `path` for reading: below the root when it begins with "\" or no
  // key is open, otherwise below the open key. Tries KEY_READ, then
  // STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, then
  // KEY_QUERY_VALUE, each with the view bits of the access mask.
  bool OpenKeyReadOnly(const std::u16string& path);
  // A REG_SZ or REG_EXPAND_SZ value (unexpanded) up to its first zero
  // character; empty text for anything else or on failure.
  std::u16string ReadString(const std::u16string& name);
  void CloseKey();
  // Closes the open key and takes `key` (owned from now on) as the open key.
  void ChangeKey(RegKey key, const std::u16string& path);

  bool GetDataInfo(const std::u16string& name, TRegValueInfo& info);
  // The value's size in bytes; -1 on failure.
  int32_t GetDataSize(const std::u16string& name);
  // Reads into `buffer` (`size` bytes); the bytes read, or 0 with kind
  // Unknown on failure.
  int32_t GetData(const std::u16string& name, void* buffer, uint32_t size, TRegValueKind& kind);

  RegKey CurrentKey() const { return current_key_; }
  RegKey RootKey() const { return root_key_; }
  const std::u16string& CurrentPath() const { return current_path_; }
  uint32_t Access() const { return access_; }
  int32_t LastError() const { return last_error_; }

 private:
  IRegistryApi& api_;
  RegKey current_key_ = nullptr;
  RegKey root_key_ = nullptr;
  std::u16string current_path_;
  uint32_t access_ = 0;
  int32_t last_error_ = 0;
};

}  // namespace tarnwick
