/*
 * Copies the firmware's structure table into a memory stream and walks it once, during
 * construction, into descriptors that lookups then search. The descriptors point into the stream's
 * memory, so the stream must stay unchanged for as long as they are used. A failed load or a walk
 * that stops early raises no error; it leaves table_complete_ false, and lookups then find
 * nothing.
 */
#include "smbios/smbios.h"

#include <cstring>
#include <limits>

#include "support/memory_stream.h"

namespace tarnwick {

namespace {

constexpr uint32_t kRawHeaderSize = 8;
constexpr uint8_t kEndOfTableType = 127;

}  // namespace

TSMBIOSClient::TSMBIOSClient() : TSMBIOSClient(SystemSmbiosFirmware()) {}

TSMBIOSClient::TSMBIOSClient(SmbiosFirmwareSource& source)
    : table_stream_(std::make_unique<TMemoryStream>()) {
  if (LoadTable(source)) {
    ParseTable();
  }
}

TSMBIOSClient::~TSMBIOSClient() = default;

bool TSMBIOSClient::LoadTable(SmbiosFirmwareSource& source) {
  if (!source.Available()) {
    return false;
  }
  // The first call only asks for the size; the second fills a buffer of that size. A table that
  // shrank in between is accepted with its smaller size m.
  const uint32_t n = source.GetTable(nullptr, 0);
  if (n <= kRawHeaderSize) {
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[n]);
  const uint32_t m = source.GetTable(buffer.get(), n);
  // A table that grew between the two calls is not in the buffer whole.
  if (m <= kRawHeaderSize || m > n) {
    return false;
  }
  const uint8_t* raw = buffer.get();
  raw_header_.CallingMethod = raw[0];
  raw_header_.MajorVersion = raw[1];
  raw_header_.MinorVersion = raw[2];
  raw_header_.DmiRevision = raw[3];
  // Built byte by byte, so neither alignment nor host byte order matters: 34 12 00 00 gives
  // 0x1234. The value is only recorded; the copy's size comes from m.
  raw_header_.Length =
      uint32_t{raw[4]} | uint32_t{raw[5]} << 8 | uint32_t{raw[6]} << 16 | uint32_t{raw[7]} << 24;
  const uint32_t table_size = m - kRawHeaderSize;
  if (table_size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  const auto count = static_cast<int32_t>(table_size);
  return table_stream_->Write(raw + kRawHeaderSize, count) == count;
}

void TSMBIOSClient::ParseTable() {
  if (raw_header_.MajorVersion < 2) {
    return;
  }
  tables_.clear();
  const auto* mem = static_cast<const uint8_t*>(table_stream_->Memory());
  // Offsets are compared in 64 bits so that no sum can overflow; every
  // byte read below lies in [0, size).
  const int64_t size = table_stream_->Size();
  int64_t off = 0;
  for (;;) {
    // Each structure starts with 4 bytes: type, length and a two-byte handle.
    if (off + 4 > size) {
      return;
    }
    TSMBIOSTableDesc desc;
    desc.Data = mem + off;
    const int64_t length = mem[off + 1];
    // The 2 extra bytes are the shortest possible string area, two zeros, so the loop below can
    // test its first pair without leaving the table.
    if (off + length + 2 > size) {
      return;
    }
    off += length;
    const uint8_t* current = mem + off;
    // For "A", 0, "B", 0, 0 the step onto B sees the zero before it and stores "A"; the loop ends
    // on the last two zeros and "B" is stored after it. Without strings it ends at once, and
    // Strings holds a single empty text.
    while (mem[off] != 0 || mem[off + 1] != 0) {
      ++off;
      if (off + 2 > size) {
        return;
      }
      if (mem[off - 1] == 0) {
        desc.Strings.push_back(reinterpret_cast<const char*>(current));
        current = mem + off;
      }
    }
    off += 2;
    desc.Strings.push_back(reinterpret_cast<const char*>(current));
    tables_.push_back(std::move(desc));
    // Checked through tables_ because desc has been moved from. Bytes after this structure are not
    // walked.
    if (tables_.back().Data[0] == kEndOfTableType) {
      table_complete_ = true;
      return;
    }
  }
}

// Descriptors gathered before a broken end remain in tables_ but are not handed out here. With a
// result, the caller may read Data at offsets below min_length without further checks.
const TSMBIOSTableDesc* TSMBIOSClient::FindStructure(uint8_t type, int32_t min_length) const {
  if (!table_complete_) {
    return nullptr;
  }
  for (const TSMBIOSTableDesc& desc : tables_) {
    if (desc.Data[0] == type) {
      return desc.Data[1] < min_length ? nullptr : &desc;
    }
  }
  return nullptr;
}

uint32_t FixedSmbiosFirmware::GetTable(void* buffer, uint32_t size) {
  const auto total = static_cast<uint32_t>(bytes_.size());
  // The size is returned even when nothing is copied, which is how LoadTable's first call learns
  // it.
  if (buffer != nullptr && size >= total && total != 0) {
    std::memcpy(buffer, bytes_.data(), total);
  }
  return total;
}

#ifndef _WIN32
namespace {

// No firmware tables off Windows.
class NoSmbiosFirmware final : public SmbiosFirmwareSource {
 public:
  // Makes LoadTable stop before asking for a size, so the client stays empty.
  bool Available() override { return false; }
  uint32_t GetTable(void*, uint32_t) override { return 0; }
};

}  // namespace

SmbiosFirmwareSource& SystemSmbiosFirmware() {
  static NoSmbiosFirmware source;
  return source;
}
#endif

}  // namespace tarnwick
