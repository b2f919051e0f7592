// The stored form, in SQL that both back ends run as written: the schema's
// numbered steps, the rollups a batch adds to, how a stored event row reads
// back, and the report's reads of the rollups.
#include "collector/schema.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace tarnwick::collector {

const char* const kInsertEventColumns =
    "received_at, stand, build_id, revision_id, channel_id, user_id, user_id2, distrib_id, "
    "type_id, event_id, tag, ext_info";

namespace {

// Version 1: the events and their daily rollups. Every statement "IF NOT
// EXISTS", as version 1 was created before it was a step.
std::vector<std::string> Step1(SqlDialect dialect) {
  const std::string id =
      dialect == SqlDialect::kSqlite ? "id INTEGER PRIMARY KEY" : "id BIGSERIAL PRIMARY KEY";
  return {
      "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
      "INSERT INTO schema_version (version) SELECT 0 WHERE NOT EXISTS"
      " (SELECT 1 FROM schema_version)",
      "CREATE TABLE IF NOT EXISTS events (" + id +
          ", received_at BIGINT NOT NULL, stand SMALLINT NOT NULL,"
          " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL, channel_id BIGINT NOT NULL,"
          " user_id BIGINT NOT NULL, user_id2 BIGINT NOT NULL, distrib_id INTEGER NULL,"
          " type_id SMALLINT NULL, event_id INTEGER NOT NULL, tag BIGINT NULL, ext_info TEXT NULL)",
      // Pruning deletes by age.
      "CREATE INDEX IF NOT EXISTS events_received_at ON events (received_at)",
      "CREATE TABLE IF NOT EXISTS daily_counts (day TEXT NOT NULL, stand SMALLINT NOT NULL,"
      " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL, event_id INTEGER NOT NULL,"
      " tag BIGINT NOT NULL, events BIGINT NOT NULL,"
      " PRIMARY KEY (day, stand, build_id, revision_id, event_id, tag))",
      "CREATE TABLE IF NOT EXISTS daily_machines (day TEXT NOT NULL, stand SMALLINT NOT NULL,"
      " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL, event_id INTEGER NOT NULL,"
      " tag BIGINT NOT NULL, user_id2 BIGINT NOT NULL,"
      " PRIMARY KEY (day, stand, build_id, revision_id, event_id, tag, user_id2))",
  };
}

// Version 2: events per group and UTC hour, filled from the raw events still
// held. Hours older than the oldest of them (pruned by --retain-days) stay
// absent; from then on every batch adds to it as to the daily rollups.
std::vector<std::string> Step2(SqlDialect) {
  return {
      "CREATE TABLE hourly_counts (hour BIGINT NOT NULL, stand SMALLINT NOT NULL,"
      " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL, event_id INTEGER NOT NULL,"
      " tag BIGINT NOT NULL, events BIGINT NOT NULL,"
      " PRIMARY KEY (hour, stand, build_id, revision_id, event_id, tag))",
      "INSERT INTO hourly_counts (hour, stand, build_id, revision_id, event_id, tag, events)"
      " SELECT received_at / 3600000000, stand, build_id, revision_id, event_id,"
      " COALESCE(tag, 0), COUNT(*) FROM events"
      " GROUP BY received_at / 3600000000, stand, build_id, revision_id, event_id,"
      " COALESCE(tag, 0)",
  };
}

// Version 3: the machines per group and UTC hour that the alert rules count
// (filled, as step 2, from the raw events still held), and the alerts kept
// until they are delivered (alert_store.h).
std::vector<std::string> Step3(SqlDialect dialect) {
  const std::string id =
      dialect == SqlDialect::kSqlite ? "id INTEGER PRIMARY KEY" : "id BIGSERIAL PRIMARY KEY";
  return {
      "CREATE TABLE hourly_machines (hour BIGINT NOT NULL, stand SMALLINT NOT NULL,"
      " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL, event_id INTEGER NOT NULL,"
      " tag BIGINT NOT NULL, user_id2 BIGINT NOT NULL,"
      " PRIMARY KEY (hour, stand, build_id, revision_id, event_id, tag, user_id2))",
      "INSERT INTO hourly_machines (hour, stand, build_id, revision_id, event_id, tag, user_id2)"
      " SELECT DISTINCT received_at / 3600000000, stand, build_id, revision_id, event_id,"
      " COALESCE(tag, 0), user_id2 FROM events",
      "CREATE TABLE alerts (" + id +
          ", dedupe_key TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, text TEXT NOT NULL,"
          " json TEXT NOT NULL, window_start BIGINT NOT NULL, window_end BIGINT NOT NULL,"
          " created_at BIGINT NOT NULL, state TEXT NOT NULL, attempts INTEGER NOT NULL,"
          " next_attempt_at BIGINT NOT NULL, delivered_at BIGINT NULL)",
      // The sender's look-up of what is due.
      "CREATE INDEX alerts_due ON alerts (state, next_attempt_at)",
  };
}

// Version 4: distinct machines from bitmaps (machine_sets.h). Each machine
// gets a dense number, filled here from the per-machine rows held (in the
// order the machines were first seen); the days and hours are folded into
// daily_bitmaps and hourly_bitmaps by the sealer, the oldest first, from ''
// and -1 (none folded). A number is never given twice, also after its
// machine was forgotten or left the retention (AUTOINCREMENT, IDENTITY).
std::vector<std::string> Step4(SqlDialect dialect) {
  const bool sqlite = dialect == SqlDialect::kSqlite;
  return {
      std::string("CREATE TABLE machine_ids (") +
          (sqlite ? "machine INTEGER PRIMARY KEY AUTOINCREMENT"
                  : "machine INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY") +
          ", user_id2 BIGINT NOT NULL UNIQUE, last_day TEXT NOT NULL)",
      "CREATE INDEX machine_ids_last_day ON machine_ids (last_day)",
      "INSERT INTO machine_ids (user_id2, last_day) SELECT user_id2, MAX(day) FROM daily_machines"
      " GROUP BY user_id2 ORDER BY MIN(day), user_id2",
      std::string("CREATE TABLE daily_bitmaps (day TEXT NOT NULL, stand SMALLINT NOT NULL,"
                  " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL,"
                  " event_id INTEGER NOT NULL, tag BIGINT NOT NULL, machines ") +
          (sqlite ? "BLOB" : "BYTEA") +
          " NOT NULL, PRIMARY KEY (day, stand, build_id, revision_id, event_id, tag))",
      "CREATE TABLE sealed_days (day TEXT NOT NULL)",
      "INSERT INTO sealed_days (day) VALUES ('')",
      std::string("CREATE TABLE hourly_bitmaps (hour BIGINT NOT NULL, stand SMALLINT NOT NULL,"
                  " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL,"
                  " event_id INTEGER NOT NULL, tag BIGINT NOT NULL, machines ") +
          (sqlite ? "BLOB" : "BYTEA") +
          " NOT NULL, PRIMARY KEY (hour, stand, build_id, revision_id, event_id, tag))",
      "CREATE TABLE sealed_hours (hour BIGINT NOT NULL)",
      "INSERT INTO sealed_hours (hour) VALUES (-1)",
      // The hourly rollup holds every machine from this hour on: the next
      // one after the newest stored (a new store: from the start).
      "CREATE TABLE hourly_machines_whole (hour BIGINT NOT NULL)",
      "INSERT INTO hourly_machines_whole (hour) SELECT COALESCE(MAX(hour) + 1, 0) FROM hourly_counts",
  };
}

// Version 5: what a report would otherwise compute again from the same
// bitmaps each time. The day-level distinct machines of each day folded
// (machine_sets.h), written with its bitmaps; a day folded before has none,
// and is counted from its bitmaps. And the machine numbers of the hours not
// folded yet, given in the background soon after their rows arrive (NULL
// until then, and in the rows of before).
std::vector<std::string> Step5(SqlDialect) {
  return {
      "CREATE TABLE daily_distinct (day TEXT NOT NULL, kind SMALLINT NOT NULL,"
      " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL, event_id INTEGER NOT NULL,"
      " machines BIGINT NOT NULL, PRIMARY KEY (day, kind, build_id, revision_id, event_id))",
      "ALTER TABLE hourly_machines ADD COLUMN machine BIGINT NULL",
  };
}

constexpr MigrationStep kSteps[] = {
    {1, "events, daily_counts and daily_machines", Step1},
    {2, "hourly_counts: events per UTC hour, filled from the raw events still held", Step2},
    {3, "hourly_machines and alerts: machines per UTC hour for the alert rules, and the alerts",
     Step3},
    {4, "machine_ids and bitmaps: distinct machines from per-day and per-hour bitmaps",
     Step4},
    {5, "daily_distinct and hourly_machines.machine: a folded day's distinct machines, and"
        " the open hours' machine numbers",
     Step5},
};
static_assert(std::size(kSteps) == kSchemaVersion);

}  // namespace

