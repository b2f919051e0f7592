#pragma once
// The stored form of events, shared by every back end: the schema's version,
// its tables, and the daily rollups that a batch of events adds to.
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "collector/day.h"
#include "collector/event.h"

namespace tarnwick::collector {

inline constexpr int kSchemaVersion = 1;

enum class SqlDialect { kSqlite, kPostgres };

// The statements that create schema version 1 where it does not exist yet
// (every one "IF NOT EXISTS"), in order.
std::vector<std::string> SchemaStatements(SqlDialect dialect);

// The statement that inserts one event; placeholders $1..$12 in the order of
// EventParams.
extern const char* const kInsertEventColumns;  // "received_at, stand, ..."
inline constexpr int kEventParamCount = 12;

// The rollup group of an event: its UTC day and the fields reports group by.
struct RollupKey {
  std::string day;  // "YYYY-MM-DD"
  int stand = 0;
  std::int64_t build_id = 0, revision_id = 0;
  std::int32_t event_id = 0;
  std::int64_t tag = 0;  // 0 when absent; else the unsigned value's bit pattern
  auto operator<=>(const RollupKey&) const = default;
};

// What one batch adds to the rollups: events per group, and the machines
// (user_id2 bit patterns) seen per group. Ordered, so that every writer
// touches rows in the same order.
struct Rollup {
  std::map<RollupKey, std::int64_t> counts;
  std::set<std::pair<RollupKey, std::int64_t>> machines;
};
Rollup MakeRollup(std::span<const ReceivedEvent> events);

// An unsigned 64-bit value as stored (its two's-complement bit pattern) and back.
inline std::int64_t ToStored(std::uint64_t v) {
  return static_cast<std::int64_t>(v);
}
inline std::uint64_t FromStored(std::int64_t v) {
  return static_cast<std::uint64_t>(v);
}

// One line of `export`: a JSON object with the query's field names and
// "received_at", no newline.
std::string ExportJsonLine(const ReceivedEvent& event);

}  // namespace tarnwick::collector
