// The store interface, the same tests for every back end: SQLite on a file
// of the test's own, PostgreSQL on the server named by TARNWICK_TEST_PG_URL
// (the test command starts one; without it those cases are skipped).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "collector/clock.h"
#include "collector/day.h"
#include "collector/export.h"
#include "collector/machine_sets.h"
#include "collector/report.h"
#include "collector/schema.h"
#include "collector/report_store.h"
#include "collector/store.h"
#include "raw_sql.h"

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
      Raw("DROP TABLE IF EXISTS events, daily_counts, daily_machines, hourly_counts, hourly_machines,"
          " alerts, schema_version, machine_ids, daily_bitmaps, sealed_days, hourly_bitmaps,"
          " sealed_hours, hourly_machines_whole, daily_distinct");
      Raw("DROP SCHEMA IF EXISTS fresh CASCADE");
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
      PgExec(url_, sql);
    }
  }

  // The test's database name with settings of the session's own added.
  std::string WithOptions(const std::string& query) const {
    return url_ + (url_.find('?') == std::string::npos ? "?" : "&") + query;
  }

  // Rows read beside the store, from the test's store.
  std::vector<SqlRow> Rows(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    return RawRows(url_, sql, params);
  }

  std::int64_t Count(const std::string& sql) {
    return std::get<std::int64_t>(Rows(sql).at(0).at(0));
  }

  static std::vector<ReceivedEvent> All(Store& store) {
    std::vector<ReceivedEvent> out;
    store.ExportEvents([&](const ReceivedEvent& r) { out.push_back(r); });
    return out;
  }

  std::filesystem::path dir_;
  std::string url_;
};

TEST_P(StoreTest, EventsReadBackExactlyInOrder) {
  auto store = OpenStore(url_, OpenMode::kCreate);
  EXPECT_EQ(store->Backend(), GetParam());
  EXPECT_EQ(store->SchemaVersion(), kSchemaVersion);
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

  const auto counts = Rows(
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
  const auto machines = Rows(
      "SELECT COUNT(DISTINCT user_id2) FROM daily_machines WHERE event_id = $1 AND day >= $2"
      " AND day <= $3",
      {std::int64_t{849}, std::string("2023-11-14"), std::string("2023-11-15")});
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0][0], SqlValue(std::int64_t{2}));

  // Hours: kT0 is in hour 472222 (22:00), a day later 472246.
  EXPECT_EQ(Rows("SELECT hour, event_id, events FROM hourly_counts ORDER BY hour, event_id"),
            (std::vector<SqlRow>{{std::int64_t{472222}, std::int64_t{849}, std::int64_t{3}},
                                 {std::int64_t{472222}, std::int64_t{851}, std::int64_t{1}},
                                 {std::int64_t{472246}, std::int64_t{849}, std::int64_t{1}}}));
}