std::span<const MigrationStep> MigrationSteps() {
  return kSteps;
}

std::string RecordVersionStatement(int version) {
  return "UPDATE schema_version SET version = " + std::to_string(version);
}

namespace {

// A row's own id, for the bounded deletes below: events have `id`; the
// rollup tables' rows have SQLite's rowid or PostgreSQL's ctid.
std::string RowId(std::string_view table, SqlDialect dialect) {
  if (table == "events") {
    return "id";
  }
  return dialect == SqlDialect::kSqlite ? "rowid" : "ctid";
}

std::string BoundedDelete(std::string_view table, SqlDialect dialect, const std::string& where) {
  const std::string id = RowId(table, dialect);
  const std::string t(table);
  return "DELETE FROM " + t + " WHERE " + id + " IN (SELECT " + id + " FROM " + t + " WHERE " +
         where + " LIMIT $2)";
}

}  // namespace

std::string PruneMachineRowsStatement(const MachineTable& table, SqlDialect dialect) {
  std::string where = std::string(table.time_column) + " < $1";
  if (std::string_view(table.name) == "daily_machines") {
    // A day's rows are its only record of machines until it is folded.
    where += " AND day <= (SELECT day FROM sealed_days)";
  } else if (std::string_view(table.name) == "hourly_machines") {
    where += " AND hour <= (SELECT hour FROM sealed_hours)";
  }
  return BoundedDelete(table.name, dialect, where);
}

