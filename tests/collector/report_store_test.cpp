// The report against real stores: events written through the store's own
// write path, then every figure of the report (read from the rollups) equals
// a direct count over the raw events of the same range (read beside the
// store). On SQLite always; on
// PostgreSQL when TARNWICK_TEST_PG_URL names a server (the test command
// starts one), in a schema of the test's own.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "collector/report.h"
#include "collector/report_store.h"
#include "collector/store.h"
#include "store_fixture.h"

namespace tarnwick::collector::report {
namespace {

// Microseconds in a day, 86,400,000,000, computed in 64 bits. A day number times this is the day's
// first microsecond, and dividing received_at by it in SQL gives the day number back.
constexpr std::int64_t kDayUs = 86400LL * 1000000;

// A known mix: 40 machines (user_id2 values across the whole unsigned range),
// three builds, both stands, events 849 and 851 with several codes (absent,
// named, unknown, the largest), a few other event ids, on ten days, with
// events at the first and last microsecond of a day.
std::vector<ReceivedEvent> KnownEvents() {
  // The values on both sides of 2^63 and the largest one show whether ids survive storage in a
  // signed 64-bit column: as signed numbers the last two are the minimum and -1.
  const std::uint64_t machines[] = {1, 2, 3, 0x7fffffffffffffffULL, 0x8000000000000000ULL, ~0ULL};
  const std::uint64_t codes[] = {2, 5, 1155, 740, ~0ULL, 2, 2};
  std::vector<ReceivedEvent> out;
  std::uint64_t x = 12345;
  // A linear congruential generator with a fixed seed, so each run builds the same events. The
  // comma expression updates x first and then returns its upper 31 bits. Adding, removing or
  // reordering a call changes every event after it.
  const auto next = [&] {
    return x = x * 6364136223846793005ULL + 1442695040888963407ULL, x >> 33;
  };
  const std::int64_t first = *ParseDay("2026-01-01");
  for (int i = 0; i < 700; ++i) {
    ReceivedEvent r;
    Event& e = r.event;
    // The machine number also fixes the stand and narrows the choice of build and code, so a
    // machine keeps one stand but may appear under several builds.
    const std::uint64_t m = next() % 40;
    e.user_id = 1000 + m;
    // The multiplier is odd, so different m give different products modulo 2^64 and no two of
    // these machines merge into one.
    e.user_id2 = m < 6 ? machines[m] : m * 0x9E3779B97F4A7C15ULL;
    e.stand = static_cast<int>(m % 5 == 0);
    const std::uint32_t builds[][2] = {{1442, 44844}, {1441, 44790}, {1442, 44900}};
    // Build and revision take separate draws and may come from different rows: m = 0 with draws 0
    // and 1 gives 1442 with 44790. Grouping must therefore use both columns together.
    e.build_id = builds[(m + next() % 2) % 3][0];
    e.revision_id = builds[(m + next() % 2) % 3][1];
    const std::uint64_t kind = next() % 20;
    // Out of 20 kinds, 0 to 6 give event 849 without a tag, 7 to 18 give 851, and 19 gives another
    // id.
    if (kind < 7) {
      e.event_id = 849;
    } else if (kind < 19) {
      e.event_id = 851;
      // Kind 18 leaves the tag absent, which the report must count as code 0. Otherwise machine
      // and kind pick the code: m = 4 with kind 7 gives index 11 % 7 = 4, the largest value.
      if (kind != 18)
        e.tag = codes[(m + kind) % 7];
    } else {
      // One id is negative, to check that ids keep their sign. The tag 9 belongs to no 851 event,
      // so it must not turn up among the report's codes.
      e.event_id = static_cast<std::int32_t>(next() % 2) ? 7 : -5;
      e.tag = 9;
    }
    const std::int64_t day = first + static_cast<std::int64_t>(next() % 10);
    const std::uint64_t at = next() % 4;
    // Half of the draws land on a day's edges, where a bound written as <= instead of < or a day
    // rounded the wrong way would move the event to a neighbouring day. The last branch draws once
    // more, so the sequence depends on the branch taken.
    r.received_at_us = day * kDayUs + (at == 0   ? 0
                                       : at == 1 ? kDayUs - 1
                                                 : static_cast<std::int64_t>(next() % kDayUs));
    out.push_back(r);
  }
  return out;
}

// Tests write through store_ and read beside it through url_, both inherited, so the two must name
// the same database.
class ReportStoreTest : public StoreFixture {
 protected:
  ReportStoreTest() : StoreFixture("tw-report-", "report_test_") {}
};

// Compares each section of the report with SQL over the events table, for ranges that cover all,
// part or none of the data. Where the report holds a list, its size is compared as well, because
// looking up the expected rows alone would not notice extra ones.
TEST_P(ReportStoreTest, EveryFigureEqualsACountOverTheRawEvents) {
  const auto events = KnownEvents();
  // In batches of uneven size, as group commit makes them.
  std::size_t at = 0;
  // The sizes add up to the 700 events, and the assertion after the loop holds them to it: a
  // change to the number of events made must be matched here.
  for (std::size_t n : {1, 99, 250, 350}) {
    store_->Append(std::span<const ReceivedEvent>(events.data() + at, n));
    at += n;
  }
  ASSERT_EQ(at, events.size());

  // In turn: all the data, a single day, days from the middle, a period before the first event,
  // and one that begins on the last day with data and runs on past it.
  const std::pair<const char*, const char*> ranges[] = {{"2026-01-01", "2026-01-10"},
                                                        {"2026-01-03", "2026-01-03"},
                                                        {"2026-01-04", "2026-01-07"},
                                                        {"2025-12-01", "2025-12-31"},
                                                        {"2026-01-10", "2026-02-01"}};
  for (const auto& [since_text, until_text] : ranges) {
    SCOPED_TRACE(std::string(since_text) + " to " + until_text);
    const Range range{*ParseDay(since_text), *ParseDay(until_text)};
    const Report r = ReadReport(*store_, range, 1000);
    // A Range includes its last day, while the SQL bounds are half-open. For the single day
    // 2026-01-03 they run from its first microsecond up to, but not including, the first of
    // 2026-01-04.
    const std::vector<SqlValue> p = {range.since * kDayUs, (range.until + 1) * kDayUs};
    const std::string from = " FROM events WHERE received_at >= $1 AND received_at < $2";
    const auto q = [&](const std::string& sql) { return RawRows(url_, sql, p); };

    // Counted from the events in memory, not from the store. An event lost in Append would be
    // missing from the report and the raw count alike, and only this number would show it.
    std::int64_t expected_events = 0;
    for (const auto& e : events) {
      expected_events +=
          e.received_at_us >= range.since * kDayUs && e.received_at_us < (range.until + 1) * kDayUs;
    }
    const auto total = q("SELECT COUNT(*), COUNT(DISTINCT user_id2)" + from);
    EXPECT_EQ(Int(total[0][0]), expected_events);
    EXPECT_EQ(r.total.events, Int(total[0][0]));
    EXPECT_EQ(r.total.machines, Int(total[0][1]));

    // The failed starts (849 and 851) and every other event id apart.
    const std::string launcher = " AND event_id IN (849, 851)";
    // The two conditions split the events without overlap, but not the machines: one that sent
    // both kinds counts in both, so the machine counts need not add up to the total.
    const std::string other = " AND event_id NOT IN (849, 851)";
    const auto starts = q("SELECT COUNT(*), COUNT(DISTINCT user_id2)" + from + launcher);
    EXPECT_EQ(r.starts.events, Int(starts[0][0]));
    EXPECT_EQ(r.starts.machines, Int(starts[0][1]));
    const auto others =
        q("SELECT COUNT(*), COUNT(DISTINCT user_id2), COUNT(DISTINCT event_id)" + from + other);
    EXPECT_EQ(r.other.events, Int(others[0][0]));
    EXPECT_EQ(r.other.machines, Int(others[0][1]));
    EXPECT_EQ(static_cast<std::int64_t>(r.other_ids), Int(others[0][2]));
    std::map<std::string, Count> day_other;
    for (const auto& row :
         q("SELECT received_at / 86400000000, COUNT(*), COUNT(DISTINCT user_id2)" + from + other +
           " GROUP BY received_at / 86400000000")) {
      // Keyed by the formatted day, as the report names its days. Days without such events get no
      // row from GROUP BY.
      day_other[FormatDay(Int(row[0]))] = {Int(row[1]), Int(row[2])};
    }
    // Every day of the range, once, in order; zeros where nothing came.
    ASSERT_EQ(r.days.size(), static_cast<std::size_t>(range.until - range.since + 1));
    for (std::size_t i = 0; i < r.days.size(); ++i) {
      const Day& d = r.days[i];
      EXPECT_EQ(d.day, FormatDay(range.since + static_cast<std::int64_t>(i)));
      // For a day that had no row, operator[] adds a zero Count, so the report is held to zeros
      // there.
      EXPECT_EQ(d.other.events, day_other[d.day].events) << d.day;
      EXPECT_EQ(d.other.machines, day_other[d.day].machines) << d.day;
    }

    // Checked from the raw side: each id found in the events must be in the report, but an extra
    // id in by_event would go unnoticed here. The per-day comparison below does compare sizes.
    for (const auto& row :
         q("SELECT event_id, COUNT(*), COUNT(DISTINCT user_id2)" + from + " GROUP BY event_id")) {
      const auto id = static_cast<std::int32_t>(Int(row[0]));
      ASSERT_TRUE(r.by_event.count(id)) << id;
      EXPECT_EQ(r.by_event.at(id).events, Int(row[1])) << id;
      EXPECT_EQ(r.by_event.at(id).machines, Int(row[2])) << id;
    }

    std::map<std::pair<std::string, std::int32_t>, Count> days;
    for (const auto& row :
         q("SELECT received_at / 86400000000, event_id, COUNT(*), COUNT(DISTINCT user_id2)" + from +
           " GROUP BY received_at / 86400000000, event_id")) {
      days[{FormatDay(Int(row[0])), static_cast<std::int32_t>(Int(row[1]))}] = {Int(row[2]),
                                                                                Int(row[3])};
    }
    std::map<std::pair<std::string, std::int32_t>, Count> reported;
    for (const Day& d : r.days) {
      for (const auto& [id, c] : d.by_event)
        reported[{d.day, id}] = c;
    }
    // The size must be compared before the loop, because reported[key] inserts a missing key. With
    // equal sizes, and each raw row counting at least one event, neither side can hold a key the
    // other lacks.
    EXPECT_EQ(reported.size(), days.size());
    for (const auto& [key, c] : days) {
      EXPECT_EQ(reported[key].events, c.events) << key.first << " " << key.second;
      EXPECT_EQ(reported[key].machines, c.machines) << key.first << " " << key.second;
    }
    // Queried on its own, since the distinct machines of a day can't be summed from the counts per
    // event id: a machine that sent 849 and 851 on one day would count twice.
    std::map<std::string, std::int64_t> day_machines;
    for (const auto& row : q("SELECT received_at / 86400000000, COUNT(DISTINCT user_id2)" + from +
                             " GROUP BY received_at / 86400000000")) {
      day_machines[FormatDay(Int(row[0]))] = Int(row[1]);
    }
    for (const Day& d : r.days)
      EXPECT_EQ(d.machines, day_machines[d.day]) << d.day;

    // Codes of 851: an absent tag is code 0.
    std::set<std::uint64_t> seen;
    const auto codes =
        q("SELECT COALESCE(tag, 0), COUNT(*), COUNT(DISTINCT user_id2), MIN(received_at), "
          "MAX(received_at)" +
          from + " AND event_id = 851 GROUP BY COALESCE(tag, 0)");
    EXPECT_EQ(r.top_codes.size(), codes.size());
    for (const auto& row : codes) {
      // The column is signed, so the largest code comes back as -1; the cast restores 2^64 - 1,
      // the form the report uses.
      const auto code = static_cast<std::uint64_t>(Int(row[0]));
      const auto it = std::find_if(r.top_codes.begin(), r.top_codes.end(),
                                   [&](const CodeRow& c) { return c.code == code; });
      // An ASSERT, because the lines below dereference the iterator.
      ASSERT_NE(it, r.top_codes.end()) << code;
      EXPECT_EQ(it->count.events, Int(row[1])) << code;
      EXPECT_EQ(it->count.machines, Int(row[2])) << code;
      // The query is bounded by the range, so a code's first and last day are those within the
      // range, unlike a build's, which the next test takes over the whole store.
      EXPECT_EQ(it->first_day, FormatDay(DayOfMicros(Int(row[3])))) << code;
      EXPECT_EQ(it->last_day, FormatDay(DayOfMicros(Int(row[4])))) << code;
      seen.insert(code);
    }

    const auto builds = q("SELECT build_id, revision_id, COUNT(*), COUNT(DISTINCT user_id2)" +
                          from + " GROUP BY build_id, revision_id");
    EXPECT_EQ(r.builds.size(), builds.size());
    for (const auto& row : builds) {
      const auto it = std::find_if(r.builds.begin(), r.builds.end(), [&](const auto& b) {
        return b.first.build_id == Int(row[0]) && b.first.revision_id == Int(row[1]);
      });
      ASSERT_NE(it, r.builds.end());
      EXPECT_EQ(it->first.count.events, Int(row[2]));
      EXPECT_EQ(it->first.count.machines, Int(row[3]));
      // The second of the pair is the build's share of the range's machines. Shares may add up to
      // more than 1, as a machine can appear under several builds. In a range without events there
      // are no builds, so the division by zero isn't reached.
      EXPECT_DOUBLE_EQ(it->second,
                       static_cast<double>(Int(row[3])) / static_cast<double>(Int(total[0][1])));
    }

    const auto stands =
        q("SELECT stand, COUNT(*), COUNT(DISTINCT user_id2)" + from + " GROUP BY stand");
    EXPECT_EQ(r.stands.size(), stands.size());
    for (const auto& row : stands) {
      const auto it = std::find_if(r.stands.begin(), r.stands.end(),
                                   [&](const auto& s) { return s.first.stand == Int(row[0]); });
      ASSERT_NE(it, r.stands.end());
      EXPECT_EQ(it->first.count.events, Int(row[1]));
      EXPECT_EQ(it->first.count.machines, Int(row[2]));
    }
  }
  // The mix did reach the cases that matter: the largest tag, machines past 2^63.
  const Report all = ReadReport(*store_, {*ParseDay("2026-01-01"), *ParseDay("2026-01-10")}, 1000);
  EXPECT_TRUE(std::any_of(all.top_codes.begin(), all.top_codes.end(),
                          [](const CodeRow& c) { return c.code == ~0ULL; }));
  // These figures follow from the constants in KnownEvents, 700 rounds and 40 machine numbers, and
  // must change with them. The first also shows that the fixed sequence drew each machine at least
  // once.
  EXPECT_EQ(all.total.machines, 40);
  EXPECT_EQ(all.total.events, 700);
}

// Builds that came later: 1443 from the sixth day, with an old code (2), a
// code no build had (31337) and one it shares with 1444 (0x80070005); 1444 on
// the eighth day only, whose codes 1443 brought before it: none new in it.
std::vector<ReceivedEvent> LaterBuilds() {
  struct Row {
    std::uint32_t build, revision;
    int day;  // of January 2026
    std::uint64_t machine, code;
  } rows[] = {
      {1443, 45000, 6, 7, 2},      {1443, 45000, 6, 8, 31337},
      {1443, 45000, 6, 8, 31337},  {1443, 45000, 8, 9, 0x80070005},
      {1443, 45000, 8, 7, 31337},  {1443, 45000, 12, 7, 31337},
      {1444, 1, 8, 9, 0x80070005}, {1444, 1, 8, 10, 31337},
      {1444, 1, 8, 11, 0},  // no code is not a code
  };
  std::vector<ReceivedEvent> out;
  for (const Row& r : rows) {
    ReceivedEvent e;
    e.event.user_id = 7000 + r.machine;
    // The top bit is set, so as a signed number the id is negative.
    e.event.user_id2 = 0xA000000000000000ULL + r.machine;
    e.event.build_id = r.build;
    e.event.revision_id = r.revision;
    e.event.event_id = 851;
    // A zero in the table leaves the tag absent rather than storing 0.
    if (r.code)
      e.event.tag = r.code;
    // The day in the table counts from 1, so day 6 is five days after 2026-01-01. Each event falls
    // at 01:00 UTC, which puts those of the 8th inside the 24 hours the last test asks for.
    e.received_at_us = (*ParseDay("2026-01-01") + r.day - 1) * kDayUs + 3600LL * 1000000;
    out.push_back(e);
  }
  return out;
}

// Covers what needs events from outside the range: a build's first and last day, its new codes,
// its machines by age, and the period before.
TEST_P(ReportStoreTest, PerBuildAndPreviousPeriodEqualCountsOverTheRawEvents) {
  auto events = KnownEvents();
  const auto later = LaterBuilds();
  // The later builds' events go in after the known ones, so an event of the 6th may follow one of
  // the 10th: first and last days can't rest on arrival order.
  events.insert(events.end(), later.begin(), later.end());
  store_->Append(events);
  const auto q = [&](const std::string& sql, const std::vector<SqlValue>& p = {}) {
    return RawRows(url_, sql, p);
  };
  const std::string day = "received_at / 86400000000";

  // Over the whole store: each build's first and last day, and the codes new
  // in it (never sent by a build first seen on an earlier day; no code is none).
  std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::int64_t>> spans;
  // No range bounds here: first and last day are taken over all the events, whatever range the
  // report covers.
  for (const auto& row : q("SELECT build_id, revision_id, MIN(" + day + "), MAX(" + day +
                           ") FROM events GROUP BY build_id, revision_id")) {
    spans[{Int(row[0]), Int(row[1])}] = {Int(row[2]), Int(row[3])};
  }
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::uint64_t>> new_codes;
  // b holds each build's first day and c its distinct codes with that day. A code stays if no
  // build with an earlier first day ever sent it; the build's day decides, not the code's. 1443
  // and 1444 both sent 0x80070005 only on the 8th, yet it is new in 1443, first seen on the 6th,
  // and not in 1444. With a strict <, builds that share a first day both keep a shared code.
  for (const auto& row :
       q("WITH b AS (SELECT build_id, revision_id, MIN(" + day +
         ") AS first FROM events"
         " GROUP BY build_id, revision_id),"
         " c AS (SELECT DISTINCT e.build_id, e.revision_id, e.tag, b.first FROM events e"
         " JOIN b ON b.build_id = e.build_id AND b.revision_id = e.revision_id"
         " WHERE e.event_id = 851 AND e.tag IS NOT NULL AND e.tag <> 0)"
         " SELECT build_id, revision_id, tag FROM c WHERE NOT EXISTS"
         " (SELECT 1 FROM c o WHERE o.tag = c.tag AND o.first < c.first)"
         " ORDER BY build_id, revision_id")) {
    new_codes[{Int(row[0]), Int(row[1])}].push_back(static_cast<std::uint64_t>(Int(row[2])));
  }
  // Sorted after the cast to unsigned, because the vectors are compared element by element.
  // Sorting in SQL would put the largest code first, as -1.
  for (auto& [key, codes] : new_codes)
    std::sort(codes.begin(), codes.end());
  // What the later builds were made to show.
  EXPECT_EQ((new_codes[{1443, 45000}]), (std::vector<std::uint64_t>{31337, 0x80070005}));
  EXPECT_TRUE((new_codes[{1444, 1}].empty()));

  // The fourth range holds just 1443's event of the 12th. The last is empty but follows a period
  // with that one event, so it must report zeros and still have a previous period.
  const std::pair<const char*, const char*> ranges[] = {{"2026-01-01", "2026-01-10"},
                                                        {"2026-01-06", "2026-01-10"},
                                                        {"2026-01-08", "2026-01-08"},
                                                        {"2026-01-11", "2026-01-20"},
                                                        {"2026-01-21", "2026-01-30"}};
  for (const auto& [since_text, until_text] : ranges) {
    SCOPED_TRACE(std::string(since_text) + " to " + until_text);
    const Range range{*ParseDay(since_text), *ParseDay(until_text)};
    const Report r = ReadReport(*store_, range, 1000);
    const auto in = [&](const Range& in_range) {
      return std::vector<SqlValue>{in_range.since * kDayUs, (in_range.until + 1) * kDayUs};
    };
    const std::string from = " FROM events WHERE received_at >= $1 AND received_at < $2";

    const auto builds =
        q("SELECT build_id, revision_id" + from + " GROUP BY build_id, revision_id", in(range));
    ASSERT_EQ(r.builds.size(), builds.size());
    // Days of age run to the end of the range, or to the last day any of
    // these builds was seen if that comes first.
    std::int64_t end = range.since - 1;
    // A build seen after the range counts only up to its end. For 2026-01-06 to 2026-01-10, 1443
    // was last seen on the 12th but adds just the 10th. Since a build in the range has its first
    // day no later than this end, the length of by_age below is at least 1.
    for (const auto& [b, share] : r.builds)
      end = std::max(end, std::min(spans[{b.build_id, b.revision_id}].second, range.until));
    for (const auto& [b, share] : r.builds) {
      const std::pair<std::int64_t, std::int64_t> key{b.build_id, b.revision_id};
      SCOPED_TRACE(std::to_string(b.build_id) + "." + std::to_string(b.revision_id));
      ASSERT_TRUE(spans.count(key));
      const auto [first, last] = spans[key];
      EXPECT_EQ(b.first_day, FormatDay(first));
      // This may lie past the range: in a report that ends on the 10th, 1443's last day is still
      // the 12th.
      EXPECT_EQ(b.last_day, FormatDay(last));
      EXPECT_EQ(b.new_codes, new_codes[key]);
      // Machines per day of age, from the first day on.
      std::vector<std::int64_t> by_age(static_cast<std::size_t>(end - first + 1), 0);
      // There is no lower bound, because ages count from the build's first day even when that is
      // before the range. For 1443 in 2026-01-11 to 2026-01-20 the end is the 12th and the result
      // {2, 0, 2, 0, 0, 0, 1}: two machines on the 6th, two on the 8th, one on the 12th.
      for (const auto& row : q("SELECT " + day +
                                   ", COUNT(DISTINCT user_id2) FROM events WHERE build_id = $1 AND"
                                   " revision_id = $2 AND received_at < $3 GROUP BY " +
                                   day,
                               {key.first, key.second, (range.until + 1) * kDayUs})) {
        by_age[static_cast<std::size_t>(Int(row[0]) - first)] = Int(row[1]);
      }
      EXPECT_EQ(b.machines_by_age, by_age);
    }

    // The headline over the period of the same length before.
    const Range previous = PreviousRange(range);
    // Same length and directly adjacent: for 2026-01-11 to 2026-01-20 that is 2026-01-01 to
    // 2026-01-10.
    EXPECT_EQ(previous.until - previous.since, range.until - range.since);
    EXPECT_EQ(previous.until + 1, range.since);
    // The pointers refer into r, which outlives the loop. at() throws on a missing key, so the
    // report must carry 849 and 851 for the previous period even when nothing came.
    const std::pair<const char*, const Count*> figures[] = {
        {"", &r.previous.total},
        {" AND event_id IN (849, 851)", &r.previous.starts},
        {" AND event_id NOT IN (849, 851)", &r.previous.other},
        {" AND event_id = 849", &r.previous.by_event.at(849)},
        {" AND event_id = 851", &r.previous.by_event.at(851)}};
    for (const auto& [where, count] : figures) {
      const auto row = q("SELECT COUNT(*), COUNT(DISTINCT user_id2)" + from + where, in(previous));
      EXPECT_EQ(count->events, Int(row[0][0])) << where;
      EXPECT_EQ(count->machines, Int(row[0][1])) << where;
    }
    EXPECT_EQ(r.has_previous, r.previous.total.events > 0);
  }
  // The ranges did reach both sides: a period with a previous one, one without.
  EXPECT_FALSE(
      ReadReport(*store_, {*ParseDay("2026-01-01"), *ParseDay("2026-01-10")}).has_previous);
  EXPECT_TRUE(ReadReport(*store_, {*ParseDay("2026-01-11"), *ParseDay("2026-01-20")}).has_previous);
}

// Each filter narrows every figure, the previous period's, the build and
// code table and the hourly bars: each equals a count over the raw events
// that match it. The code filter matches the tag, an absent tag as code 0.
TEST_P(ReportStoreTest, FiltersHoursAndBuildCodesEqualCountsOverTheRawEvents) {
  auto events = KnownEvents();
  const auto later = LaterBuilds();
  events.insert(events.end(), later.begin(), later.end());
  store_->Append(events);
  const auto q = [&](const std::string& sql, const std::vector<SqlValue>& p = {}) {
    return RawRows(url_, sql, p);
  };
  const std::string day = "received_at / 86400000000";
  const auto filter = [](std::optional<std::uint32_t> build, std::optional<std::uint32_t> revision,
                         std::optional<int> stand, std::optional<std::int32_t> event,
                         std::optional<std::uint64_t> code) {
    Filter f;
    f.build = build;
    f.revision = revision;
    f.stand = stand;
    f.event = event;
    f.code = code;
    return f;
  };
  const std::nullopt_t none = std::nullopt;
  const Filter cases[] = {
      filter(1442, none, none, none, none),   filter(1442, 44844, none, none, none),
      filter(none, none, 1, none, none),      filter(none, none, none, 851, none),
      filter(none, none, none, -5, none),     filter(none, none, none, none, 2),
      filter(none, none, none, none, 0),       // no code
      filter(none, none, none, none, ~0ULL),   // stored as -1
      filter(1443, 45000, none, none, 31337),  // first seen before the range
      filter(1441, 44790, 0, 851, 5),         filter(9999, none, none, none, none),  // nothing
  };
  // The period before is 2026-01-03 to 2026-01-06, so 1443's first day falls in it and not in the
  // range.
  const Range range{*ParseDay("2026-01-07"), *ParseDay("2026-01-10")};
  // The 24 hours up to 2026-01-08 05:00, across a day's edge.
  const std::int64_t last_hour = (*ParseDay("2026-01-08")) * 24 + 5;
  std::int64_t hour_events = 0, pair_rows = 0;  // that the cases reached something
  for (const Filter& f : cases) {
    SCOPED_TRACE(FilterText(f));
    Selection selection(range);
    selection.filter = f;
    selection.last_hour = last_hour;
    const Report r = ReadReport(*store_, selection, 1000);
    EXPECT_EQ(r.filter, f);

    // The conditions are written into the text as numbers, which leaves $1 and $2 to the time
    // bounds. Each starts with AND, so the string can follow any WHERE clause.
    std::string where;
    if (f.build)
      where += " AND build_id = " + std::to_string(*f.build);
    if (f.revision)
      where += " AND revision_id = " + std::to_string(*f.revision);
    // Tests whether a stand is set, not its value, so a filter on stand 0 still narrows; the same
    // holds for code 0 below.
    if (f.stand)
      where += " AND stand = " + std::to_string(*f.stand);
    if (f.event)
      where += " AND event_id = " + std::to_string(*f.event);
    if (f.code)
      where += " AND COALESCE(tag, 0) = " + std::to_string(static_cast<std::int64_t>(*f.code));
    const std::string in = " WHERE received_at >= $1 AND received_at < $2" + where;
    // `sql` over the filter's events of `days`, then `tail`.
    const auto over = [&](const Range& days, const std::string& sql, const std::string& tail = "") {
      // tail must begin with a space and either a further AND condition or the GROUP BY, as it
      // follows the filter directly.
      return q(sql + in + tail, {days.since * kDayUs, (days.until + 1) * kDayUs});
    };

    const auto total = over(range, "SELECT COUNT(*), COUNT(DISTINCT user_id2) FROM events");
    EXPECT_EQ(r.total.events, Int(total[0][0]));
    EXPECT_EQ(r.total.machines, Int(total[0][1]));
    // Combined with a filter on event -5 this matches nothing, and the report must give zero
    // starts too.
    const auto launcher = over(range, "SELECT COUNT(*), COUNT(DISTINCT user_id2) FROM events",
                               " AND event_id IN (849, 851)");
    EXPECT_EQ(r.starts.events, Int(launcher[0][0]));
    EXPECT_EQ(r.starts.machines, Int(launcher[0][1]));
    const auto before =
        over(PreviousRange(range), "SELECT COUNT(*), COUNT(DISTINCT user_id2) FROM events");
    EXPECT_EQ(r.previous.total.events, Int(before[0][0]));
    EXPECT_EQ(r.previous.total.machines, Int(before[0][1]));

    // Events can be summed over days because each falls on one day; machines can't, since one may
    // return on several.
    std::int64_t day_events = 0;
    for (const Day& d : r.days)
      day_events += d.events;
    EXPECT_EQ(day_events, r.total.events);

    std::map<std::uint64_t, Count> by_code;
    for (const auto& row :
         over(range, "SELECT COALESCE(tag, 0), COUNT(*), COUNT(DISTINCT user_id2) FROM events",
              " AND event_id = 851 GROUP BY COALESCE(tag, 0)")) {
      by_code[static_cast<std::uint64_t>(Int(row[0]))] = {Int(row[1]), Int(row[2])};
    }
    // Sizes are compared before the loop, where by_code[c.code] would insert a code the raw events
    // lack. Such a code would then be compared with zero.
    ASSERT_EQ(r.top_codes.size(), by_code.size());
    for (const CodeRow& c : r.top_codes) {
      EXPECT_EQ(c.count.events, by_code[c.code].events) << c.code;
      EXPECT_EQ(c.count.machines, by_code[c.code].machines) << c.code;
    }

    // A build's first day is the first it sent what the filter keeps.
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> firsts;
    // Not bounded by the range, so a build's first day may lie before it. The condition 1 = 1
    // gives the filter's leading AND something to follow, also when the filter is empty.
    for (const auto& row :
         q("SELECT build_id, revision_id, MIN(" + day + ") FROM events WHERE 1 = 1" + where +
           " GROUP BY build_id, revision_id")) {
      firsts[{Int(row[0]), Int(row[1])}] = FormatDay(Int(row[2]));
    }
    std::map<std::pair<std::int64_t, std::int64_t>, Count> by_build;
    for (const auto& row :
         over(range, "SELECT build_id, revision_id, COUNT(*), COUNT(DISTINCT user_id2) FROM events",
              " GROUP BY build_id, revision_id")) {
      by_build[{Int(row[0]), Int(row[1])}] = {Int(row[2]), Int(row[3])};
    }
    ASSERT_EQ(r.builds.size(), by_build.size());
    for (const auto& [b, share] : r.builds) {
      const std::pair<std::int64_t, std::int64_t> key{b.build_id, b.revision_id};
      EXPECT_EQ(b.count.events, by_build[key].events) << b.build_id;
      EXPECT_EQ(b.count.machines, by_build[key].machines) << b.build_id;
      EXPECT_EQ(b.first_day, firsts[key]) << b.build_id;
    }

    std::map<int, Count> by_stand;
    for (const auto& row :
         over(range, "SELECT stand, COUNT(*), COUNT(DISTINCT user_id2) FROM events",
              " GROUP BY stand")) {
      by_stand[static_cast<int>(Int(row[0]))] = {Int(row[1]), Int(row[2])};
    }
    ASSERT_EQ(r.stands.size(), by_stand.size());
    for (const auto& [st, share] : r.stands) {
      EXPECT_EQ(st.count.events, by_stand[st.stand].events) << st.stand;
      EXPECT_EQ(st.count.machines, by_stand[st.stand].machines) << st.stand;
    }

    // Per build and code of 851: in the range, and the first day over the
    // whole store.
    std::map<std::tuple<std::int64_t, std::int64_t, std::uint64_t>, BuildCodeRow> pairs;
    // Filled in two passes: the counts within the range here, with first_day left empty, then the
    // first day from the second query.
    for (const auto& row :
         over(range,
              "SELECT build_id, revision_id, COALESCE(tag, 0), COUNT(*), COUNT(DISTINCT user_id2)"
              " FROM events",
              " AND event_id = 851 GROUP BY build_id, revision_id, COALESCE(tag, 0)")) {
      const auto code = static_cast<std::uint64_t>(Int(row[2]));
      pairs[{Int(row[0]), Int(row[1]), code}] = {static_cast<std::uint32_t>(Int(row[0])),
                                                 static_cast<std::uint32_t>(Int(row[1])),
                                                 code,
                                                 {Int(row[3]), Int(row[4])},
                                                 ""};
    }
    for (const auto& row : q("SELECT build_id, revision_id, COALESCE(tag, 0), MIN(" + day +
                             ") FROM events WHERE event_id = 851" + where +
                             " GROUP BY build_id, revision_id, COALESCE(tag, 0)")) {
      const auto key =
          std::tuple{Int(row[0]), Int(row[1]), static_cast<std::uint64_t>(Int(row[2]))};
      // The second query covers the whole store and also returns pairs with no events in the
      // range. Adding those would make pairs larger than the report's table and break the size
      // checks.
      if (pairs.count(key))
        pairs[key].first_day = FormatDay(Int(row[3]));
    }
    EXPECT_EQ(r.build_codes_seen, pairs.size());
    pair_rows += static_cast<std::int64_t>(pairs.size());
    ASSERT_EQ(r.build_codes.size(), pairs.size());
    for (const BuildCodeRow& c : r.build_codes) {
      const BuildCodeRow& want = pairs[{c.build_id, c.revision_id, c.code}];
      EXPECT_EQ(c.count.events, want.count.events) << c.build_id << " " << c.code;
      EXPECT_EQ(c.count.machines, want.count.machines) << c.build_id << " " << c.code;
      EXPECT_EQ(c.first_day, want.first_day) << c.build_id << " " << c.code;
    }

    // The hourly bars: the launcher's events per UTC hour.
    std::map<std::pair<std::int64_t, std::int32_t>, std::int64_t> hours;
    // The upper bound is the start of the hour after last_hour, so that hour counts in full. These
    // bounds don't depend on the range of days above.
    for (const auto& row :
         q("SELECT received_at / 3600000000, event_id, COUNT(*) FROM events"
           " WHERE received_at >= $1 AND received_at < $2 AND event_id IN (849, 851)" +
               where + " GROUP BY received_at / 3600000000, event_id",
           {(last_hour - 23) * 3600000000LL, (last_hour + 1) * 3600000000LL})) {
      hours[{Int(row[0]), static_cast<std::int32_t>(Int(row[1]))}] = Int(row[2]);
    }
    // All 24 hours must be there, oldest first, including those without events.
    ASSERT_EQ(r.hours.size(), 24u);
    EXPECT_EQ(r.hours.front().hour, last_hour - 23);
    EXPECT_EQ(r.hours.back().hour, last_hour);
    for (const Report::Hour& h : r.hours) {
      for (std::int32_t id : {849, 851}) {
        // An hour without a row gives 0 here, while at() demands that the report list both ids in
        // each hour, even under a filter that excludes them.
        const std::int64_t want = hours[std::pair{h.hour, id}];
        EXPECT_EQ(h.by_event.at(id), want) << FormatHour(h.hour) << " " << id;
        hour_events += want;
      }
    }
  }
  // If the filters had matched no launcher event in the window, each comparison above would have
  // been zero against zero and passed without testing anything.
  EXPECT_GT(hour_events, 0);
  EXPECT_GT(pair_rows, 0);
  // The cases reached what they should: code 31337 of 1443 first seen on the
  // sixth, before the range; a build that sent nothing shows nothing.
  Selection brought(range);
  brought.filter.code = 31337;
  const Report r = ReadReport(*store_, brought, 1000);
  // 1444 sent 31337 on the 8th as well, so the row is looked up by build.
  const auto it = std::find_if(r.build_codes.begin(), r.build_codes.end(),
                               [](const BuildCodeRow& c) { return c.build_id == 1443; });
  ASSERT_NE(it, r.build_codes.end());
  EXPECT_EQ(it->first_day, "2026-01-06");
  Selection nothing(range);
  nothing.filter.build = 9999;
  EXPECT_EQ(ReadReport(*store_, nothing).total.events, 0);
}

// Each test runs once per backend, and the last argument uses the backend's name as the suffix of
// the test's name. GoogleTest allows only letters, digits and underscores there, and the names
// must be unique.
INSTANTIATE_TEST_SUITE_P(Backends,
                         ReportStoreTest,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::collector::report
