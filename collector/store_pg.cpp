// The PostgreSQL back end over libpq's C API. One connection, made again
// after it breaks. A batch is one transaction: an INSERT of the events, then
// the rollup upserts (each statement one short text, its rows passed as
// arrays), in a fixed order so that collectors writing the same groups at
// once wait for each other instead of deadlocking. The whole transaction is
// sent at once in pipeline mode and its answers read after: one round trip a
// batch. Only a batch with a refused row is written statement by statement,
// to find that row. The schema's steps run under an advisory lock, each in a
// transaction of its own that reads the recorded version first, so that
// collectors starting together apply each step once.
//
// Every session sets what the store relies on, whatever the database or role
// says: UTF-8 text, commits flushed before they return, READ COMMITTED for
// writes, and a statement time-out. Every wait has a deadline of its own on
// this side too (libpq's non-blocking interface and poll), since a server
// that has stopped cannot time out its own statements: a call that passes it
// gives up the connection, and the transaction can then never commit.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "collector/day.h"
#include "collector/clock.h"
#include "collector/schema.h"
#include "collector/store.h"

namespace tarnwick::collector {
namespace {

// pg_advisory_lock key of the schema migration ("TWKC").
constexpr const char* kMigrationLock = "1414941507";

using Clock = std::chrono::steady_clock;
// A write (a batch, a ping, pruning, connecting included) ends within this,
// stored or failed. The server times out a statement a little earlier, so
// that a live server ends it cleanly; the deadline here covers a server that
// has stopped or a host that has gone.
constexpr auto kWriteDeadline = std::chrono::seconds(5);
constexpr const char* kWriteStatementTimeout = "4s";
// A read of the report or the export (each statement, or each part of a scan).
constexpr auto kReadDeadline = std::chrono::seconds(60);
constexpr const char* kReadStatementTimeout = "55s";
constexpr int kExportRows = 1000;  // events per part of an export
// Migrating (waiting for another collector's migration included): a step
// fills a table from every raw event held, which may take long.
constexpr auto kMigrateDeadline = std::chrono::hours(1);
constexpr const char* kMigrateStatementTimeout = "3590s";
// Serialization failures and deadlocks: tried again this often at most.
constexpr int kRetries = 3;

// SQLSTATEs that say a statement was refused for the row it carried: class
// 22 (a value the database cannot hold, such as a character its encoding
// lacks) and class 23 (a constraint).
bool RowRefusal(const std::string& state) {
  return state.starts_with("22") || state.starts_with("23");
}

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Result = std::unique_ptr<PGresult, ResultClearer>;

std::string OneLine(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  for (char& c : s) {
    if (c == '\n' || c == '\t') {
      c = ' ';
    }
  }
  return s;
}

// Parameters of one statement, in text form; nullopt is SQL NULL.
class Params {
 public:
  void Add(std::optional<std::string> v) { values_.push_back(std::move(v)); }
  void Add(std::int64_t v) { values_.push_back(std::to_string(v)); }
  std::size_t size() const { return values_.size(); }
  std::vector<const char*> Pointers() const {
    std::vector<const char*> p;
    p.reserve(values_.size());
    for (const auto& v : values_) {
      p.push_back(v ? v->c_str() : nullptr);
    }
    return p;
  }
  void clear() { values_.clear(); }

 private:
  std::vector<std::optional<std::string>> values_;
};

// The statements of batches that a connection keeps prepared, at most.
constexpr std::size_t kPreparedStatements = 16;

// A statement of a batch's transaction.
struct Statement {
  std::string sql;
  Params params;
};

// Rows as one array literal per column, added a row at a time, each value
// in the columns' order: an INSERT of any number of rows is then one short
// text (SELECT FROM unnest of the arrays), which the server parses and plans
// as cheaply as that of one row.
class Arrays {
 public:
  explicit Arrays(std::size_t columns) : columns_(columns) {}
  void Add(std::int64_t v) { Next() += std::to_string(v); }
  void Add(std::optional<std::string> v) {
    std::string& a = Next();
    if (!v) {
      a += "NULL";
      return;
    }
    a += '"';
    for (const char c : *v) {
      if (c == '"' || c == '\\') {
        a += '\\';
      }
      a += c;
    }
    a += '"';
  }
  Params Finish() const {
    Params p;
    for (const std::string& a : columns_) {
      p.Add(a.empty() ? "{}" : a + "}");
    }
    return p;
  }