std::string MachineCutoff(const MachineTable& table, std::int64_t before_us) {
  return table.hourly ? std::to_string(UtcHour(before_us)) : UtcDay(before_us);
}

std::string ForgetMachineStatement(std::string_view table, SqlDialect dialect) {
  return BoundedDelete(table, dialect, "user_id2 = $1");
}

std::vector<std::string> ReopenFolded(const Rollup& rollup, std::int64_t now_us) {
  std::vector<std::string> out;
  const std::int64_t open_day = DayOfMicros(now_us - kSealGraceUs);
  if (!rollup.machines.empty()) {
    if (const auto first = ParseDay(rollup.machines.begin()->first.day); first && *first < open_day) {
      out.push_back("UPDATE sealed_days SET day = '" + FormatDay(*first - 1) + "' WHERE day >= '" +
                    FormatDay(*first) + "'");
    }
  }
  if (!rollup.hourly_machines.empty()) {
    const std::int64_t first = rollup.hourly_machines.begin()->first.hour;
    if (first < UtcHour(now_us - kSealGraceUs)) {
      out.push_back("UPDATE sealed_hours SET hour = " + std::to_string(first - 1) +
                    " WHERE hour >= " + std::to_string(first));
    }
  }
  return out;
}

Rollup MakeRollup(std::span<const ReceivedEvent> events) {
  Rollup rollup;
  for (const ReceivedEvent& r : events) {
    const Event& e = r.event;
    RollupKey key{UtcDay(r.received_at_us),   e.stand, e.build_id, e.revision_id, e.event_id,
                  ToStored(e.tag.value_or(0))};
    rollup.machines.emplace(key, ToStored(e.user_id2));
    const HourKey hour{UtcHour(r.received_at_us), key.stand, key.build_id, key.revision_id,
                       key.event_id, key.tag};
    rollup.hourly_machines.emplace(hour, ToStored(e.user_id2));
    ++rollup.hourly[hour];
    ++rollup.counts[std::move(key)];
  }
  return rollup;
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return v;
}

