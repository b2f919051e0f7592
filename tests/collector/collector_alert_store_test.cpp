// The alert rules' inputs against real stores: events written through the
// store's own write path, then every figure ReadAlertInput fills (read from
// the rollups) equals a direct count over the raw events (read beside the
// store). On SQLite always; on PostgreSQL when TARNWICK_TEST_PG_URL names a
// server, in a schema of the test's own. And the alerts table: one row per
// dedupe key, due, delivered, tried again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "collector/alert_store.h"
#include "collector/day.h"
#include "collector/machine_sets.h"
#include "collector/schema.h"
#include "collector/store.h"
#include "store_fixture.h"

namespace tarnwick::collector::alerts {
namespace {

constexpr std::int64_t kFirstHour = 20'000 * 24;  // 2024-10-04 00:00 UTC

// Four days of hours: 30 machines (user_id2 across the unsigned range), three
// builds that arrive one after another (the last in the evaluated hours), 849
// and 851 with a few codes (one new on the last day, one absent), other
// events, at the first and last microsecond of hours.
std::vector<ReceivedEvent> KnownEvents() {
  std::vector<ReceivedEvent> out;
  std::uint64_t x = 777;
  const auto next = [&] {
    return x = x * 6364136223846793005ULL + 1442695040888963407ULL, x >> 33;
  };
  const std::uint64_t codes[] = {2, 5, ~0ULL, 1155};
  for (int i = 0; i < 1500; ++i) {
    ReceivedEvent r;
    Event& e = r.event;
    const std::int64_t hour = kFirstHour + static_cast<std::int64_t>(next() % (4 * 24));
    const std::uint64_t m = next() % 30;
    e.user_id = m;
    e.user_id2 = m * 0x9E3779B97F4A7C15ULL;
    e.stand = static_cast<int>(m % 2);
    e.build_id = hour < kFirstHour + 30 ? 10 : hour < kFirstHour + 80 ? 11 : 12;
    e.revision_id = 7;
    const std::uint64_t kind = next() % 10;
    if (kind < 3) {
      e.event_id = 849;
    } else if (kind < 9) {
      e.event_id = 851;
      if (kind != 8)
        e.tag = hour >= kFirstHour + 85 && kind < 5 ? 1155 : codes[(m + kind) % 3];
    } else {
      e.event_id = 1;
    }
    const std::uint64_t at = next() % 3;
    r.received_at_us = hour * kMicrosPerHour + (at == 0   ? 0
                                                : at == 1 ? kMicrosPerHour - 1
                                                          : static_cast<std::int64_t>(
                                                                next() % kMicrosPerHour));
    out.push_back(r);
  }
  return out;
}

class AlertStoreTest : public StoreFixture {
 protected:
  AlertStoreTest() : StoreFixture("tw-alerts-", "alert_test_") {}

