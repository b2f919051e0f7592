#pragma once
// The stored form of events, shared by every back end: the schema's numbered
// steps, its tables, and the daily and hourly rollups that a batch of events
// adds to.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "collector/day.h"
#include "collector/event.h"
#include "collector/report.h"

namespace tarnwick::collector {

// The schema version this collector writes: the last step's.
inline constexpr int kSchemaVersion = 5;

enum class SqlDialect { kSqlite, kPostgres };

// One numbered step of the schema: the statements that take a store from
// version - 1 to `version`. A store applies each step it lacks, in order, in
// one transaction of its own that also records the step (see
// RecordVersionStatement). Step 1 makes the tables of an empty database. A
// released step never changes: a new schema is a new step at the end.
struct MigrationStep {
  int version;
  const char* summary;  // one line, for `migrate --dry-run`
  std::vector<std::string> (*statements)(SqlDialect dialect);
};
// Every step, in order; the last one's version is kSchemaVersion.
std::span<const MigrationStep> MigrationSteps();

// The store's version is the one row of schema_version (the shape of version
// 1, which a collector that knows only version 1 reads and then refuses a
// newer store). This statement records `version` in the step's transaction.
std::string RecordVersionStatement(int version);

// The columns of an event in `events` (all but its id): those that the
// statement inserting one names, its placeholders $1..$12 in this order, and
// those that export reads back (EventFromColumns).
extern const char* const kInsertEventColumns;  // "received_at, stand, ..."
inline constexpr int kEventParamCount = 12;

// The rollup group of an event: its UTC day and the fields reports group by.
struct RollupKey {
  std::string day;  // "YYYY-MM-DD"
  int stand = 0;
  std::int64_t build_id = 0, revision_id = 0;
  std::int32_t event_id = 0;
  std::int64_t tag = 0;  // 0 when absent; else the unsigned value's bit pattern
  auto operator<=>(const RollupKey&) const = default;
};

// The group of an event in the hourly rollup: the same fields, by its UTC
// hour (UtcHour) instead of its day.
struct HourKey {
  std::int64_t hour = 0;
  int stand = 0;
  std::int64_t build_id = 0, revision_id = 0;
  std::int32_t event_id = 0;
  std::int64_t tag = 0;
  auto operator<=>(const HourKey&) const = default;
};

// What one batch adds to the rollups: events per group and day, the machines
// (user_id2 bit patterns) seen per group and day, and events and machines per
// group and hour. Ordered, so that every writer touches rows in the same order.
struct Rollup {
  std::map<RollupKey, std::int64_t> counts;
  std::set<std::pair<RollupKey, std::int64_t>> machines;
  std::map<HourKey, std::int64_t> hourly;
  std::set<std::pair<HourKey, std::int64_t>> hourly_machines;
};

Rollup MakeRollup(std::span<const ReceivedEvent> events);

// A day or hour is folded into bitmaps (machine_sets.h) once it has been over
// for this long: received times are the collector's clock, so no batch of
// the service's own writes rows of it after that.
inline constexpr std::int64_t kSealGraceUs = 10LL * 60 * 1000000;
// The statements that a batch runs after its rollups when it holds machines
// of a day or hour that may be folded already (import, events received
// days back): the folded mark moves back to before it, so that the report
// reads its rows until the sealer folds it again, adding them to its bitmaps.
// None for a batch of the service's own (received now).
std::vector<std::string> ReopenFolded(const Rollup& rollup, std::int64_t now_us);

// The hour of a time in microseconds since the Unix epoch: whole hours since
// the epoch, UTC (received times are after it). Day D (days since the epoch)
// holds hours 24 * D to 24 * D + 23, so a range of days is a range of these
// integers. The SQL of step 2 computes the same: received_at / 3600000000.
inline std::int64_t UtcHour(std::int64_t us) {
  return us / 3600000000LL;
}

// The tables that hold machine ids (user_id2, as stored), each with the
// column that dates its rows: a UTC day (YYYY-MM-DD text) or a UTC hour
// (UtcHour). Retention (--retain-machine-days) and `forget` go over this list
// alone, so a new table of machine ids must be added here.
struct MachineTable {
  const char* name;
  const char* time_column;
  bool hourly;  // time_column holds UtcHour; else a day
};
inline constexpr MachineTable kMachineTables[] = {
    {"daily_machines", "day", false},
    {"hourly_machines", "hour", true},
    // The machines' numbers (machine_sets.h), by the last day folded with each.
    {"machine_ids", "last_day", false},
};
// Deletes at most $2 rows of `table` dated before $1 (MachineCutoff).
std::string PruneMachineRowsStatement(const MachineTable& table, SqlDialect dialect);
// $1 of PruneMachineRowsStatement for rows before the time `before_us`: the
// day or hour that holds it, as text.
std::string MachineCutoff(const MachineTable& table, std::int64_t before_us);
// Deletes at most $2 rows of `table` ("events" or a machine table's name)
// whose user_id2 is $1.
std::string ForgetMachineStatement(std::string_view table, SqlDialect dialect);

// An unsigned 64-bit value as stored (its two's-complement bit pattern) and back.
inline std::int64_t ToStored(std::uint64_t v) {
  return static_cast<std::int64_t>(v);
}
inline std::uint64_t FromStored(std::int64_t v) {
  return static_cast<std::uint64_t>(v);
}

// A decimal integer cell as the stores give it (SQL text); nullopt for
// anything else.
std::optional<std::int64_t> ParseInteger(std::string_view text);

// An event as stored: the columns of kInsertEventColumns in that order, each
// as text (nullopt for NULL); nullopt when one does not hold what it should.
std::optional<ReceivedEvent> EventFromColumns(
    std::span<const std::optional<std::string_view>> cells);

// The report's reads of the rollups, the same SQL in every dialect. Each takes
// a range as $1 (first day) and $2 (last day), YYYY-MM-DD text, which orders
// as the dates do (the report's range, or the previous period for the
// headline's figures beside it; the hourly read takes hours instead), and the
// filter as $3 to $12: for each of build, revision, stand, event and code a
// flag (1 when given) and the value, every one an integer as text. Params
// says them all. report::ReadRollups (report_store.h) runs the reads that have SQL, in
// order, in one snapshot, and hands every row to Add, one text cell per
// column; then, in the same snapshot, the machine reads from bitmaps
// (machine_sets.h).
class ReportReads {
 public:
  // The reads, by their place in Queries(); those of machines have no SQL
  // (ReadMachineFigures gives their rows).
  enum Read : std::size_t {
    kTotalEvents,
    kTotalMachines,
    kStartsEvents,
    kStartsMachines,
    kOtherEvents,
    kOtherMachines,
    kDayOtherMachines,
    kDayEvents,
    kDayEventMachines,
    kDayMachines,
    kEventMachines,
    kCodeMachines,
    kCodes,
    kBuildMachines,
    kBuilds,
    kStandMachines,
    kStands,
    // The headline again, over the previous period (Days).
    kPreviousTotalEvents,
    kPreviousTotalMachines,
    kPreviousStartsEvents,
    kPreviousStartsMachines,
    kPreviousOtherEvents,
    kPreviousOtherMachines,
    kPreviousEvents,
    kPreviousEventMachines,
    // Over the whole store, for the builds that sent anything in the range.
    kBuildSpan,
    kBuildDayMachines,
    kBuildNewCodes,
    // Per build and code of 851: in the range, and its first day over the store.
    kBuildCodes,
    kBuildCodeMachines,
    kBuildCodeFirst,
    // Failed starts per UTC hour, from the hourly rollup: $1 and $2 are hours.
    kHours,
    kReads,
  };
  static std::span<const std::string> Queries();
  static std::vector<std::string> Params(std::size_t query, const report::Selection& selection);
  void Add(std::size_t query, std::span<const std::string_view> cells);
  report::Rollups Finish() &&;
  // The filter's conditions on a rollup's columns (`prefix` names its table
  // in a join, "d."), from $3 to $12, and those parameters.
  static std::string FilterSql(const std::string& prefix);
  static std::vector<std::string> FilterParams(const report::Filter& filter);
  // The earliest first day of the builds read so far (kBuildSpan).
  std::optional<std::int64_t> EarliestBuildDay() const;

 private:
  report::Rollups rollups_;
  std::map<std::pair<std::string, std::int32_t>, std::int64_t> day_event_machines_;
  std::map<std::uint64_t, std::int64_t> code_machines_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> build_machines_;
  std::map<std::int64_t, std::int64_t> stand_machines_;
  using BuildKey = std::pair<std::int64_t, std::int64_t>;
  std::map<BuildKey, std::pair<std::string, std::string>> build_span_;
  std::map<BuildKey, std::map<std::string, std::int64_t>> build_day_machines_;
  std::map<BuildKey, std::vector<std::uint64_t>> build_new_codes_;
  std::map<std::int32_t, std::int64_t> previous_event_machines_;
  using BuildCodeKey = std::tuple<std::int64_t, std::int64_t, std::uint64_t>;
  std::map<BuildCodeKey, std::int64_t> build_code_machines_;
  std::map<BuildCodeKey, std::string> build_code_first_;
};

}  // namespace tarnwick::collector
