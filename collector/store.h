#pragma once
// Where events are kept: one small interface, with a back end for SQLite
// (store_sqlite.cpp) and one for PostgreSQL (store_pg.cpp). Both keep the same
// versioned schema (schema.h): one row per event, and daily and hourly
// rollups written in the same transaction, so that reports never scan raw
// events. A store of an older version is brought to the current one by the
// schema's numbered steps (Migrate); one of a newer version is refused.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "collector/event.h"
#include "collector/report.h"

namespace tarnwick::collector {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An event of a batch that the store itself refused (a value it cannot hold,
// a rule of its own): its index in the batch and the store's one-line reason.
struct RefusedEvent {
  std::size_t index = 0;
  std::string reason;
  bool operator==(const RefusedEvent&) const = default;
};

// How OpenStore finds the store: only `serve` (and `import`) creates one, and only `serve`
// and `migrate` change its schema.
enum class OpenMode {
  kExisting,   // must exist at this collector's version; nothing is written by opening
  kCreate,     // made where there is none; an older schema is migrated
  kNoMigrate,  // made where there is none; an older schema is refused
  kMigrate,    // must exist; an older schema is left for Migrate()
};

// A row of a statement run through Store::Transact: each cell as text (an
// integer in decimal), nullopt for NULL; valid during the call it is given to.
using SqlCells = std::span<const std::optional<std::string_view>>;
// Runs one statement of the transaction: its parameters $1, $2, ... as text
// (nullopt: NULL; CAST them where SQL needs a type), each result row handed
// to `row`. Throws StoreError.
// A statement that begins with this has its cells in the database's own
// binary form where a text form differs: for PostgreSQL's bytea, the bytes
// rather than \x and hex digits, half as many to send and none to decode. Only
// text and blob columns may be selected by one (CAST the others AS TEXT).
inline constexpr std::string_view kBinaryCells = "/* binary cells */ ";
using SqlRun =
    std::function<void(const std::string& sql,
                       const std::vector<std::optional<std::string>>& params,
                       const std::function<void(SqlCells)>& row)>;

// One per process; thread-compatible: the server calls it from one writer
// thread only.
class Store {
 public:
  virtual ~Store() = default;
  // One transaction: the events and their rollups, durable when it returns.
  // An event that the store refuses on its own (and only such an event) is
  // left out and returned; everything else of the batch is stored. Throws
  // StoreError; then nothing of the batch is stored, and the next call
  // reconnects or reopens as needed.
  virtual std::vector<RefusedEvent> Append(std::span<const ReceivedEvent> events) = 0;
  // Every stored event, in the order stored, from one snapshot, each handed
  // to `each` as it is read, in bounded memory. Read-only. An exception
  // thrown by `each` ends the export and is passed on. Throws StoreError.
  virtual void ExportEvents(const std::function<void(const ReceivedEvent&)>& each);
  // The store answers.
  virtual bool Ping() = 0;
  // Thread-safe: the call running on another thread, and every later one,
  // fail soon with StoreError. For a shutdown that cannot wait for the store.
  virtual void Cancel() {}
  // The store's schema version (kSchemaVersion once migrated).
  virtual int SchemaVersion() = 0;
  // The schema steps that the store lacks, in order: applied, each in a
  // transaction of its own that records it (under the store's migration
  // lock, so that collectors starting together apply each once), or with
  // `dry_run` only listed. Throws StoreError; the steps applied before the
  // failing one stay applied.
  virtual std::vector<int> Migrate(bool dry_run);
  // "sqlite" or "postgresql".
  virtual std::string Backend() const = 0;
  // Deletes at most `limit` raw events received before `before_us` (the
  // oldest first) and returns how many it deleted; rollups are kept.
  // Throws StoreError.
  virtual std::int64_t PruneEvents(std::int64_t before_us, std::int64_t limit);

  // Machine ids: the rows of the tables that hold them (schema.h,
  // kMachineTables). Deletes at most `limit` rows of each table dated before
  // the day (or hour) that holds `before_us`, and returns how many; counts
  // are kept. Throws StoreError.
  virtual std::int64_t PruneMachineRows(std::int64_t before_us, std::int64_t limit);
  // Deletes at most `limit` raw events of one machine (`user_id2` as
  // stored) and at most `limit` rows of each machine table of it, and
  // returns how many; 0 once none is left. Counts are kept. Throws StoreError.
  virtual std::int64_t ForgetMachine(std::int64_t user_id2, std::int64_t limit);
  // Runs `body` in one transaction, its statements given to it as SqlRun:
  // read-only, from one snapshot, or (`write`) one that commits when `body`
  // returns. Whatever throws rolls it back and is passed on. For statements
  // that both back ends run as written (alert_store.h). Throws StoreError.
  virtual void Transact(bool write, const std::function<void(const SqlRun&)>& body);
};

// "sqlite:PATH" or "postgresql://..." / "postgres://..." (a libpq URI).
// Throws StoreError, naming what is missing when there is no store.
std::unique_ptr<Store> OpenStore(const std::string& url, OpenMode mode = OpenMode::kExisting);

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, OpenMode mode);
std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, OpenMode mode);

// The file of a "sqlite:PATH" URL; empty for any other store.
std::string SqlitePath(const std::string& url);

// Whether a store found at schema version `found` (0: an empty database)
// has steps to apply now when opened in `mode`. Throws StoreError, one line
// naming `where` and both versions, when it may not be opened so.
bool NeedsMigration(const std::string& where, int found, OpenMode mode);

// The events of a batch but the refused ones (`refused` in batch order).
std::vector<ReceivedEvent> WithoutRefused(std::span<const ReceivedEvent> events,
                                          const std::vector<RefusedEvent>& refused);


}  // namespace tarnwick::collector
