#include "collector/machine_sets.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "collector/clock.h"
#include "collector/day.h"

namespace tarnwick::collector {

// --- MachineSet ----------------------------------------------------------

MachineSet::MachineSet() : bitmap_(roaring_bitmap_create()) {
  if (!bitmap_) {
    throw std::bad_alloc();
  }
}
MachineSet::~MachineSet() {
  if (bitmap_) {
    roaring_bitmap_free(bitmap_);
  }
  if (view_) {
    roaring_bitmap_free(const_cast<roaring_bitmap_t*>(view_));
  }
}
MachineSet::MachineSet(MachineSet&& other) noexcept
    : bitmap_(std::exchange(other.bitmap_, nullptr)),
      view_(std::exchange(other.view_, nullptr)),
      block_(std::move(other.block_)) {}
MachineSet& MachineSet::operator=(MachineSet&& other) noexcept {
  std::swap(bitmap_, other.bitmap_);
  std::swap(view_, other.view_);
  std::swap(block_, other.block_);
  return *this;
}

void MachineSet::FreeBlock::operator()(char* block) const noexcept {
  std::free(block);
}

void MachineSet::Thaw() {
  if (bitmap_) {
    return;
  }
  roaring_bitmap_t* copy = roaring_bitmap_copy(view_);
  if (!copy) {
    throw std::bad_alloc();
  }
  roaring_bitmap_free(const_cast<roaring_bitmap_t*>(view_));
  view_ = nullptr;
  block_.reset();
  bitmap_ = copy;
}

void MachineSet::Add(std::uint32_t machine) {
  Thaw();
  roaring_bitmap_add(bitmap_, machine);
}

void MachineSet::AddAll(const MachineSet& other) {
  Thaw();
  roaring_bitmap_or_inplace(bitmap_, other.Bits());
}

std::uint64_t MachineSet::Count() const {
  return roaring_bitmap_get_cardinality(Bits());
}

std::string MachineSet::Serialize() const {
  if (bitmap_) {
    roaring_bitmap_run_optimize(bitmap_);
  }
  std::string out(roaring_bitmap_portable_size_in_bytes(Bits()), '\0');
  out.resize(roaring_bitmap_portable_serialize(Bits(), out.data()));
  return out;
}

std::optional<MachineSet> MachineSet::Parse(std::string_view bytes) {
  roaring_bitmap_t* parsed = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
  if (!parsed) {
    return std::nullopt;
  }
  MachineSet set;
  roaring_bitmap_free(set.bitmap_);
  set.bitmap_ = parsed;
  if (roaring_bitmap_portable_size_in_bytes(parsed) != bytes.size()) {
    return std::nullopt;
  }
  // As a view over one block (aligned as the library needs it); where that
  // cannot be had, as it was parsed.
  const std::size_t size = roaring_bitmap_frozen_size_in_bytes(parsed);
  std::unique_ptr<char, FreeBlock> block(
      static_cast<char*>(std::aligned_alloc(32, (size + 31) / 32 * 32)));
  if (block) {
    roaring_bitmap_frozen_serialize(parsed, block.get());
    if (const roaring_bitmap_t* view = roaring_bitmap_frozen_view(block.get(), size)) {
      roaring_bitmap_free(parsed);
      set.bitmap_ = nullptr;
      set.view_ = view;
      set.block_ = std::move(block);
    }
  }
  return set;
}

std::uint64_t MachineSet::CountUnion(const std::vector<const MachineSet*>& sets) {
  if (sets.empty()) {
    return 0;
  }
  if (sets.size() == 1) {
    return sets.front()->Count();
  }
  std::vector<const roaring_bitmap_t*> bitmaps;
  bitmaps.reserve(sets.size());
  for (const MachineSet* s : sets) {
    bitmaps.push_back(s->Bits());
  }
  roaring_bitmap_t* all = roaring_bitmap_or_many(bitmaps.size(), bitmaps.data());
  if (!all) {
    throw std::bad_alloc();
  }
  const std::uint64_t n = roaring_bitmap_get_cardinality(all);
  roaring_bitmap_free(all);
  return n;
}

// --- Blobs in statements -----------------------------------------------------

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Each byte's value as a hex digit; -1 for a byte that is not one.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 10; ++i) {
    values['0' + i] = static_cast<std::int8_t>(i);
  }
  for (int i = 0; i < 6; ++i) {
    values['a' + i] = values['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return values;
}();
}  // namespace