// The days that are over are folded into bitmaps once; a range across
// folded days and the rows of today counts each machine once, the same as
// from rows alone; retention takes no row of a day not folded.
TEST_P(StoreTest, FoldedDaysAndTodaysRowsCountEachMachineOnce) {
  auto store = OpenStore(url_, OpenMode::kCreate);
  const std::int64_t now = kT0 + 3 * kDayUs;
  // Day 0: machines 1, 2 and 3 (851, code 5); day 1: machine 1; day 2:
  // none; today: machines 1 and 4.
  std::vector<ReceivedEvent> events = {MakeEvent(1, kT0),          MakeEvent(2, kT0 + 1),
                                       MakeEvent(3, kT0 + 2, 851), MakeEvent(1, kT0 + kDayUs),
                                       MakeEvent(1, now),          MakeEvent(4, now)};
  events[2].event.tag = 5;
  store->Append(events);
  const report::Range range{DayOfMicros(kT0), DayOfMicros(now)};
  const std::string from_rows = report::FormatJson(report::ReadReport(*store, range));

  EXPECT_EQ(SealDays(*store, now, 10), 2);
  EXPECT_EQ(SealDays(*store, now, 10), 0);
  EXPECT_EQ(Rows("SELECT day FROM sealed_days"),
            (std::vector<SqlRow>{{FormatDay(DayOfMicros(now) - 1)}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machine_ids"), 3);
  const report::Report folded = report::ReadReport(*store, range);
  EXPECT_EQ(report::FormatJson(folded), from_rows);
  EXPECT_EQ(folded.total.machines, 4);
  EXPECT_EQ(folded.days.front().machines, 3);
  EXPECT_EQ(folded.days.back().machines, 2);

  // A batch of day 0 after it was folded (an import): the mark moves back,
  // and folding again adds it to the machines folded before.
  store->Append(std::vector<ReceivedEvent>{MakeEvent(5, kT0 + 3)});
  EXPECT_EQ(Rows("SELECT day FROM sealed_days"),
            (std::vector<SqlRow>{{FormatDay(range.since - 1)}}));
  EXPECT_EQ(SealDays(*store, now, 10), 2);
  const report::Report late = report::ReadReport(*store, range);
  EXPECT_EQ(late.total.machines, 5);
  EXPECT_EQ(late.days.front().machines, 4);

  store->PruneMachineRows(now + 10 * kDayUs, 1000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_machines"), 2);  // today's
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_bitmaps WHERE day = '" + FormatDay(range.since) +
                  "'"),
            2);  // 849 and 851 of day 0
}

// Collectors folding at once (on PostgreSQL one holds the lock; on SQLite
// the mark decides): each day folded once, each machine numbered once.
TEST_P(StoreTest, TwoFoldersFoldEachDayOnce) {
  auto store = OpenStore(url_, OpenMode::kCreate);
  std::vector<ReceivedEvent> events;
  for (int day = 0; day < 6; ++day) {
    for (int m = 0; m < 40; ++m) {
      events.push_back(MakeEvent(static_cast<std::uint64_t>(m + 5 * day), kT0 + day * kDayUs + m));
    }
  }
  store->Append(events);
  const report::Range range{DayOfMicros(kT0), DayOfMicros(kT0) + 5};
  const std::string from_rows = report::FormatJson(report::ReadReport(*store, range));
  const std::int64_t now = kT0 + 7 * kDayUs;
  const auto fold = [&] { return SealDays(*OpenStore(url_), now, 100); };
  auto a = std::async(std::launch::async, fold);
  auto b = std::async(std::launch::async, fold);
  EXPECT_EQ(a.get() + b.get(), 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machine_ids"), 65);
  EXPECT_EQ(report::FormatJson(report::ReadReport(*store, range)), from_rows);
}

TEST_P(StoreTest, SchemaIsKeptOnReopenAndANewerOneRefused) {
  {
    auto store = OpenStore(url_, OpenMode::kCreate);
    const std::vector<ReceivedEvent> one = {MakeEvent(7, kT0)};
    store->Append(one);
  }
  auto again = OpenStore(url_);
  EXPECT_EQ(All(*again).size(), 1u);
  EXPECT_EQ(Rows("SELECT version FROM schema_version"),
            (std::vector<SqlRow>{{std::int64_t{kSchemaVersion}}}));
  again.reset();

  // A newer store: refused whatever the mode, in one line naming both.
  const int newer = kSchemaVersion + 1;
  Raw("UPDATE schema_version SET version = " + std::to_string(newer));
  for (const OpenMode mode :
       {OpenMode::kExisting, OpenMode::kCreate, OpenMode::kNoMigrate, OpenMode::kMigrate}) {
    try {
      OpenStore(url_, mode);
      ADD_FAILURE() << "opened a store of a newer schema";
    } catch (const StoreError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("schema version " + std::to_string(newer) +
                          ", this collector's is version " + std::to_string(kSchemaVersion)),
                std::string::npos)
          << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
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
  EXPECT_EQ(Count("SELECT SUM(events) FROM daily_counts"), 6);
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
  EXPECT_EQ(Count("SELECT SUM(events) FROM daily_counts"), 2 * kBatches * kPerBatch);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_machines"), 2 * kPerBatch);
}

TEST_P(StoreTest, OnlyCreateMakesAStore) {
  if (GetParam() == "sqlite") {
    // A mistyped path: no file appears.
    const auto typo = dir_ / "typo.db";
    try {
      OpenStore("sqlite:" + typo.string());
      ADD_FAILURE() << "opened a store that does not exist";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(typo.string() + ": no such file"), std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(typo));
    // A file that holds no store is left as it was.
    std::ofstream(dir_ / "other.db").close();
    EXPECT_THROW(OpenStore("sqlite:" + (dir_ / "other.db").string()), StoreError);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "other.db"), 0u);
  } else {
    // An empty database: nothing is created in it.
    EXPECT_THROW(OpenStore(url_), StoreError);
    auto store = OpenStore(url_, OpenMode::kCreate);
    store.reset();
  }
  auto created = OpenStore(url_, OpenMode::kCreate);
  const std::vector<ReceivedEvent> one = {MakeEvent(1, kT0)};
  created->Append(one);
  EXPECT_EQ(All(*OpenStore(url_)).size(), 1u);
}

// A rule of the store's own refuses two events of a batch: each comes back
// with its reason, the others are stored and counted in the rollups.
TEST_P(StoreTest, ARefusedEventIsLeftOutAndTheRestOfItsBatchStored) {
  auto store = OpenStore(url_, OpenMode::kCreate);
  if (GetParam() == "sqlite") {
    Raw("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.user_id2 IN (13, 17)"
        " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  } else {
    // A constraint (class 23) and a value that the database cannot hold
    // (class 22, as an encoding without the character would say).
    Raw("ALTER TABLE events ADD CONSTRAINT not13 CHECK (user_id2 <> 13) NOT VALID");
    Raw("CREATE OR REPLACE FUNCTION refuse17() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF NEW.user_id2 = 17 THEN RAISE EXCEPTION 'no equivalent' USING ERRCODE = '22P05';"
        " END IF; RETURN NEW; END $$");
    Raw("CREATE TRIGGER refuse17 BEFORE INSERT ON events FOR EACH ROW EXECUTE FUNCTION"
        " refuse17()");
  }
  std::vector<ReceivedEvent> batch;
  for (std::uint64_t machine : {1, 2, 3, 13, 4, 5, 6, 17, 7, 8}) {
    batch.push_back(MakeEvent(machine, kT0));
  }
  const auto refused = store->Append(batch);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].index, 3u);
  EXPECT_EQ(refused[1].index, 7u);
  EXPECT_FALSE(refused[0].reason.empty());
  EXPECT_EQ(All(*store).size(), 8u);
  EXPECT_EQ(Count("SELECT SUM(events) FROM daily_counts"), 8);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_machines"), 8);
  // The next batch is stored whole.
  EXPECT_TRUE(store->Append(std::span(batch).first(3)).empty());
  EXPECT_EQ(All(*store).size(), 11u);
}

// Events committed while an export runs are not in it: one snapshot, also
// across the parts that a long export is read in.
TEST_P(StoreTest, ExportReadsOneSnapshot) {
  auto store = OpenStore(url_, OpenMode::kCreate);
  std::vector<ReceivedEvent> events;
  for (int i = 0; i < 2500; ++i) {
    events.push_back(MakeEvent(i, kT0 + i));
  }
  store->Append(events);
  auto other = OpenStore(url_);
  std::vector<std::int64_t> seen;
  store->ExportEvents([&](const ReceivedEvent& r) {
    if (seen.empty() || seen.size() == 1500) {
      other->Append(std::span(events).first(10));
    }
    seen.push_back(r.received_at_us);
  });
  ASSERT_EQ(seen.size(), events.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i], events[i].received_at_us) << i;
  }
  EXPECT_EQ(All(*store).size(), 2520u);
  // An exception of the reader ends the export; the store goes on.
  EXPECT_THROW(store->ExportEvents([](const ReceivedEvent&) { throw std::runtime_error("full"); }),
               std::runtime_error);
  store->Append(std::span(events).first(1));
  EXPECT_EQ(All(*store).size(), 2521u);
}

