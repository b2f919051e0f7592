// A machine set as PostgreSQL hands it back (bytea in its hex form) and as it
// is sent: every byte through both, either case of digit, and every cell that
// is not a whole hex blob refused; and a parsed set, which is read in place
// until it is changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A parsed set is read where it was read from, until it is changed: sets of
// every kind of container (a few numbers, a dense run, a scattered mass)
// count, union and store the same parsed as built, and a parsed one that
// is added to or merged into stops sharing anything with what it was
// parsed from.
TEST(CollectorMachineSetsTest, ParsedSetsCountUnionAndChangeAsBuiltOnes) {
  MachineSet sparse, run, dense;
  for (std::uint32_t m : {3u, 65536u * 5 + 9, 0xFFFFFFF0u}) {
    sparse.Add(m);
  }
  for (std::uint32_t m = 100000; m < 160000; ++m) {
    run.Add(m);
  }
  for (std::uint32_t m = 0; m < 400000; m += 3) {
    dense.Add(m);
  }
  std::vector<MachineSet> parsed;
  for (const MachineSet* s : {&sparse, &run, &dense}) {
    auto p = MachineSet::Parse(s->Serialize());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Count(), s->Count());
    EXPECT_EQ(p->Serialize(), s->Serialize());
    parsed.push_back(std::move(*p));
  }
  const std::uint64_t all = MachineSet::CountUnion({&sparse, &run, &dense});
  EXPECT_EQ(MachineSet::CountUnion({&parsed[0], &parsed[1], &parsed[2]}), all);

  const std::string before = parsed[1].Serialize();
  MachineSet copy = std::move(*MachineSet::Parse(before));
  copy.Add(7);
  copy.AddAll(parsed[2]);
  EXPECT_EQ(copy.Count(), MachineSet::CountUnion({&run, &dense}) + 1);
  EXPECT_EQ(parsed[1].Serialize(), before);  // the others as they were
  EXPECT_EQ(parsed[2].Count(), dense.Count());
  parsed[0].AddAll(run);
  EXPECT_EQ(parsed[0].Count(), sparse.Count() + run.Count());
  const auto again = MachineSet::Parse(parsed[0].Serialize());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Count(), parsed[0].Count());
}

}  // namespace
}  // namespace tarnwick::collector