 private:
  std::string& Next() {
    std::string& a = columns_[added_++ % columns_.size()];
    a += a.empty() ? '{' : ',';
    return a;
  }
  std::vector<std::string> columns_;
  std::size_t added_ = 0;
};

// " SELECT * FROM unnest($1::T1[], $2::T2[], ...)" of the columns' types.
std::string SelectUnnest(const std::vector<const char*>& types) {
  std::string sql = " SELECT * FROM unnest(";
  for (std::size_t i = 0; i < types.size(); ++i) {
    sql += i ? ", $" : "$";
    sql += std::to_string(i + 1) + "::" + types[i] + "[]";
  }
  return sql + ")";
}

class PgStore final : public Store {
 public:
  PgStore(std::string uri, OpenMode mode) : uri_(std::move(uri)), mode_(mode) {
    cancel_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel_fd_ < 0) {
      throw StoreError("postgresql: cannot make an event descriptor");
    }
    try {
      Begin(kWriteDeadline);
      Connect();
      CheckSchema();
    } catch (...) {
      conn_.reset();
      close(cancel_fd_);
      throw;
    }
  }
  ~PgStore() override {
    conn_.reset();
    close(cancel_fd_);
  }
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  std::vector<RefusedEvent> Append(std::span<const ReceivedEvent> events) override {
    std::vector<RefusedEvent> refused;
    if (events.empty()) {
      return refused;
    }
    if (version_ != kSchemaVersion) {
      throw StoreError("postgresql: schema version " + std::to_string(version_) +
                       " is not this collector's; run tarnwick-collector migrate --db URL");
    }
    Begin(kWriteDeadline);
    // First the whole batch at once, in one round trip; when a row is
    // refused, again statement by statement with each refused row found by
    // halving (see InsertIsolating) and left out.
    bool isolate = false;
    std::vector<Statement> whole;
    AddEventInserts(events, whole);
    AddRollupUpserts(MakeRollup(events), whole);
    for (int attempt = 0;;) {
      bool fresh = EnsureConnected();
      if (!isolate && !fresh && !StillConnected()) {
        // The server ended the connection while it was idle: a new one. (A
        // pipelined transaction that fails with no answer is never sent
        // again: its COMMIT may have been done.)
        conn_.reset();
        fresh = EnsureConnected();
      }
      try {
        if (!isolate) {
          RunTransaction(whole);
          return refused;
        }
        try {
          Exec("BEGIN ISOLATION LEVEL READ COMMITTED");
        } catch (const StoreError&) {
          if (fresh || attempt > 0) {
            throw;
          }
          // The connection broke while idle: once more on a new one.
          conn_.reset();
          ++attempt;
          continue;
        }
        refused.clear();
        InsertIsolating(events, 0, refused);
        std::vector<Statement> rollup;
        AddRollupUpserts(refused.empty() ? MakeRollup(events)
                                         : MakeRollup(WithoutRefused(events, refused)),
                         rollup);
        RunEach(rollup);
        Exec("COMMIT");
        return refused;
      } catch (const StoreError&) {
        // A SQLSTATE is the server's own answer: the transaction is rolled
        // back, also after a COMMIT, and the batch may be tried again. No
        // answer (a broken connection, the deadline) leaves a COMMIT's outcome
        // unknown: never tried again.
        const std::string state = last_state_;
        Abandon();
        if (!isolate && RowRefusal(state)) {
          isolate = true;
          continue;
        }
        if (attempt >= kRetries || (state != "40001" && state != "40P01")) {
          throw;
        }
        ++attempt;
        // Collectors that collided try again at different moments.
        std::uniform_int_distribution<int> ms(5, 25 * attempt);
        Pause(std::chrono::milliseconds(ms(random_)));
      }
    }
  }

  // One REPEATABLE READ transaction, read through a cursor a part at a time.
  void ExportEvents(const std::function<void(const ReceivedEvent&)>& each) override {
    Begin(kReadDeadline);
    EnsureConnected();
    try {
      Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      Exec(std::string("SET LOCAL statement_timeout = '") + kReadStatementTimeout + "'");
      Exec(std::string("DECLARE events_export NO SCROLL CURSOR FOR SELECT ") + kInsertEventColumns +
           " FROM events ORDER BY id");
      std::array<std::optional<std::string_view>, kEventParamCount> cells;
      for (;;) {
        Begin(kReadDeadline);
        Result r = Run("FETCH FORWARD " + std::to_string(kExportRows) + " FROM events_export",
                       Params(), PGRES_TUPLES_OK);
        const int n = PQntuples(r.get());
        if (PQnfields(r.get()) != kEventParamCount) {
          throw StoreError("postgresql: unexpected column count in an events row");
        }
        for (int i = 0; i < n; ++i) {
          for (int c = 0; c < kEventParamCount; ++c) {
            cells[c] = Cell(r.get(), i, c);
          }
          const auto event = EventFromColumns(cells);
          if (!event) {
            throw StoreError("postgresql: unexpected value in an events row");
          }
          each(*event);
        }
        if (n < kExportRows) {
          break;
        }
      }
      Begin(kReadDeadline);
      Exec("COMMIT");
    } catch (...) {
      Abandon();
      throw;
    }
  }

