// The PostgreSQL back end over libpq's C API. One connection, made again
// after it breaks. A batch is one transaction: multi-row INSERTs of the
// events, then the rollup upserts, in a fixed order so that collectors
// writing the same groups at once wait for each other instead of
// deadlocking. The schema is created or checked under an advisory lock, so
// that collectors starting together do not race.
#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/schema.h"
#include "collector/store.h"

namespace tarnwick::collector {
namespace {

// pg_advisory_lock key of the schema migration ("TWKC").
constexpr const char* kMigrationLock = "1414941507";
// Rows per INSERT statement (PostgreSQL takes at most 65535 parameters).
constexpr std::size_t kRowsPerStatement = 1000;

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

class PgStore final : public Store {
 public:
  explicit PgStore(std::string uri) : uri_(std::move(uri)) {
    Connect();
    Migrate();
  }

  void Append(std::span<const ReceivedEvent> events) override {
    if (events.empty()) {
      return;
    }
    const Rollup rollup = MakeRollup(events);
    for (int attempt = 0;; ++attempt) {
      const bool fresh = EnsureConnected();
      try {
        try {
          Exec("BEGIN");
        } catch (const StoreError&) {
          if (fresh || attempt > 0) {
            throw;
          }
          // The connection broke while idle: once more on a new one.
          conn_.reset();
          continue;
        }
        InsertEvents(events);
        UpsertRollup(rollup);
        Exec("COMMIT");
        return;
      } catch (const StoreError&) {
        const bool retry = attempt < 3 && (last_state_ == "40P01" || last_state_ == "40001");
        Abandon();
        if (!retry) {
          throw;
        }
      }
    }
  }

  std::vector<SqlRow> Query(const std::string& sql, const std::vector<SqlValue>& params) override {
    EnsureConnected();
    Params p;
    for (const SqlValue& v : params) {
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        p.Add(*n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        p.Add(std::string(buf));
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        p.Add(*s);
      } else {
        p.Add(std::nullopt);
      }
    }
    try {
      Exec("BEGIN READ ONLY");
      Result r = Run(sql, p, PGRES_TUPLES_OK);
      Exec("COMMIT");
      std::vector<SqlRow> rows;
      const int n = PQntuples(r.get());
      const int columns = PQnfields(r.get());
      rows.reserve(n);
      for (int i = 0; i < n; ++i) {
        SqlRow& row = rows.emplace_back();
        row.reserve(columns);
        for (int c = 0; c < columns; ++c) {
          row.push_back(Value(r.get(), i, c));
        }
      }
      return rows;
    } catch (const StoreError&) {
      Abandon();
      throw;
    }
  }

  bool Ping() override {
    try {
      EnsureConnected();
      Result r(PQexec(conn_.get(), "SELECT 1"));
      if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
        return true;
      }
      Abandon();
      return false;
    } catch (const StoreError&) {
      return false;
    }
  }

  int SchemaVersion() override { return kSchemaVersion; }
  std::string Backend() const override { return "postgresql"; }

  std::int64_t PruneEvents(std::int64_t before_us, std::int64_t limit) override {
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

 private:
  void Connect() {
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "tarnwick-collector", uri_.c_str(), nullptr};
    // Settings of the URI come after (and so override) the defaults above.
    Conn conn(PQconnectdbParams(keys, values, 1));
    if (!conn) {
      throw StoreError("postgresql: out of memory");
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      throw StoreError("postgresql: " + OneLine(PQerrorMessage(conn.get())));
    }
    // Notices ("already exists, skipping") are not log lines of ours.
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    conn_ = std::move(conn);
  }

  // Connects when there is no good connection; true when it did.
  bool EnsureConnected() {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
      return false;
    }
    conn_.reset();
    Connect();
    return true;
  }

  void Migrate() {
    Exec(std::string("SELECT pg_advisory_lock(") + kMigrationLock + ")");
    try {
      Exec("BEGIN");
      for (const std::string& sql : SchemaStatements(SqlDialect::kPostgres)) {
        Exec(sql);
      }
      Result r = Run("SELECT version FROM schema_version", Params(), PGRES_TUPLES_OK);
      if (PQntuples(r.get()) == 0) {
        Exec("INSERT INTO schema_version (version) VALUES (" + std::to_string(kSchemaVersion) +
             ")");
      } else {
        const int version = std::atoi(PQgetvalue(r.get(), 0, 0));
        if (version != kSchemaVersion) {
          throw StoreError("postgresql: schema version " + std::to_string(version) +
                           ", this collector knows version " + std::to_string(kSchemaVersion));
        }
      }
      Exec("COMMIT");
    } catch (const StoreError&) {
      Abandon();
      if (conn_) {
        Result(PQexec(conn_.get(),
                      (std::string("SELECT pg_advisory_unlock(") + kMigrationLock + ")").c_str()));
      }
      throw;
    }
    Exec(std::string("SELECT pg_advisory_unlock(") + kMigrationLock + ")");
  }

