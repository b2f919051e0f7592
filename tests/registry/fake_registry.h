/*
 * Answers registry calls from a map of full key names, so tests can set up keys, refuse rights and
 * change a value between two queries. OpenKey turns a root or an open handle plus a path into a
 * full name and hands out a new handle; QueryValue and CloseKey find the key again through that
 * handle. The handles still open, the names closed and the opens tried stay readable, which lets a
 * test check for leaks and for the order of attempts.
 */
#pragma once
// An in-memory registry behind IRegistryApi: keys by full name, handles that
// are counted, and a record of every open call.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "registry/registry.h"

namespace tarnwick::testing {

class FakeRegistry : public IRegistryApi {
 public:
  struct Value {
    uint32_t type = 0;
    std::vector<uint8_t> data;
  };
  struct OpenCall {
    // The arguments as they came in, with the view bits still in rights.
    RegKey base;
    std::u16string path;
    uint32_t rights;
  };

  static constexpr int32_t kNotFound = 2;
  static constexpr int32_t kAccessDenied = 5;
  static constexpr int32_t kMoreData = 234;

  // Keys by full name: "HKLM\..." or "HKCU\..."; "HKLM64\..." is seen only
  // through KEY_WOW64_64KEY.
  std::map<std::u16string, std::map<std::u16string, Value>> keys;
  // Rights (without view bits) that are refused on every key.
  std::set<uint32_t> denied_rights;
  // Called after each size-only query; may change the stored values.
  std::function<void()> after_size_query;

  std::vector<OpenCall> opens;
  // An entry goes when its handle is closed, so an empty map at the end of a test means that no
  // handle leaked.
  std::map<RegKey, std::u16string> open_keys;
  std::vector<std::u16string> closed;
  int queries = 0;

  // Stores each code unit low byte first and adds no terminator: u"abc" gives 6 bytes. A test that
  // wants a terminator has to put it into the text.
  static Value String(std::u16string_view text, uint32_t type = kRegSz) {
    Value v{type, {}};
    for (char16_t c : text) {
      v.data.push_back(static_cast<uint8_t>(c & 0xFF));
      v.data.push_back(static_cast<uint8_t>(c >> 8));
    }
    return v;
  }
  static Value Bytes(uint32_t type, std::vector<uint8_t> data) {
    return Value{type, std::move(data)};
  }

  int32_t OpenKey(RegKey base, const std::u16string& path, uint32_t rights, RegKey* key) override {
    // Recorded before the checks, so refused and failed attempts count too.
    opens.push_back({base, path, rights});
    *key = nullptr;
    std::u16string name;
    if (base == HKeyLocalMachine()) {
      name = (rights & kKeyWow64_64Key) ? u"HKLM64" : u"HKLM";
    } else if (base == HKeyCurrentUser()) {
      name = u"HKCU";
    } else if (open_keys.count(base)) {
      name = open_keys[base];
    } else {
      return 6;  // invalid handle
    }
    if (!path.empty()) {
      name += u"\\" + path;
    }
    // Existence is tested before rights, so a missing key reports kNotFound even while its rights
    // are denied.
    if (!keys.count(name)) {
      return kNotFound;
    }
    // The remaining rights must equal a denied entry as a whole; sharing some bits is not enough.
    if (denied_rights.count(rights & ~kKeyViewMask)) {
      return kAccessDenied;
    }
    *key = reinterpret_cast<RegKey>(static_cast<uintptr_t>(0x1000 + opens.size()));
    // The handle comes from the number of opens so far, so it is not null and a closed one is not
    // given out again.
    open_keys[*key] = name;
    return 0;
  }

  int32_t QueryValue(RegKey key,
                     const std::u16string& name,
                     uint32_t* type,
                     uint8_t* data,
                     uint32_t* size) override {
    ++queries;
    auto k = open_keys.find(key);
    if (k == open_keys.end()) {
      return 6;
    }
    auto& values = keys[k->second];
    auto v = values.find(name);
    if (v == values.end()) {
      return kNotFound;
    }
    const Value value = v->second;
    *type = value.type;
    if (data == nullptr) {
      *size = static_cast<uint32_t>(value.data.size());
      // Runs after the size has been reported, so a change shows up in the next query.
      if (after_size_query) {
        after_size_query();
      }
      return 0;
    }
    if (*size < value.data.size()) {
      *size = static_cast<uint32_t>(value.data.size());
      return kMoreData;
    }
    std::copy(value.data.begin(), value.data.end(), data);
    *size = static_cast<uint32_t>(value.data.size());
    return 0;
  }

  void CloseKey(RegKey key) override {
    auto k = open_keys.find(key);
    // An unknown handle is recorded too, so closing a key twice leaves a visible "<unknown>".
    closed.push_back(k == open_keys.end() ? u"<unknown>" : k->second);
    if (k != open_keys.end()) {
      open_keys.erase(k);
    }
  }
};

}  // namespace tarnwick::testing