  bool Ping() override {
    return PingWith([this] { Run("SELECT 1", Params(), PGRES_TUPLES_OK); });
  }

  void Cancel() override {
    cancelled_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(cancel_fd_, &one, sizeof one);
  }

  int SchemaVersion() override { return version_; }

  // Under the advisory lock (the session's: it outlives each step's
  // transaction), each step after the recorded version in one transaction.
  std::vector<int> Migrate(bool dry_run) override {
    Begin(kMigrateDeadline);
    EnsureConnected();
    std::vector<int> done;
    try {
      if (dry_run) {
        version_ = ReadVersion();
        NeedsMigration("postgresql", version_, OpenMode::kMigrate);
        for (const MigrationStep& step : MigrationSteps()) {
          if (step.version > version_) {
            done.push_back(step.version);
          }
        }
        return done;
      }
      Exec(std::string("SET statement_timeout = '") + kMigrateStatementTimeout + "'");
      Exec(std::string("SELECT pg_advisory_lock(") + kMigrationLock + ")");
      for (const MigrationStep& step : MigrationSteps()) {
        Exec("BEGIN ISOLATION LEVEL READ COMMITTED");
        const int found = ReadVersion();
        if (found > kSchemaVersion) {
          NeedsMigration("postgresql", found, mode_);
        }
        if (found < step.version) {
          for (const std::string& sql : step.statements(SqlDialect::kPostgres)) {
            Exec(sql);
          }
          Exec(RecordVersionStatement(step.version));
          done.push_back(step.version);
        }
        Exec("COMMIT");
        version_ = std::max(found, step.version);
      }
      Exec(std::string("SELECT pg_advisory_unlock(") + kMigrationLock + ")");
      Exec(std::string("SET statement_timeout = '") + kWriteStatementTimeout + "'");
    } catch (const StoreError&) {
      // The lock and the session's time-out go with the connection.
      conn_.reset();
      throw;
    }
    return done;
  }
  std::string Backend() const override { return "postgresql"; }

  // A read in one REPEATABLE READ snapshot; a write READ COMMITTED, within
  // the write deadline.
  void Transact(bool write, const std::function<void(const SqlRun&)>& body) override {
    const auto limit = write ? kWriteDeadline : kReadDeadline;
    Begin(limit);
    const bool fresh = EnsureConnected();
    try {
      const char* begin = write ? "BEGIN ISOLATION LEVEL READ COMMITTED"
                                : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
      try {
        Exec(begin);
      } catch (const StoreError&) {
        if (fresh) {
          throw;
        }
        // The connection broke while idle: once more on a new one.
        conn_.reset();
        EnsureConnected();
        Exec(begin);
      }
      if (!write) {
        Exec(std::string("SET LOCAL statement_timeout = '") + kReadStatementTimeout + "'");
        // The rollups' reads are short and indexed: starting parallel workers
        // for them costs more than it saves (tens of ms here, against a few),
        // and takes cores from ingestion; so does compiling them (JIT: the
        // rows of the hours not folded, 12,000 of them, took 54 ms with it
        // and 28 ms without).
        Exec("SET LOCAL max_parallel_workers_per_gather = 0");
        Exec("SET LOCAL jit = off");
      }
      body([&](const std::string& sql, const std::vector<std::optional<std::string>>& params,
               const std::function<void(SqlCells)>& row) {
        Begin(limit);
        Params p;
        for (const auto& v : params) {
          p.Add(v);
        }
        if (sql.starts_with(kBinaryCells)) {
          Stream(sql, p, row);
          return;
        }
        Result r = Run(sql, p, PGRES_COMMAND_OK, true);
        const int rows = PQntuples(r.get());
        const int columns = PQnfields(r.get());
        std::vector<std::optional<std::string_view>> cells;
        for (int i = 0; i < rows; ++i) {
          cells.clear();
          for (int c = 0; c < columns; ++c) {
            cells.push_back(Cell(r.get(), i, c));
          }
          row(cells);
        }
      });
      Begin(limit);
      Exec("COMMIT");
    } catch (...) {
      Abandon();
      throw;
    }
  }