// The database file, its -wal or the whole set removed or replaced while the
// store has it open: the next batch fails, the one after goes to the file at
// the path, and what the old -wal held is kept where its database still is.
TEST_P(StoreTest, FilesRemovedOrReplacedWhileOpen) {
  if (GetParam() != "sqlite") {
    GTEST_SKIP() << "files of SQLite";
  }
  const std::string path = (dir_ / "events.db").string();
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::size_t left;  // events in the file at the path: of the 10 before, and 5 after
  };
  const std::vector<Case> cases = {
      {"all removed",
       [&] {
         for (const char* suffix : {"", "-wal", "-shm"}) {
           std::filesystem::remove(path + suffix);
         }
       },
       5},
      {"replaced by a copy",
       [&] {
         sqlite3 *from = nullptr, *to = nullptr;
         ASSERT_EQ(sqlite3_open(path.c_str(), &from), SQLITE_OK);
         ASSERT_EQ(sqlite3_open((path + ".new").c_str(), &to), SQLITE_OK);
         sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
         ASSERT_NE(b, nullptr);
         EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
         sqlite3_backup_finish(b);
         sqlite3_close(to);
         sqlite3_close(from);
         std::filesystem::rename(path + ".new", path);
       },
       15},
      {"-wal removed", [&] { std::filesystem::remove(path + "-wal"); }, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path + suffix);
    }
    auto store = OpenStore(url_, OpenMode::kCreate);
    std::vector<ReceivedEvent> events;
    for (int i = 0; i < 10; ++i) {
      events.push_back(MakeEvent(i, kT0 + i));
    }
    store->Append(events);
    c.fault();
    try {
      store->Append(std::span(events).first(1));
      ADD_FAILURE() << "a batch stored into files no longer at the path";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find("removed or replaced"), std::string::npos) << e.what();
    }
    store->Append(std::span(events).first(5));
    store.reset();
    auto again = OpenStore(url_);
    EXPECT_EQ(All(*again).size(), c.left);
    EXPECT_EQ(Rows("PRAGMA integrity_check"), (std::vector<SqlRow>{{std::string("ok")}}));
  }
}

