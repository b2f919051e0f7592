/*
 * Runs a fixed series of aggregate queries over one range of days and gathers the rows in a
 * RawReport, which Assemble turns into the finished Report. Sums of events and counts of distinct
 * machines come from different tables, so the grouped figures are mostly read in two queries and
 * joined here through a map keyed by the group. The reads share one connection to the store and,
 * where a transaction was opened, end with COMMIT, or with ROLLBACK when a query throws.
 */
#include "collector/report_query.h"

#include <cmath>
#include <cstdlib>

#include "collector/schema.h"

namespace tarnwick::collector::report {
namespace {

// Takes a number in whichever form the store returns it: an integer as is, a double rounded to the
// nearest, text parsed in base 10 ("42" gives 42, text with no leading number gives 0). Anything
// else in the variant also reads as 0.
std::int64_t AsInt(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v))
    return *i;
  if (const auto* d = std::get_if<double>(&v))
    return std::llround(*d);
  if (const auto* s = std::get_if<std::string>(&v))
    return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

std::string AsText(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v))
    return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v))
    return std::to_string(*i);
  return "";
}

// Every query takes the range as $1 (first day) and $2 (last day), compared
// as YYYY-MM-DD text, which orders as the dates do.
constexpr const char* kInRange = " WHERE day >= $1 AND day <= $2";

}  // namespace