  std::int64_t PruneEvents(std::int64_t before_us, std::int64_t limit) override {
    Begin(kWriteDeadline);
    EnsureConnected();
    Params p;
    p.Add(before_us);
    p.Add(limit);
    try {
      Result r =
          Run("DELETE FROM events WHERE id IN (SELECT id FROM events WHERE received_at < $1"
              " ORDER BY received_at LIMIT $2)",
              p, PGRES_COMMAND_OK);
      return std::strtoll(PQcmdTuples(r.get()), nullptr, 10);
    } catch (const StoreError&) {
      Abandon();
      throw;
    }
  }

  std::int64_t PruneMachineRows(std::int64_t before_us, std::int64_t limit) override {
    std::int64_t deleted = 0;
    for (const MachineTable& table : kMachineTables) {
      deleted += Delete(PruneMachineRowsStatement(table, SqlDialect::kPostgres),
                        MachineCutoff(table, before_us), limit);
    }
    return deleted;
  }

  std::int64_t ForgetMachine(std::int64_t user_id2, std::int64_t limit) override {
    std::int64_t deleted = Delete(ForgetMachineStatement("events", SqlDialect::kPostgres),
                                  std::to_string(user_id2), limit);
    for (const MachineTable& table : kMachineTables) {
      deleted += Delete(ForgetMachineStatement(table.name, SqlDialect::kPostgres),
                        std::to_string(user_id2), limit);
    }
    return deleted;
  }

 private:
  // One bounded delete ($1 `value`, $2 `limit`) in a transaction of its
  // own, within a write's deadline; the rows deleted.
  std::int64_t Delete(const std::string& sql, const std::string& value, std::int64_t limit) {
    Begin(kWriteDeadline);
    EnsureConnected();
    Params p;
    p.Add(value);
    p.Add(limit);
    try {
      Result r = Run(sql, p, PGRES_COMMAND_OK);
      return std::strtoll(PQcmdTuples(r.get()), nullptr, 10);
    } catch (const StoreError&) {
      Abandon();
      throw;
    }
  }

  // Starts the deadline of a call.
  void Begin(Clock::duration limit) { deadline_ = Clock::now() + limit; }

