/*
 * Reads registry values through an IRegistryApi, holding at most one open key, which is closed
 * when another replaces it or the object dies. Opening resolves a path against the root or the
 * open key and falls back to weaker rights; reading a string asks for the size first, then for the
 * data. Opens and queries leave their result code in last_error_, so a caller must look at it
 * before the next call overwrites it.
 */
#include "registry/registry.h"

#include <vector>

namespace tarnwick {

// On a 64-bit system 0x80000001 becomes 0xFFFFFFFF80000001; a plain widening to 0x0000000080000001
// would not equal the system's own root handle.
RegKey PredefinedRegKey(uint32_t value) {
  // Windows defines the roots as a sign-extended 32-bit value in a pointer.
  return reinterpret_cast<RegKey>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

TRegValueKind RegValueKindOf(uint32_t type) {
  switch (type) {
    case kRegSz:
      return TRegValueKind::String;
    case kRegExpandSz:
      return TRegValueKind::ExpandString;
    case kRegDword:
      return TRegValueKind::Integer;
    case kRegBinary:
      return TRegValueKind::Binary;
    default:
      return TRegValueKind::Unknown;
  }
}

TUnicodeRegistry::TUnicodeRegistry(uint32_t access, IRegistryApi& api) : api_(api) {
  SetRootKey(HKeyCurrentUser());
  access_ = access;
}

TUnicodeRegistry::~TUnicodeRegistry() {
  CloseKey();
}

void TUnicodeRegistry::SetRootKey(RegKey key) {
  if (key == root_key_) {
    return;
  }
  root_key_ = key;
  CloseKey();
}

void TUnicodeRegistry::CloseKey() {
  if (current_key_ != nullptr) {
    api_.CloseKey(current_key_);
    current_key_ = nullptr;
    current_path_.clear();
  }
}

void TUnicodeRegistry::ChangeKey(RegKey key, const std::u16string& path) {
  CloseKey();
  current_key_ = key;
  current_path_ = path;
}

// With "Software" open, "Foo" opens "Software\Foo", while "\Foo" opens "Foo" directly below the
// root.
bool TUnicodeRegistry::OpenKeyReadOnly(const std::u16string& path) {
  const bool relative = path.empty() || path.front() != u'\\';
  std::u16string sub = relative ? path : path.substr(1);
  // A successful open overwrites access_ but keeps these bits, so later opens stay in the same
  // 32-bit or 64-bit view.
  const uint32_t view = access_ & kKeyViewMask;
  const bool below_open_key = relative && current_key_ != nullptr;
  const RegKey base = below_open_key ? current_key_ : root_key_;

  static constexpr uint32_t kRights[] = {
      kKeyRead,
      kStandardRightsRead | kKeyQueryValue | kKeyEnumerateSubKeys,
      kKeyQueryValue,
  };
  // Any error, not just a refused access, moves on to the next set of rights. If all three fail,
  // the open key, its path and access_ stay as they were, and last_error_ tells of the last
  // attempt.
  for (uint32_t rights : kRights) {
    RegKey key = nullptr;
    last_error_ = api_.OpenKey(base, sub, rights | view, &key);
    if (last_error_ == 0) {
      access_ = rights | view;
      // Must come before ChangeKey, whose CloseKey clears current_path_.
      if (below_open_key) {
        sub = current_path_ + u"\\" + sub;
      }
      ChangeKey(key, sub);
      return true;
    }
  }
  return false;
}

bool TUnicodeRegistry::GetDataInfo(const std::u16string& name, TRegValueInfo& info) {
  info = {};
  uint32_t type = 0;
  last_error_ = api_.QueryValue(current_key_, name, &type, nullptr, &info.Size);
  info.Kind = RegValueKindOf(type);
  return last_error_ == 0;
}

int32_t TUnicodeRegistry::GetDataSize(const std::u16string& name) {
  TRegValueInfo info;
  if (!GetDataInfo(name, info)) {
    return -1;
  }
  return static_cast<int32_t>(info.Size);
}

int32_t TUnicodeRegistry::GetData(const std::u16string& name,
                                  void* buffer,
                                  uint32_t size,
                                  TRegValueKind& kind) {
  uint32_t type = 0;
  last_error_ = api_.QueryValue(current_key_, name, &type, static_cast<uint8_t*>(buffer), &size);
  // A value that grew since its size was asked for fails here too, with the needed size in `size`;
  // zeroing it keeps that from passing as bytes read.
  if (last_error_ != 0) {
    size = 0;
    type = 0;
  }
  kind = RegValueKindOf(type);
  return static_cast<int32_t>(size);
}

std::u16string TUnicodeRegistry::ReadString(const std::u16string& name) {
  const int32_t n = GetDataSize(name);
  if (n <= 0) {
    return {};
  }
  // n div 2 characters and a terminating zero: room for all n bytes.
  const size_t chars = static_cast<size_t>(n) / 2;
  // A size of 7 bytes gives 3 characters plus one spare, 8 bytes in all, so the read fits even
  // when the size is odd.
  std::vector<char16_t> buffer(chars + 1, u'\0');
  TRegValueKind kind = TRegValueKind::Unknown;
  GetData(name, buffer.data(), static_cast<uint32_t>(n), kind);
  if (kind != TRegValueKind::String && kind != TRegValueKind::ExpandString) {
    return {};
  }
  std::u16string text(buffer.data(), chars);
  // Stored strings may or may not include their terminating zero: "ab" held as 6 bytes gives 3
  // characters and is cut to 2, held as 4 bytes it stays whole.
  const size_t zero = text.find(u'\0');
  if (zero != std::u16string::npos) {
    text.resize(zero);
  }
  return text;
}

}  // namespace tarnwick