Report QueryReport(Store& store, const Range& range, std::size_t top) {
  // Both ends are inclusive, so since equal to until covers one whole day. The same two parameters
  // serve each query below, since all of them are built on kInRange.
  const std::vector<SqlValue> params = {FormatDay(range.since), FormatDay(range.until)};
  const auto q = [&](const std::string& sql) { return store.Query(sql, params); };
  const std::string counts = std::string(" FROM daily_counts") + kInRange;
  const std::string machines = std::string(" FROM daily_machines") + kInRange;
  // These fragments start with AND because they are appended after the WHERE of kInRange. failed
  // picks the failed starts alone, launcher adds the app-not-found event, and other is the exact
  // complement of launcher.
  const std::string failed = " AND event_id = " + std::to_string(kEventStartFailed);
  const std::string launcher = " AND event_id IN (" + std::to_string(kEventAppNotFound) + ", " +
                               std::to_string(kEventStartFailed) + ")";
  const std::string other = " AND event_id NOT IN (" + std::to_string(kEventAppNotFound) + ", " +
                            std::to_string(kEventStartFailed) + ")";

  // On SQLite, one snapshot for every figure, so that they add up while
  // events arrive. (The PostgreSQL store runs each query in a read-only
  // transaction of its own.)
  bool in_transaction = false;
  if (store.Backend() == "sqlite") {
    // If BEGIN fails the report is still read, without a shared snapshot; in_transaction stays
    // false, so neither COMMIT nor ROLLBACK is sent later.
    try {
      store.Query("BEGIN", {});
      in_transaction = true;
    } catch (const StoreError&) {
    }
  }
  RawReport raw;
  std::map<std::int32_t, std::int64_t> event_machines;
  try {
    // SUM over no rows is NULL, which COALESCE turns into 0 for an empty range. The cast keeps the
    // sum an integer on PostgreSQL, where summing BIGINT yields NUMERIC.
    for (const auto& row : q("SELECT CAST(COALESCE(SUM(events), 0) AS BIGINT)" + counts)) {
      raw.total.events = AsInt(row[0]);
    }
    // Distinct machines have to be counted over the whole range, not added up from days: one
    // machine seen on three days counts once here, but would add 3 as a sum of daily counts.
    for (const auto& row : q("SELECT COUNT(DISTINCT user_id2)" + machines)) {
      raw.total.machines = AsInt(row[0]);
    }
    // The failed starts and every other event id, each with its machines
    // distinct over the range.
    for (const auto& [where, count] : {std::pair{&launcher, &raw.starts}, {&other, &raw.other}}) {
      for (const auto& row :
           q("SELECT CAST(COALESCE(SUM(events), 0) AS BIGINT)" + counts + *where)) {
        count->events = AsInt(row[0]);
      }
      for (const auto& row : q("SELECT COUNT(DISTINCT user_id2)" + machines + *where)) {
        count->machines = AsInt(row[0]);
      }
    }
    for (const auto& row :
         q("SELECT day, COUNT(DISTINCT user_id2)" + machines + other + " GROUP BY day")) {
      raw.day_other_machines.push_back({AsText(row[0]), AsInt(row[1])});
    }

    for (const auto& row : q("SELECT day, event_id, CAST(SUM(events) AS BIGINT)" + counts +
                             " GROUP BY day, event_id")) {
      // The machine count starts at 0 and is filled in below from day_event_machines.
      raw.day_events.push_back(
          {AsText(row[0]), static_cast<std::int32_t>(AsInt(row[1])), {AsInt(row[2]), 0}});
    }
    std::map<std::pair<std::string, std::int32_t>, std::int64_t> day_event_machines;
    for (const auto& row : q("SELECT day, event_id, COUNT(DISTINCT user_id2)" + machines +
                             " GROUP BY day, event_id")) {
      day_event_machines[{AsText(row[0]), static_cast<std::int32_t>(AsInt(row[1]))}] =
          AsInt(row[2]);
    }
    for (auto& d : raw.day_events) {
      // A day and event without a row in daily_machines gets 0, because operator[] inserts a zero
      // for a missing key. The code, build and stand lookups below rely on the same.
      d.count.machines = day_event_machines[{d.day, d.event_id}];
    }
    for (const auto& row : q("SELECT day, COUNT(DISTINCT user_id2)" + machines + " GROUP BY day")) {
      raw.day_machines.push_back({AsText(row[0]), AsInt(row[1])});
    }
    for (const auto& row :
         q("SELECT event_id, COUNT(DISTINCT user_id2)" + machines + " GROUP BY event_id")) {
      event_machines[static_cast<std::int32_t>(AsInt(row[0]))] = AsInt(row[1]);
    }

    std::map<std::uint64_t, std::int64_t> code_machines;
    for (const auto& row :
         q("SELECT tag, COUNT(DISTINCT user_id2)" + machines + failed + " GROUP BY tag")) {
      // Keyed by the converted code, as in the lookup below, so that both sides agree on codes
      // above the signed 64-bit range.
      code_machines[FromStored(AsInt(row[0]))] = AsInt(row[1]);
    }
    // MIN and MAX give the first and last day the code was seen within the range, not over all
    // stored days.
    for (const auto& row : q("SELECT tag, CAST(SUM(events) AS BIGINT), MIN(day), MAX(day)" +
                             counts + failed + " GROUP BY tag")) {
      // Tags are kept as the bit pattern of the unsigned value.
      const std::uint64_t code = FromStored(AsInt(row[0]));
      raw.codes.push_back(
          {code, {AsInt(row[1]), code_machines[code]}, AsText(row[2]), AsText(row[3])});
    }

    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> build_machines;
    for (const auto& row : q("SELECT build_id, revision_id, COUNT(DISTINCT user_id2)" + machines +
                             " GROUP BY build_id, revision_id")) {
      build_machines[{AsInt(row[0]), AsInt(row[1])}] = AsInt(row[2]);
    }
    for (const auto& row : q("SELECT build_id, revision_id, CAST(SUM(events) AS BIGINT)" + counts +
                             " GROUP BY build_id, revision_id")) {
      // The 64-bit values are kept for the map lookup, which uses them as its key; they are
      // narrowed only for the report's own fields.
      const std::int64_t b = AsInt(row[0]), rev = AsInt(row[1]);
      raw.builds.push_back({static_cast<std::uint32_t>(b),
                            static_cast<std::uint32_t>(rev),
                            {AsInt(row[2]), build_machines[{b, rev}]}});
    }

    std::map<std::int64_t, std::int64_t> stand_machines;
    for (const auto& row :
         q("SELECT stand, COUNT(DISTINCT user_id2)" + machines + " GROUP BY stand")) {
      stand_machines[AsInt(row[0])] = AsInt(row[1]);
    }
    for (const auto& row :
         q("SELECT stand, CAST(SUM(events) AS BIGINT)" + counts + " GROUP BY stand")) {
      const std::int64_t s = AsInt(row[0]);
      raw.stands.push_back({static_cast<int>(s), {AsInt(row[1]), stand_machines[s]}});
    }
  } catch (...) {
    if (in_transaction) {
      // A failing ROLLBACK is swallowed so that the caller gets the exception that broke the read,
      // rethrown below.
      try {
        store.Query("ROLLBACK", {});
      } catch (const StoreError&) {
      }
    }
    throw;
  }
  // The transaction ends before Assemble runs, so no snapshot is held while the report is worked
  // out.
  if (in_transaction) {
    store.Query("COMMIT", {});
  }
  return Assemble(range, std::move(raw), event_machines, top);
}

}  // namespace tarnwick::collector::report
