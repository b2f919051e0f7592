// The SMBIOS walk and lookup over arbitrary firmware bytes: every descriptor,
// every string and the formatted area of every structure must lie inside the
// client's copy of the table, and the UUID taken from a System Information
// structure must parse back to its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_util.h"
#include "smbios/smbios.h"
#include "stat/machine_id.h"
#include "support/memory_stream.h"

namespace tarnwick {
namespace {

// A table that changes between the size query and the copy: the second call
// reports `delta` bytes more (or fewer) than the first, and copies no more
// than the buffer holds.
class ChangingFirmware final : public SmbiosFirmwareSource {
 public:
  ChangingFirmware(const uint8_t* data, size_t size, int delta)
      : data_(data), size_(static_cast<uint32_t>(size)), delta_(delta) {}
  bool Available() override { return true; }
  uint32_t GetTable(void* buffer, uint32_t size) override {
    if (buffer == nullptr) {
      return size_;
    }
    const uint32_t reported = static_cast<uint32_t>(static_cast<int64_t>(size_) + delta_);
    std::memcpy(buffer, data_, std::min(size, std::min(size_, reported)));
    return reported;
  }

 private:
  const uint8_t* data_;
  uint32_t size_;
  int delta_;
};

// The walk's rules written out plainly over the table bytes: offsets of each
// structure and of its strings, and whether a type-127 structure was reached.
struct RefStructure {
  size_t data = 0;
  std::vector<size_t> strings;
};
struct RefWalk {
  std::vector<RefStructure> structures;
  bool complete = false;
};

RefWalk ReferenceWalk(const uint8_t* mem, size_t size) {
  RefWalk walk;
  size_t off = 0;
  while (off + 4 <= size) {
    RefStructure s;
    s.data = off;
    const size_t length = mem[off + 1];
    if (off + length + 2 > size) {
      break;
    }
    size_t p = off + length;
    size_t start = p;
    bool cut = false;
    while (!(mem[p] == 0 && mem[p + 1] == 0)) {
      ++p;
      if (p + 2 > size) {
        cut = true;
        break;
      }
      if (mem[p - 1] == 0) {
        s.strings.push_back(start);
        start = p;
      }
    }
    if (cut) {
      break;
    }
    s.strings.push_back(start);
    off = p + 2;
    walk.structures.push_back(s);
    if (mem[s.data] == 127) {
      walk.complete = true;
      break;
    }
  }
  return walk;
}

void CheckClient(const TSMBIOSClient& client, const uint8_t* first_byte_type) {
  const TMemoryStream* stream = client.TableStream();
  FUZZ_CHECK(stream != nullptr);
  const auto* mem = static_cast<const uint8_t*>(stream->Memory());
  const int64_t size = stream->Size();
  const uint8_t* const end = mem + size;

  if (client.RawHeader().MajorVersion >= 2) {
    const RefWalk ref = ReferenceWalk(mem, static_cast<size_t>(size));
    FUZZ_CHECK(ref.complete == client.TableComplete());
    FUZZ_CHECK(ref.structures.size() == client.Tables().size());
    for (size_t i = 0; i < ref.structures.size(); ++i) {
      const TSMBIOSTableDesc& desc = client.Tables()[i];
      FUZZ_CHECK(desc.Data == mem + ref.structures[i].data);
      FUZZ_CHECK(desc.Strings.size() == ref.structures[i].strings.size());
      for (size_t k = 0; k < desc.Strings.size(); ++k) {
        FUZZ_CHECK(reinterpret_cast<const uint8_t*>(desc.Strings[k]) ==
                   mem + ref.structures[i].strings[k]);
      }
    }
  } else {
    FUZZ_CHECK(client.Tables().empty() && !client.TableComplete());
  }

  for (const TSMBIOSTableDesc& desc : client.Tables()) {
    // The header (type, length, handle) and the formatted area are inside.
    FUZZ_CHECK(desc.Data >= mem && desc.Data + 4 <= end);
    FUZZ_CHECK(desc.Data + desc.Data[1] <= end);
    FUZZ_CHECK(!desc.Strings.empty());
    for (const char* s : desc.Strings) {
      const auto* p = reinterpret_cast<const uint8_t*>(s);
      FUZZ_CHECK(p >= mem && p < end);
      // Each string ends with a zero byte inside the table.
      FUZZ_CHECK(std::memchr(p, 0, static_cast<size_t>(end - p)) != nullptr);
      volatile size_t length = std::strlen(s);
      (void)length;
    }
  }
  if (!client.Tables().empty()) {
    FUZZ_CHECK(client.RawHeader().MajorVersion >= 2);
  }
  if (client.TableComplete()) {
    FUZZ_CHECK(!client.Tables().empty() && client.Tables().back().Data[0] == 127);
  }

  // The lookup the machine identifier makes, then one for a type the input
  // names.
  if (const TSMBIOSTableDesc* info = client.FindStructure(1, 27)) {
    FUZZ_CHECK(client.TableComplete());
    FUZZ_CHECK(info->Data[0] == 1 && info->Data[1] >= 27);
    const std::vector<uint8_t> area(info->Data, info->Data + info->Data[1]);
    const std::u16string text = UuidTextFromSystemInformation(area);
    const std::optional<TGUID> guid = ParseGuidText(text);
    FUZZ_CHECK(guid.has_value());
    FUZZ_CHECK(std::memcmp(guid->bytes.data(), area.data() + 8, 16) == 0);
  }
  if (first_byte_type != nullptr) {
    // Only the first structure of a type counts, and only in a complete
    // table.
    const uint8_t type = *first_byte_type;
    const TSMBIOSTableDesc* first = nullptr;
    for (const TSMBIOSTableDesc& desc : client.Tables()) {
      if (desc.Data[0] == type) {
        first = &desc;
        break;
      }
    }
    for (int32_t min_length : {0, 4, 27, 255, 256, -1}) {
      const TSMBIOSTableDesc* expected =
          client.TableComplete() && first != nullptr && first->Data[1] >= min_length ? first
                                                                                     : nullptr;
      FUZZ_CHECK(client.FindStructure(type, min_length) == expected);
    }
  }
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  // The whole input is the firmware's answer: 8 header bytes, then the table.
  {
    FixedSmbiosFirmware firmware(std::vector<uint8_t>(data, data + size));
    TSMBIOSClient client(firmware);
    CheckClient(client, size > 0 ? data + size - 1 : nullptr);
  }
  // The same bytes from a table that changes between the two calls.
  if (size > 0) {
    const int delta = static_cast<int>(data[size - 1] % 17) - 8;
    ChangingFirmware firmware(data, size, delta);
    TSMBIOSClient client(firmware);
    CheckClient(client, nullptr);
  }
  return 0;
}
