#pragma once
// The firmware's SMBIOS structure table, copied once and cut into one
// descriptor per structure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnwick {

class TMemoryStream;

struct TSMBIOSTableDesc {
  const uint8_t* Data = nullptr;     // the structure's type byte
  std::vector<const char*> Strings;  // element 0 is string number 1
};

using TSMBIOSTableDescDynArray = std::vector<TSMBIOSTableDesc>;

// The 8 bytes the firmware-table call puts before the structure table.
struct TSMBIOSRawHeader {
  uint8_t CallingMethod = 0;
  uint8_t MajorVersion = 0;
  uint8_t MinorVersion = 0;
  uint8_t DmiRevision = 0;
  uint32_t Length = 0;  // little-endian in the raw bytes
};

// Where the raw SMBIOS data comes from: GetSystemFirmwareTable's 'RSMB'
// provider on Windows; tests give bytes of their own.
class SmbiosFirmwareSource {
 public:
  virtual ~SmbiosFirmwareSource() = default;
  // False when the system has no way to read firmware tables.
  virtual bool Available() = 0;
  // As GetSystemFirmwareTable: the size of the data (header included); the
  // bytes are copied only when `size` is enough for them.
  virtual uint32_t GetTable(void* buffer, uint32_t size) = 0;
};

// The firmware source this system has: the optional-API entry on Windows,
// none elsewhere.
SmbiosFirmwareSource& SystemSmbiosFirmware();

inline constexpr uint32_t kSmbiosProviderSignature = 0x52534D42;  // 'RSMB'

class TSMBIOSClient {
 public:
  // Reads the table through GetSystemFirmwareTable and walks it. Never
  // fails by result; may throw std::bad_alloc or EStreamError.
  TSMBIOSClient();
  // The same over another source.
  explicit TSMBIOSClient(SmbiosFirmwareSource& source);
  ~TSMBIOSClient();
  TSMBIOSClient(const TSMBIOSClient&) = delete;
  TSMBIOSClient& operator=(const TSMBIOSClient&) = delete;

  // The first structure of `type`, or null when the table is incomplete,
  // has none, or the first one is shorter than `min_length`.
  const TSMBIOSTableDesc* FindStructure(uint8_t type, int32_t min_length) const;

  const TSMBIOSRawHeader& RawHeader() const { return raw_header_; }
  // One descriptor per structure walked, in table order; pointers into the
  // client's copy of the table.
  const TSMBIOSTableDescDynArray& Tables() const { return tables_; }
  // True once the walk reached a structure of type 127.
  bool TableComplete() const { return table_complete_; }
  // The structure table (every byte after the header), or null.
  const TMemoryStream* TableStream() const { return table_stream_.get(); }

 private:
  bool LoadTable(SmbiosFirmwareSource& source);
  void ParseTable();

  TSMBIOSRawHeader raw_header_;
  std::unique_ptr<TMemoryStream> table_stream_;
  TSMBIOSTableDescDynArray tables_;
  bool table_complete_ = false;
};

// A source over fixed bytes (header included), for tests and tools.
class FixedSmbiosFirmware final : public SmbiosFirmwareSource {
 public:
  explicit FixedSmbiosFirmware(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool Available() override { return true; }
  uint32_t GetTable(void* buffer, uint32_t size) override;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tarnwick