  std::vector<SqlRow> Raw(const std::string& sql, const std::vector<SqlValue>& p = {}) {
    return RawRows(url_, sql, p);
  }
};

const std::string kFailed = " AND event_id IN (849, 851)";

// The figures that ReadAlertInput keeps across rounds (AlertCache): read
// with what is kept, as read afresh.
std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>, Tally> Codes(
    const AlertInput& in) {
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>, Tally> out;
  for (const CodeHour& c : in.codes)
    out[{c.build.build_id, c.build.revision_id, c.code}] = c.tally;
  return out;
}

void ExpectSameInput(const AlertInput& kept, const AlertInput& fresh) {
  EXPECT_EQ(kept.fleet_hours, fresh.fleet_hours);
  EXPECT_EQ(Codes(kept), Codes(fresh));
  ASSERT_EQ(kept.builds.size(), fresh.builds.size());
  for (std::size_t i = 0; i < fresh.builds.size(); ++i) {
    EXPECT_EQ(kept.builds[i].build, fresh.builds[i].build);
    EXPECT_EQ(kept.builds[i].first_seen_hour, fresh.builds[i].first_seen_hour);
    EXPECT_EQ(kept.builds[i].previous, fresh.builds[i].previous);
    EXPECT_EQ(kept.builds[i].by_age, fresh.builds[i].by_age);
  }
}

TEST_P(AlertStoreTest, EveryInputEqualsACountOverTheRawEvents) {
  const auto events = KnownEvents();
  std::size_t at = 0;
  for (std::size_t n : {1, 400, 499, 600}) {
    store_->Append(std::span<const ReceivedEvent>(events.data() + at, n));
    at += n;
  }
  ASSERT_EQ(at, events.size());
  // The first two days' hours folded into bitmaps, the rest still rows: the
  // rules read both, and a span across them counts each machine once.
  EXPECT_GT(SealHours(*store_, (kFirstHour + 48) * kMicrosPerHour + kSealGraceUs, 1000), 40);
  AlertRules rules;
  rules.new_code.unseen_days = 2;
  rules.spike.days = 1;
  const std::int64_t last = kFirstHour + 4 * 24 - 1;
  // What the hours covered: codes, codes seen before, new builds with a previous one.
  std::size_t codes_seen = 0, days_seen = 0, previous_seen = 0;
  AlertCache cache;
  for (const std::int64_t hour : {kFirstHour + 2, kFirstHour + 35, kFirstHour + 81, last,
                                  last + 5, kFirstHour + 90}) {
    SCOPED_TRACE("hour " + std::to_string(hour));
    const AlertInput in = ReadAlertInput(*store_, rules, hour);
    EXPECT_EQ(in.hour, hour);
    // Read again with the figures of the folded hours kept from the rounds
    // before: the same input.
    ExpectSameInput(ReadAlertInput(*store_, rules, hour, &cache), in);
    EXPECT_EQ(in.first_hour,
              Int(Raw("SELECT MIN(received_at) / " + std::to_string(kMicrosPerHour) +
                      " FROM events")[0][0]));
    const std::vector<SqlValue> in_hour = {hour * kMicrosPerHour, (hour + 1) * kMicrosPerHour};

    // new_code: per build and code in the hour.
    const auto codes = Raw(
        "SELECT build_id, revision_id, COALESCE(tag, 0), COUNT(DISTINCT user_id2), COUNT(*)"
        " FROM events WHERE received_at >= $1 AND received_at < $2 AND event_id = 851"
        " GROUP BY build_id, revision_id, COALESCE(tag, 0)"
        " ORDER BY build_id, revision_id, COALESCE(tag, 0)",
        in_hour);
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, Tally> stored;
    for (const CodeHour& c : in.codes)
      stored[{c.build.build_id, c.build.revision_id, ToStored(c.code)}] = c.tally;
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, Tally> raw;
    for (const auto& row : codes)
      raw[{Int(row[0]), Int(row[1]), Int(row[2])}] = {Int(row[3]), Int(row[4])};
    EXPECT_EQ(stored, raw);
    codes_seen += raw.size();
    // ... and the last day before the hour (earlier hours of its day
    // included) each of those codes was seen, within the days looked at.
    std::map<std::uint64_t, std::int64_t> last_day;
    const std::int64_t day = hour / kHoursPerDay;
    for (const auto& row :
         Raw("SELECT COALESCE(tag, 0), MAX(received_at) FROM events WHERE event_id = 851"
             " AND received_at < $1 AND received_at >= $2 GROUP BY COALESCE(tag, 0)",
             {hour * kMicrosPerHour, (day - rules.new_code.unseen_days) * 24 * kMicrosPerHour})) {
      if (raw.contains({10, 7, Int(row[0])}) || raw.contains({11, 7, Int(row[0])}) ||
          raw.contains({12, 7, Int(row[0])}))
        last_day[FromStored(Int(row[0]))] = Int(row[1]) / kMicrosPerHour / kHoursPerDay;
    }
    std::map<std::uint64_t, std::int64_t> stored_days;
    for (const auto& [code, d] : in.code_last_day) {
      if (raw.contains({10, 7, ToStored(code)}) || raw.contains({11, 7, ToStored(code)}) ||
          raw.contains({12, 7, ToStored(code)}))
        stored_days[code] = d;
    }
    EXPECT_EQ(stored_days, last_day);
    days_seen += last_day.size();

    // spike: the fleet per hour.
    std::map<std::int64_t, Tally> fleet;
    for (const auto& row :
         Raw("SELECT received_at / " + std::to_string(kMicrosPerHour) +
                 ", COUNT(DISTINCT user_id2), COUNT(*) FROM events WHERE received_at >= $1"
                 " AND received_at < $2" +
                 kFailed + " GROUP BY received_at / " + std::to_string(kMicrosPerHour),
             {(hour - SpikeHistoryHours(rules)) * kMicrosPerHour, (hour + 1) * kMicrosPerHour}))
      fleet[Int(row[0])] = {Int(row[1]), Int(row[2])};
    EXPECT_EQ(in.fleet_hours, fleet);

    // new_build: the builds first seen within new_build.hours, their
    // previous ones, and each one's failures by age.
    std::vector<std::pair<std::int64_t, std::int64_t>> firsts;  // first hour, build
    for (const auto& row : Raw("SELECT MIN(received_at) / " + std::to_string(kMicrosPerHour) +
                               ", build_id FROM events GROUP BY build_id ORDER BY 1"))
      firsts.push_back({Int(row[0]), Int(row[1])});
    std::map<std::int64_t, std::int64_t> expected_new;  // build -> previous (or 0)
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      const std::int64_t age = hour - firsts[i].first;
      if (age >= 0 && age < rules.new_build.hours)
        expected_new[firsts[i].second] = i > 0 ? firsts[i - 1].second : 0;
    }
    std::map<std::int64_t, std::int64_t> listed_new;
    for (const BuildAges& b : in.builds) {
      const std::int64_t age = hour - b.first_seen_hour;
      if (age >= 0 && age < rules.new_build.hours)
        listed_new[b.build.build_id] = b.previous ? b.previous->build_id : 0;
      for (std::size_t a = 0; a < b.by_age.size(); ++a) {
        const auto row = Raw("SELECT COUNT(DISTINCT user_id2), COUNT(*) FROM events"
                             " WHERE build_id = $1 AND received_at >= $2 AND received_at < $3" +
                                 kFailed,
                             {std::int64_t{b.build.build_id}, b.first_seen_hour * kMicrosPerHour,
                              (b.first_seen_hour + static_cast<std::int64_t>(a) + 1) *
                                  kMicrosPerHour});
        EXPECT_EQ(b.by_age[a], (Tally{Int(row[0][0]), Int(row[0][1])}))
            << "build " << b.build.build_id << " age " << a;
      }
      if (age >= 0 && age < rules.new_build.hours) {
        EXPECT_EQ(static_cast<std::int64_t>(b.by_age.size()), age + 1);
      }
    }
    EXPECT_EQ(listed_new, expected_new);
    for (const auto& [build, previous] : expected_new)
      previous_seen += previous != 0;
  }
  // Rounds an hour or a few apart, as the alert thread runs them, across the
  // last folded hour: the kept figures of the folded hours serve.
  AlertCache rounds;
  for (std::int64_t hour = kFirstHour + 20; hour <= kFirstHour + 62; hour += 6) {
    for (const std::int64_t h : {hour - 1, hour}) {
      SCOPED_TRACE("round at hour " + std::to_string(h));
      ExpectSameInput(ReadAlertInput(*store_, rules, h, &rounds), ReadAlertInput(*store_, rules, h));
    }
  }
  EXPECT_EQ(rounds.through, kFirstHour + 47);
  EXPECT_GT(codes_seen, 5u);
  EXPECT_GT(days_seen, 3u);
  EXPECT_GT(previous_seen, 2u);
}

// The hours not folded are kept across rounds too, each round reading again
// the groups whose events moved: batches of one event (one group read
// again), a few and many (the hours read whole) between rounds, then a fold
// (everything read afresh), each round as read without the cache.
TEST_P(AlertStoreTest, TheHoursNotFoldedFollowEveryBatchBetweenRounds) {
  const std::int64_t folded = kFirstHour + 47;
  std::vector<ReceivedEvent> early, late;
  for (const ReceivedEvent& r : KnownEvents())
    (r.received_at_us / kMicrosPerHour <= folded ? early : late).push_back(r);
  ASSERT_GT(late.size(), 500u);
  store_->Append(early);
  store_->Append(std::span<const ReceivedEvent>(late.data(), 100));
  ASSERT_GT(SealHours(*store_, (folded + 1) * kMicrosPerHour + kSealGraceUs, 1000), 40);
  AlertRules rules;
  rules.new_code.unseen_days = 2;
  rules.spike.days = 1;
  const std::int64_t last = kFirstHour + 4 * 24 - 1;
  AlertCache cache;
  const auto round = [&](const std::string& after) {
    for (const std::int64_t h : {last - 1, last, folded + 3}) {
      SCOPED_TRACE(after + ", hour " + std::to_string(h));
      ExpectSameInput(ReadAlertInput(*store_, rules, h, &cache), ReadAlertInput(*store_, rules, h));
    }
  };
  round("first round");
  ASSERT_TRUE(cache.open.marks);
  const auto marks = *cache.open.marks;
  std::size_t at = 100;
  for (const std::size_t n : {1, 1, 6, 300}) {
    store_->Append(std::span<const ReceivedEvent>(late.data() + at, n));
    at += n;
    round("after " + std::to_string(n) + " more");
    EXPECT_EQ(cache.open.marks, marks);
  }
  // Repeated machines only: their groups' events move, their sets do not.
  store_->Append(std::span<const ReceivedEvent>(late.data(), 50));
  round("after repeats");
  // Machines new in the open hours, each in two of them, then numbered
  // between two rounds: the groups kept hold them without their numbers, a
  // group read again (one more machine in it) with them.
  std::vector<ReceivedEvent> fresh;
  for (std::size_t i = 0; i < 20; ++i) {
    for (const std::int64_t hour : {last - 1, last}) {
      ReceivedEvent r = late[at];
      r.event.user_id2 = 9000000 + i;
      r.received_at_us = hour * kMicrosPerHour + 60000000;
      fresh.push_back(r);
    }
  }
  store_->Append(fresh);
  round("after new machines");
  ASSERT_FALSE(cache.open.unnumbered.empty());
  EXPECT_GT(NumberOpenHours(*store_), 0);
  fresh.back().event.user_id2 = 9000100;
  store_->Append(std::span<const ReceivedEvent>(&fresh.back(), 1));
  round("after the open hours were numbered");
  EXPECT_EQ(cache.open.marks, marks);
  EXPECT_EQ(cache.open.unnumbered.size(), 1u);  // the one that came after
  store_->Append(std::span<const ReceivedEvent>(late.data() + at, late.size() - at));
  EXPECT_GT(SealHours(*store_, (folded + 11) * kMicrosPerHour + kSealGraceUs, 1000), 5);
  round("after a fold");
  EXPECT_NE(cache.open.marks, marks);
}

// An open hour of more machines than one transaction numbers, some of them
// in two groups and some numbered already: every row gets its machine's one
// number, the one the dictionary holds.
TEST_P(AlertStoreTest, TheOpenHoursAreNumberedWholeAcrossTransactions) {
  std::vector<ReceivedEvent> events = KnownEvents();
  const std::int64_t hour = kFirstHour + 4 * 24;
  for (std::uint64_t m = 0; m < 4500; ++m) {
    ReceivedEvent r = events[m % events.size()];
    r.event.user_id2 = 5000000 + m % 3000;  // 1,500 machines in two groups
    r.event.event_id = m < 3000 ? 849 : 851;
    r.received_at_us = hour * kMicrosPerHour + static_cast<std::int64_t>(m);
    events.push_back(r);
  }
  store_->Append(std::span<const ReceivedEvent>(events.data(), 2000));
  EXPECT_GT(NumberOpenHours(*store_), 0);
  store_->Append(std::span<const ReceivedEvent>(events.data() + 2000, events.size() - 2000));
  EXPECT_GT(NumberOpenHours(*store_), 0);
  const auto rows = Raw(
      "SELECT COUNT(*), COUNT(d.machine), COUNT(DISTINCT d.user_id2), COUNT(DISTINCT d.machine),"
      " SUM(CASE WHEN d.machine = m.machine THEN 1 ELSE 0 END)"
      " FROM hourly_machines d LEFT JOIN machine_ids m ON m.user_id2 = d.user_id2");
  const std::int64_t all = Int(rows[0][0]);
  EXPECT_GT(all, 4500);
  EXPECT_EQ(Int(rows[0][1]), all);                  // every row numbered
  EXPECT_EQ(Int(rows[0][3]), Int(rows[0][2]));      // a number a machine
  EXPECT_EQ(Int(rows[0][4]), all);                  // the dictionary's
  EXPECT_EQ(NumberOpenHours(*store_), 0);
}

TEST_P(AlertStoreTest, PruningKeepsTheRecentHoursAndEachBuildsFirstHours) {
  const auto events = KnownEvents();
  store_->Append(events);
  const std::int64_t cut = kFirstHour + 60, first_hours = 10;
  // Rows go only once folded: those of the hours before the cut are.
  SealHours(*store_, (kFirstHour + 70) * kMicrosPerHour, 1000);
  PruneMachineHours(*store_, cut, first_hours);
  const std::string hour = "received_at / " + std::to_string(kMicrosPerHour);
  // Builds 10 and 11 (first seen before the cut) keep their first hours alone
  // before it; build 12 arrives after it.
  const auto expected = Raw(
      "SELECT COUNT(*) FROM (SELECT DISTINCT " + hour +
      ", stand, build_id, revision_id, event_id, COALESCE(tag, 0), user_id2 FROM events e"
      " WHERE " + hour + " >= $1 OR " + hour +
      " < (SELECT MIN(received_at) FROM events f WHERE f.build_id = e.build_id) / " +
      std::to_string(kMicrosPerHour) + " + $2) d",
      {cut, first_hours});
  const auto all = Raw("SELECT COUNT(*) FROM (SELECT DISTINCT " + hour +
                       ", stand, build_id, revision_id, event_id, COALESCE(tag, 0), user_id2"
                       " FROM events) d");
  const auto kept = Raw("SELECT COUNT(*) FROM hourly_machines");
  EXPECT_EQ(Int(kept[0][0]), Int(expected[0][0]));
  EXPECT_LT(Int(kept[0][0]), Int(all[0][0]) - 100);
  // The bitmaps of the hours pruned went with their rows.
  EXPECT_EQ(Int(Raw("SELECT COUNT(*) FROM hourly_bitmaps WHERE hour < $1", {cut})[0][0]),
            Int(Raw("SELECT COUNT(*) FROM (SELECT DISTINCT hour, stand, build_id, revision_id,"
                    " event_id, tag FROM hourly_machines WHERE hour < $1) g",
                    {cut})[0][0]));
  // The rules' inputs from the hours kept are those read before pruning.
  AlertRules rules;
  rules.spike.days = 1;
  rules.new_build.hours = first_hours;
  const std::int64_t hour_read = kFirstHour + 85;
  const AlertInput in = ReadAlertInput(*store_, rules, hour_read);
  EXPECT_FALSE(in.builds.empty());
  for (const BuildAges& b : in.builds) {
    for (std::size_t a = 0; a < b.by_age.size(); ++a) {
      const auto row = Raw("SELECT COUNT(DISTINCT user_id2) FROM events WHERE build_id = $1"
                           " AND received_at >= $2 AND received_at < $3" + kFailed,
                           {std::int64_t{b.build.build_id}, b.first_seen_hour * kMicrosPerHour,
                            (b.first_seen_hour + static_cast<std::int64_t>(a) + 1) *
                                kMicrosPerHour});
      EXPECT_EQ(b.by_age[a].machines, Int(row[0][0])) << b.build.build_id << " " << a;
    }
  }
}

TEST_P(AlertStoreTest, AlertsAreKeptOncePerKeyAndTriedUntilDelivered) {
  Alert a;
  a.kind = AlertKind::kSpike;
  a.tally = {25, 40};
  a.window_start = kFirstHour;
  a.window_end = kFirstHour + 1;
  a.text = "Failure spike: 25 machines.";
  a.dedupe_key = "spike/-/-/h1";
  Alert b = a;
  b.dedupe_key = "spike/-/-/h9";
  b.window_start = kFirstHour + 8;
  b.window_end = kFirstHour + 9;
  EXPECT_TRUE(KeepAlert(*store_, a, 1000));
  EXPECT_FALSE(KeepAlert(*store_, a, 2000));
  EXPECT_TRUE(KeepAlert(*store_, b, 3000));
  auto due = DueAlerts(*store_, 3000, 10);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].dedupe_key, a.dedupe_key);
  EXPECT_EQ(due[0].json, AlertJson(a));
  EXPECT_EQ(due[0].created_at_us, 1000);
  EXPECT_EQ(DueAlerts(*store_, 999, 10).size(), 0u);  // not yet
  MarkDelivered(*store_, due[0].id, 4000);
  MarkFailed(*store_, due[1].id, 1, 9000);
  EXPECT_EQ(DueAlerts(*store_, 8999, 10).size(), 0u);
  due = DueAlerts(*store_, 9000, 10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ((std::tuple{due[0].dedupe_key, due[0].attempts, due[0].state}),
            (std::tuple{b.dedupe_key, std::int64_t{1}, std::string("pending")}));
  MarkFailed(*store_, due[0].id, 2, std::nullopt);
  EXPECT_EQ(DueAlerts(*store_, 1'000'000, 10).size(), 0u);
  // The page's: those whose window meets the hours asked for.
  const auto shown = AlertsMeeting(*store_, kFirstHour, kFirstHour + 24);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ((std::tuple{shown[0].state, shown[0].delivered_at_us.value_or(0), shown[1].state}),
            (std::tuple{std::string("delivered"), std::int64_t{4000}, std::string("abandoned")}));
  EXPECT_EQ(AlertsMeeting(*store_, kFirstHour + 1, kFirstHour + 8).size(), 0u);
  EXPECT_TRUE(TryLead(*store_));
}

INSTANTIATE_TEST_SUITE_P(Backends,
                         AlertStoreTest,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::collector::alerts