std::string BlobParam(SqlDialect dialect, std::string_view bytes) {
  if (dialect == SqlDialect::kSqlite) {
    return std::string(bytes);  // bound with its length, then CAST AS BLOB
  }
  // PostgreSQL's hexadecimal text form of a bytea: the bytes 0x0A 0xFF become \x0aff, two
  // characters of prefix and two for each byte.
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be signed; without this cast a byte from 0x80 up would shift to a negative
    // index into kHex.
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Goes with BlobParam for the same dialect: the value is passed as text, and this cast turns it
// back into bytes inside the statement.
std::string BlobCast(SqlDialect dialect, int param) {
  return "CAST($" + std::to_string(param) +
         (dialect == SqlDialect::kSqlite ? " AS BLOB)" : " AS BYTEA)");
}

std::optional<std::string> BlobCell(SqlDialect dialect, std::string_view cell) {
  if (dialect == SqlDialect::kSqlite) {
    return std::string(cell);
  }
  if (!cell.starts_with("\\x") || cell.size() % 2 != 0) {
    return std::nullopt;
  }
  // A report reads megabytes of these: one table look-up a digit, and one
  // check at the end (a digit that is none sets the sign bit).
  std::string out(cell.size() / 2 - 1, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(cell.data()) + 2;
  int none = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = kHexValues[in[2 * i]];
    const int lo = kHexValues[in[2 * i + 1]];
    none |= hi | lo;
    out[i] = static_cast<char>(static_cast<unsigned>(hi) << 4 | static_cast<unsigned>(lo));
  }
  if (none < 0) {
    return std::nullopt;
  }
  return out;
}

SqlDialect DialectOf(const Store& store) {
  // Any backend name other than "sqlite" is taken for PostgreSQL.
  return store.Backend() == "sqlite" ? SqlDialect::kSqlite : SqlDialect::kPostgres;
}

namespace {

using Params = std::vector<std::optional<std::string>>;

// NULL reads as 0, so a caller that must tell the two apart tests the cell first, as
// GroupReader::Rows does for the machine number. Text that is not an integer throws.
std::int64_t Int(const std::optional<std::string_view>& cell) {
  if (!cell) {
    return 0;
  }
  const auto v = ParseInteger(*cell);
  if (!v) {
    throw StoreError("unexpected value in a machine row");
  }
  return *v;
}

std::uint32_t MachineNumber(std::int64_t n) {
  // The bitmaps hold 32-bit values. A plain cast would wrap a larger number onto some other
  // machine and quietly lower the count.
  if (n < 0 || n > 0xFFFFFFFFLL) {
    throw StoreError("a machine number beyond 32 bits");
  }
  return static_cast<std::uint32_t>(n);
}

// A period of `rollup` as a statement parameter, and back from a cell.
std::string PeriodParam(const MachineRollup& rollup, std::int64_t period) {
  return rollup.hourly ? std::to_string(period) : FormatDay(period);
}
// The placeholder that suits PeriodParam: an hour is passed as decimal text and cast to a number,
// while a day is compared in the text form FormatDay gives it.
std::string PeriodSql(const MachineRollup& rollup, int param) {
  const std::string p = "$" + std::to_string(param);
  return rollup.hourly ? "CAST(" + p + " AS BIGINT)" : p;
}
std::optional<std::int64_t> ParsePeriod(const MachineRollup& rollup,
                                        const std::optional<std::string_view>& cell) {
  if (!cell) {
    // NULL and unreadable text both end as nullopt. SealedThrough takes that as nothing folded,
    // while the row readers throw.
    return std::nullopt;
  }
  return rollup.hourly ? ParseInteger(*cell) : ParseDay(*cell);
}

// The folding mark of `rollup` as stored (text), and the last period it
// says is folded; nullopt for none. `for_update`: its row locked for the
// rest of the transaction, where it is to be moved or relied on (PostgreSQL:
// SQLite writes one transaction at a time).
std::string Mark(const SqlRun& run, const MachineRollup& rollup, bool for_update = false) {
  std::string mark;
  run(std::string("SELECT ") + rollup.period + " FROM " + rollup.sealed +
          (for_update ? " FOR UPDATE" : ""),
      {}, [&](SqlCells c) { mark = std::string(c[0].value_or("")); });
  return mark;
}
std::optional<std::int64_t> SealedPeriod(const MachineRollup& rollup, std::string_view mark) {
  const std::optional<std::int64_t> period = ParsePeriod(rollup, mark);
  if (period && rollup.hourly && *period < 0) {
    return std::nullopt;
  }
  return period;
}

std::optional<std::int64_t> SealedThrough(const SqlRun& run, const MachineRollup& rollup) {
  return SealedPeriod(rollup, Mark(run, rollup));
}

// A set of machines as a bitmaps table holds it.
// The same, read as its bytes (kBinaryCells).
MachineSet SetBytes(const MachineRollup& rollup, const std::optional<std::string_view>& bytes) {
  std::optional<MachineSet> set = bytes ? MachineSet::Parse(*bytes) : std::nullopt;
  if (!set) {
    throw StoreError(std::string("unexpected value in a ") + rollup.bitmaps + " row");
  }
  return std::move(*set);
}
MachineSet SetCell(SqlDialect dialect,
                   const MachineRollup& rollup,
                   const std::optional<std::string_view>& cell) {
  const auto bytes = cell ? BlobCell(dialect, *cell) : std::nullopt;
  return SetBytes(rollup, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
}

// Expects the cells after the period, in the order stand, build_id, revision_id, event_id, tag;
// every query that feeds it must select them so. The period comes separately because the caller
// may have turned an hour into its day.
GroupKey KeyOf(std::int64_t period, SqlCells c) {
  return {period, Int(c[0]), Int(c[1]), Int(c[2]), Int(c[3]), Int(c[4])};
}

// A row's machine number, looked up by its own index probe (a join may be
// planned as a scan of the whole dictionary, for a few rows).
constexpr const char* kLookUp =
    "(SELECT m.machine FROM machine_ids m WHERE m.user_id2 = d.user_id2)";

// A read of `rollup`'s rows (as `d`, the WHERE to follow): a row's period
// and group, then its machine's two cells: its number and its user_id2. An
// hour's row that was given its number already has it: no probe into a
// dictionary of millions, whose pages a new process reads cold.
std::string SelectRows(const MachineRollup& rollup) {
  return std::string("SELECT d.") + rollup.period +
         ", d.stand, d.build_id, d.revision_id, d.event_id, d.tag, " +
         (rollup.hourly ? std::string("COALESCE(d.machine, ") + kLookUp + ")" : kLookUp) +
         ", d.user_id2 FROM " + rollup.rows + " d";
}

// A row's machine from those cells: its number, or, when it has none yet, one
// of `unnumbered`'s, counted down from the top of the range, far from the
// dense numbers.
std::uint32_t RowMachine(const std::optional<std::string_view>& number,
                         const std::optional<std::string_view>& user_id2,
                         std::unordered_map<std::int64_t, std::uint32_t>& unnumbered) {
  if (number) {
    return MachineNumber(Int(number));
  }
  const auto [it, added] = unnumbered.try_emplace(
      Int(user_id2), static_cast<std::uint32_t>(0xFFFFFFFFu - unnumbered.size()));
  return it->second;
}

}  // namespace

namespace {

// What every one of `futures` gives, in their order, once all have ended:
// threads that read what the caller holds are all waited for before the
// first failure is thrown, `failure` (one before them) first.
template <typename T>
std::vector<T> AllOf(std::vector<std::future<T>>& futures, std::exception_ptr failure = {}) {
  std::vector<T> results;
  results.reserve(futures.size());
  for (auto& f : futures) {
    try {
      results.push_back(f.get());
    } catch (...) {
      if (!failure) {
        failure = std::current_exception();
      }
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return results;
}

// Bitmaps handed to a thread to parse, at most.
constexpr std::size_t kBitmapsAThread = 256;

// Groups read from bitmaps and rows into one map. A machine without a
// number yet (it failed only in periods not folded) gets one for this read
// alone, counted down from the top of the range, far from the dense
// numbers, the same in every rollup read.
class GroupReader {
 public:
  GroupReader(const SqlRun& run, const report::Filter& filter)
      : run_(run), filter_(ReportReads::FilterParams(filter)) {}

  // The periods `since` to `until` of `rollup`: the folded ones from their
  // bitmaps, the others from their rows. `by_day`: hours are kept under
  // their day.
  void Read(const MachineRollup& rollup, std::int64_t since, std::int64_t until, bool by_day) {
    const std::optional<std::int64_t> sealed = SealedThrough(run_, rollup);
    // With a mark of 12, periods 10 to 14 are read as bitmaps for 10 to 12 and rows for 13 and 14.
    // With a mark of 20 the bitmaps cover all five, and the row range, 21 to 14, is empty.
    if (sealed && *sealed >= since) {
      Bitmaps(rollup, since, std::min(until, *sealed), by_day);
    }
    Rows(rollup, sealed ? std::max(since, *sealed + 1) : since, until, by_day);
  }

  // The bitmaps are read here and parsed meanwhile, a batch of them a
  // thread (most of a large report's reading), to be merged by Take.
  void Bitmaps(const MachineRollup& rollup, std::int64_t since, std::int64_t until, bool by_day) {
    if (since > until) {
      return;
    }
    using Batch = std::vector<std::pair<GroupKey, std::string>>;
    auto batch = std::make_shared<Batch>();
    const auto parse = [&] {
      parsing_.push_back(std::async(std::launch::async, [read = std::move(batch), &rollup] {
        std::vector<std::pair<GroupKey, MachineSet>> sets;
        sets.reserve(read->size());
        for (const auto& [key, bytes] : *read) {
          sets.emplace_back(key, SetBytes(rollup, bytes));
        }
        return sets;
      }));
      batch = std::make_shared<Batch>();
    };
    const std::string period = rollup.period;
    // Megabytes of bitmaps: as they are stored, not as hex (kBinaryCells).
    run_(std::string(kBinaryCells) + "SELECT CAST(" + period +
             " AS TEXT), CAST(stand AS TEXT), CAST(build_id AS TEXT),"
             " CAST(revision_id AS TEXT), CAST(event_id AS TEXT), CAST(tag AS TEXT), machines"
             " FROM " +
             rollup.bitmaps + " WHERE " + period + " >= " + PeriodSql(rollup, 1) + " AND " +
             period + " <= " + PeriodSql(rollup, 2) + ReportReads::FilterSql(""),
         Params(rollup, since, until), [&](SqlCells c) {
           const auto at = ParsePeriod(rollup, c[0]);
           if (!at || !c[6]) {
             throw StoreError(std::string("unexpected value in a ") + rollup.bitmaps + " row");
           }
           batch->emplace_back(KeyOf(by_day ? *at / 24 : *at, c.subspan(1)), std::string(*c[6]));
           if (batch->size() == kBitmapsAThread) {
             parse();
           }
         });
    if (!batch->empty()) {
      parse();
    }
  }

  void Rows(const MachineRollup& rollup, std::int64_t since, std::int64_t until, bool by_day) {
    if (since > until) {
      return;
    }
    const std::string period = rollup.period;
    run_(SelectRows(rollup) + " WHERE d." + period + " >= " + PeriodSql(rollup, 1) + " AND d." +
             period + " <= " + PeriodSql(rollup, 2) + ReportReads::FilterSql("d."),
         Params(rollup, since, until), [&](SqlCells c) {
           const auto at = ParsePeriod(rollup, c[0]);
           if (!at) {
             throw StoreError(std::string("unexpected value in a ") + rollup.rows + " row");
           }
           const std::uint32_t machine = RowMachine(c[6], c[7], unnumbered_);
           // Rows mostly come in key order: a group's rows one after another.
           const GroupKey key = KeyOf(by_day ? *at / 24 : *at, c.subspan(1));
           if (!last_ || last_->first != key) {
             last_ = &*groups_.try_emplace(key).first;
           }
           last_->second.Add(machine);
         });
    last_ = nullptr;
  }

  // Every group read, once the bitmaps are parsed.
  std::map<GroupKey, MachineSet> Take() && {
    for (auto& parsed : AllOf(parsing_)) {
      for (auto& [key, set] : parsed) {
        if (const auto [it, added] = groups_.try_emplace(key, std::move(set)); !added) {
          it->second.AddAll(set);
        }
      }
    }
    return std::move(groups_);
  }

 private:
  // The two bounds are $1 and $2 and the filter's values follow, so a query must place its period
  // conditions before the text of FilterSql.
  std::vector<std::optional<std::string>> Params(const MachineRollup& rollup,
                                                 std::int64_t from,
                                                 std::int64_t to) const {
    std::vector<std::optional<std::string>> p = {PeriodParam(rollup, from),
                                                 PeriodParam(rollup, to)};
    p.insert(p.end(), filter_.begin(), filter_.end());
    return p;
  }

  const SqlRun& run_;
  std::vector<std::string> filter_;
  std::unordered_map<std::int64_t, std::uint32_t> unnumbered_;
  std::map<GroupKey, MachineSet> groups_;
  std::pair<const GroupKey, MachineSet>* last_ = nullptr;  // the group of the row before
  std::vector<std::future<std::vector<std::pair<GroupKey, MachineSet>>>> parsing_;
};

// The first day whose machines the hourly rollup holds whole, to read a day
// not folded from its hours (most of them folded) rather than its rows: only
// today and yesterday, which no pruning of hours reaches, and only from the
// hour since which every batch has written hourly machines.
std::int64_t WholeHoursFromDay(const SqlRun& run) {
  std::int64_t from_hour = 0;
  run("SELECT hour FROM hourly_machines_whole", {}, [&](SqlCells c) { from_hour = Int(c[0]); });
  // Rounds up to the first day that starts no earlier than the hour: hour 48 gives day 2, but hour
  // 49 gives day 3, because day 2 then lacks its first hour. Without a row the hour stays 0 and
  // yesterday decides.
  return std::max(DayOfMicros(NowMicros()) - 1, (from_hour + 23) / 24);
}

}  // namespace

std::map<GroupKey, MachineSet> LoadMachineGroups(const SqlRun& run,
                                                 const MachineRollup& rollup,
                                                 std::int64_t since,
                                                 std::int64_t until,
                                                 const report::Filter& filter) {
  GroupReader reader(run, filter);
  if (since > until) {
    return std::move(reader).Take();
  }
  if (rollup.hourly) {
    reader.Read(rollup, since, until, false);
    return std::move(reader).Take();
  }
  // Days: the folded ones from their bitmaps; of the others (today, mostly)
  // those the hours hold whole from the hours (folded but for the last), the
  // rest from their rows.
  const std::optional<std::int64_t> sealed = SealedThrough(run, rollup);
  if (sealed && *sealed >= since) {
    reader.Bitmaps(rollup, since, std::min(until, *sealed), false);
  }
  const std::int64_t rows_from = sealed ? std::max(since, *sealed + 1) : since;
  const std::int64_t hours_from = std::max(rows_from, WholeHoursFromDay(run));
  reader.Rows(rollup, rows_from, std::min(until, hours_from - 1), false);
  if (hours_from <= until) {
    reader.Read(kHourlyMachines, hours_from * 24, until * 24 + 23, true);
  }
  return std::move(reader).Take();
}

namespace {

// Changed groups read one statement each up to this many; more, and the
// periods are read whole in one.
constexpr std::size_t kGroupReads = 32;

}  // namespace

std::int64_t ReadOpenPeriods(const SqlRun& run,
                             const MachineRollup& rollup,
                             std::int64_t since,
                             std::int64_t until,
                             OpenPeriods& open) {
  const std::pair marks{Mark(run, kDailyMachines), Mark(run, kHourlyMachines)};
  if (open.marks != marks) {
    open = OpenPeriods();
    open.marks = marks;
  }
  const std::optional<std::int64_t> sealed =
      SealedPeriod(rollup, rollup.hourly ? marks.second : marks.first);
  const std::int64_t from = sealed ? std::max(since, *sealed + 1) : since;
  std::erase_if(open.events, [&](const auto& e) { return e.first.period < from; });
  std::erase_if(open.groups, [&](const auto& g) { return g.first.period < from; });
  if (from > until) {
    return from;
  }
  const std::string period = rollup.period;
  const std::string in_range = " WHERE d." + period + " >= " + PeriodSql(rollup, 1) + " AND d." +
                               period + " <= " + PeriodSql(rollup, 2);
  const std::vector<std::optional<std::string>> range = {PeriodParam(rollup, from),
                                                         PeriodParam(rollup, until)};
  std::map<GroupKey, std::int64_t> events;
  const auto key = [&](SqlCells c) {
    const auto at = ParsePeriod(rollup, c[0]);
    if (!at) {
      throw StoreError(std::string("unexpected value in a ") + rollup.counts + " row");
    }
    return KeyOf(*at, c.subspan(1));
  };
  run("SELECT d." + period +
          ", d.stand, d.build_id, d.revision_id, d.event_id, d.tag, d.events FROM " +
          rollup.counts + " d" + in_range,
      range, [&](SqlCells c) { events.emplace(key(c), Int(c[6])); });
  // Groups gone (none should be: a counted group keeps its events) and
  // groups whose events moved.
  const auto within = [&](const GroupKey& g) { return g.period >= from && g.period <= until; };
  for (auto it = open.events.begin(); it != open.events.end();) {
    if (within(it->first) && !events.contains(it->first)) {
      open.groups.erase(it->first);
      it = open.events.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<GroupKey> moved;
  for (const auto& [g, n] : events) {
    const auto it = open.events.find(g);
    if (it == open.events.end() || it->second != n) {
      moved.push_back(g);
    }
  }
  if (moved.empty()) {
    return from;
  }
  const std::string select = SelectRows(rollup);
  // A machine kept without a number that has one now (NumberOpenHours) would
  // be two machines in a union of groups read before and after: everything
  // is read again.
  bool renumbered = false;
  const auto add = [&](SqlCells c) {
    if (c[6] && !open.unnumbered.empty() && open.unnumbered.contains(Int(c[7]))) {
      renumbered = true;
    }
    open.groups[key(c)].Add(RowMachine(c[6], c[7], open.unnumbered));
  };
  if (moved.size() > kGroupReads) {
    std::erase_if(open.groups, [&](const auto& g) { return within(g.first); });
    run(select + in_range, range, add);
  } else {
    for (const GroupKey& g : moved) {
      open.groups.erase(g);
      run(select + " WHERE d." + period + " = " + PeriodSql(rollup, 1) +
              " AND d.stand = CAST($2 AS BIGINT) AND d.build_id = CAST($3 AS BIGINT)"
              " AND d.revision_id = CAST($4 AS BIGINT) AND d.event_id = CAST($5 AS BIGINT)"
              " AND d.tag = CAST($6 AS BIGINT)",
          {PeriodParam(rollup, g.period), std::to_string(g.stand), std::to_string(g.build_id),
           std::to_string(g.revision_id), std::to_string(g.event_id), std::to_string(g.tag)},
          add);
    }
  }
  if (renumbered) {
    open = OpenPeriods();
    return ReadOpenPeriods(run, rollup, since, until, open);
  }
  for (const GroupKey& g : moved) {
    open.events[g] = events.at(g);
  }
  return from;
}

std::map<DayFigure, std::uint64_t> DayFigures(const std::map<GroupKey, MachineSet>& groups,
                                              const std::set<std::int64_t>& skip) {
  const auto counted = [&](const GroupKey& g) { return !skip.contains(g.period); };
  using F = DayFigure;
  std::map<F, std::uint64_t> out = Distinct<F>(
      groups, [](const GroupKey& g) { return F{.day = g.period, .kind = F::kAll}; }, counted);
  out.merge(Distinct<F>(
      groups, [](const GroupKey& g) { return F{.day = g.period, .kind = F::kOther}; },
      [&](const GroupKey& g) { return counted(g) && !IsFailedStart(g); }));
  out.merge(Distinct<F>(
      groups,
      [](const GroupKey& g) {
        return F{.day = g.period, .kind = F::kEvent, .event_id = g.event_id};
      },
      counted));
  out.merge(Distinct<F>(
      groups,
      [](const GroupKey& g) {
        return F{.day = g.period,
                 .kind = F::kBuild,
                 .build_id = g.build_id,
                 .revision_id = g.revision_id};
      },
      counted));
  return out;
}

namespace {

// The stored figures of the folded days `since` to `until`.
std::map<DayFigure, std::uint64_t> StoredDayFigures(const SqlRun& run,
                                                    std::int64_t since,
                                                    std::int64_t until) {
  std::map<DayFigure, std::uint64_t> out;
  const std::optional<std::int64_t> sealed = SealedThrough(run, kDailyMachines);
  if (!sealed || *sealed < since) {
    return out;
  }
  run("SELECT day, kind, build_id, revision_id, event_id, machines FROM daily_distinct"
      " WHERE day >= $1 AND day <= $2",
      {FormatDay(since), FormatDay(std::min(until, *sealed))}, [&](SqlCells c) {
        const auto day = c[0] ? ParseDay(*c[0]) : std::nullopt;
        const std::int64_t kind = Int(c[1]);
        const std::int64_t machines = Int(c[5]);
        if (!day || kind < DayFigure::kAll || kind > DayFigure::kBuild || machines < 0) {
          throw StoreError("unexpected value in a daily_distinct row");
        }
        out.emplace(DayFigure{*day, kind, Int(c[2]), Int(c[3]), Int(c[4])},
                    static_cast<std::uint64_t>(machines));
      });
  return out;
}

}  // namespace

void ReadMachineFigures(const SqlRun& run,
                        const report::Selection& selection,
                        ReportReads& reads) {
  using R = ReportReads;
  const report::Range range = selection.range;
  const report::Range previous = report::PreviousRange(range);
  std::int64_t from = std::min(previous.since, range.since);
  if (const auto first = reads.EarliestBuildDay()) {
    from = std::min(from, *first);
  }
  const auto groups =
      LoadMachineGroups(run, kDailyMachines, from, range.until, selection.filter);

  // Rows as the reads give them: decimal cells.
  std::vector<std::string_view> cells;
  const auto add = [&](std::size_t read, const std::vector<std::string>& values) {
    cells.assign(values.begin(), values.end());
    reads.Add(read, cells);
  };
  const auto n = [](auto v) { return std::to_string(v); };
  const auto in = [](const report::Range& r) {
    return [r](const GroupKey& g) { return g.period >= r.since && g.period <= r.until; };
  };
  const auto all = [](const GroupKey&) { return 0; };
  const auto one = [&](auto keep) {
    const auto m = Distinct<int>(groups, all, keep);
    return m.empty() ? std::uint64_t{0} : m.begin()->second;
  };
  const auto within = in(range);
  const auto failed = [&](const GroupKey& g) {
    return within(g) && g.event_id == report::kEventStartFailed;
  };
  using Build = std::pair<std::int64_t, std::int64_t>;
  const auto build = [](const GroupKey& g) { return Build{g.build_id, g.revision_id}; };
  std::map<Build, std::uint64_t> builds;

  // The range-wide figures: each a union of most of the bitmaps read, and
  // none depending on another, so that they are counted side by side, each
  // part's rows handed on in the order of the parts.
  using Rows = std::vector<std::pair<std::size_t, std::vector<std::string>>>;
  // The rows of `read` from Distinct's counts: the key's cells (an integer,
  // or a pair or tuple of them), then the machines.
  const auto rows_of = [&](std::size_t read, const auto& counts, Rows rows = {}) {
    for (const auto& [k, m] : counts) {
      std::vector<std::string> values;
      if constexpr (std::is_integral_v<std::decay_t<decltype(k)>>) {
        values = {n(k)};
      } else {
        values = std::apply([&](auto... v) { return std::vector<std::string>{n(v)...}; }, k);
      }
      values.push_back(n(m));
      rows.push_back({read, std::move(values)});
    }
    return rows;
  };
  const auto headline = [&](const report::Range& r, std::size_t total, std::size_t starts) {
    const auto within = in(r);
    return Rows{
        {total, {n(one(within))}},
        {starts, {n(one([&](const GroupKey& g) { return within(g) && IsFailedStart(g); }))}}};
  };
  const auto rest = [&](const report::Range& r, std::size_t other, std::size_t by_event) {
    const auto within = in(r);
    return rows_of(
        by_event,
        Distinct<std::int64_t>(groups, [](const GroupKey& g) { return g.event_id; }, within),
        {{other, {n(one([&](const GroupKey& g) { return within(g) && !IsFailedStart(g); }))}}});
  };
  const std::vector<std::function<Rows()>> parts = {
      [&] { return headline(range, R::kTotalMachines, R::kStartsMachines); },
      [&] { return rest(range, R::kOtherMachines, R::kEventMachines); },
      [&] {
        Rows rows = headline(previous, R::kPreviousTotalMachines, R::kPreviousStartsMachines);
        for (auto& row : rest(previous, R::kPreviousOtherMachines, R::kPreviousEventMachines)) {
          rows.push_back(std::move(row));
        }
        return rows;
      },
      [&] {
        return rows_of(R::kCodeMachines, Distinct<std::int64_t>(
                                             groups, [](const GroupKey& g) { return g.tag; }, failed));
      },
      [&] {
        builds = Distinct<Build>(groups, build, within);
        return rows_of(R::kBuildMachines, builds);
      },
      [&] {
        return rows_of(R::kStandMachines,
                       Distinct<std::int64_t>(
                           groups, [](const GroupKey& g) { return g.stand; }, within));
      },
      [&] {
        return rows_of(R::kBuildCodeMachines,
                       Distinct<std::tuple<std::int64_t, std::int64_t, std::int64_t>>(
                           groups,
                           [](const GroupKey& g) {
                             return std::tuple{g.build_id, g.revision_id, g.tag};
                           },
                           failed));
      },
  };
  std::vector<std::future<Rows>> counted;
  for (const auto& part : parts) {
    counted.push_back(std::async(std::launch::async, part));
  }

  // Meanwhile, the day-level figures: a folded day's as stored (unless
  // filtered: the figures are of all its groups), the other days' counted
  // here.
  std::map<DayFigure, std::uint64_t> days;
  std::set<std::int64_t> stored;
  std::exception_ptr failure;
  try {
    if (selection.filter.Empty()) {
      days = StoredDayFigures(run, from, range.until);
      for (const auto& [f, m] : days) {
        stored.insert(f.day);
      }
    }
    days.merge(DayFigures(groups, stored));
  } catch (...) {
    failure = std::current_exception();
  }
  // Every part waited for before anything is handed on or thrown: they
  // read `groups`.
  for (const Rows& rows : AllOf(counted, failure)) {
    for (const auto& [read, values] : rows) {
      add(read, values);
    }
  }
  // The builds shown (those that sent anything in the range), each day of
  // theirs up to the range's end.
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::uint64_t> build_days;
  for (const auto& [f, m] : days) {
    const bool in_range = f.day >= range.since && f.day <= range.until;
    switch (f.kind) {
      case DayFigure::kAll:
        if (in_range) {
          add(R::kDayMachines, {FormatDay(f.day), n(m)});
        }
        break;
      case DayFigure::kOther:
        if (in_range) {
          add(R::kDayOtherMachines, {FormatDay(f.day), n(m)});
        }
        break;
      case DayFigure::kEvent:
        if (in_range) {
          add(R::kDayEventMachines, {FormatDay(f.day), n(f.event_id), n(m)});
        }
        break;
      default:
        if (f.day <= range.until && builds.contains(Build{f.build_id, f.revision_id})) {
          build_days.emplace(std::tuple{f.build_id, f.revision_id, f.day}, m);
        }
    }
  }
  for (const auto& [k, m] : build_days) {
    add(R::kBuildDayMachines,
        {n(std::get<0>(k)), n(std::get<1>(k)), FormatDay(std::get<2>(k)), n(m)});
  }
}

// --- Folding ---------------------------------------------------------------------

namespace {

// PostgreSQL advisory lock key of the sealer ("TWKS").
constexpr const char* kSealLock = "1414941523";
// Machines numbered per transaction.
constexpr int kNumberChunk = 20000;
// And of the open hours, which ingestion writes to meanwhile: shorter
// transactions, so that a batch waits less for one.
constexpr int kOpenNumberChunk = 2000;
// The open hours' rows numbered at most in a pass: beyond that, ingestion
// outruns the numbering, and the rest waits for the next pass or the hour's
// folding, read by look-ups meanwhile.
constexpr std::int64_t kOpenNumberRows = 60000;

// Returns at once instead of waiting when another holds the lock. The advisory lock belongs to the
// database session, not to the transaction, so it outlasts this Transact and is held until Unlock
// or the end of the session. SQLite takes no lock and always reports success.
bool TryLock(Store& store, SqlDialect dialect) {
  if (dialect != SqlDialect::kPostgres) {
    return true;
  }
  bool held = false;
  store.Transact(true, [&](const SqlRun& run) {
    run(std::string("SELECT pg_try_advisory_lock(") + kSealLock + ")", {},
        [&](SqlCells c) { held = c[0] && *c[0] == "t"; });
  });
  return held;
}

// PostgreSQL releases such a lock only for the session that took it, so this has to run on the
// same connection as TryLock.
void Unlock(Store& store, SqlDialect dialect) {
  if (dialect == SqlDialect::kPostgres) {
    store.Transact(true, [&](const SqlRun& run) {
      run(std::string("SELECT pg_advisory_unlock(") + kSealLock + ")", {}, [](SqlCells) {});
    });
  }
}

// What `body` returns, run holding the sealer's lock (released also when it
// throws); 0 when another collector holds it.
int UnderSealLock(Store& store, SqlDialect dialect, const std::function<int()>& body) {
  if (!TryLock(store, dialect)) {
    return 0;
  }
  int done = 0;
  try {
    done = body();
  } catch (...) {
    try {
      Unlock(store, dialect);
    } catch (const StoreError&) {
    }
    throw;
  }
  Unlock(store, dialect);
  return done;
}

// Gives every machine of the rows `rows` ("FROM <rows> d WHERE ...", its
// parameters `params`) a number, and `day` (a parameter, "$N") as its last
// day.
void GiveNumbers(const SqlRun& run,
                 const std::string& rows,
                 const std::string& day,
                 const std::vector<std::optional<std::string>>& params) {
  run("UPDATE machine_ids SET last_day = " + day + " WHERE last_day < " + day +
          " AND user_id2 IN (SELECT d.user_id2" + rows + ")",
      params, [](SqlCells) {});
  // New machines numbered in the order of their groups (one in several: by
  // the least of each column), so that a group's machines have neighbouring
  // numbers and its bitmaps stay small.
  run("INSERT INTO machine_ids (user_id2, last_day) SELECT d.user_id2, " + day + rows +
          " AND NOT EXISTS (SELECT 1 FROM machine_ids m WHERE m.user_id2 = d.user_id2)"
          " GROUP BY d.user_id2 ORDER BY MIN(d.stand), MIN(d.build_id), MIN(d.revision_id),"
          " MIN(d.event_id), MIN(d.tag), d.user_id2",
      params, [](SqlCells) {});
}

// Gives every machine of `period` a number, and the period's day as its
// last day.
void NumberMachines(Store& store, const MachineRollup& rollup, std::int64_t period) {
  const std::string at = PeriodParam(rollup, period);
  const std::string day = FormatDay(rollup.hourly ? period / 24 : period);
  const std::string where = std::string(" WHERE ") + rollup.period + " = " + PeriodSql(rollup, 1);
  std::optional<std::string> after = std::to_string(INT64_MIN);
  while (after) {
    store.Transact(true, [&](const SqlRun& run) {
      std::optional<std::string> upto;
      run(std::string("SELECT MAX(user_id2) FROM (SELECT DISTINCT user_id2 FROM ") + rollup.rows +
              where + " AND user_id2 > CAST($2 AS BIGINT) ORDER BY user_id2 LIMIT " +
              std::to_string(kNumberChunk) + ") x",
          {at, after}, [&](SqlCells c) {
            if (c[0]) {
              upto = std::string(*c[0]);
            }
          });
      if (!upto) {
        after.reset();
        return;
      }
      const std::string chunk = std::string(" FROM ") + rollup.rows + " d WHERE d." +
                                rollup.period + " = " + PeriodSql(rollup, 1) +
                                " AND d.user_id2 > CAST($2 AS BIGINT)"
                                " AND d.user_id2 <= CAST($3 AS BIGINT)";
      GiveNumbers(run, chunk, "$4", {at, after, upto, day});
      after = upto;
    });
  }
}

// Numbers the machines of the open hour `hour` whose rows have none, and
// writes each row's number into it: kOpenNumberChunk rows a transaction, in
// the order of the rows' key, so that each transaction seeks to its own rows
// and reads no others (ingestion writes to the same hour meanwhile). After
// each transaction it pauses as long as the transaction took, so that
// ingestion has the store at least half the time (SQLite has one writer at a
// time), and it ends once `budget` rows are numbered, or `stopping` says so.
void NumberOpenHour(Store& store,
                    std::int64_t hour,
                    std::int64_t& budget,
                    const std::function<bool()>& stopping) {
  constexpr const char* kKey = "(stand, build_id, revision_id, event_id, tag, user_id2)";
  using Params = std::vector<std::optional<std::string>>;
  std::optional<std::vector<std::string>> after;  // the key of the last row numbered
  bool done = false;
  while (!done && budget > 0 && !(stopping && stopping())) {
    const auto start = std::chrono::steady_clock::now();
    store.Transact(true, [&](const SqlRun& run) {
      // The rows of this chunk: after the last key, up to the chunk's last.
      Params params = {std::to_string(hour)};
      const auto bound = [&](const char* op, const std::vector<std::string>& key) {
        std::string sql = std::string(" AND ") + kKey + " " + op + " (";
        for (std::size_t i = 0; i < key.size(); ++i) {
          params.push_back(key[i]);
          sql += (i ? ", CAST($" : "CAST($") + std::to_string(params.size()) + " AS BIGINT)";
        }
        return sql + ")";
      };
      std::string where = " WHERE hour = CAST($1 AS BIGINT) AND machine IS NULL";
      if (after) {
        where += bound(">", *after);
      }
      std::optional<std::vector<std::string>> last;
      std::int64_t rows_read = 0;
      run("SELECT stand, build_id, revision_id, event_id, tag, user_id2 FROM hourly_machines" +
              where + " ORDER BY stand, build_id, revision_id, event_id, tag, user_id2" +
              " LIMIT " + std::to_string(kOpenNumberChunk),
          params, [&](SqlCells c) {
            if (++rows_read == kOpenNumberChunk) {
              std::vector<std::string> key;
              for (const auto& cell : c) {
                key.push_back(std::to_string(Int(cell)));
              }
              last = std::move(key);
            }
          });
      budget -= rows_read;
      if (last) {
        where += bound("<=", *last);
      } else {
        done = true;  // the rest of the hour's rows, fewer than a chunk
      }
      Params with_day = params;
      with_day.push_back(FormatDay(hour / 24));
      GiveNumbers(run, " FROM hourly_machines d" + where, "$" + std::to_string(with_day.size()),
                  with_day);
      run("UPDATE hourly_machines SET machine = (SELECT m.machine FROM machine_ids m"
          " WHERE m.user_id2 = hourly_machines.user_id2)" +
              where,
          params, [](SqlCells) {});
      after = std::move(last);
    });
    if (!done) {
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - start,
                                                        std::chrono::milliseconds(200)));
    }
  }
}

// The figures of the day `at` (its groups, `sets`) into daily_distinct.
void WriteDayFigures(const SqlRun& run,
                     const std::string& at,
                     const std::map<GroupKey, MachineSet>& sets) {
  for (const auto& [f, m] : DayFigures(sets)) {
    run("INSERT INTO daily_distinct (day, kind, build_id, revision_id, event_id, machines)"
        " VALUES ($1, CAST($2 AS INTEGER), CAST($3 AS BIGINT), CAST($4 AS BIGINT),"
        " CAST($5 AS INTEGER), CAST($6 AS BIGINT))",
        {at, std::to_string(f.kind), std::to_string(f.build_id), std::to_string(f.revision_id),
         std::to_string(f.event_id), std::to_string(m)},
        [](SqlCells) {});
  }
}

// Gives the oldest folded day without figures (folded before they were
// kept) its figures, from its bitmaps; false when there is none.
bool FillDayFigures(Store& store, SqlDialect dialect) {
  bool filled = false;
  store.Transact(true, [&](const SqlRun& run) {
    const std::string mark = Mark(run, kDailyMachines, dialect == SqlDialect::kPostgres);
    std::optional<std::int64_t> day;
    run("SELECT MIN(b.day) FROM daily_bitmaps b WHERE b.day <= $1 AND NOT EXISTS"
        " (SELECT 1 FROM daily_distinct f WHERE f.day = b.day)",
        {mark}, [&](SqlCells c) { day = c[0] ? ParseDay(*c[0]) : std::nullopt; });
    if (!day) {
      return;
    }
    const std::string at = FormatDay(*day);
    std::map<GroupKey, MachineSet> sets;
    run("SELECT stand, build_id, revision_id, event_id, tag, machines FROM daily_bitmaps"
        " WHERE day = $1",
        {at}, [&](SqlCells c) {
          sets.emplace(KeyOf(*day, c), SetCell(dialect, kDailyMachines, c[5]));
        });
    WriteDayFigures(run, at, sets);
    filled = true;
  });
  return filled;
}

// Folds `period` (after `sealed`, the last one folded); false when another
// has moved the mark meanwhile.
bool Fold(Store& store,
          SqlDialect dialect,
          const MachineRollup& rollup,
          const std::string& sealed,
          std::int64_t period) {
  NumberMachines(store, rollup, period);
  const std::string at = PeriodParam(rollup, period);
  std::map<GroupKey, MachineSet> sets;
  const auto key = [&](SqlCells c) { return KeyOf(period, c); };
  store.Transact(false, [&](const SqlRun& run) {
    run(std::string("SELECT d.stand, d.build_id, d.revision_id, d.event_id, d.tag, m.machine"
                    " FROM ") +
            rollup.rows + " d JOIN machine_ids m ON m.user_id2 = d.user_id2 WHERE d." +
            rollup.period + " = " + PeriodSql(rollup, 1),
        {at}, [&](SqlCells c) {
          sets[key(c)].Add(MachineNumber(Int(c[5])));
        });
    // Folded before (rows added since, ReopenFolded): its bitmaps hold the
    // machines whose rows retention may have taken since.
    run(std::string("SELECT stand, build_id, revision_id, event_id, tag, machines FROM ") +
            rollup.bitmaps + " WHERE " + rollup.period + " = " + PeriodSql(rollup, 1),
        {at}, [&](SqlCells c) {
          sets[key(c)].AddAll(SetCell(dialect, rollup, c[5]));
        });
  });
  bool folded = false;
  store.Transact(true, [&](const SqlRun& run) {
    if (Mark(run, rollup, dialect == SqlDialect::kPostgres) != sealed) {
      return;
    }
    run(std::string("DELETE FROM ") + rollup.bitmaps + " WHERE " + rollup.period + " = " +
            PeriodSql(rollup, 1),
        {at}, [](SqlCells) {});
    const std::string insert = std::string("INSERT INTO ") + rollup.bitmaps + " (" +
                               rollup.period +
                               ", stand, build_id, revision_id, event_id, tag, machines)"
                               " VALUES (" +
                               PeriodSql(rollup, 1) +
                               ", CAST($2 AS INTEGER), CAST($3 AS BIGINT), CAST($4 AS BIGINT),"
                               " CAST($5 AS INTEGER), CAST($6 AS BIGINT), " +
                               BlobCast(dialect, 7) + ")";
    for (const auto& [k, set] : sets) {
      run(insert,
          {at, std::to_string(k.stand), std::to_string(k.build_id), std::to_string(k.revision_id),
           std::to_string(k.event_id), std::to_string(k.tag), BlobParam(dialect, set.Serialize())},
          [](SqlCells) {});
    }
    if (!rollup.hourly) {
      run("DELETE FROM daily_distinct WHERE day = $1", {at}, [](SqlCells) {});
      WriteDayFigures(run, at, sets);
    }
    run(std::string("UPDATE ") + rollup.sealed + " SET " + rollup.period + " = " +
            PeriodSql(rollup, 1),
        {at}, [](SqlCells) {});
    folded = true;
  });
  return folded;
}

}  // namespace

int Seal(Store& store, const MachineRollup& rollup, std::int64_t now_us, int max_periods) {
  const SqlDialect dialect = DialectOf(store);
  // The last period that may be folded: over, and by the grace before now.
  const std::int64_t last = rollup.hourly ? UtcHour(now_us - kSealGraceUs) - 1
                                          : DayOfMicros(now_us - kSealGraceUs) - 1;
  const std::string period = rollup.period;
  return UnderSealLock(store, dialect, [&] {
    int folded = 0;
    while (folded < max_periods) {
      std::string sealed;
      std::optional<std::int64_t> next;
      store.Transact(false, [&](const SqlRun& run) {
        sealed = Mark(run, rollup);
        run("SELECT MIN(" + period + ") FROM " + rollup.rows + " WHERE " + period + " > " +
                PeriodSql(rollup, 1),
            {sealed}, [&](SqlCells c) { next = ParsePeriod(rollup, c[0]); });
      });
      if (!next || *next > last) {
        // Periods without machines up to the last one: nothing to fold.
        const auto through = ParsePeriod(rollup, sealed);
        if (!through || *through < last) {
          store.Transact(true, [&](const SqlRun& run) {
            run("UPDATE " + std::string(rollup.sealed) + " SET " + period + " = " +
                    PeriodSql(rollup, 1) + " WHERE " + period + " = " + PeriodSql(rollup, 2),
                {PeriodParam(rollup, last), sealed}, [](SqlCells) {});
          });
        }
        break;
      }
      if (!Fold(store, dialect, rollup, sealed, *next)) {
        break;
      }
      ++folded;
    }
    return folded;
  });
}

int SealDays(Store& store, std::int64_t now_us, int max_days) {
  return Seal(store, kDailyMachines, now_us, max_days);
}

int NumberOpenHours(Store& store, const std::function<bool()>& stopping) {
  return UnderSealLock(store, DialectOf(store), [&] {
    int numbered = 0;
    std::vector<std::int64_t> hours;
    store.Transact(false, [&](const SqlRun& run) {
      run("SELECT DISTINCT hour FROM hourly_machines WHERE hour > (SELECT hour FROM sealed_hours)"
          " AND machine IS NULL ORDER BY hour",
          {}, [&](SqlCells c) { hours.push_back(Int(c[0])); });
    });
    std::int64_t budget = kOpenNumberRows;
    for (const std::int64_t hour : hours) {
      if (budget <= 0 || (stopping && stopping())) {
        break;
      }
      NumberOpenHour(store, hour, budget, stopping);
      ++numbered;
    }
    return numbered;
  });
}

int FillFoldedDays(Store& store, int max_days) {
  const SqlDialect dialect = DialectOf(store);
  return UnderSealLock(store, dialect, [&] {
    int filled = 0;
    while (filled < max_days && FillDayFigures(store, dialect)) {
      ++filled;
    }
    return filled;
  });
}

int SealHours(Store& store, std::int64_t now_us, int max_hours) {
  return Seal(store, kHourlyMachines, now_us, max_hours);
}

Folded SealAll(Store& store, std::int64_t now_us, const std::function<bool()>& stopping) {
  const auto go_on = [&] { return !stopping || !stopping(); };
  Folded folded;
  while (go_on()) {
    const int n = SealDays(store, now_us, 1);
    if (n == 0) {
      break;
    }
    folded.days += n;
  }
  while (go_on()) {
    const int n = SealHours(store, now_us, 1);
    if (n == 0) {
      break;
    }
    folded.hours += n;
  }
  if (go_on()) {
    NumberOpenHours(store, stopping);
  }
  while (go_on() && FillFoldedDays(store, 1) != 0) {
  }
  return folded;
}

}  // namespace tarnwick::collector
