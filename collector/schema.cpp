#include "collector/schema.h"

#include <iterator>

#include "collector/json.h"

namespace tarnwick::collector {

const char* const kInsertEventColumns =
    "received_at, stand, build_id, revision_id, channel_id, user_id, user_id2, distrib_id, "
    "type_id, event_id, tag, ext_info";

namespace {

// Version 1: the events and their daily rollups. Every statement "IF NOT
// EXISTS", as version 1 was created before it was a step.
std::vector<std::string> Step1(SqlDialect dialect) {
  const std::string id =
      dialect == SqlDialect::kSqlite ? "id INTEGER PRIMARY KEY" : "id BIGSERIAL PRIMARY KEY";
  return {
      "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
      "INSERT INTO schema_version (version) SELECT 0 WHERE NOT EXISTS"
      " (SELECT 1 FROM schema_version)",
      "CREATE TABLE IF NOT EXISTS events (" + id +
          ", received_at BIGINT NOT NULL, stand SMALLINT NOT NULL,"
          " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL, channel_id BIGINT NOT NULL,"
          " user_id BIGINT NOT NULL, user_id2 BIGINT NOT NULL, distrib_id INTEGER NULL,"
          " type_id SMALLINT NULL, event_id INTEGER NOT NULL, tag BIGINT NULL, ext_info TEXT NULL)",
      // Pruning deletes by age.
      "CREATE INDEX IF NOT EXISTS events_received_at ON events (received_at)",
      "CREATE TABLE IF NOT EXISTS daily_counts (day TEXT NOT NULL, stand SMALLINT NOT NULL,"
      " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL, event_id INTEGER NOT NULL,"
      " tag BIGINT NOT NULL, events BIGINT NOT NULL,"
      " PRIMARY KEY (day, stand, build_id, revision_id, event_id, tag))",
      "CREATE TABLE IF NOT EXISTS daily_machines (day TEXT NOT NULL, stand SMALLINT NOT NULL,"
      " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL, event_id INTEGER NOT NULL,"
      " tag BIGINT NOT NULL, user_id2 BIGINT NOT NULL,"
      " PRIMARY KEY (day, stand, build_id, revision_id, event_id, tag, user_id2))",
  };
}

// Version 2: events per group and UTC hour, filled from the raw events still
// held. Hours older than the oldest of them (pruned by --retain-days) stay
// absent; from then on every batch adds to it as to the daily rollups.
std::vector<std::string> Step2(SqlDialect) {
  return {
      "CREATE TABLE hourly_counts (hour BIGINT NOT NULL, stand SMALLINT NOT NULL,"
      " build_id BIGINT NOT NULL, revision_id BIGINT NOT NULL, event_id INTEGER NOT NULL,"
      " tag BIGINT NOT NULL, events BIGINT NOT NULL,"
      " PRIMARY KEY (hour, stand, build_id, revision_id, event_id, tag))",
      "INSERT INTO hourly_counts (hour, stand, build_id, revision_id, event_id, tag, events)"
      " SELECT received_at / 3600000000, stand, build_id, revision_id, event_id,"
      " COALESCE(tag, 0), COUNT(*) FROM events"
      " GROUP BY received_at / 3600000000, stand, build_id, revision_id, event_id,"
      " COALESCE(tag, 0)",
  };
}

constexpr MigrationStep kSteps[] = {
    {1, "events, daily_counts and daily_machines", Step1},
    {2, "hourly_counts: events per UTC hour, filled from the raw events still held", Step2},
};
static_assert(std::size(kSteps) == kSchemaVersion);

}  // namespace

std::span<const MigrationStep> MigrationSteps() {
  return kSteps;
}

std::string RecordVersionStatement(int version) {
  return "UPDATE schema_version SET version = " + std::to_string(version);
}

Rollup MakeRollup(std::span<const ReceivedEvent> events) {
  Rollup rollup;
  for (const ReceivedEvent& r : events) {
    const Event& e = r.event;
    RollupKey key{UtcDay(r.received_at_us),   e.stand, e.build_id, e.revision_id, e.event_id,
                  ToStored(e.tag.value_or(0))};
    rollup.machines.emplace(key, ToStored(e.user_id2));
    ++rollup.hourly[HourKey{UtcHour(r.received_at_us), key.stand, key.build_id, key.revision_id,
                            key.event_id, key.tag}];
    ++rollup.counts[std::move(key)];
  }
  return rollup;
}

namespace {

template <typename T>
void AppendField(std::string& out, const char* name, const T& value) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += name;
  out += "\":";
  out += value;
}

}  // namespace

std::string ExportJsonLine(const ReceivedEvent& r) {
  const Event& e = r.event;
  const auto quoted = [](std::uint64_t v) {
    std::string text(1, '"');
    text += std::to_string(v);
    text += '"';
    return text;
  };
  std::string out = "{";
  AppendField(out, "stand", std::to_string(e.stand));
  AppendField(out, "build_id", std::to_string(e.build_id));
  AppendField(out, "revision_id", std::to_string(e.revision_id));
  AppendField(out, "user_id", quoted(e.user_id));
  AppendField(out, "user_id2", quoted(e.user_id2));
  AppendField(out, "channel_id", std::to_string(e.channel_id));
  AppendField(out, "distrib_id", e.distrib_id ? std::to_string(*e.distrib_id) : "null");
  AppendField(out, "type_id", e.type_id ? std::to_string(*e.type_id) : "null");
  AppendField(out, "event_id", std::to_string(e.event_id));
  AppendField(out, "tag", e.tag ? quoted(*e.tag) : "null");
  std::string ext = "null";
  if (e.ext_info) {
    ext.clear();
    AppendJsonString(ext, *e.ext_info);
  }
  AppendField(out, "ext_info", ext);
  std::string received = "\"";
  received += UtcTimestamp(r.received_at_us);
  received += '"';
  AppendField(out, "received_at", received);
  out += "}";
  return out;
}

}  // namespace tarnwick::collector