  // A ping on the connection there is; when that one has broken while idle
  // (the server dropped it), once more on a new one.
  template <typename Probe>
  bool PingWith(Probe probe) {
    Begin(kWriteDeadline);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        const bool fresh = EnsureConnected();
        try {
          probe();
          return true;
        } catch (const StoreError&) {
          const bool broken = !conn_ || PQstatus(conn_.get()) != CONNECTION_OK;
          Abandon();
          if (fresh || !broken) {
            return false;
          }
          conn_.reset();
        }
      } catch (const StoreError&) {
        return false;
      }
    }
    return false;
  }

  // A cell of a result as text; nullopt for NULL.
  static std::optional<std::string_view> Cell(const PGresult* r, int row, int column) {
    if (PQgetisnull(r, row, column)) {
      return std::nullopt;
    }
    return std::string_view(PQgetvalue(r, row, column),
                            static_cast<std::size_t>(PQgetlength(r, row, column)));
  }

  void Connect() {
    if (cancelled_) {
      throw StoreError("postgresql: cancelled");
    }
    // Defaults that the URI may change, the URI, then what it may not.
    // Keepalives and the user time-out find a vanished host on an idle
    // connection (TCP only; a Unix socket has no such wait).
    const char* keys[] = {"connect_timeout",     "application_name",
                          "keepalives",          "keepalives_idle",
                          "keepalives_interval", "keepalives_count",
                          "tcp_user_timeout",    "dbname",
                          "client_encoding",     nullptr};
    const char* values[] = {"5",    "tarnwick-collector", "1",    "10",   "3", "3",
                            "9000", uri_.c_str(),         "UTF8", nullptr};
    Conn conn(PQconnectStartParams(keys, values, 1));
    if (!conn) {
      throw StoreError("postgresql: out of memory");
    }
    for (PostgresPollingStatusType polling = PGRES_POLLING_WRITING;;) {
      if (PQstatus(conn.get()) == CONNECTION_BAD || polling == PGRES_POLLING_FAILED) {
        throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn.get())));
      }
      if (polling == PGRES_POLLING_OK) {
        break;
      }
      if (!Wait(conn.get(), polling == PGRES_POLLING_WRITING)) {
        throw StoreError("postgresql: cannot connect within the deadline");
      }
      polling = PQconnectPoll(conn.get());
    }
    if (PQsetnonblocking(conn.get(), 1) != 0) {
      throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn.get())));
    }
    // Notices ("already exists, skipping") are not log lines of ours.
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    conn_ = std::move(conn);
    prepared_.clear();
    // Commits flushed before they return (remote_apply, stronger, is kept),
    // and the write statement time-out; the text the database can hold.
    Result r = Run(
        std::string(
            "SELECT current_setting('server_encoding'), set_config('statement_timeout', '") +
            kWriteStatementTimeout +
            "', false), set_config('synchronous_commit', CASE current_setting("
            "'synchronous_commit') WHEN 'remote_apply' THEN 'remote_apply' ELSE 'on' END, false)",
        Params(), PGRES_TUPLES_OK);
    const std::string encoding = PQgetvalue(r.get(), 0, 0);
    if (encoding != "UTF8") {
      conn_.reset();
      throw StoreError("postgresql: the database's encoding is " + encoding +
                       ", which cannot hold all of UTF-8; the collector needs a database created "
                       "with ENCODING 'UTF8'");
    }
  }

  // Connects when there is no good connection; true when it did.
  bool EnsureConnected() {
    if (cancelled_) {
      throw StoreError("postgresql: cancelled");
    }
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
      return false;
    }
    conn_.reset();
    Connect();
    return true;
  }

  // Waits until `conn`'s socket can be read (or written, too), false when
  // the deadline passes first. Throws when cancelled.
  bool Wait(PGconn* conn, bool write) {
    for (;;) {
      if (cancelled_) {
        throw StoreError("postgresql: cancelled");
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        return false;
      }
      pollfd fds[2] = {{PQsocket(conn), static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0},
                       {cancel_fd_, POLLIN, 0}};
      const int n = poll(fds, 2, static_cast<int>(left));
      if (n < 0 && errno != EINTR) {
        return false;
      }
      if (n > 0 && fds[0].revents != 0) {
        return true;
      }
    }
  }

  // Sleeps for `pause`, within the deadline; throws when cancelled.
  void Pause(std::chrono::milliseconds pause) {
    const auto until = std::min(deadline_, Clock::now() + pause);
    for (;;) {
      if (cancelled_) {
        throw StoreError("postgresql: cancelled");
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        return;
      }
      pollfd fd{cancel_fd_, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  // The recorded schema version; 0 in a database that holds no store.
  int ReadVersion() {
    Result r = Run("SELECT to_regclass('schema_version') IS NOT NULL", Params(), PGRES_TUPLES_OK);
    if (std::string(PQgetvalue(r.get(), 0, 0)) != "t") {
      return 0;
    }
    Result v = Run("SELECT version FROM schema_version", Params(), PGRES_TUPLES_OK);
    return PQntuples(v.get()) == 0 ? 0 : std::atoi(PQgetvalue(v.get(), 0, 0));
  }

  // The store's version against this collector's: migrated where the mode
  // says so, else refused unless current (kMigrate leaves it to Migrate).
  void CheckSchema() {
    version_ = ReadVersion();
    if (NeedsMigration("postgresql", version_, mode_)) {
      Migrate(false);
    }
  }

  // The events under savepoints: a part that holds a refused row is undone
  // and halved until the row is alone, so that k refused rows of n cost
  // about k * log2(n) statements more, and the others are kept.
  void InsertIsolating(std::span<const ReceivedEvent> events,
                       std::size_t offset,
                       std::vector<RefusedEvent>& refused) {
    Exec("SAVEPOINT part");
    try {
      InsertEvents(events);
      Exec("RELEASE SAVEPOINT part");
      return;
    } catch (const StoreError& e) {
      if (!RowRefusal(last_state_)) {
        throw;
      }
      if (events.size() == 1) {
        refused.push_back({offset, e.what()});
      }
    }
    Exec("ROLLBACK TO SAVEPOINT part");
    Exec("RELEASE SAVEPOINT part");
    if (events.size() > 1) {
      const std::size_t half = events.size() / 2;
      InsertIsolating(events.first(half), offset, refused);
      InsertIsolating(events.subspan(half), offset + half, refused);
    }
  }

  void InsertEvents(std::span<const ReceivedEvent> events) {
    std::vector<Statement> statements;
    AddEventInserts(events, statements);
    RunEach(statements);
  }

  // Each statement in turn, in the transaction there is.
  void RunEach(const std::vector<Statement>& statements) {
    for (const Statement& s : statements) {
      Run(s.sql, s.params, PGRES_COMMAND_OK);
    }
  }

  // The INSERT of `events`, appended to `out`.
  static void AddEventInserts(std::span<const ReceivedEvent> events, std::vector<Statement>& out) {
    // Integers of every width go as bigint, each assigned to its column.
    static const std::vector<const char*> types = {"bigint", "bigint", "bigint", "bigint",
                                                   "bigint", "bigint", "bigint", "bigint",
                                                   "bigint", "bigint", "bigint", "text"};
    static_assert(kEventParamCount == 12);
    Arrays a(types.size());
    for (const ReceivedEvent& r : events) {
      const Event& e = r.event;
      a.Add(r.received_at_us);
      a.Add(e.stand);
      a.Add(e.build_id);
      a.Add(e.revision_id);
      a.Add(e.channel_id);
      a.Add(ToStored(e.user_id));
      a.Add(ToStored(e.user_id2));
      a.Add(e.distrib_id ? std::optional(std::to_string(*e.distrib_id)) : std::nullopt);
      a.Add(e.type_id ? std::optional(std::to_string(*e.type_id)) : std::nullopt);
      a.Add(e.event_id);
      a.Add(e.tag ? std::optional(std::to_string(ToStored(*e.tag))) : std::nullopt);
      a.Add(e.ext_info);
    }
    out.push_back({std::string("INSERT INTO events (") + kInsertEventColumns + ")" +
                       SelectUnnest(types),
                   a.Finish()});
  }

  // A rollup's group: its day or hour, then the same fields.
  template <typename Key>
  static void AddKey(Arrays& p, const Key& k) {
    if constexpr (std::is_same_v<Key, HourKey>) {
      p.Add(k.hour);
    } else {
      p.Add(k.day);
    }
    p.Add(k.stand);
    p.Add(k.build_id);
    p.Add(k.revision_id);
    p.Add(k.event_id);
    p.Add(k.tag);
  }

  // One statement of all `rows` (none when there are none): `head` (the
  // INSERT's table and columns), the rows as arrays of `types`, then `tail`.
  template <typename Rows, typename AddRow>
  static void InsertRows(const Rows& rows,
                         const std::string& head,
                         const std::vector<const char*>& types,
                         const std::string& tail,
                         AddRow add_row,
                         std::vector<Statement>& out) {
    if (rows.empty()) {
      return;
    }
    Arrays a(types.size());
    for (const auto& row : rows) {
      add_row(a, row);
    }
    out.push_back({head + SelectUnnest(types) + tail, a.Finish()});
  }

  // The rollup's upserts, then what moves back the marks of folded days
  // and hours that it adds to (ReopenFolded), appended to `out`.
  static void AddRollupUpserts(const Rollup& rollup, std::vector<Statement>& out) {
    // A group's day (text) or hour, its fields, then the count or machine.
    static const std::vector<const char*> by_day = {"text",   "bigint", "bigint", "bigint",
                                                    "bigint", "bigint", "bigint"};
    static const std::vector<const char*> by_hour(7, "bigint");
    const auto add = [](Arrays& a, const auto& row) {
      AddKey(a, row.first);
      a.Add(row.second);
    };
    InsertRows(rollup.counts,
               "INSERT INTO daily_counts (day, stand, build_id, revision_id, event_id, tag, events)",
               by_day,
               " ON CONFLICT (day, stand, build_id, revision_id, event_id, tag)"
               " DO UPDATE SET events = daily_counts.events + excluded.events",
               add, out);
    InsertRows(rollup.machines,
               "INSERT INTO daily_machines (day, stand, build_id, revision_id, event_id, tag,"
               " user_id2)",
               by_day, " ON CONFLICT DO NOTHING", add, out);
    InsertRows(rollup.hourly,
               "INSERT INTO hourly_counts (hour, stand, build_id, revision_id, event_id, tag,"
               " events)",
               by_hour,
               " ON CONFLICT (hour, stand, build_id, revision_id, event_id, tag)"
               " DO UPDATE SET events = hourly_counts.events + excluded.events",
               add, out);
    InsertRows(rollup.hourly_machines,
               "INSERT INTO hourly_machines (hour, stand, build_id, revision_id, event_id, tag,"
               " user_id2)",
               by_hour, " ON CONFLICT DO NOTHING", add, out);
    for (std::string& sql : ReopenFolded(rollup, NowMicros())) {
      out.push_back({std::move(sql), Params()});
    }
  }

  // After a failure: roll back when the connection still works, else drop it
  // so that the next call connects again.
  void Abandon() {
    if (!conn_) {
      return;
    }
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      conn_.reset();
      return;
    }
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      const std::string state = last_state_;
      try {
        Exec("ROLLBACK");
      } catch (const StoreError&) {
        conn_.reset();
      }
      last_state_ = state;
    }
  }

  void Exec(const std::string& sql) { Run(sql, Params(), PGRES_COMMAND_OK, true); }

  Result Run(const std::string& sql,
             const Params& params,
             ExecStatusType expected,
             bool any = false) {
    SendQuery(sql, params, false);
    // Sent (reading what comes meanwhile), then every result read.
    Send();
    Result result;
    for (;;) {
      Result r = NextResult();
      if (!r) {
        break;
      }
      if (!result || PQresultStatus(result.get()) != PGRES_FATAL_ERROR) {
        result = std::move(r);
      }
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (result && (status == expected || (any && status == PGRES_TUPLES_OK))) {
      return result;
    }
    Failed(result.get());
  }

  // Sends `sql` with `params` (its rows as bytes when `binary`, in text
  // otherwise), its answers left to read.
  void SendQuery(const std::string& sql, const Params& params, bool binary) {
    if (!conn_) {
      throw StoreError("postgresql: not connected");
    }
    last_state_.clear();
    PGconn* conn = conn_.get();
    const auto pointers = params.Pointers();
    if (!PQsendQueryParams(conn, sql.c_str(), static_cast<int>(pointers.size()), nullptr,
                           pointers.data(), nullptr, nullptr, binary ? 1 : 0)) {
      throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn)));
    }
  }

  // The error of a statement's `result` (none: the connection's), its
  // SQLSTATE kept in last_state_.
  [[noreturn]] void Failed(const PGresult* result) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    last_state_ = state ? state : "";
    throw StoreError("postgresql: " +
                     OneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_.get())));
  }

  // A read whose rows are megabytes of bytes (kBinaryCells): each row handed
  // to `row` as it arrives, while the server sends the next. Every answer is
  // read, also after `row` throws, so that the connection stays usable.
  void Stream(const std::string& sql,
              const Params& params,
              const std::function<void(SqlCells)>& row) {
    SendQuery(sql, params, true);
    if (!PQsetSingleRowMode(conn_.get())) {
      throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn_.get())));
    }
    Send();
    Result failed;
    std::exception_ptr thrown;
    std::vector<std::optional<std::string_view>> cells;
    for (;;) {
      Result r = NextResult();
      if (!r) {
        break;
      }
      const ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_SINGLE_TUPLE) {
        if (failed || thrown) {
          continue;
        }
        cells.clear();
        for (int c = 0; c < PQnfields(r.get()); ++c) {
          cells.push_back(Cell(r.get(), 0, c));
        }
        try {
          row(cells);
        } catch (...) {
          thrown = std::current_exception();
        }
      } else if (status != PGRES_TUPLES_OK && !failed) {
        failed = std::move(r);
      }
    }
    if (failed) {
      Failed(failed.get());
    }
    if (thrown) {
      std::rethrow_exception(thrown);
    }
  }

  // Sends what libpq holds, reading what comes meanwhile, within the
  // deadline.
  void Send() {
    PGconn* conn = conn_.get();
    for (;;) {
      const int flushed = PQflush(conn);
      if (flushed == 0) {
        return;
      }
      if (flushed < 0) {
        throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn)));
      }
      Await(true);
      if (!PQconsumeInput(conn)) {
        throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn)));
      }
    }
  }

  // PQgetResult once it need not wait, within the deadline.
  Result NextResult() {
    PGconn* conn = conn_.get();
    while (PQisBusy(conn)) {
      Await(false);
      if (!PQconsumeInput(conn)) {
        throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn)));
      }
    }
    return Result(PQgetResult(conn));
  }

  // A transaction of `statements` in one round trip: BEGIN, each statement
  // and COMMIT queued in pipeline mode behind one sync, then every answer
  // read. The first statement that fails is the transaction's error (its
  // SQLSTATE in last_state_), the later ones being skipped by the server;
  // the transaction is then left for Abandon to roll back. Without an answer
  // (a broken connection, the deadline, Cancel) the connection is given up.
  void RunTransaction(const std::vector<Statement>& statements) {
    if (!conn_) {
      throw StoreError("postgresql: not connected");
    }
    last_state_.clear();
    PGconn* conn = conn_.get();
    Result failed;
    try {
      // The statements with parameters (the batch's rows) by name: prepared
      // in this pipeline first where this connection has not prepared them
      // yet, and kept once the pipeline succeeds.
      std::vector<std::pair<const std::string*, std::string>> preparing;
      auto queue = [&](const std::string& sql, const Params& params) {
        const auto pointers = params.Pointers();
        const int n = static_cast<int>(pointers.size());
        const std::string* name = nullptr;
        if (n > 0) {
          if (const auto it = prepared_.find(sql); it != prepared_.end()) {
            name = &it->second;
          } else if (const auto earlier =
                         std::find_if(preparing.begin(), preparing.end(),
                                      [&](const auto& p) { return *p.first == sql; });
                     earlier != preparing.end()) {
            name = &earlier->second;
          } else if (prepared_.size() + preparing.size() < kPreparedStatements) {
            preparing.emplace_back(&sql, "tarnwick_" + std::to_string(++named_));
            name = &preparing.back().second;
            if (!PQsendPrepare(conn, name->c_str(), sql.c_str(), n, nullptr)) {
              throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn)));
            }
          }
        }
        const int sent =
            name ? PQsendQueryPrepared(conn, name->c_str(), n, pointers.data(), nullptr, nullptr, 0)
                 : PQsendQueryParams(conn, sql.c_str(), n, nullptr, pointers.data(), nullptr,
                                     nullptr, 0);
        if (!sent) {
          throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn)));
        }
      };
      preparing.reserve(statements.size());
      if (!PQenterPipelineMode(conn)) {
        throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn)));
      }
      queue("BEGIN ISOLATION LEVEL READ COMMITTED", Params());
      for (const Statement& s : statements) {
        queue(s.sql, s.params);
      }
      queue("COMMIT", Params());
      if (!PQpipelineSync(conn)) {
        throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn)));
      }
      Send();
      // Each statement's results end with a null; the sync's result ends
      // the pipeline. Two nulls in a row: nothing more will come.
      bool ended = false;
      for (;;) {
        Result r = NextResult();
        if (!r) {
          if (ended || PQstatus(conn) != CONNECTION_OK) {
            throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn)));
          }
          ended = true;
          continue;
        }
        ended = false;
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_PIPELINE_SYNC) {
          break;
        }
        if (!failed && status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_ABORTED) {
          failed = std::move(r);
        }
      }
      if (!PQexitPipelineMode(conn)) {
        throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn)));
      }
      if (!failed) {
        for (auto& [sql, name] : preparing) {
          prepared_.emplace(*sql, std::move(name));
        }
      }
    } catch (const StoreError&) {
      // Left in pipeline mode or without an answer: the COMMIT's outcome is
      // unknown.
      conn_.reset();
      throw;
    }
    if (failed) {
      Failed(failed.get());
    }
  }

  // False when the server has written to the idle connection: it does so
  // when it ends it (a restart, a terminated backend: its last words, then
  // the end), and the end may not have come yet. Nothing else is awaited
  // from it while idle.
  bool StillConnected() {
    pollfd fd{PQsocket(conn_.get()), POLLIN, 0};
    return poll(&fd, 1, 0) == 0 && PQstatus(conn_.get()) == CONNECTION_OK;
  }

  // Waits for the connection within the deadline; past it (or when
  // cancelled) the connection is given up: whatever it was doing can no
  // longer commit.
  void Await(bool write) {
    bool ready = false;
    try {
      ready = Wait(conn_.get(), write);
    } catch (const StoreError&) {
      conn_.reset();
      throw;
    }
    if (!ready) {
      conn_.reset();
      throw StoreError("postgresql: no answer within the deadline; connection given up");
    }
  }

  std::string uri_;
  OpenMode mode_;
  int version_ = 0;
  // The batch statements that the connection has prepared, by their text,
  // under names never used twice (`named_`): the server parses and plans
  // each once a connection. Emptied with each new connection.
  std::uint64_t named_ = 0;
  std::unordered_map<std::string, std::string> prepared_;
  Conn conn_;
  std::string last_state_;
  int cancel_fd_ = -1;  // readable once cancelled
  std::atomic<bool> cancelled_ = false;
  Clock::time_point deadline_;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, OpenMode mode) {
  return std::make_unique<PgStore>(uri, mode);
}

}  // namespace tarnwick::collector
