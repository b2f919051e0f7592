// A machine set as PostgreSQL hands it back (bytea in its hex form) and as it
// is sent: every byte through both, either case of digit, and every cell that
// is not a whole hex blob refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "collector/machine_sets.h"

namespace tarnwick::collector {
namespace {

TEST(CollectorMachineSetsTest, BlobCellsReadBackWhatWasSentAndRefuseAnythingElse) {
  std::string every;
  for (int b = 0; b < 256; ++b) {
    every += static_cast<char>(b);
  }
  const std::string sent = BlobParam(SqlDialect::kPostgres, every);
  EXPECT_EQ(sent.size(), 2 + 2 * every.size());
  EXPECT_EQ(BlobCell(SqlDialect::kPostgres, sent), every);
  EXPECT_EQ(BlobCell(SqlDialect::kSqlite, every), every);  // as it is

  struct Case {
    const char* cell;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"\\x", std::string()},
      {"\\x00fF7a", std::string("\x00\xff\x7a", 3)},
      {"\\xABCDEF", std::string("\xab\xcd\xef")},
      {"", std::nullopt},
      {"00ff", std::nullopt},           // no \x
      {"\\x0", std::nullopt},           // half a byte
      {"\\x0g", std::nullopt},          // not a digit, last
      {"\\xg0", std::nullopt},          // not a digit, first
      {"\\x00 1", std::nullopt},        // a space between
      {"\\x00\xc3\xa4", std::nullopt},  // bytes above 0x7F
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(BlobCell(SqlDialect::kPostgres, c.cell), c.bytes);
  }
  // A real set survives the trip.
  MachineSet set;
  for (std::uint32_t m : {1u, 7u, 70000u, 0xFFFFFFFFu}) {
    set.Add(m);
  }
  const auto bytes =
      BlobCell(SqlDialect::kPostgres, BlobParam(SqlDialect::kPostgres, set.Serialize()));
  ASSERT_TRUE(bytes);
  const auto back = MachineSet::Parse(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Count(), 4u);
}

}  // namespace
}  // namespace tarnwick::collector