// A write that waits (here on a lock held beside the store) ends within the
// write deadline, or at once when cancelled from another thread.
TEST_P(StoreTest, AWaitingWriteEndsByItsDeadlineOrWhenCancelled) {
  if (GetParam() != "postgresql") {
    GTEST_SKIP() << "waits of PostgreSQL";
  }
  OpenStore(url_, OpenMode::kCreate);
  PGconn* holder = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE events IN ACCESS EXCLUSIVE MODE"));
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    auto store = OpenStore(url_);
    const auto start = std::chrono::steady_clock::now();
    auto append = std::async(std::launch::async, [&] {
      const std::vector<ReceivedEvent> one = {MakeEvent(1, kT0)};
      EXPECT_THROW(store->Append(one), StoreError);
      return std::chrono::steady_clock::now() - start;
    });
    if (cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      store->Cancel();
    }
    const auto took = append.get();
    EXPECT_LT(took, cancel ? std::chrono::seconds(1) : std::chrono::seconds(6));
    if (cancel) {
      EXPECT_FALSE(store->Ping());  // and every later call
    }
  }
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
}

// A batch goes to PostgreSQL in one round trip; what breaks it there is met
// as before. A serialization failure or a deadlock midway (raised once here,
// by a trigger on the hourly rollup, after the events went in) is tried
// again; a connection that the server ended while it was idle is replaced.
// Either way every event is stored once and counted once.
TEST_P(StoreTest, ABatchInterruptedMidwayIsStoredOnce) {
  if (GetParam() != "postgresql") {
    GTEST_SKIP() << "PostgreSQL's pipelined batches";
  }
  auto store = OpenStore(url_, OpenMode::kCreate);
  Raw("CREATE SEQUENCE IF NOT EXISTS failures");
  const std::string fail_once =
      "CREATE OR REPLACE FUNCTION fail_once() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF nextval('failures') = 1 THEN RAISE EXCEPTION 'the test' USING ERRCODE = '%s';"
      " END IF; RETURN NEW; END $$;"
      " CREATE TRIGGER fail_once BEFORE INSERT ON hourly_counts FOR EACH ROW EXECUTE FUNCTION"
      " fail_once()";
  auto failing = [&](const std::string& state) {
    std::string sql = fail_once;
    sql.replace(sql.find("%s"), 2, state);
    return "SELECT setval('failures', 1, false); " + sql;
  };
  const struct {
    const char* name;
    std::string setup;
  } cases[] = {
      {"serialization failure", failing("40001")},
      {"deadlock", failing("40P01")},
      {"connection ended while idle",
       "SELECT COUNT(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity"
       " WHERE application_name = 'tarnwick-collector'"},
  };
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->Append(std::vector<ReceivedEvent>{MakeEvent(1, kT0)});  // the session in use
    ++stored;
    if (c.setup.starts_with("SELECT COUNT")) {
      ASSERT_EQ(Count(c.setup), 1);
    } else {
      Raw(c.setup);
    }
    std::vector<ReceivedEvent> batch;
    for (std::uint64_t machine = 100; machine < 103; ++machine) {
      batch.push_back(MakeEvent(machine + stored, kT0));
    }
    EXPECT_TRUE(store->Append(batch).empty());
    stored += 3;
    if (!c.setup.starts_with("SELECT COUNT")) {
      EXPECT_EQ(Count("SELECT last_value FROM failures"), 2);  // failed once, then stored
    }
    Raw("DROP TRIGGER IF EXISTS fail_once ON hourly_counts");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), stored);
    EXPECT_EQ(Count("SELECT SUM(events) FROM daily_counts"), stored);
    EXPECT_EQ(Count("SELECT SUM(events) FROM hourly_counts"), stored);
  }
}

