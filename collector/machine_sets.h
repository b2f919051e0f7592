#pragma once
// Distinct machines from bitmaps. Each machine (user_id2) gets a dense
// 32-bit number in machine_ids; each day that is over is folded once into
// one bitmap of those numbers per rollup group (daily_bitmaps), and each hour
// into hourly_bitmaps, for the alert rules. The per-machine rows may then go
// (--retain-machine-days; the alerts' hours). Distinct machines over any
// range and grouping are unions of bitmaps, counted: the cost follows the
// number of groups and periods, not of machines. Periods not folded yet (the
// current ones, and any the sealer has not reached) are read from their rows
// as before, so a figure is exact whichever side a period is on.
//
// sealed_days and sealed_hours hold one row each: the last period folded
// ('' and -1 for none). Every period up to it is in the bitmaps, and only
// those; a batch that adds rows to a period folded already moves the mark
// back before it (ReopenFolded, schema.h), and folding it again adds the
// rows to its bitmaps. A machine keeps its number while it fails at least once within
// --retain-machine-days; one that comes back after that gets a new number,
// so a range longer than that may count it twice.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/report.h"
#include "collector/schema.h"
#include "collector/store.h"

struct roaring_bitmap_s;

namespace tarnwick::collector {

// A set of machine numbers (a compressed bitmap). A parsed set is a
// read-only view over one block of memory until it is changed: a report
// holds thousands of them, and freeing each container of each one on its
// own took longer than counting them.
class MachineSet {
 public:
  MachineSet();
  ~MachineSet();
  MachineSet(MachineSet&&) noexcept;
  MachineSet& operator=(MachineSet&&) noexcept;
  MachineSet(const MachineSet&) = delete;
  MachineSet& operator=(const MachineSet&) = delete;

  void Add(std::uint32_t machine);
  void AddAll(const MachineSet& other);
  std::uint64_t Count() const;
  // The stored form (the library's portable serialisation).
  std::string Serialize() const;
  // nullopt when `bytes` is not a whole stored set.
  static std::optional<MachineSet> Parse(std::string_view bytes);
  // The number of machines in the union of `sets` (none: 0).
  static std::uint64_t CountUnion(const std::vector<const MachineSet*>& sets);

 private:
  struct FreeBlock {
    void operator()(char* block) const noexcept;
  };
  const roaring_bitmap_s* Bits() const { return bitmap_ ? bitmap_ : view_; }
  // The view made a bitmap of its own, to be changed.
  void Thaw();