std::optional<ReceivedEvent> EventFromColumns(
    std::span<const std::optional<std::string_view>> cells) {
  if (cells.size() != static_cast<std::size_t>(kEventParamCount)) {
    return std::nullopt;
  }
  std::int64_t v[11] = {};
  for (std::size_t i = 0; i < 11; ++i) {
    if (!cells[i]) {
      continue;  // NULL where a column may hold it; checked below
    }
    const auto n = ParseInteger(*cells[i]);
    if (!n) {
      return std::nullopt;
    }
    v[i] = *n;
  }
  // Columns 7 (distrib_id), 8 (type_id) and 10 (tag) may be NULL.
  for (const std::size_t required : {0, 1, 2, 3, 4, 5, 6, 9}) {
    if (!cells[required]) {
      return std::nullopt;
    }
  }
  ReceivedEvent r;
  Event& e = r.event;
  r.received_at_us = v[0];
  e.stand = static_cast<int>(v[1]);
  e.build_id = static_cast<std::uint32_t>(v[2]);
  e.revision_id = static_cast<std::uint32_t>(v[3]);
  e.channel_id = static_cast<std::uint32_t>(v[4]);
  e.user_id = FromStored(v[5]);
  e.user_id2 = FromStored(v[6]);
  if (cells[7]) {
    e.distrib_id = static_cast<std::int32_t>(v[7]);
  }
  if (cells[8]) {
    e.type_id = static_cast<std::uint8_t>(v[8]);
  }
  e.event_id = static_cast<std::int32_t>(v[9]);
  if (cells[10]) {
    e.tag = FromStored(v[10]);
  }
  if (cells[11]) {
    e.ext_info = std::string(*cells[11]);
  }
  return r;
}

using enum ReportReads::Read;

std::string ReportReads::FilterSql(const std::string& p) {
  std::string out;
  int n = 3;
  for (const char* column : {"build_id", "revision_id", "stand", "event_id", "tag"}) {
    out += " AND (CAST($" + std::to_string(n) + " AS BIGINT) = 0 OR " + p + column + " = CAST($" +
           std::to_string(n + 1) + " AS BIGINT))";
    n += 2;
  }
  return out;
}

