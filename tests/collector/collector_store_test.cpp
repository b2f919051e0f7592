// The store interface, the same tests for every back end: SQLite on a file
// of the test's own, PostgreSQL on the server named by TARNWICK_TEST_PG_URL
// (the test command starts one; without it those cases are skipped).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "collector/schema.h"
#include "collector/store.h"

namespace tarnwick::collector {
namespace {

constexpr std::int64_t kDayUs = 86400LL * 1000000;
constexpr std::int64_t kT0 = 1700000000000000;  // 2023-11-14T22:13:20Z

ReceivedEvent MakeEvent(std::uint64_t machine, std::int64_t at, std::int32_t event_id = 849) {
  ReceivedEvent r;
  r.received_at_us = at;
  r.event.build_id = 1442;
  r.event.revision_id = 44844;
  r.event.user_id = machine * 3;
  r.event.user_id2 = machine;
  r.event.event_id = event_id;
  return r;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      dir_ = std::filesystem::temp_directory_path() /
             ("tarnwick-store-test-" + std::to_string(getpid()));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      url_ = "sqlite:" + (dir_ / "events.db").string();
    } else {
      const char* url = std::getenv("TARNWICK_TEST_PG_URL");
      if (url == nullptr || *url == '\0') {
        GTEST_SKIP() << "TARNWICK_TEST_PG_URL is not set";
      }
      url_ = url;
      Raw("DROP TABLE IF EXISTS events, daily_counts, daily_machines, schema_version");
    }
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  // A statement run beside the store, as an operator would.
  void Raw(const std::string& sql) {
    if (GetParam() == "sqlite") {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir_ / "events.db").c_str(), &db), SQLITE_OK);
      char* error = nullptr;
      const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
      EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
      sqlite3_free(error);
      sqlite3_close(db);
    } else {
      PGconn* conn = PQconnectdb(url_.c_str());
      ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
      PQsetNoticeProcessor(
          conn, [](void*, const char*) {}, nullptr);
      PGresult* r = PQexec(conn, sql.c_str());
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
      PQclear(r);
      PQfinish(conn);
    }
  }

  std::vector<ReceivedEvent> All(Store& store) {
    std::vector<ReceivedEvent> out;
    for (const SqlRow& row :
         store.Query(std::string("SELECT ") + kEventColumns + " FROM events ORDER BY id", {})) {
      out.push_back(EventFromRow(row));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string url_;
};

TEST_P(StoreTest, EventsReadBackExactlyInOrder) {
  auto store = OpenStore(url_, OpenMode::kCreate);
  EXPECT_EQ(store->Backend(), GetParam());
  EXPECT_EQ(store->SchemaVersion(), 1);
  EXPECT_TRUE(store->Ping());

  std::vector<ReceivedEvent> events;
  ReceivedEvent full = MakeEvent(1, kT0);
  full.event.stand = 1;
  full.event.build_id = 4294967295u;
  full.event.channel_id = 4294967295u;
  full.event.user_id = 18446744073709551615u;
  full.event.user_id2 = 9223372036854775808u;
  full.event.distrib_id = -1;
  full.event.type_id = 255;
  full.event.event_id = INT32_MIN;
  full.event.tag = 18446744073709551615u;
  full.event.ext_info = "a b&c=d \xC3\xBC 'quoted' \"x\" \\ %";
  events.push_back(full);
  events.push_back(MakeEvent(0, kT0 + 1));  // every optional field absent
  ReceivedEvent empty_text = MakeEvent(2, kT0 + 2);
  empty_text.event.ext_info = "";
  empty_text.event.tag = 0;
  empty_text.event.distrib_id = 0;
  empty_text.event.type_id = 0;
  events.push_back(empty_text);

  store->Append(std::span(events).first(1));
  store->Append(std::span(events).subspan(1));
  store->Append({});
  const auto stored = All(*store);
  ASSERT_EQ(stored.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(stored[i].event, events[i].event) << i;
    EXPECT_EQ(stored[i].received_at_us, events[i].received_at_us) << i;
  }
}

TEST_P(StoreTest, RollupsCountEventsAndDistinctMachinesPerDay) {
  auto store = OpenStore(url_, OpenMode::kCreate);
  // Day 1: machines 1, 1, 2 send event 849; machine 1 also 851 with tag 5.
  // Day 2: machine 1 sends 849. Two batches, the groups crossing them.
  std::vector<ReceivedEvent> first = {MakeEvent(1, kT0), MakeEvent(1, kT0 + 5)};
  std::vector<ReceivedEvent> second = {MakeEvent(2, kT0 + 9), MakeEvent(1, kT0 + kDayUs),
                                       MakeEvent(1, kT0 + 7, 851)};
  second.back().event.tag = 5;
  store->Append(first);
  store->Append(second);

  const auto counts = store->Query(
      "SELECT day, event_id, tag, events FROM daily_counts WHERE build_id = $1 AND stand = $2"
      " ORDER BY day, event_id",
      {std::int64_t{1442}, std::int64_t{0}});
  const std::vector<SqlRow> expected_counts = {
      {std::string("2023-11-14"), std::int64_t{849}, std::int64_t{0}, std::int64_t{3}},
      {std::string("2023-11-14"), std::int64_t{851}, std::int64_t{5}, std::int64_t{1}},
      {std::string("2023-11-15"), std::int64_t{849}, std::int64_t{0}, std::int64_t{1}},
  };
  EXPECT_EQ(counts, expected_counts);

  // Distinct machines over a range that spans both days: 2, not 2 + 1.
  const auto machines = store->Query(
      "SELECT COUNT(DISTINCT user_id2) FROM daily_machines WHERE event_id = $1 AND day >= $2"
      " AND day <= $3",
      {std::int64_t{849}, std::string("2023-11-14"), std::string("2023-11-15")});
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0][0], SqlValue(std::int64_t{2}));
}

