// The registry reader's string trimming over arbitrary value data and types,
// including values that change between the size query and the data query,
// read directly and through the machine GUID path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "registry/registry.h"
#include "stat/machine_id.h"

namespace tarnwick {
namespace {

constexpr int32_t kNotFound = 2;
constexpr int32_t kMoreData = 234;

struct Value {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// One key (the Cryptography key in both views) with one value whose type and
// data the fuzzer chooses. After the first size-only query the value may be
// replaced by `later` or deleted, as another process could do.
class OneValueRegistry final : public IRegistryApi {
 public:
  Value value;
  std::optional<Value> later;
  bool delete_after_size = false;
  int open_keys = 0;

  int32_t OpenKey(RegKey, const std::u16string& path, uint32_t, RegKey* key) override {
    *key = nullptr;
    if (path != u"SOFTWARE\\Microsoft\\Cryptography") {
      return kNotFound;
    }
    ++open_keys;
    *key = reinterpret_cast<RegKey>(static_cast<uintptr_t>(0x1000));
    return 0;
  }
  int32_t QueryValue(RegKey,
                     const std::u16string& name,
                     uint32_t* type,
                     uint8_t* data,
                     uint32_t* size) override {
    if (name != u"MachineGuid" || deleted_) {
      return kNotFound;
    }
    *type = value.type;
    const auto length = static_cast<uint32_t>(value.data.size());
    if (data == nullptr) {
      *size = length;
      if (later) {
        value = *later;
        later.reset();
      }
      deleted_ = delete_after_size;
      return 0;
    }
    if (*size < length) {
      *size = length;
      return kMoreData;
    }
    std::copy(value.data.begin(), value.data.end(), data);
    *size = length;
    return 0;
  }
  void CloseKey(RegKey) override { --open_keys; }

 private:
  bool deleted_ = false;
};

class RegistryOnlySources final : public IMachineIdSources {
 public:
  explicit RegistryOnlySources(IRegistryApi& registry) : registry_(registry) {}
  IRegistryApi& Registry() override { return registry_; }
  std::u16string GetEnvVar(const std::u16string&) override { return {}; }
  bool GetVolumeSerial(const std::u16string&, uint32_t&) override { return false; }
  std::vector<uint8_t> ReadSystemInformation() override { return {}; }
  int32_t RunUuidCommand(std::u16string&) override { return -2; }

 private:
  IRegistryApi& registry_;
};

uint32_t PickType(uint8_t b) {
  static constexpr uint32_t kTypes[] = {kRegSz, kRegExpandSz, kRegBinary, kRegDword, kRegMultiSz, 0,
                                        11};
  return kTypes[b % std::size(kTypes)];
}

// What ReadString must give: the size asked first, then the data read into a
// zeroed buffer of that many bytes, as text of size/2 characters up to the
// first zero character; empty for any other type or a failed read.
std::u16string Expected(const Value& first, const std::optional<Value>& later, bool deleted) {
  const size_t n = first.data.size();
  if (n == 0 || deleted) {
    return {};
  }
  const Value& read = later ? *later : first;
  if (read.data.size() > n) {
    return {};
  }
  if (read.type != kRegSz && read.type != kRegExpandSz) {
    return {};
  }
  std::vector<uint8_t> bytes(n, 0);
  std::copy(read.data.begin(), read.data.end(), bytes.begin());
  std::u16string text;
  for (size_t i = 0; i + 1 < n; i += 2) {
    const auto c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) {
      break;
    }
    text.push_back(c);
  }
  return text;
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  if (size < 3) {
    return 0;
  }
  // Byte 0: the type; byte 1: what happens after the size query; byte 2:
  // where the first value's data ends and a replacement's begins.
  const uint8_t mode = data[1] % 3;
  const uint8_t* payload = data + 3;
  const size_t payload_size = size - 3;
  const size_t split = mode == 1 ? std::min<size_t>(data[2], payload_size) : payload_size;

  OneValueRegistry api;
  api.value = {PickType(data[0]), std::vector<uint8_t>(payload, payload + split)};
  if (mode == 1) {
    api.later = Value{PickType(data[0] >> 4),
                      std::vector<uint8_t>(payload + split, payload + payload_size)};
  }
  api.delete_after_size = mode == 2;
  const Value first = api.value;
  const std::optional<Value> later = api.later;

  {
    TUnicodeRegistry registry(kKeyRead, api);
    registry.SetRootKey(HKeyLocalMachine());
    FUZZ_CHECK(registry.OpenKeyReadOnly(u"\\SOFTWARE\\Microsoft\\Cryptography"));
    const std::u16string text = registry.ReadString(u"MachineGuid");
    FUZZ_CHECK(text == Expected(first, later, mode == 2));
    FUZZ_CHECK(text.find(u'\0') == std::u16string::npos);
  }
  FUZZ_CHECK(api.open_keys == 0);

  // The same value through the machine GUID: the text in braces when it
  // parses, the fallback GUID otherwise; never a failure.
  OneValueRegistry api2;
  api2.value = first;
  api2.later = later;
  api2.delete_after_size = mode == 2;
  RegistryOnlySources sources(api2);
  SetMachineIdSources(&sources);
  ReleaseMachineIdState();
  const TGUID guid = GetMachineGuid();
  // The first read may change the value; a second read (the 64-bit view,
  // made only when the first gave nothing) sees it as it is by then.
  std::u16string text = Expected(first, later, mode == 2);
  if (text.empty() && mode != 2) {
    text = Expected(later ? *later : first, std::nullopt, false);
  }
  if (const std::optional<TGUID> parsed = ParseGuidText(u"{" + text + u"}");
      parsed && !text.empty()) {
    FUZZ_CHECK(guid == *parsed);
  } else {
    FUZZ_CHECK(guid == FallbackMachineGuid());
  }
  FUZZ_CHECK(api2.open_keys == 0);
  SetMachineIdSources(nullptr);
  ReleaseMachineIdState();
  return 0;
}