namespace {

std::vector<std::string> MakeReportQueries() {
  using report::kEventAppNotFound;
  using report::kEventStartFailed;
  using F = ReportReads;
  const std::string in_range = " WHERE day >= $1 AND day <= $2" + F::FilterSql("");
  const std::string counts = " FROM daily_counts" + in_range;
  std::string failed = " AND event_id = ";
  failed += std::to_string(kEventStartFailed);
  std::string ids = "(";
  ids += std::to_string(kEventAppNotFound);
  ids += ", ";
  ids += std::to_string(kEventStartFailed);
  ids += ")";
  const std::string launcher = " AND event_id IN " + ids;
  const std::string other = " AND event_id NOT IN " + ids;
  const std::string sum = "CAST(COALESCE(SUM(events), 0) AS BIGINT)";
  // The machine reads stay empty: distinct machines come from bitmaps
  // (machine_sets.h, ReadMachineFigures), not from SQL.
  std::vector<std::string> q(static_cast<std::size_t>(kReads));
  q[kTotalEvents] = "SELECT " + sum + counts;
  q[kStartsEvents] = "SELECT " + sum + counts + launcher;
  q[kOtherEvents] = "SELECT " + sum + counts + other;
  q[kDayEvents] =
      "SELECT day, event_id, CAST(SUM(events) AS BIGINT)" + counts + " GROUP BY day, event_id";
  q[kCodes] = "SELECT tag, CAST(SUM(events) AS BIGINT), MIN(day), MAX(day)" + counts + failed +
              " GROUP BY tag";
  q[kBuilds] = "SELECT build_id, revision_id, CAST(SUM(events) AS BIGINT)" + counts +
               " GROUP BY build_id, revision_id";
  q[kStands] = "SELECT stand, CAST(SUM(events) AS BIGINT)" + counts + " GROUP BY stand";
  q[kPreviousTotalEvents] = q[kTotalEvents];
  q[kPreviousStartsEvents] = q[kStartsEvents];
  q[kPreviousOtherEvents] = q[kOtherEvents];
  q[kPreviousEvents] =
      "SELECT event_id, CAST(SUM(events) AS BIGINT)" + counts + " GROUP BY event_id";
  // The builds in the report: those that sent anything in the range. Their
  // days and codes are read over the whole store.
  const std::string shown =
      "WITH shown AS (SELECT DISTINCT build_id, revision_id FROM daily_counts" + in_range + ")";
  const std::string join_shown =
      " JOIN shown s ON s.build_id = c.build_id AND s.revision_id = c.revision_id";
  // A filter narrows these too (a build's first day is the first it sent
  // what the filter keeps); which codes are new in a build does not depend
  // on it.
  q[kBuildSpan] = shown + " SELECT c.build_id, c.revision_id, MIN(c.day), MAX(c.day)" +
                  " FROM daily_counts c" + join_shown + " WHERE 1 = 1" + F::FilterSql("c.") +
                  " GROUP BY c.build_id, c.revision_id";
  // A code is new in a build when no build first seen on an earlier day sent
  // it (report.h, BuildRow::new_codes): when the build's first day is the
  // earliest first day of the builds that sent the code. Code 0, an event
  // without a code, is not a code of its own.
  q[kBuildNewCodes] =
      shown +
      ", firsts AS (SELECT build_id, revision_id, MIN(day) AS first_day FROM daily_counts"
      " GROUP BY build_id, revision_id),"
      " codes AS (SELECT DISTINCT d.build_id, d.revision_id, d.tag, f.first_day"
      " FROM daily_counts d JOIN firsts f ON f.build_id = d.build_id"
      " AND f.revision_id = d.revision_id WHERE d.event_id = " +
      std::to_string(kEventStartFailed) +
      " AND d.tag <> 0),"
      " earliest AS (SELECT tag, MIN(first_day) AS first_day FROM codes GROUP BY tag)"
      " SELECT c.build_id, c.revision_id, c.tag FROM codes c" +
      join_shown + " JOIN earliest e ON e.tag = c.tag AND e.first_day = c.first_day";
  const std::string by_build_code = " GROUP BY build_id, revision_id, tag";
  q[kBuildCodes] = "SELECT build_id, revision_id, tag, CAST(SUM(events) AS BIGINT)" + counts +
                   failed + by_build_code;
  q[kBuildCodeFirst] =
      "WITH pairs AS (SELECT DISTINCT build_id, revision_id, tag FROM daily_counts" + in_range +
      failed +
      ") SELECT c.build_id, c.revision_id, c.tag, MIN(c.day) FROM daily_counts c JOIN pairs p"
      " ON p.build_id = c.build_id AND p.revision_id = c.revision_id AND p.tag = c.tag"
      " WHERE c.event_id = " +
      std::to_string(kEventStartFailed) + F::FilterSql("c.") +
      " GROUP BY c.build_id, c.revision_id, c.tag";
  q[kHours] =
      "SELECT hour, event_id, CAST(SUM(events) AS BIGINT) FROM hourly_counts"
      " WHERE hour >= CAST($1 AS BIGINT) AND hour <= CAST($2 AS BIGINT)" +
      launcher + F::FilterSql("") + " GROUP BY hour, event_id";
  return q;
}

}  // namespace

std::span<const std::string> ReportReads::Queries() {
  static const std::vector<std::string> queries = MakeReportQueries();
  return queries;
}