  void InsertEvents(std::span<const ReceivedEvent> events) {
    Params p;
    for (std::size_t start = 0; start < events.size(); start += kRowsPerStatement) {
      const std::size_t end = std::min(events.size(), start + kRowsPerStatement);
      std::string sql = std::string("INSERT INTO events (") + kInsertEventColumns + ") VALUES ";
      p.clear();
      for (std::size_t i = start; i < end; ++i) {
        const ReceivedEvent& r = events[i];
        const Event& e = r.event;
        sql += i == start ? "(" : ",(";
        for (int c = 0; c < kEventParamCount; ++c) {
          sql += c ? ",$" : "$";
          sql += std::to_string(p.size() + 1 + c);
        }
        sql += ")";
        p.Add(r.received_at_us);
        p.Add(e.stand);
        p.Add(e.build_id);
        p.Add(e.revision_id);
        p.Add(e.channel_id);
        p.Add(ToStored(e.user_id));
        p.Add(ToStored(e.user_id2));
        p.Add(e.distrib_id ? std::optional(std::to_string(*e.distrib_id)) : std::nullopt);
        p.Add(e.type_id ? std::optional(std::to_string(*e.type_id)) : std::nullopt);
        p.Add(e.event_id);
        p.Add(e.tag ? std::optional(std::to_string(ToStored(*e.tag))) : std::nullopt);
        p.Add(e.ext_info);
      }
      Run(sql, p, PGRES_COMMAND_OK);
    }
  }

  static void AddKey(Params& p, const RollupKey& k) {
    p.Add(k.day);
    p.Add(k.stand);
    p.Add(k.build_id);
    p.Add(k.revision_id);
    p.Add(k.event_id);
    p.Add(k.tag);
  }

  template <typename Rows, typename AddRow>
  void InsertRows(const Rows& rows,
                  const std::string& head,
                  const std::string& tail,
                  AddRow add_row) {
    Params p;
    std::string sql;
    std::size_t in_statement = 0;
    auto flush = [&] {
      if (in_statement > 0) {
        Run(head + sql + tail, p, PGRES_COMMAND_OK);
      }
      sql.clear();
      p.clear();
      in_statement = 0;
    };
    for (const auto& row : rows) {
      const std::size_t first = p.size();
      add_row(p, row);
      sql += in_statement ? ",(" : "(";
      for (std::size_t c = first; c < p.size(); ++c) {
        sql += c > first ? ",$" : "$";
        sql += std::to_string(c + 1);
      }
      sql += ")";
      if (++in_statement == kRowsPerStatement) {
        flush();
      }
    }
    flush();
  }

  void UpsertRollup(const Rollup& rollup) {
    InsertRows(rollup.counts,
               "INSERT INTO daily_counts (day, stand, build_id, revision_id, event_id, tag, events)"
               " VALUES ",
               " ON CONFLICT (day, stand, build_id, revision_id, event_id, tag)"
               " DO UPDATE SET events = daily_counts.events + excluded.events",
               [](Params& p, const auto& row) {
                 AddKey(p, row.first);
                 p.Add(row.second);
               });
    InsertRows(rollup.machines,
               "INSERT INTO daily_machines (day, stand, build_id, revision_id, event_id, tag,"
               " user_id2) VALUES ",
               " ON CONFLICT DO NOTHING", [](Params& p, const auto& row) {
                 AddKey(p, row.first);
                 p.Add(row.second);
               });
  }

  static SqlValue Value(const PGresult* r, int row, int column) {
    if (PQgetisnull(r, row, column)) {
      return std::monostate{};
    }
    const char* text = PQgetvalue(r, row, column);
    switch (PQftype(r, column)) {
      case 20:  // int8
      case 21:  // int2
      case 23:  // int4
      case 26:  // oid
        return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
      case 16:  // bool
        return static_cast<std::int64_t>(text[0] == 't');
      case 700:  // float4
      case 701:  // float8
        return std::strtod(text, nullptr);
      case 1700: {  // numeric: an integer when it is one (sums), else a double
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(text, &end, 10);
        if (errno == 0 && end && *end == '\0') {
          return static_cast<std::int64_t>(v);
        }
        return std::strtod(text, nullptr);
      }
      default:
        return std::string(text, PQgetlength(r, row, column));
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
      Result r(PQexec(conn_.get(), "ROLLBACK"));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        conn_.reset();
      }
    }
  }

  void Exec(const std::string& sql) { Run(sql, Params(), PGRES_COMMAND_OK, true); }

  Result Run(const std::string& sql,
             const Params& params,
             ExecStatusType expected,
             bool any = false) {
    if (!conn_) {
      throw StoreError("postgresql: not connected");
    }
    const auto pointers = params.Pointers();
    Result r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(pointers.size()), nullptr,
                          pointers.data(), nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(r.get());
    if (r && (status == expected || (any && status == PGRES_TUPLES_OK))) {
      last_state_.clear();
      return r;
    }
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    last_state_ = state ? state : "";
    throw StoreError("postgresql: " +
                     OneLine(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get())));
  }

  std::string uri_;
  Conn conn_;
  std::string last_state_;
};

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& uri) {
  return std::make_unique<PgStore>(uri);
}

}  // namespace tarnwick::collector
