// The SQLite back end: one connection (the writer's), WAL journal, every
// commit synced (synchronous=FULL), prepared statements kept for the
// connection's life. After a failure the connection is closed and opened
// again on the next call, so a full disk recovers without a restart.
//
// The files at the path must stay the ones the connection holds: a database,
// -wal or -shm file removed or replaced while open would take every later
// commit with it. Each batch checks them before it starts and after its
// commit; when one has gone, the batch fails, what the connection still
// holds is checkpointed into the database it has open, and the path is
// opened again (a serving store creates it anew).
//
// The schema's steps run each in an exclusive transaction of its own, which
// waits for (and then holds off) every other writer of the file; a step that
// another collector has applied meanwhile is found recorded and skipped.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "collector/day.h"
#include "collector/clock.h"
#include "collector/schema.h"
#include "collector/store.h"

namespace tarnwick::collector {
namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, OpenMode mode) : path_(std::move(path)), mode_(mode) { Open(); }

  std::vector<RefusedEvent> Append(std::span<const ReceivedEvent> events) override {
    std::vector<RefusedEvent> refused;
    if (events.empty()) {
      return refused;
    }
    CheckFiles();
    Ensure();
    if (!insert_event_) {
      throw StoreError(path_ + ": schema version " + std::to_string(version_) +
                       " is not this collector's; run tarnwick-collector migrate --db URL");
    }
    try {
      Exec("BEGIN IMMEDIATE");
      for (std::size_t i = 0; i < events.size(); ++i) {
        sqlite3_stmt* s = insert_event_.get();
        BindEvent(s, events[i]);
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE && RowRefused(rc)) {
          // The statement alone is undone; the transaction goes on.
          refused.push_back({i, path_ + ": " + sqlite3_errmsg(db_.get())});
          sqlite3_reset(s);
          sqlite3_clear_bindings(s);
        } else {
          Finish(s, rc);
        }
      }
      const Rollup rollup =
          refused.empty() ? MakeRollup(events) : MakeRollup(WithoutRefused(events, refused));
      for (const auto& [key, count] : rollup.counts) {
        sqlite3_stmt* s = upsert_count_.get();
        BindKey(s, key);
        Check(sqlite3_bind_int64(s, 7, count));
        Step(s);
      }
      for (const auto& [key, machine] : rollup.machines) {
        sqlite3_stmt* s = insert_machine_.get();
        BindKey(s, key);
        Check(sqlite3_bind_int64(s, 7, machine));
        Step(s);
      }
      for (const auto& [key, count] : rollup.hourly) {
        sqlite3_stmt* s = upsert_hourly_.get();
        BindHourKey(s, key);
        Check(sqlite3_bind_int64(s, 7, count));
        Step(s);
      }
      for (const auto& [key, machine] : rollup.hourly_machines) {
        sqlite3_stmt* s = insert_hourly_machine_.get();
        BindHourKey(s, key);
        Check(sqlite3_bind_int64(s, 7, machine));
        Step(s);
      }
      for (const std::string& sql : ReopenFolded(rollup, NowMicros())) {
        Exec(sql);
      }
      Exec("COMMIT");
    } catch (const StoreError&) {
      Fail();
      throw;
    }
    // Committed into the files the connection holds: still the ones at the
    // path, or no answer may say "stored".
    CheckFiles();
    return refused;
  }

  // One statement is one read transaction: every row from one snapshot.
  void ExportEvents(const std::function<void(const ReceivedEvent&)>& each) override {
    Ensure();
    std::array<std::optional<std::string_view>, kEventParamCount> cells;
    std::array<Digits, kEventParamCount> digits;
    Read(std::string("SELECT ") + kInsertEventColumns + " FROM events ORDER BY id", {},
         [&](sqlite3_stmt* s) {
           for (int c = 0; c < kEventParamCount; ++c) {
             cells[c] = Cell(s, c, digits[c]);
           }
           const auto event = EventFromColumns(cells);
           if (!event) {
             throw StoreError(path_ + ": unexpected value in an events row");
           }
           each(*event);
         });
  }

  bool Ping() override {
    try {
      Ensure();
      Stmt s = Prepare("SELECT version FROM schema_version");
      return sqlite3_step(s.get()) == SQLITE_ROW;
    } catch (const StoreError&) {
      return false;
    }
  }

  void Cancel() override {
    cancelled_ = true;
    std::lock_guard lock(db_mutex_);
    if (db_) {
      sqlite3_interrupt(db_.get());
    }
  }

  int SchemaVersion() override { return version_; }

  std::vector<int> Migrate(bool dry_run) override {
    CheckFiles();
    Ensure();
    version_ = ReadVersion();
    std::vector<int> steps = ApplySteps(dry_run);
    if (!dry_run) {
      PrepareWrites();
    }
    return steps;
  }
  std::string Backend() const override { return "sqlite"; }

  // A read is one deferred transaction (one snapshot); a write takes the
  // file's write lock at once, so that it waits for the writer's batch
  // rather than failing on an upgrade.
  void Transact(bool write, const std::function<void(const SqlRun&)>& body) override {
    if (write) {
      CheckFiles();
    }
    Ensure();
    Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
      std::vector<std::optional<std::string_view>> cells;
      std::vector<Digits> digits;
      body([&](const std::string& sql, const std::vector<std::optional<std::string>>& params,
               const std::function<void(SqlCells)>& row) {
        Stmt stmt = Prepare(sql);
        sqlite3_stmt* s = stmt.get();
        if (!write && !sqlite3_stmt_readonly(s)) {
          throw StoreError("only read-only statements are read");
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
          std::string name = "$";
          name += std::to_string(i + 1);
          const int index = sqlite3_bind_parameter_index(s, name.c_str());
          if (index == 0) {
            continue;
          }
          const auto& p = params[i];
          Check(p ? sqlite3_bind_text(s, index, p->data(), static_cast<int>(p->size()),
                                      SQLITE_TRANSIENT)
                  : sqlite3_bind_null(s, index));
        }
        for (;;) {
          const int rc = sqlite3_step(s);
          if (rc == SQLITE_DONE) {
            return;
          }
          if (rc != SQLITE_ROW) {
            Throw(rc);
          }
          const int columns = sqlite3_column_count(s);
          cells.clear();
          digits.resize(static_cast<std::size_t>(columns));
          for (int c = 0; c < columns; ++c) {
            cells.push_back(Cell(s, c, digits[static_cast<std::size_t>(c)]));
          }
          row(cells);
        }
      });
      Exec("COMMIT");
    } catch (...) {
      if (db_) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
      throw;
    }
  }

  std::int64_t PruneEvents(std::int64_t before_us, std::int64_t limit) override {
    CheckFiles();
    Ensure();
    try {
      Stmt s = Prepare(
          "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE received_at < ?1"
          " ORDER BY received_at LIMIT ?2)");
      Check(sqlite3_bind_int64(s.get(), 1, before_us));
      Check(sqlite3_bind_int64(s.get(), 2, limit));
      Step(s.get());
      const std::int64_t deleted = sqlite3_changes(db_.get());
      GiveSpaceBack();
      return deleted;
    } catch (const StoreError&) {
      Fail();
      throw;
    }
  }

  std::int64_t PruneMachineRows(std::int64_t before_us, std::int64_t limit) override {
    std::int64_t deleted = 0;
    for (const MachineTable& table : kMachineTables) {
      deleted += Delete(PruneMachineRowsStatement(table, SqlDialect::kSqlite),
                        MachineCutoff(table, before_us), limit);
    }
    GiveSpaceBack();
    return deleted;
  }

  std::int64_t ForgetMachine(std::int64_t user_id2, std::int64_t limit) override {
    std::int64_t deleted = Delete(ForgetMachineStatement("events", SqlDialect::kSqlite),
                                  std::to_string(user_id2), limit);
    for (const MachineTable& table : kMachineTables) {
      deleted += Delete(ForgetMachineStatement(table.name, SqlDialect::kSqlite),
                        std::to_string(user_id2), limit);
    }
    GiveSpaceBack();
    return deleted;
  }

 private:
  // Runs a read-only statement, its parameters bound as $1, $2, ... (text),
  // and hands each row to `row`. A failed read leaves the connection as it was.
  template <typename Row>
  void Read(const std::string& sql, std::span<const std::string> params, Row row) {
    Stmt stmt = Prepare(sql);
    sqlite3_stmt* s = stmt.get();
    if (!sqlite3_stmt_readonly(s)) {
      throw StoreError("only read-only statements are read");
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::string name = "$";
      name += std::to_string(i + 1);
      const int index = sqlite3_bind_parameter_index(s, name.c_str());
      if (index != 0) {
        Check(sqlite3_bind_text(s, index, params[i].data(), static_cast<int>(params[i].size()),
                                SQLITE_TRANSIENT));
      }
    }
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) {
        return;
      }
      if (rc != SQLITE_ROW) {
        Throw(rc);
      }
      row(s);
    }
  }

  // Room for any 64-bit integer in decimal.
  using Digits = std::array<char, 20>;

  // A column of the current row as text (an integer in decimal); nullopt for
  // NULL. Valid until the next step. An integer is written into `digits`
  // here, not converted (and allocated) by SQLite: reads of the rollups are
  // mostly integers.
  static std::optional<std::string_view> Cell(sqlite3_stmt* s, int c, Digits& digits) {
    const int type = sqlite3_column_type(s, c);
    if (type == SQLITE_NULL) {
      return std::nullopt;
    }
    if (type == SQLITE_INTEGER) {
      const auto [end, ec] =
          std::to_chars(digits.data(), digits.data() + digits.size(), sqlite3_column_int64(s, c));
      return std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
    }
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
    const int n = sqlite3_column_bytes(s, c);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  }

  void Open() {
    if (cancelled_) {
      throw StoreError(path_ + ": cancelled");
    }
    int flags = SQLITE_OPEN_READWRITE;
    if (Serving()) {
      flags |= SQLITE_OPEN_CREATE;
    } else if (struct stat st{}; ::stat(path_.c_str(), &st) != 0) {
      throw StoreError(path_ + ": no such file (serve creates the store)");
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &raw, flags, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
      throw StoreError("cannot open " + path_ + ": " +
                       (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    {
      std::lock_guard lock(db_mutex_);
      db_ = std::move(db);
    }
    try {
      sqlite3_extended_result_codes(db_.get(), 1);
      Check(sqlite3_busy_handler(db_.get(), &SqliteStore::Busy, this));
      if (!Serving()) {
        // Nothing is written to a file that holds no store.
        Stmt s = Prepare("SELECT count(*) FROM sqlite_master WHERE name = 'schema_version'");
        if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_int(s.get(), 0) == 0) {
          throw StoreError(path_ + ": holds no collector store (serve creates it)");
        }
      }
      if (Serving() && Empty()) {
        // Before the first table: freed pages can then be given back to
        // the file system (GiveSpaceBack). A store made without it keeps
        // its size; converting it takes a VACUUM, which serve does not run.
        Exec("PRAGMA auto_vacuum = INCREMENTAL");
      }
      UseWal();
      Exec("PRAGMA synchronous=FULL");
      version_ = ReadVersion();
      if (NeedsMigration(path_, version_, mode_)) {
        ApplySteps(false);
      }
      if (version_ == kSchemaVersion) {
        PrepareWrites();
      }
      // The files the connection now holds (a read has opened the -wal and
      // -shm files of the WAL journal).
      for (std::size_t i = 0; i < files_.size(); ++i) {
        files_[i] = Identify(path_ + kSuffixes[i]);
      }
      if (!files_[0]) {
        throw StoreError(path_ + ": removed while being opened");
      }
    } catch (const StoreError&) {
      Close();
      throw;
    }
  }

  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
  };
  static constexpr std::array<const char*, 3> kSuffixes = {"", "-wal", "-shm"};

  static std::optional<FileId> Identify(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
  }

  // What has gone of the files the connection holds, or nothing.
  std::optional<std::string> GoneFile() {
    int moved = 0;
    if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
        moved) {
      return path_;
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (files_[i] && Identify(path_ + kSuffixes[i]) != files_[i]) {
        return path_ + kSuffixes[i];
      }
    }
    return std::nullopt;
  }

  // Before and after each write: the files at the path are the ones the
  // connection holds, else the connection is given up (see the top).
  void CheckFiles() {
    if (!db_) {
      return;
    }
    if (const auto gone = GoneFile()) {
      Salvage();
      throw StoreError(*gone + " was removed or replaced while open; opening the path again");
    }
  }

  // The connection's last work on files no longer at the path. The serving
  // store (the one opened to create) has its commits in the -wal it holds:
  // they go into the database file it has open (when -wal alone was removed,
  // that is the one at the path), and the -wal and -shm are reset, so that
  // the next connection does not replay old frames onto whatever file is at
  // the path now. Others (the report, export) leave that to it. Then the
  // connection is closed.
  void Salvage() {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    if (Serving()) {
      sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    Close();
  }

  // One bounded delete ($1 `value` as text, $2 `limit`) in a transaction of
  // its own; the rows deleted.
  std::int64_t Delete(const std::string& sql, const std::string& value, std::int64_t limit) {
    CheckFiles();
    Ensure();
    try {
      Stmt s = Prepare(sql);
      Check(sqlite3_bind_text(s.get(), sqlite3_bind_parameter_index(s.get(), "$1"), value.data(),
                              static_cast<int>(value.size()), SQLITE_TRANSIENT));
      Check(sqlite3_bind_int64(s.get(), sqlite3_bind_parameter_index(s.get(), "$2"), limit));
      Step(s.get());
      return sqlite3_changes(db_.get());
    } catch (const StoreError&) {
      Fail();
      throw;
    }
  }

  // After a delete: at most kVacuumPages free pages given back to the file
  // system (a store made with auto_vacuum = INCREMENTAL; in any other this
  // does nothing). With the WAL journal the file shrinks at the checkpoint.
  // Best effort: pages it leaves (another writer held the file) stay free
  // for new rows, and the next delete gives them back.
  void GiveSpaceBack() {
    static constexpr int kVacuumPages = 4096;
    const std::string sql = "PRAGMA incremental_vacuum(" + std::to_string(kVacuumPages) + ")";
    sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
  }

  // Waits for another connection's lock up to 5 s, unless cancelled.
  // Switching a file to the WAL journal needs it alone: while another
  // connection opens it at the same moment, the pragma answers the old mode
  // (without an error, and without the busy handler). Tried again for as long
  // as a busy wait lasts.
  void UseWal() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      Stmt s = Prepare("PRAGMA journal_mode=WAL");
      if (sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_text(s.get(), 0) &&
          std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0))) == "wal") {
        return;
      }
      if (cancelled_ || std::chrono::steady_clock::now() > deadline) {
        throw StoreError(path_ + ": cannot use the WAL journal");
      }
      s.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static int Busy(void* self, int count) {
    auto* store = static_cast<SqliteStore*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
      store->busy_since_ = now;
    }
    if (store->cancelled_ || now - store->busy_since_ > std::chrono::seconds(5)) {
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 10));
    return 1;
  }

  // A failure of one row's statement that is about that row: it breaks a
  // constraint, or holds a value that the store cannot.
  static bool RowRefused(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_TOOBIG || primary == SQLITE_MISMATCH;
  }

  // The serving store (serve's, the one that may create).
  bool Serving() const { return mode_ == OpenMode::kCreate || mode_ == OpenMode::kNoMigrate; }

  // The file holds no table yet.
  bool Empty() {
    Stmt s = Prepare("SELECT count(*) FROM sqlite_master");
    return sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0) == 0;
  }

  // The version recorded in the file; 0 when it holds no store.
  int ReadVersion() {
    {
      Stmt s = Prepare("SELECT count(*) FROM sqlite_master WHERE name = 'schema_version'");
      if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_int(s.get(), 0) == 0) {
        return 0;
      }
    }
    Stmt s = Prepare("SELECT version FROM schema_version");
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
      return sqlite3_column_int(s.get(), 0);
    }
    if (rc != SQLITE_DONE) {
      Throw(rc);
    }
    return 0;
  }

  // The steps after version_, each in an exclusive transaction that reads
  // the version again first; those applied (or with `dry_run`, pending).
  std::vector<int> ApplySteps(bool dry_run) {
    std::vector<int> done;
    for (const MigrationStep& step : MigrationSteps()) {
      if (step.version <= version_) {
        continue;
      }
      if (dry_run) {
        done.push_back(step.version);
        continue;
      }
      Exec("BEGIN EXCLUSIVE");
      try {
        const int found = ReadVersion();
        if (found > kSchemaVersion) {
          NeedsMigration(path_, found, mode_);
        }
        if (found < step.version) {
          for (const std::string& sql : step.statements(SqlDialect::kSqlite)) {
            Exec(sql);
          }
          Exec(RecordVersionStatement(step.version));
          done.push_back(step.version);
        }
        Exec("COMMIT");
        version_ = std::max(found, step.version);
      } catch (const StoreError&) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
    }
    return done;
  }

  // The statements of Append, for a store at the current version.
  void PrepareWrites() {
    if (insert_event_) {
      return;
    }
    insert_event_ = Prepare(std::string("INSERT INTO events (") + kInsertEventColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    upsert_count_ = Prepare(
        "INSERT INTO daily_counts (day, stand, build_id, revision_id, event_id, tag, events)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (day, stand, build_id, revision_id,"
        " event_id, tag) DO UPDATE SET events = daily_counts.events + excluded.events");
    insert_machine_ = Prepare(
        "INSERT INTO daily_machines (day, stand, build_id, revision_id, event_id, tag, user_id2)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING");
    upsert_hourly_ = Prepare(
        "INSERT INTO hourly_counts (hour, stand, build_id, revision_id, event_id, tag, events)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (hour, stand, build_id, revision_id,"
        " event_id, tag) DO UPDATE SET events = hourly_counts.events + excluded.events");
    insert_hourly_machine_ = Prepare(
        "INSERT INTO hourly_machines (hour, stand, build_id, revision_id, event_id, tag,"
        " user_id2) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING");
  }

  // A connection on the files at the path.
  void Ensure() {
    if (cancelled_) {
      throw StoreError(path_ + ": cancelled");
    }
    if (db_ && GoneFile()) {
      Salvage();
    }
    if (!db_) {
      Open();
    }
  }

  // After a failed write: roll back what is open and start again with a new
  // connection on the next call.
  void Fail() {
    if (db_) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Close();
  }

  void Close() {
    insert_event_.reset();
    upsert_count_.reset();
    insert_machine_.reset();
    upsert_hourly_.reset();
    insert_hourly_machine_.reset();
    std::lock_guard lock(db_mutex_);
    db_.reset();
  }

  Stmt Prepare(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) {
      Throw(rc);
    }
    if (!stmt) {
      throw StoreError("empty SQL statement");
    }
    return stmt;
  }

  void Exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      std::string text = message ? message : sqlite3_errstr(rc);
      sqlite3_free(message);
      throw StoreError(path_ + ": " + text);
    }
  }

  void Step(sqlite3_stmt* s) { Finish(s, sqlite3_step(s)); }

  // After a step that returned `rc`: the statement ready for the next, and
  // an error thrown.
  void Finish(sqlite3_stmt* s, int rc) {
    std::string error;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      error = path_ + ": " + sqlite3_errmsg(db_.get());
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (!error.empty()) {
      throw StoreError(error);
    }
  }

  void Check(int rc) {
    if (rc != SQLITE_OK) {
      Throw(rc);
    }
  }

  [[noreturn]] void Throw(int rc) {
    std::string text = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
    throw StoreError(path_ + ": " + text);
  }

  void BindEvent(sqlite3_stmt* s, const ReceivedEvent& r) {
    const Event& e = r.event;
    Check(sqlite3_bind_int64(s, 1, r.received_at_us));
    Check(sqlite3_bind_int(s, 2, e.stand));
    Check(sqlite3_bind_int64(s, 3, e.build_id));
    Check(sqlite3_bind_int64(s, 4, e.revision_id));
    Check(sqlite3_bind_int64(s, 5, e.channel_id));
    Check(sqlite3_bind_int64(s, 6, ToStored(e.user_id)));
    Check(sqlite3_bind_int64(s, 7, ToStored(e.user_id2)));
    Check(e.distrib_id ? sqlite3_bind_int(s, 8, *e.distrib_id) : sqlite3_bind_null(s, 8));
    Check(e.type_id ? sqlite3_bind_int(s, 9, *e.type_id) : sqlite3_bind_null(s, 9));
    Check(sqlite3_bind_int(s, 10, e.event_id));
    Check(e.tag ? sqlite3_bind_int64(s, 11, ToStored(*e.tag)) : sqlite3_bind_null(s, 11));
    Check(e.ext_info ? sqlite3_bind_text(s, 12, e.ext_info->data(),
                                         static_cast<int>(e.ext_info->size()), SQLITE_STATIC)
                     : sqlite3_bind_null(s, 12));
  }

  void BindKey(sqlite3_stmt* s, const RollupKey& k) {
    Check(sqlite3_bind_text(s, 1, k.day.data(), static_cast<int>(k.day.size()), SQLITE_STATIC));
    Check(sqlite3_bind_int(s, 2, k.stand));
    Check(sqlite3_bind_int64(s, 3, k.build_id));
    Check(sqlite3_bind_int64(s, 4, k.revision_id));
    Check(sqlite3_bind_int(s, 5, k.event_id));
    Check(sqlite3_bind_int64(s, 6, k.tag));
  }

  void BindHourKey(sqlite3_stmt* s, const HourKey& k) {
    Check(sqlite3_bind_int64(s, 1, k.hour));
    Check(sqlite3_bind_int(s, 2, k.stand));
    Check(sqlite3_bind_int64(s, 3, k.build_id));
    Check(sqlite3_bind_int64(s, 4, k.revision_id));
    Check(sqlite3_bind_int(s, 5, k.event_id));
    Check(sqlite3_bind_int64(s, 6, k.tag));
  }

  std::string path_;
  OpenMode mode_;
  int version_ = 0;
  std::mutex db_mutex_;  // db_ replaced, or interrupted from another thread
  Db db_;
  Stmt insert_event_, upsert_count_, insert_machine_, upsert_hourly_, insert_hourly_machine_;
  std::array<std::optional<FileId>, 3> files_;  // the database, -wal, -shm
  std::atomic<bool> cancelled_ = false;
  std::chrono::steady_clock::time_point busy_since_;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, OpenMode mode) {
  return std::make_unique<SqliteStore>(path, mode);
}

}  // namespace tarnwick::collector