std::vector<std::string> ReportReads::Params(std::size_t query,
                                             const report::Selection& selection) {
  std::vector<std::string> p;
  if (query == kHours) {
    // No hourly view: an empty span of hours.
    const std::int64_t last = selection.last_hour.value_or(-1);
    p = {std::to_string(selection.last_hour ? last - report::kHoursShown + 1 : 0),
         std::to_string(last)};
  } else {
    const report::Range r = query >= kPreviousTotalEvents && query <= kPreviousEventMachines
                                ? report::PreviousRange(selection.range)
                                : selection.range;
    p = {FormatDay(r.since), FormatDay(r.until)};
  }
  const std::vector<std::string> filter = FilterParams(selection.filter);
  p.insert(p.end(), filter.begin(), filter.end());
  return p;
}

std::vector<std::string> ReportReads::FilterParams(const report::Filter& f) {
  std::vector<std::string> p;
  const auto add = [&](bool given, std::int64_t value) {
    p.push_back(given ? "1" : "0");
    p.push_back(std::to_string(given ? value : 0));
  };
  add(f.build.has_value(), f.build.value_or(0));
  add(f.revision.has_value(), f.revision.value_or(0));
  add(f.stand.has_value(), f.stand.value_or(0));
  add(f.event.has_value(), f.event.value_or(0));
  add(f.code.has_value(), ToStored(f.code.value_or(0)));
  return p;
}

std::optional<std::int64_t> ReportReads::EarliestBuildDay() const {
  std::optional<std::int64_t> earliest;
  for (const auto& [build, span] : build_span_) {
    if (const auto day = ParseDay(span.first); day && (!earliest || *day < *earliest)) {
      earliest = day;
    }
  }
  return earliest;
}

void ReportReads::Add(std::size_t query, std::span<const std::string_view> cells) {
  // Every cell but the days is an integer; a cell that is missing or not one
  // counts as 0.
  const auto n = [&](std::size_t i) {
    return i < cells.size() ? ParseInteger(cells[i]).value_or(0) : 0;
  };
  const auto text = [&](std::size_t i) {
    return i < cells.size() ? std::string(cells[i]) : std::string();
  };
  const auto id = [&](std::size_t i) { return static_cast<std::int32_t>(n(i)); };
  report::RawReport& raw = rollups_.raw;
  switch (query) {
    case kTotalEvents:
      raw.total.events = n(0);
      break;
    case kTotalMachines:
      raw.total.machines = n(0);
      break;
    case kStartsEvents:
      raw.starts.events = n(0);
      break;
    case kStartsMachines:
      raw.starts.machines = n(0);
      break;
    case kOtherEvents:
      raw.other.events = n(0);
      break;
    case kOtherMachines:
      raw.other.machines = n(0);
      break;
    case kDayOtherMachines:
      raw.day_other_machines.push_back({text(0), n(1)});
      break;
    case kDayEvents:
      raw.day_events.push_back({text(0), id(1), {n(2), 0}});
      break;
    case kDayEventMachines:
      day_event_machines_[{text(0), id(1)}] = n(2);
      break;
    case kDayMachines:
      raw.day_machines.push_back({text(0), n(1)});
      break;
    case kEventMachines:
      rollups_.event_machines[id(0)] = n(1);
      break;
    case kCodeMachines:
      code_machines_[FromStored(n(0))] = n(1);
      break;
    case kCodes:
      // Tags are kept as the bit pattern of the unsigned value.
      raw.codes.push_back({FromStored(n(0)), {n(1), 0}, text(2), text(3)});
      break;
    case kBuildMachines:
      build_machines_[{n(0), n(1)}] = n(2);
      break;
    case kBuilds:
      raw.builds.emplace_back();
      raw.builds.back().build_id = static_cast<std::uint32_t>(n(0));
      raw.builds.back().revision_id = static_cast<std::uint32_t>(n(1));
      raw.builds.back().count.events = n(2);
      break;
    case kStandMachines:
      stand_machines_[n(0)] = n(1);
      break;
    case kStands:
      raw.stands.push_back({static_cast<int>(n(0)), {n(1), 0}});
      break;
    case kPreviousTotalEvents:
      raw.previous.total.events = n(0);
      break;
    case kPreviousTotalMachines:
      raw.previous.total.machines = n(0);
      break;
    case kPreviousStartsEvents:
      raw.previous.starts.events = n(0);
      break;
    case kPreviousStartsMachines:
      raw.previous.starts.machines = n(0);
      break;
    case kPreviousOtherEvents:
      raw.previous.other.events = n(0);
      break;
    case kPreviousOtherMachines:
      raw.previous.other.machines = n(0);
      break;
    case kPreviousEvents:
      raw.previous.by_event[id(0)].events = n(1);
      break;
    case kPreviousEventMachines:
      previous_event_machines_[id(0)] = n(1);
      break;
    case kBuildSpan:
      build_span_[{n(0), n(1)}] = {text(2), text(3)};
      break;
    case kBuildDayMachines:
      build_day_machines_[{n(0), n(1)}][text(2)] = n(3);
      break;
    case kBuildNewCodes:
      build_new_codes_[{n(0), n(1)}].push_back(FromStored(n(2)));
      break;
    case kBuildCodes:
      raw.build_codes.push_back({static_cast<std::uint32_t>(n(0)),
                                 static_cast<std::uint32_t>(n(1)),
                                 FromStored(n(2)),
                                 {n(3), 0},
                                 {}});
      break;
    case kBuildCodeMachines:
      build_code_machines_[{n(0), n(1), FromStored(n(2))}] = n(3);
      break;
    case kBuildCodeFirst:
      build_code_first_[{n(0), n(1), FromStored(n(2))}] = text(3);
      break;
    case kHours:
      raw.hours.push_back({n(0), id(1), n(2)});
      break;
    default:
      break;
  }
}

