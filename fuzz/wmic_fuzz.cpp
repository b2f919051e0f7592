// The hardware UUID taken from the "csproduct get uuid" command output, over
// arbitrary output: the extracted text against the rule written out plainly,
// the whole user_id2 computation over fake sources, and a UUID line followed
// by arbitrary output that must still be found.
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

std::u16string ReferenceUuidText(const std::u16string& output) {
  const size_t header = output.find(u"UUID");
  if (header == std::u16string::npos) {
    return u"{" + output + u"}";
  }
  std::u16string rest = output.substr(header + 4);
  while (!rest.empty() && rest.front() <= 0x20) {
    rest.erase(rest.begin());
  }
  while (!rest.empty() && rest.back() <= 0x20) {
    rest.pop_back();
  }
  const size_t cr = rest.find(u'\r');
  if (cr != std::u16string::npos) {
    rest.erase(cr);
  }
  return u"{" + rest + u"}";
}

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

// No machine GUID, no volume, no firmware UUID: only the command answers.
class CommandOnlySources final : public IMachineIdSources {
 public:
  explicit CommandOnlySources(std::u16string output) : output_(std::move(output)) {}
  IRegistryApi& Registry() override { return registry_; }
  std::u16string GetEnvVar(const std::u16string&) override { return {}; }
  bool GetVolumeSerial(const std::u16string&, uint32_t&) override { return false; }
  std::vector<uint8_t> ReadSystemInformation() override { return {}; }
  int32_t RunUuidCommand(std::u16string& output) override {
    ++runs;
    output = output_;
    return 0;
  }
  int runs = 0;

 private:
  NoRegistry registry_;
  std::u16string output_;
};

void CheckOutput(const std::u16string& output) {
  const std::u16string text = UuidTextFromCommandOutput(output);
  FUZZ_CHECK(text == ReferenceUuidText(output));

  // The whole computation: user_id is the fallback GUID's fold (1), and
  // user_id2 folds in whatever the text parses to.
  CommandOnlySources sources(output);
  SetMachineIdSources(&sources);
  ReleaseMachineIdState();
  const std::optional<TGUID> guid = ParseGuidText(text);
  const uint64_t expected = 1 ^ FoldGuid(guid.value_or(TGUID{}));
  FUZZ_CHECK(GetUserId2() == UInt64ToDecimal(expected));
  FUZZ_CHECK(GetUserId2() == UInt64ToDecimal(expected));
  // The braced text is never empty, so the command runs once, even when
  // user_id2 comes out as 0 and is computed again.
  FUZZ_CHECK(sources.runs == 1);
  SetMachineIdSources(nullptr);
  ReleaseMachineIdState();
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  // Output converted from a single-byte code page, and as any UTF-16.
  CheckOutput(fuzz::BytesToWidened(data, size));
  CheckOutput(fuzz::BytesToUtf16(data, size));

  // A real-looking answer: header, a UUID line, then arbitrary output.
  if (size >= 16) {
    TGUID guid;
    std::memcpy(guid.bytes.data(), data, 16);
    const std::u16string braced = GuidToText(guid);
    std::u16string output = u"UUID  \r\r\n" + braced.substr(1, 36) + u"\r\r\n";
    output += fuzz::BytesToWidened(data + 16, size - 16);
    const std::optional<TGUID> back = ParseGuidText(UuidTextFromCommandOutput(output));
    FUZZ_CHECK(back.has_value() && *back == guid);
  }
  return 0;
}