TEST_P(StoreTest, SchemaIsKeptOnReopenAndANewerOneRefused) {
  {
    auto store = OpenStore(url_, OpenMode::kCreate);
    const std::vector<ReceivedEvent> one = {MakeEvent(7, kT0)};
    store->Append(one);
  }
  auto again = OpenStore(url_);
  EXPECT_EQ(All(*again).size(), 1u);
  EXPECT_EQ(again->Query("SELECT version FROM schema_version", {}),
            (std::vector<SqlRow>{{std::int64_t{1}}}));
  again.reset();

  Raw("UPDATE schema_version SET version = 2");
  EXPECT_THROW(OpenStore(url_), StoreError);
}

TEST_P(StoreTest, QueryBindsEveryKindOfValueAndOnlyReads) {
  auto store = OpenStore(url_, OpenMode::kCreate);
  const auto rows = store->Query(
      "SELECT CAST($1 AS BIGINT), CAST($2 AS DOUBLE PRECISION), CAST($3 AS TEXT),"
      " CAST($4 AS TEXT), $1 + 1",
      {std::int64_t{-5}, 2.5, std::string("\xC3\xBC"), std::monostate{}});
  const std::vector<SqlRow> expected = {
      {std::int64_t{-5}, 2.5, std::string("\xC3\xBC"), std::monostate{}, std::int64_t{-4}}};
  EXPECT_EQ(rows, expected);
  EXPECT_THROW(store->Query("DELETE FROM events", {}), StoreError);
  EXPECT_THROW(store->Query("SELECT * FROM no_such_table", {}), StoreError);
  // The store is still usable after a refused query.
  const std::vector<ReceivedEvent> one = {MakeEvent(1, kT0)};
  store->Append(one);
  EXPECT_EQ(All(*store).size(), 1u);
}

TEST_P(StoreTest, PruningDeletesOldEventsAndKeepsRollups) {
  auto store = OpenStore(url_, OpenMode::kCreate);
  std::vector<ReceivedEvent> events;
  for (int i = 0; i < 5; ++i) {
    events.push_back(MakeEvent(i, kT0 + i));
  }
  events.push_back(MakeEvent(9, kT0 + 10 * kDayUs));
  store->Append(events);
  EXPECT_EQ(store->PruneEvents(kT0 + 3, 2), 2);  // a chunk at most
  EXPECT_EQ(store->PruneEvents(kT0 + 3, 100), 1);
  EXPECT_EQ(store->PruneEvents(kT0 + 3, 100), 0);
  const auto left = All(*store);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].received_at_us, kT0 + 3);
  EXPECT_EQ(store->Query("SELECT SUM(events) FROM daily_counts", {}),
            (std::vector<SqlRow>{{std::int64_t{6}}}));
}

// Two writers (two collectors) on one store, adding to the same rollup
// groups at once: every event stored once, every count exact.
TEST_P(StoreTest, ConcurrentWritersKeepExactCounts) {
  OpenStore(url_, OpenMode::kCreate);  // the schema, once
  constexpr int kBatches = 20;
  constexpr int kPerBatch = 25;
  auto writer = [&](int who) {
    auto store = OpenStore(url_, OpenMode::kCreate);
    for (int b = 0; b < kBatches; ++b) {
      std::vector<ReceivedEvent> batch;
      for (int i = 0; i < kPerBatch; ++i) {
        // Groups in opposite orders in the two writers.
        const int event_id = who == 0 ? i % 5 : 4 - i % 5;
        batch.push_back(MakeEvent(1000 * who + i, kT0 + (i % 2) * kDayUs, event_id));
      }
      store->Append(batch);
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  auto store = OpenStore(url_, OpenMode::kCreate);
  EXPECT_EQ(All(*store).size(), 2u * kBatches * kPerBatch);
  EXPECT_EQ(store->Query("SELECT SUM(events) FROM daily_counts", {}),
            (std::vector<SqlRow>{{std::int64_t{2 * kBatches * kPerBatch}}}));
  EXPECT_EQ(store->Query("SELECT COUNT(*) FROM daily_machines", {}),
            (std::vector<SqlRow>{{std::int64_t{2 * kPerBatch}}}));
}

INSTANTIATE_TEST_SUITE_P(Backends,
                         StoreTest,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::collector