// What the database or role sets otherwise, the session sets for itself (as
// a trigger on events, run in the store's session, finds it).
TEST_P(StoreTest, SessionSetsWhatTheStoreReliesOn) {
  if (GetParam() != "postgresql") {
    GTEST_SKIP() << "settings of PostgreSQL";
  }
  OpenStore(url_, OpenMode::kCreate);
  Raw("DROP TABLE IF EXISTS session_seen; CREATE TABLE session_seen (synchronous_commit TEXT,"
      " client_encoding TEXT, transaction_isolation TEXT)");
  Raw("CREATE OR REPLACE FUNCTION note_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " INSERT INTO session_seen VALUES (current_setting('synchronous_commit'),"
      " current_setting('client_encoding'), current_setting('transaction_isolation'));"
      " RETURN NEW; END $$");
  Raw("CREATE TRIGGER note_session BEFORE INSERT ON events FOR EACH ROW EXECUTE FUNCTION"
      " note_session()");
  auto store = OpenStore(
      WithOptions("options=-c%20synchronous_commit%3Doff%20-c%20default_transaction_isolation%3D"
                  "serializable&client_encoding=LATIN1"));
  store->Append(std::vector<ReceivedEvent>{MakeEvent(1, kT0)});
  EXPECT_EQ(Rows("SELECT * FROM session_seen"),
            (std::vector<SqlRow>{
                {std::string("on"), std::string("UTF8"), std::string("read committed")}}));
  Raw("DROP TABLE session_seen");
}

// --- Migrations -----------------------------------------------------------------------------

// A store of each earlier schema version, holding events, as the collector
// of that version made it: fixtures/schema<N>.<backend>.sql, with the lines
// that version's export wrote for it in fixtures/schema<N>.export.jsonl.
constexpr int kEarlierVersions[] = {1, 2, 3};

std::string Fixture(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

class MigrationTest : public StoreTest {
 protected:
  // The store of version `version` from its fixture, where the test's store is.
  void LoadEarlier(int version) {
    if (GetParam() == "sqlite") {
      std::filesystem::remove(dir_ / "events.db");
    } else {
      Raw("DROP TABLE IF EXISTS events, daily_counts, daily_machines, hourly_counts, hourly_machines,"
          " alerts, schema_version, machine_ids, daily_bitmaps, sealed_days, hourly_bitmaps,"
          " sealed_hours, hourly_machines_whole, daily_distinct");
    }
    Raw(Fixture("schema" + std::to_string(version) + "." + GetParam() + ".sql"));
  }

  // A fresh store beside the test's: another file, or another schema.
  std::string FreshUrl() {
    if (GetParam() == "sqlite") {
      std::filesystem::remove(dir_ / "fresh.db");
      return "sqlite:" + (dir_ / "fresh.db").string();
    }
    Raw("DROP SCHEMA IF EXISTS fresh CASCADE; CREATE SCHEMA fresh");
    return WithOptions("options=-csearch_path%3Dfresh");
  }

  // The tables, their columns and indexes, as the database describes them.
  std::vector<SqlRow> Shape(const std::string& url) {
    if (GetParam() == "sqlite") {
      return RawRows(url, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    }
    auto shape = RawRows(
        url,
        "SELECT table_name, column_name, data_type, is_nullable, column_default IS NULL"
        " FROM information_schema.columns WHERE table_schema = current_schema() ORDER BY 1, 2");
    for (auto& row : RawRows(url,
                             "SELECT tablename, indexname FROM pg_indexes"
                             " WHERE schemaname = current_schema() ORDER BY 1, 2")) {
      shape.push_back(std::move(row));
    }
    return shape;
  }

  static std::vector<SqlRow> Daily(const std::string& url) {
    auto rows =
        RawRows(url,
                "SELECT day, stand, build_id, revision_id, event_id, tag, events FROM daily_counts"
                " ORDER BY day, stand, build_id, revision_id, event_id, tag");
    for (auto& row : RawRows(url,
                             "SELECT day, stand, build_id, revision_id, event_id, tag, user_id2"
                             " FROM daily_machines ORDER BY day, stand, build_id, revision_id,"
                             " event_id, tag, user_id2")) {
      rows.push_back(std::move(row));
    }
    return rows;
  }

  static std::vector<SqlRow> Hourly(const std::string& url) {
    auto rows = RawRows(
        url,
        "SELECT hour, stand, build_id, revision_id, event_id, tag, events FROM hourly_counts"
        " ORDER BY hour, stand, build_id, revision_id, event_id, tag");
    for (auto& row : RawRows(url,
                             "SELECT hour, stand, build_id, revision_id, event_id, tag, user_id2"
                             " FROM hourly_machines ORDER BY hour, stand, build_id, revision_id,"
                             " event_id, tag, user_id2")) {
      rows.push_back(std::move(row));
    }
    return rows;
  }
};

// From each earlier version with data in it: the current schema, every
// event, daily figure and export line as they were, and the hourly rollup
// that a fresh store keeps for the same events.
TEST_P(MigrationTest, EveryEarlierVersionBecomesTheCurrentOneWithItsDataUnchanged) {
  for (const int version : kEarlierVersions) {
    SCOPED_TRACE("from version " + std::to_string(version));
    LoadEarlier(version);
    std::vector<SqlRow> daily_before;
    {
      auto old = OpenStore(url_, OpenMode::kMigrate);  // opened as it is
      EXPECT_EQ(old->SchemaVersion(), version);
      daily_before = Daily(url_);
    }
    auto store = OpenStore(url_, OpenMode::kCreate);  // as serve opens it
    EXPECT_EQ(store->SchemaVersion(), kSchemaVersion);
    const auto events = All(*store);
    std::vector<std::string> lines;
    for (const ReceivedEvent& r : events) {
      lines.push_back(ExportJsonLine(r));
    }
    EXPECT_EQ(lines, Lines(Fixture("schema" + std::to_string(version) + ".export.jsonl")));
    EXPECT_EQ(Daily(url_), daily_before);

    const std::string fresh_url = FreshUrl();
    auto fresh = OpenStore(fresh_url, OpenMode::kCreate);
    fresh->Append(events);
    EXPECT_EQ(Shape(url_), Shape(fresh_url));
    EXPECT_EQ(Hourly(url_), Hourly(fresh_url));
    EXPECT_EQ(Daily(url_), Daily(fresh_url));
    EXPECT_EQ(Count("SELECT SUM(events) FROM hourly_counts"),
              static_cast<std::int64_t>(events.size()));

    // Its days folded into bitmaps, the report is the one its rows gave.
    const report::Range days{*ParseDay("2026-02-20"), *ParseDay("2026-03-10")};
    const std::string from_rows = report::FormatJson(report::ReadReport(*store, days));
    EXPECT_GT(SealDays(*store, NowMicros(), 1000), 0);
    EXPECT_GT(Count("SELECT COUNT(*) FROM daily_bitmaps"), 0);
    EXPECT_EQ(report::FormatJson(report::ReadReport(*store, days)), from_rows);

    // And it takes events on as a fresh one does.
    const std::vector<ReceivedEvent> more = {MakeEvent(77, events.back().received_at_us)};
    store->Append(more);
    fresh->Append(more);
    EXPECT_EQ(All(*store).back().event, more[0].event);
    EXPECT_EQ(Hourly(url_), Hourly(fresh_url));
  }
}

// Hours are filled from the raw events still held: those of the days that
// pruning has taken stay absent, while the daily rollups keep them.
TEST_P(MigrationTest, HoursBeforeTheOldestRawEventStayAbsent) {
  LoadEarlier(1);
  const std::int64_t day2 = 1772409600000000;  // 2026-03-02T00:00:00Z
  Raw("DELETE FROM events WHERE received_at < " + std::to_string(day2));
  auto store = OpenStore(url_, OpenMode::kCreate);
  const std::int64_t held = Count("SELECT COUNT(*) FROM events");
  EXPECT_GT(held, 0);
  EXPECT_LT(held, 40);
  EXPECT_EQ(Count("SELECT SUM(events) FROM hourly_counts"), held);
  EXPECT_EQ(Count("SELECT MIN(hour) FROM hourly_counts"), UtcHour(day2));
  EXPECT_EQ(Count("SELECT SUM(events) FROM daily_counts"), 40);
}

// Only serve and migrate change a schema: the report and export refuse an
// older store, as serve --no-migrate does; a dry run lists and changes
// nothing; migrate applies what is pending, once.
TEST_P(MigrationTest, OlderStoreIsMigratedOnlyWhereAllowed) {
  LoadEarlier(1);
  for (const OpenMode mode : {OpenMode::kExisting, OpenMode::kNoMigrate}) {
    try {
      OpenStore(url_, mode);
      ADD_FAILURE() << "opened an older store without migrating";
    } catch (const StoreError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("schema version 1, this collector's is version " +
                          std::to_string(kSchemaVersion)),
                std::string::npos)
          << what;
      EXPECT_NE(what.find("tarnwick-collector migrate --db URL"), std::string::npos) << what;
    }
  }
  auto store = OpenStore(url_, OpenMode::kMigrate);
  EXPECT_EQ(store->Migrate(true), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(store->SchemaVersion(), 1);
  EXPECT_THROW(store->Append(std::vector<ReceivedEvent>{MakeEvent(1, kT0)}), StoreError);
  store.reset();
  store = OpenStore(url_, OpenMode::kMigrate);
  EXPECT_EQ(store->SchemaVersion(), 1);
  EXPECT_THROW(Rows("SELECT COUNT(*) FROM hourly_counts"), RawSqlError);

  EXPECT_EQ(store->Migrate(false), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(store->SchemaVersion(), kSchemaVersion);
  EXPECT_EQ(store->Migrate(false), std::vector<int>{});
  EXPECT_EQ(Count("SELECT SUM(events) FROM hourly_counts"), 40);
  EXPECT_EQ(OpenStore(url_)->SchemaVersion(), kSchemaVersion);
}

// Two collectors starting together on one older store: each step once.
TEST_P(MigrationTest, CollectorsStartingTogetherMigrateOnce) {
  LoadEarlier(1);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto open = [&] {
    start.wait();
    return OpenStore(url_, OpenMode::kCreate)->SchemaVersion();
  };
  auto a = std::async(std::launch::async, open);
  auto b = std::async(std::launch::async, open);
  go.set_value();
  EXPECT_EQ(a.get(), kSchemaVersion);
  EXPECT_EQ(b.get(), kSchemaVersion);
  auto store = OpenStore(url_);
  EXPECT_EQ(Count("SELECT SUM(events) FROM hourly_counts"), 40);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM schema_version"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends,
                         MigrationTest,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Backends,
                         StoreTest,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::collector
