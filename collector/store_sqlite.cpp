// The SQLite back end: one connection (the writer's), WAL journal, every
// commit synced (synchronous=FULL), prepared statements kept for the
// connection's life. After a failure the connection is closed and opened
// again on the next call, so a full disk or a replaced file recovers without
// a restart.
#include <sqlite3.h>

#include <string>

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
  explicit SqliteStore(std::string path) : path_(std::move(path)) { Open(); }

  void Append(std::span<const ReceivedEvent> events) override {
    if (events.empty()) {
      return;
    }
    Ensure();
    try {
      Exec("BEGIN IMMEDIATE");
      for (const ReceivedEvent& r : events) {
        BindEvent(insert_event_.get(), r);
        Step(insert_event_.get());
      }
      const Rollup rollup = MakeRollup(events);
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
      Exec("COMMIT");
    } catch (const StoreError&) {
      Fail();
      throw;
    }
  }

  std::vector<SqlRow> Query(const std::string& sql, const std::vector<SqlValue>& params) override {
    Ensure();
    try {
      Stmt stmt = Prepare(sql);
      sqlite3_stmt* s = stmt.get();
      if (!sqlite3_stmt_readonly(s)) {
        throw StoreError("only read-only queries are allowed");
      }
      for (std::size_t i = 0; i < params.size(); ++i) {
        std::string name = "$";
        name += std::to_string(i + 1);
        const int index = sqlite3_bind_parameter_index(s, name.c_str());
        if (index == 0) {
          continue;
        }
        const SqlValue& v = params[i];
        if (const auto* n = std::get_if<std::int64_t>(&v)) {
          Check(sqlite3_bind_int64(s, index, *n));
        } else if (const auto* d = std::get_if<double>(&v)) {
          Check(sqlite3_bind_double(s, index, *d));
        } else if (const auto* t = std::get_if<std::string>(&v)) {
          Check(sqlite3_bind_text(s, index, t->data(), static_cast<int>(t->size()),
                                  SQLITE_TRANSIENT));
        } else {
          Check(sqlite3_bind_null(s, index));
        }
      }
      std::vector<SqlRow> rows;
      const int columns = sqlite3_column_count(s);
      for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) {
          break;
        }
        if (rc != SQLITE_ROW) {
          Throw(rc);
        }
        SqlRow& row = rows.emplace_back();
        row.reserve(columns);
        for (int c = 0; c < columns; ++c) {
          switch (sqlite3_column_type(s, c)) {
            case SQLITE_INTEGER:
              row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s, c)));
              break;
            case SQLITE_FLOAT:
              row.emplace_back(sqlite3_column_double(s, c));
              break;
            case SQLITE_NULL:
              row.emplace_back(std::monostate{});
              break;
            default: {
              const auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
              row.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(s, c)));
              break;
            }
          }
        }
      }
      return rows;
    } catch (const StoreError&) {
      // A failed read leaves the connection as it was.
      throw;
    }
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

  int SchemaVersion() override { return kSchemaVersion; }
  std::string Backend() const override { return "sqlite"; }

  std::int64_t PruneEvents(std::int64_t before_us, std::int64_t limit) override {
    Ensure();
    try {
      Stmt s = Prepare(
          "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE received_at < ?1"
          " ORDER BY received_at LIMIT ?2)");
      Check(sqlite3_bind_int64(s.get(), 1, before_us));
      Check(sqlite3_bind_int64(s.get(), 2, limit));
      Step(s.get());
      return sqlite3_changes(db_.get());
    } catch (const StoreError&) {
      Fail();
      throw;
    }
  }

 private:
  void Open() {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
      throw StoreError("cannot open " + path_ + ": " +
                       (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    db_ = std::move(db);
    try {
      sqlite3_extended_result_codes(db_.get(), 1);
      Check(sqlite3_busy_timeout(db_.get(), 5000));
      {
        Stmt s = Prepare("PRAGMA journal_mode=WAL");
        if (sqlite3_step(s.get()) != SQLITE_ROW ||
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0))) != "wal") {
          throw StoreError(path_ + ": cannot use the WAL journal");
        }
      }
      Exec("PRAGMA synchronous=FULL");
      Migrate();
      insert_event_ = Prepare(std::string("INSERT INTO events (") + kInsertEventColumns +
                              ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
      upsert_count_ = Prepare(
          "INSERT INTO daily_counts (day, stand, build_id, revision_id, event_id, tag, events)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (day, stand, build_id, revision_id,"
          " event_id, tag) DO UPDATE SET events = daily_counts.events + excluded.events");
      insert_machine_ = Prepare(
          "INSERT INTO daily_machines (day, stand, build_id, revision_id, event_id, tag, user_id2)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING");
    } catch (const StoreError&) {
      Close();
      throw;
    }
  }

  void Migrate() {
    Exec("BEGIN IMMEDIATE");
    try {
      for (const std::string& sql : SchemaStatements(SqlDialect::kSqlite)) {
        Exec(sql);
      }
      Stmt s = Prepare("SELECT version FROM schema_version");
      int rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) {
        s.reset();
        Exec("INSERT INTO schema_version (version) VALUES (" + std::to_string(kSchemaVersion) +
             ")");
      } else if (rc == SQLITE_ROW) {
        const int version = sqlite3_column_int(s.get(), 0);
        if (version != kSchemaVersion) {
          throw StoreError(path_ + ": schema version " + std::to_string(version) +
                           ", this collector knows version " + std::to_string(kSchemaVersion));
        }
      } else {
        Throw(rc);
      }
      s.reset();
      Exec("COMMIT");
    } catch (const StoreError&) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void Ensure() {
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

  void Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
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

  std::string path_;
  Db db_;
  Stmt insert_event_, upsert_count_, insert_machine_;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path) {
  return std::make_unique<SqliteStore>(path);
}

}  // namespace tarnwick::collector
