#pragma once
// Where events are kept: one small interface, with a back end for SQLite
// (store_sqlite.cpp) and one for PostgreSQL (store_pg.cpp). Both keep the same
// versioned schema (schema.h): one row per event, and daily rollups written in
// the same transaction, so that reports never scan raw events.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "collector/event.h"

namespace tarnwick::collector {

// A SQL value for the read-only report and export queries.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One per process; thread-compatible: the server calls it from one writer
// thread only.
class Store {
 public:
  virtual ~Store() = default;
  // One transaction: the events and their rollups, durable when it returns.
  // Throws StoreError; then nothing of the batch is stored, and the next call
  // reconnects or reopens as needed.
  virtual void Append(std::span<const ReceivedEvent> events) = 0;
  // Read-only query. Parameters are written $1, $2, ... (numbered in order of
  // first appearance). Throws StoreError.
  virtual std::vector<SqlRow> Query(const std::string& sql,
                                    const std::vector<SqlValue>& params) = 0;
  // The store answers.
  virtual bool Ping() = 0;
  virtual int SchemaVersion() = 0;
  // "sqlite" or "postgresql".
  virtual std::string Backend() const = 0;
  // Deletes at most `limit` raw events received before `before_us` (the
  // oldest first) and returns how many it deleted; rollups are kept.
  // Throws StoreError.
  virtual std::int64_t PruneEvents(std::int64_t before_us, std::int64_t limit);
};

// "sqlite:PATH" or "postgresql://..." / "postgres://..." (a libpq URI).
// Creates or migrates the schema. Throws StoreError.
std::unique_ptr<Store> OpenStore(const std::string& url);

std::unique_ptr<Store> OpenSqliteStore(const std::string& path);
std::unique_ptr<Store> OpenPostgresStore(const std::string& uri);

// The columns of `events` in the order EventFromRow reads them, for
// "SELECT <kEventColumns> FROM events ...".
extern const char* const kEventColumns;
// One row of such a query (id first, then the event's columns).
ReceivedEvent EventFromRow(const SqlRow& row);

}  // namespace tarnwick::collector