  roaring_bitmap_s* bitmap_ = nullptr;      // the set, or null while it is a view:
  const roaring_bitmap_s* view_ = nullptr;  // over `block_`, read-only
  std::unique_ptr<char, FreeBlock> block_;
};

// A blob as a statement parameter of `dialect`, and a blob cell back to its
// bytes (PostgreSQL hands bytea as text: \x and hex digits).
std::string BlobParam(SqlDialect dialect, std::string_view bytes);
std::string BlobCast(SqlDialect dialect, int param);  // "CAST($N AS BLOB)" or "... BYTEA"
std::optional<std::string> BlobCell(SqlDialect dialect, std::string_view cell);

SqlDialect DialectOf(const Store& store);

// A per-machine rollup and the bitmaps it is folded into.
struct MachineRollup {
  const char* rows;     // "daily_machines"
  const char* bitmaps;  // "daily_bitmaps"
  const char* period;   // the column of both: "day" (YYYY-MM-DD) or "hour" (UtcHour)
  const char* sealed;   // the table of the last period folded
  bool hourly;
  const char* counts;   // the events of the same groups: "daily_counts"
};
inline constexpr MachineRollup kDailyMachines{"daily_machines", "daily_bitmaps", "day",
                                              "sealed_days", false, "daily_counts"};
inline constexpr MachineRollup kHourlyMachines{"hourly_machines", "hourly_bitmaps", "hour",
                                               "sealed_hours", true, "hourly_counts"};

// A rollup group of machines in one period (day number, or UtcHour).
struct GroupKey {
  std::int64_t period = 0;
  std::int64_t stand = 0, build_id = 0, revision_id = 0, event_id = 0, tag = 0;
  auto operator<=>(const GroupKey&) const = default;
};
// Whether a group holds failed starts (events 849 and 851).
inline bool IsFailedStart(const GroupKey& g) {
  return report::IsLauncherEvent(static_cast<std::int32_t>(g.event_id));
}

// Machines distinct over the groups that `keep` keeps, by `key`.
template <typename Key, typename KeyFn, typename Keep>
std::map<Key, std::uint64_t> Distinct(const std::map<GroupKey, MachineSet>& groups,
                                      KeyFn key,
                                      Keep keep) {
  std::map<Key, std::vector<const MachineSet*>> sets;
  for (const auto& [g, set] : groups) {
    if (keep(g)) {
      sets[key(g)].push_back(&set);
    }
  }
  std::map<Key, std::uint64_t> out;
  for (const auto& [k, list] : sets) {
    out.emplace(k, MachineSet::CountUnion(list));
  }
  return out;
}

// The day-level distinct machines that a report shows, by day: of all its
// groups, of those other than failed starts, per event and per build. A
// folded day keeps them in daily_distinct, written with its bitmaps.
struct DayFigure {
  enum Kind : std::int64_t { kAll = 0, kOther = 1, kEvent = 2, kBuild = 3 };
  std::int64_t day = 0, kind = kAll;
  std::int64_t build_id = 0, revision_id = 0, event_id = 0;  // 0 where the kind has none
  auto operator<=>(const DayFigure&) const = default;
};
// The figures of the days that `groups` hold (their periods, days), but of
// the days in `skip`; a figure only where a group is.
std::map<DayFigure, std::uint64_t> DayFigures(const std::map<GroupKey, MachineSet>& groups,
                                              const std::set<std::int64_t>& skip = {});

// The groups of the periods `since` to `until` that the filter keeps: the
// folded periods from their bitmaps, the others from their rows. A machine
// that has no number yet (it failed only in periods not folded) gets one for
// this read alone, counted down from the top of the range, far from the
// dense numbers. Within a transaction of the caller's (`run`).
std::map<GroupKey, MachineSet> LoadMachineGroups(const SqlRun& run,
                                                 const MachineRollup& rollup,
                                                 std::int64_t since,
                                                 std::int64_t until,
                                                 const report::Filter& filter);

// The groups of the periods not folded yet, kept from one read to the next
// by a caller that reads them again and again (the alert rules, each round),
// so that a read costs what changed since the last one, not what the periods
// hold. A batch adds a group's machine rows and its events in one
// transaction, so a group whose events (in the counts table) have not moved
// has no new machines either: a read reads again the rows of the groups
// whose events moved, and keeps the others. The sets are numbered as
// LoadMachineGroups numbers them, to be united with those of folded periods;
// everything is dropped when either folding mark moves, since folding gives
// machines their numbers, and when a machine kept without one turns up with
// one (NumberOpenHours numbers the open hours). A machine forgotten meanwhile (`forget`, which
// leaves the events counted) stays in a kept group until its period is
// folded.
struct OpenPeriods {
  std::optional<std::pair<std::string, std::string>> marks;  // sealed_days', sealed_hours'
  std::map<GroupKey, std::int64_t> events;
  std::map<GroupKey, MachineSet> groups;
  std::unordered_map<std::int64_t, std::uint32_t> unnumbered;  // user_id2: a number of this cache's
};
// Brings `open` up to date, within a transaction of the caller's (`run`),
// for the periods `since` to `until` that are not folded; groups of earlier
// periods are dropped, later ones kept. Returns the first period that the
// groups cover: `since`, or the first not folded if later.
std::int64_t ReadOpenPeriods(const SqlRun& run,
                             const MachineRollup& rollup,
                             std::int64_t since,
                             std::int64_t until,
                             OpenPeriods& open);

// The machine figures of the report, read within the report's transaction
// (`run`) and handed to `reads` as the rows of its machine reads, after its
// other reads (the builds it shows and their first days are known then).
void ReadMachineFigures(const SqlRun& run,
                        const report::Selection& selection,
                        ReportReads& reads);

// Folds the periods that are over (ended `kSealGraceUs` or more before
// `now_us`, schema.h) into their bitmaps, oldest first, at most `max_periods` of them;
// returns how many it folded. Each period in short transactions: its
// machines get their numbers (20,000 per transaction), then its bitmaps are
// written and the mark moved on in one, so that a period is folded whole or
// not at all, and ingestion waits at most for one of them. On PostgreSQL
// only the collector holding the sealer's advisory lock folds; the others
// return 0. Throws StoreError.
int Seal(Store& store, const MachineRollup& rollup, std::int64_t now_us, int max_periods);
int SealDays(Store& store, std::int64_t now_us, int max_days);
int SealHours(Store& store, std::int64_t now_us, int max_hours);
// Numbers the machines of the hours not folded yet that have no number yet,
// and writes the numbers into their rows, in short transactions paced to
// leave the store to ingestion at least half the time (the alert rules and
// reports then read the rows' numbers rather than look each machine up),
// at most 60,000 rows a pass, until `stopping` (if given) says so between two
// transactions; returns how many hours it numbered rows of. On PostgreSQL only
// the collector holding the sealer's lock does; the others return 0. Throws
// StoreError.
int NumberOpenHours(Store& store, const std::function<bool()>& stopping = {});
// Gives at most `max_days` days folded without their day-level figures
// (before daily_distinct was kept) those figures, from their bitmaps, the
// oldest first; returns how many. On PostgreSQL only the collector holding
// the sealer's lock does; the others return 0. Throws StoreError.
int FillFoldedDays(Store& store, int max_days);
// Every day and hour that is due, then the open hours' machine numbers,
// then every folded day without its figures, one after another, until
// `stopping` (if
// given) says so between two of them.
struct Folded {
  int days = 0, hours = 0;
};
Folded SealAll(Store& store,
               std::int64_t now_us,
               const std::function<bool()>& stopping = {});

}  // namespace tarnwick::collector
