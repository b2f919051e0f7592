/*
 * Runs one query on a fresh connection and hands back its rows as variants, so that a test can
 * compare the same C++ values whichever database holds the store. RawRows picks the backend from
 * the URL prefix and passes the query to SqliteRows or PgRows, which bind the parameters, step or
 * fetch the result and copy it out before the connection closes. PgExec shares PgConnect with
 * PgRows but wants no rows back. Handles sit in unique_ptrs and failures are thrown as
 * RawSqlError, so an early exit still releases them.
 */
#pragma once
// Rows read beside the store, to check what it holds: a query on a connection
// of the test's own to the store's database ("sqlite:PATH" or a PostgreSQL
// URI), its values typed as the database gives them.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tarnwick::collector {

using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

struct RawSqlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace raw_sql {

inline std::vector<SqlRow> SqliteRows(const std::string& path,
                                      const std::string& sql,
                                      const std::vector<SqlValue>& params) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a wrong path is an error here, instead of a new empty database
  // whose counts would all be zero.
  const int open = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Owned before the check because SQLite usually returns a handle even when opening fails, and
  // that handle must be closed too. The message below comes from the result code, so it works
  // without a handle.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (open != SQLITE_OK) {
    throw RawSqlError(path + ": " + sqlite3_errstr(open));
  }
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    throw RawSqlError(sqlite3_errmsg(raw));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(s, sqlite3_finalize);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite treats $1 as a named parameter, so the position is looked up by name: params[0] goes
    // to "$1" wherever it stands in the text. Index 0 means the query doesn't use that name.
    const int index = sqlite3_bind_parameter_index(s, ("$" + std::to_string(i + 1)).c_str());
    if (index == 0) {
      continue;
    }
    const SqlValue& v = params[i];
    // A monostate matches no branch and stays unbound, which SQLite reads as NULL.
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      sqlite3_bind_int64(s, index, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      sqlite3_bind_double(s, index, *d);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      sqlite3_bind_text(s, index, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    }
  }
  std::vector<SqlRow> rows;
  for (int rc; (rc = sqlite3_step(s)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) {
      throw RawSqlError(sqlite3_errmsg(raw));
    }
    SqlRow& row = rows.emplace_back();
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      // The type is that of the value in this row, not of the column's declaration, so one column
      // may give different alternatives in different rows.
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
          // Text and blobs both land here. An empty blob comes back as a null pointer, which
          // std::string must not be given; the byte count keeps embedded zeros.
          const auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
          row.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(s, c)));
        }
      }
    }
  }
  return rows;
}

inline SqlValue PgValue(const PGresult* r, int row, int column) {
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
      // Booleans become 1 or 0, so they compare as integers.
      return static_cast<std::int64_t>(text[0] == 't');
    case 700:  // float4
    case 701:  // float8
      return std::strtod(text, nullptr);
    case 1700: {  // numeric: an integer when it is one (sums), else a double
      char* end = nullptr;
      // strtoll reports overflow through errno but doesn't clear it on success. "1200" gives the
      // integer 1200; "1.5" stops at the point and a sum past 64 bits sets ERANGE, so both become
      // doubles.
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

using PgConn = std::unique_ptr<PGconn, void (*)(PGconn*)>;

// A connection of the test's own, notices dropped.
inline PgConn PgConnect(const std::string& url) {
  // PQfinish is due even after a failed connect, hence ownership before the status check.
  PgConn conn(PQconnectdb(url.c_str()), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw RawSqlError(PQerrorMessage(conn.get()));
  }
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

inline std::vector<SqlRow> PgRows(const std::string& url,
                                  const std::string& sql,
                                  const std::vector<SqlValue>& params) {
  const PgConn conn = PgConnect(url);
  std::vector<std::optional<std::string>> texts;
  for (const SqlValue& v : params) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      texts.emplace_back(std::to_string(*n));
    } else if (const auto* d = std::get_if<double>(&v)) {
      texts.emplace_back(std::to_string(*d));
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      texts.emplace_back(*t);
    } else {
      texts.emplace_back();
    }
  }
  // Pointers are taken in a second pass, once texts has stopped growing: a reallocation would move
  // short strings and leave earlier pointers dangling. An empty optional becomes a null pointer,
  // which libpq sends as NULL.
  std::vector<const char*> values;
  for (const auto& t : texts) {
    values.push_back(t ? t->c_str() : nullptr);
  }
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(
      PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                   nullptr, nullptr, 0),
      PQclear);
  // A statement that returns no result set, such as an INSERT without RETURNING, also ends here as
  // an error.
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    throw RawSqlError(PQresultErrorMessage(r.get()));
  }
  std::vector<SqlRow> rows(PQntuples(r.get()));
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    for (int c = 0; c < PQnfields(r.get()); ++c) {
      rows[i].push_back(PgValue(r.get(), i, c));
    }
  }
  return rows;
}

}  // namespace raw_sql

// Statements run on PostgreSQL beside the store, as an operator would (one
// or more, separated by semicolons); throws RawSqlError.
inline void PgExec(const std::string& url, const std::string& sql) {
  const raw_sql::PgConn conn = raw_sql::PgConnect(url);
  // PQexec returns the result of the last statement run and stops at the first that fails, so one
  // check covers the whole string. A final SELECT would give PGRES_TUPLES_OK and throw.
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(conn.get(), sql.c_str()), PQclear);
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    throw RawSqlError(PQresultErrorMessage(r.get()));
  }
}

// The rows of `sql`, parameters written $1, $2, ...; throws RawSqlError.
inline std::vector<SqlRow> RawRows(const std::string& url,
                                   const std::string& sql,
                                   const std::vector<SqlValue>& params = {}) {
  if (url.starts_with("sqlite:")) {
    return raw_sql::SqliteRows(url.substr(7), sql, params);
  }
  return raw_sql::PgRows(url, sql, params);
}

}  // namespace tarnwick::collector