report::Rollups ReportReads::Finish() && {
  // Each group's machines, distinct over the range, beside its events.
  const auto machines = [](const auto& map, const auto& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::int64_t{0} : it->second;
  };
  report::RawReport& raw = rollups_.raw;
  for (auto& d : raw.day_events) {
    d.count.machines = machines(day_event_machines_, std::pair{d.day, d.event_id});
  }
  for (auto& c : raw.codes) {
    c.count.machines = machines(code_machines_, c.code);
  }
  for (const auto& [id, m] : previous_event_machines_) {
    raw.previous.by_event[id].machines = m;
  }
  for (auto& b : raw.builds) {
    const BuildKey key{b.build_id, b.revision_id};
    b.count.machines = machines(build_machines_, key);
    if (const auto span = build_span_.find(key); span != build_span_.end()) {
      b.first_day = span->second.first;
      b.last_day = span->second.second;
    }
    // Day 1 is the first day; a day of age without a row had no machine.
    const auto first = ParseDay(b.first_day);
    if (const auto days = build_day_machines_.find(key);
        first && days != build_day_machines_.end()) {
      for (const auto& [day, m] : days->second) {
        const auto at = ParseDay(day);
        if (!at || *at < *first) {
          continue;
        }
        const auto age = static_cast<std::size_t>(*at - *first);
        if (b.machines_by_age.size() <= age) {
          b.machines_by_age.resize(age + 1, 0);
        }
        b.machines_by_age[age] = m;
      }
    }
    if (const auto codes = build_new_codes_.find(key); codes != build_new_codes_.end()) {
      b.new_codes = codes->second;
      std::sort(b.new_codes.begin(), b.new_codes.end());
    }
  }
  for (auto& s : raw.stands) {
    s.count.machines = machines(stand_machines_, std::int64_t{s.stand});
  }
  for (auto& c : raw.build_codes) {
    const BuildCodeKey key{c.build_id, c.revision_id, c.code};
    c.count.machines = machines(build_code_machines_, key);
    if (const auto first = build_code_first_.find(key); first != build_code_first_.end()) {
      c.first_day = first->second;
    }
  }
  return std::move(rollups_);
}

}  // namespace tarnwick::collector
