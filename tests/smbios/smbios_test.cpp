/*
 * Builds SMBIOS tables byte by byte and checks how TSMBIOSClient loads them, splits them into
 * structures and finds one by type and length. Structure makes one entry, Table joins entries and
 * Raw puts the 8-byte header in front. Walked hands the result to a client and checks at once that
 * the descriptors and strings stay inside the table. Descriptors point into the client's own
 * stream, so expected positions are given as offsets from Mem(). The load tests use
 * ScriptedFirmware instead, which answers the size query and the copy separately.
 */
#include "smbios/smbios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/memory_stream.h"

namespace tarnwick {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::string_literals;

// One structure: `length` bytes of formatted area (type, length, handle,
// zero filler) followed by `strings` as given, terminators included.
Bytes Structure(uint8_t type, uint8_t length, const std::string& strings = std::string(2, '\0')) {
  // At least 4 bytes at first, so that the header writes below stay in range when length is
  // smaller. The later resize cuts the area back to length. Structure(1, 27) ends up as 27 bytes
  // plus the two default zeros, 29 in all.
  Bytes s(std::max<size_t>(length, 4), 0);
  s[0] = type;
  s[1] = length;
  s[2] = 0x34;
  s.resize(length);
  s.insert(s.end(), strings.begin(), strings.end());
  return s;
}

Bytes Table(std::initializer_list<Bytes> parts) {
  Bytes table;
  for (const Bytes& part : parts) {
    table.insert(table.end(), part.begin(), part.end());
  }
  return table;
}

// The firmware's data: the 8-byte header, then the table.
Bytes Raw(const Bytes& table, uint8_t major = 2, uint8_t minor = 4) {
  // Bytes 1 and 2 are the version. The last four are a little-endian length of 0xDEADBEEF, which
  // does not match the table.
  Bytes raw = {0x00, major, minor, 0x00, 0xEF, 0xBE, 0xAD, 0xDE};
  raw.insert(raw.end(), table.begin(), table.end());
  return raw;
}

// Every descriptor and string lies inside the table, and every string ends
// inside it.
void ExpectInsideTheTable(const TSMBIOSClient& client) {
  const auto* mem = static_cast<const uint8_t*>(client.TableStream()->Memory());
  const auto* end = mem + client.TableStream()->Size();
  for (const TSMBIOSTableDesc& desc : client.Tables()) {
    ASSERT_GE(desc.Data, mem);
    // The 4 bytes are the structure's header, which must be there in full even when the length
    // byte says less.
    ASSERT_LE(desc.Data + 4, end);
    ASSERT_FALSE(desc.Strings.empty());
    for (const char* s : desc.Strings) {
      const auto* p = reinterpret_cast<const uint8_t*>(s);
      ASSERT_GE(p, mem);
      ASSERT_LT(p, end);
      ASSERT_NE(std::find(p, end, 0), end);
    }
  }
}

// source is declared before client because members are built in that order and the client reads
// from it. The check sits in a function of its own because ASSERT macros cannot be used in a
// constructor.
struct Walked {
  explicit Walked(const Bytes& raw) : source(raw), client(source) { ExpectInsideTheTable(client); }
  FixedSmbiosFirmware source;
  TSMBIOSClient client;
  const uint8_t* Mem() const { return static_cast<const uint8_t*>(client.TableStream()->Memory()); }
};

TEST(SmbiosWalkTest, SystemStructureThenEndOfTable) {
  Walked w(Raw(Table({Structure(1, 27), Structure(127, 4)})));
  ASSERT_EQ(w.client.Tables().size(), 2u);
  EXPECT_TRUE(w.client.TableComplete());
  EXPECT_EQ(w.client.Tables()[0].Data, w.Mem());
  // 27 bytes of area and 2 zeros put the second structure at offset 29.
  EXPECT_EQ(w.client.Tables()[1].Data, w.Mem() + 29);

  // Compares addresses: the result is the entry inside Tables(), not a copy of it.
  EXPECT_EQ(w.client.FindStructure(1, 27), &w.client.Tables()[0]);
  EXPECT_EQ(w.client.FindStructure(127, 4), &w.client.Tables()[1]);
  // A structure of 27 bytes does not satisfy a request for 28.
  EXPECT_EQ(w.client.FindStructure(1, 28), nullptr);
  EXPECT_EQ(w.client.FindStructure(2, 0), nullptr);

  EXPECT_EQ(w.client.RawHeader().MajorVersion, 2);
  EXPECT_EQ(w.client.RawHeader().MinorVersion, 4);
  // Copied as it comes, not checked against the data.
  EXPECT_EQ(w.client.RawHeader().Length, 0xDEADBEEFu);
}

// In the first five cases the structure of type 1 is whole and gets its descriptor, yet
// FindStructure returns null because the walk did not reach a complete end structure. For example,
// {127, 40, 0, 0, 0, 0} claims 40 bytes where 6 are left.
TEST(SmbiosWalkTest, NothingIsFoundInAnIncompleteTable) {
  const struct {
    const char* name;
    Bytes table;
    size_t descriptors;
  } cases[] = {
      {"no end structure", Table({Structure(1, 27)}), 1},
      {"last string set cut off", Table({Structure(1, 27), Structure(127, 4, "AB")}), 1},
      {"cut after one zero", Table({Structure(1, 27), Structure(127, 4, "A\0B\0"s)}), 1},
      {"length past the end", Table({Structure(1, 27), Bytes{127, 40, 0, 0, 0, 0}}), 1},
      {"header cut off", Table({Structure(1, 27), Bytes{127, 4, 0}}), 1},
      {"empty", Bytes{}, 0},
      {"one byte", Bytes{1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walked w(Raw(c.table));
    EXPECT_EQ(w.client.Tables().size(), c.descriptors);
    EXPECT_FALSE(w.client.TableComplete());
    EXPECT_EQ(w.client.FindStructure(1, 27), nullptr);
  }
}

// The same table as in the first test, so the major version in the header alone keeps it from
// being walked.
TEST(SmbiosWalkTest, VersionOneIsNotWalked) {
  Walked w(Raw(Table({Structure(1, 27), Structure(127, 4)}), 1, 9));
  EXPECT_TRUE(w.client.Tables().empty());
  EXPECT_FALSE(w.client.TableComplete());
  EXPECT_EQ(w.client.FindStructure(1, 27), nullptr);
}

// The first structure of type 1 has 25 bytes. A request for 27 fails on it and the search does not
// go on to the second one, which would fit.
TEST(SmbiosWalkTest, OnlyTheFirstStructureOfATypeCounts) {
  Walked w(Raw(Table({Structure(1, 25), Structure(1, 27), Structure(127, 4)})));
  EXPECT_EQ(w.client.Tables().size(), 3u);
  EXPECT_EQ(w.client.FindStructure(1, 27), nullptr);
  EXPECT_EQ(w.client.FindStructure(1, 25), &w.client.Tables()[0]);
}

TEST(SmbiosWalkTest, StringSets) {
  const struct {
    const char* name;
    // The s suffix on the literals keeps the zeros inside them; a plain literal would be cut at
    // the first one.
    std::string set;
    std::vector<std::string> strings;
    std::vector<size_t> offsets;  // from the start of the set
  } cases[] = {
      {"two strings", "A\0BC\0\0"s, {"A", "BC"}, {0, 2}},
      {"one string", "Vendor\0\0"s, {"Vendor"}, {0}},
      {"no strings", "\0\0"s, {""}, {0}},
      {"starts with a zero", "\0X\0\0"s, {"", "X"}, {0, 1}},
  };
  // A set ends at a zero that directly follows another string's end. In "A\0BC\0\0" the strings
  // start at 0 and 2 and the set takes 6 bytes, so the end structure is at 8 + 6 = 14. Two zeros
  // alone give one empty string, and a leading zero followed by X gives an empty string and then
  // "X".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walked w(Raw(Table({Structure(1, 8, c.set), Structure(127, 4)})));
    ASSERT_TRUE(w.client.TableComplete());
    const TSMBIOSTableDesc* desc = w.client.FindStructure(1, 8);
    ASSERT_NE(desc, nullptr);
    ASSERT_EQ(desc->Strings.size(), c.strings.size());
    for (size_t i = 0; i < c.strings.size(); ++i) {
      // First the position in the table, then the text, so a copy with the same text would not
      // pass.
      EXPECT_EQ(desc->Strings[i], reinterpret_cast<const char*>(w.Mem() + 8 + c.offsets[i]));
      EXPECT_STREQ(desc->Strings[i], c.strings[i].c_str());
    }
    // The walk went on to the end structure right after the set.
    EXPECT_EQ(w.client.Tables()[1].Data, w.Mem() + 8 + c.set.size());
  }
}

// The walk stops at the structure of type 127, so the incomplete bytes behind it do not make the
// table incomplete.
TEST(SmbiosWalkTest, BytesAfterTheEndStructureAreIgnored) {
  Walked w(Raw(Table({Structure(1, 27), Structure(127, 4), Bytes{0xFF, 0x50, 0x01}})));
  EXPECT_TRUE(w.client.TableComplete());
  EXPECT_EQ(w.client.Tables().size(), 2u);
  EXPECT_NE(w.client.FindStructure(1, 27), nullptr);
}

TEST(SmbiosWalkTest, ShortLengthBytesMoveTheStringSetEarlier) {
  // Length 0: the string set starts at the type byte itself.
  Walked w(Raw(Table({Bytes{5, 0, 0}, Structure(127, 4)})));
  ASSERT_TRUE(w.client.TableComplete());
  ASSERT_EQ(w.client.Tables().size(), 2u);
  // With length 0 the type byte 5 is read as the first string's text. The zeros at offsets 1 and 2
  // end the string and the set, which puts the next structure at offset 3.
  EXPECT_EQ(w.client.Tables()[0].Strings[0], reinterpret_cast<const char*>(w.Mem()));
  EXPECT_EQ(w.client.Tables()[1].Data, w.Mem() + 3);
}

// A table of exactly 8192 bytes fills the stream's block to its end, so a
// read past the data is a read past the allocation.
TEST(SmbiosWalkTest, NeverReadsPastTheData) {
  constexpr size_t kSize = 8192;
  // Fills the table up to kSize so that tail ends exactly at its end. Fillers of 12 bytes are
  // added while at least 100 bytes stay free for the gap. For a 6-byte tail that gives 29 + 671 *
  // 12 = 8081 bytes, a gap structure of length 103 with 2 zeros, and the tail: 8192.
  auto padded = [&](const Bytes& tail) {
    Bytes table = Structure(1, 27);
    const Bytes filler = Structure(200, 4, "filler\0\0"s);
    while (table.size() + filler.size() + tail.size() + 100 <= kSize) {
      table.insert(table.end(), filler.begin(), filler.end());
    }
    // Between 100 and 111 bytes are left at this point, so the length is 98 to 109 and fits into
    // one byte.
    Bytes gap = Structure(201, static_cast<uint8_t>(kSize - table.size() - tail.size() - 2));
    table.insert(table.end(), gap.begin(), gap.end());
    table.insert(table.end(), tail.begin(), tail.end());
    return table;
  };
  const Bytes tails[] = {
      {127, 40, 0, 0, 0, 0},     // length byte beyond the end
      {127, 4, 0, 0, 'A', 'B'},  // strings without terminators
      {127, 4, 0, 0, 'A', 0},    // one terminator only
      {127, 5, 0, 0, 0, 0},      // one zero after the area
      {127, 4, 0},               // header cut off
      {0, 0},                    // zeros to the end
  };
  for (const Bytes& tail : tails) {
    const Bytes table = padded(tail);
    ASSERT_EQ(table.size(), kSize);
    Walked w(Raw(table));
    // Capacity equal to the size means there is no spare room that would hide a read past the end.
    ASSERT_EQ(w.client.TableStream()->Capacity(), static_cast<int32_t>(kSize));
    EXPECT_FALSE(w.client.TableComplete());
  }

  // The fixed seed gives the same 200 tables in each run, so a failure can be repeated.
  std::mt19937 random(20261216);
  for (int round = 0; round < 200; ++round) {
    Bytes table(kSize);
    // About a quarter of the bytes are made zero, so that strings and sets end often and the walk
    // gets past the first structure.
    std::generate(table.begin(), table.end(),
                  [&] { return static_cast<uint8_t>(random() % 4 == 0 ? 0 : random()); });
    Walked w(Raw(table));
    (void)w.client.FindStructure(1, 27);
  }
}

// Answers the size query and the copy with the data of its own choosing.
class ScriptedFirmware final : public SmbiosFirmwareSource {
 public:
  bool available = true;
  // Returned when no buffer is passed; second is returned after a copy. Keeping them apart lets a
  // test change the reported size between the two calls.
  uint32_t first = 0;
  uint32_t second = 0;
  Bytes data;
  int calls = 0;

  bool Available() override { return available; }
  uint32_t GetTable(void* buffer, uint32_t size) override {
    ++calls;
    if (buffer == nullptr) {
      return first;
    }
    // Limited by both the buffer and the data. The value returned does not depend on how much was
    // copied.
    std::memcpy(buffer, data.data(), std::min<size_t>(size, data.size()));
    return second;
  }
};

// Here n is 8 + 29 + 6 = 43. Sizes of 8 mean a header without a table: as the first answer it
// stops the load before the copy, as the second one after it. In the last case the buffer has 39
// bytes and the second answer is 43, so the data did not fit and is dropped.
TEST(SmbiosLoadTest, FailedLoadsFindNothing) {
  const Bytes raw = Raw(Table({Structure(1, 27), Structure(127, 4)}));
  const auto n = static_cast<uint32_t>(raw.size());
  const struct {
    const char* name;
    bool available;
    uint32_t first;
    uint32_t second;
    int calls;
  } cases[] = {
      {"no firmware-table function", false, n, n, 0},
      {"only a header", true, 8, 8, 1},
      {"second answer only a header", true, n, 8, 2},
      {"table grew between the calls", true, n - 4, n, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFirmware source;
    source.available = c.available;
    source.first = c.first;
    source.second = c.second;
    source.data = raw;
    TSMBIOSClient client(source);
    // Shows how far the load got: 0 for no query, 1 for the size alone, 2 for size and copy.
    EXPECT_EQ(source.calls, c.calls);
    EXPECT_TRUE(client.Tables().empty());
    EXPECT_FALSE(client.TableComplete());
    EXPECT_EQ(client.FindStructure(1, 27), nullptr);
    EXPECT_EQ(client.TableStream()->Size(), 0);
  }
}

TEST(SmbiosLoadTest, TakesTheSecondAnswersSize) {
  // The buffer is larger than the table now is: only the reported bytes
  // are copied, the rest of the buffer is left out.
  const Bytes raw = Raw(Table({Structure(1, 27), Structure(127, 4)}));
  ScriptedFirmware source;
  source.first = static_cast<uint32_t>(raw.size() + 16);
  source.second = static_cast<uint32_t>(raw.size());
  source.data = raw;
  // The filler stands where further table bytes would be, so taking the first size would give a
  // larger stream.
  source.data.resize(raw.size() + 16, 0xAB);
  TSMBIOSClient client(source);
  // The first answer is 59 and the second 43; without the 8-byte header 35 bytes remain.
  EXPECT_EQ(client.TableStream()->Size(), static_cast<int32_t>(raw.size() - 8));
  EXPECT_TRUE(client.TableComplete());
  EXPECT_NE(client.FindStructure(1, 27), nullptr);
}

// Built without a source, the client must still answer: no structures, and null for a lookup.
TEST(SmbiosLoadTest, NoFirmwareOffWindows) {
  TSMBIOSClient client;
  EXPECT_TRUE(client.Tables().empty());
  EXPECT_EQ(client.FindStructure(1, 0), nullptr);
}

}  // namespace
}  // namespace tarnwick
