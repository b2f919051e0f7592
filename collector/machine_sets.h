#pragma once
// Distinct machines from bitmaps. Each machine (user_id2) gets a dense
// 32-bit number in machine_ids; each day that is over is folded once into
// one bitmap of those numbers per rollup group (daily_bitmaps), and the
// day's per-machine rows may then go (--retain-machine-days). Distinct
// machines over any range and grouping are unions of bitmaps, counted: the
// cost follows the number of groups and days, not of machines. Days not
// folded yet (today, and any the sealer has not reached) are read from
// daily_machines as before, so a figure is exact whichever side a day is on.
//
// sealed_days holds one row: the last day folded ('' for none). Every day up
// to it is in daily_bitmaps, and only those.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/report.h"
#include "collector/schema.h"
#include "collector/store.h"

struct roaring_bitmap_s;

namespace tarnwick::collector {

// A set of machine numbers (a compressed bitmap).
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
  roaring_bitmap_s* bitmap_;
};

// A blob as a statement parameter of `dialect`, and a blob cell back to its
// bytes (PostgreSQL hands bytea as text: \x and hex digits).
std::string BlobParam(SqlDialect dialect, std::string_view bytes);
std::string BlobCast(SqlDialect dialect, int param);  // "CAST($N AS BLOB)" or "... BYTEA"
std::optional<std::string> BlobCell(SqlDialect dialect, std::string_view cell);

SqlDialect DialectOf(const Store& store);

// The machine figures of the report, read within the report's transaction
// (`run`) and handed to `reads` as the rows of its machine reads, after its
// other reads (the builds it shows and their first days are known then).
void ReadMachineFigures(const SqlRun& run,
                        SqlDialect dialect,
                        const report::Selection& selection,
                        ReportReads& reads);

// Folds the days that are over (ended `kSealGraceUs` or more before `now_us`)
// into daily_bitmaps, oldest first, at most `max_days` of them; returns how
// many it folded. Each day in short transactions: the day's machines get
// their numbers (a few thousand per transaction), then its bitmaps are
// written and sealed_days moved on in one, so that a day is folded whole or
// not at all, and ingestion waits at most for one of them. On PostgreSQL
// only the collector holding the sealer's advisory lock folds; the others
// return 0. Throws StoreError.
inline constexpr std::int64_t kSealGraceUs = 10LL * 60 * 1000000;
int SealDays(Store& store, std::int64_t now_us, int max_days);

}  // namespace tarnwick::collector
