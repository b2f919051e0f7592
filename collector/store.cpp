#include "collector/store.h"

#include "collector/schema.h"

namespace tarnwick::collector {

const char* const kEventColumns =
    "id, received_at, stand, build_id, revision_id, channel_id, user_id, user_id2, distrib_id, "
    "type_id, event_id, tag, ext_info";

std::int64_t Store::PruneEvents(std::int64_t, std::int64_t) {
  throw StoreError("this store cannot prune events");
}

std::vector<int> Store::Migrate(bool) {
  throw StoreError("this store cannot migrate its schema");
}

bool NeedsMigration(const std::string& where, int found, OpenMode mode) {
  const std::string versions = "schema version " + std::to_string(found) +
                               ", this collector's is version " + std::to_string(kSchemaVersion);
  if (found > kSchemaVersion) {
    throw StoreError(
        where + ": " + versions +
        "; the store was made by a newer collector, which this one cannot read or write");
  }
  if (found == kSchemaVersion) {
    return false;
  }
  if (found == 0 && (mode == OpenMode::kExisting || mode == OpenMode::kMigrate)) {
    throw StoreError(where + ": holds no collector store (serve creates it)");
  }
  switch (mode) {
    case OpenMode::kExisting:
      throw StoreError(where + ": " + versions +
                       "; run tarnwick-collector migrate --db URL to bring it up to date");
    case OpenMode::kNoMigrate:
      if (found > 0) {
        throw StoreError(where + ": " + versions +
                         " and --no-migrate is given; run tarnwick-collector migrate --db URL");
      }
      return true;
    case OpenMode::kMigrate:
      return false;
    case OpenMode::kCreate:
      return true;
  }
  return false;
}

std::string SqlitePath(const std::string& url) {
  return url.starts_with("sqlite:") ? url.substr(7) : std::string();
}

std::unique_ptr<Store> OpenStore(const std::string& url, OpenMode mode) {
  if (url.starts_with("sqlite:")) {
    const std::string path = SqlitePath(url);
    if (path.empty()) {
      throw StoreError("sqlite: needs a file path (sqlite:PATH)");
    }
    return OpenSqliteStore(path, mode);
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return OpenPostgresStore(url, mode);
  }
  throw StoreError("unknown store URL (expected sqlite:PATH or postgresql://...)");
}

std::vector<ReceivedEvent> WithoutRefused(std::span<const ReceivedEvent> events,
                                          const std::vector<RefusedEvent>& refused) {
  std::vector<ReceivedEvent> kept;
  kept.reserve(events.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (next < refused.size() && refused[next].index == i) {
      ++next;
    } else {
      kept.push_back(events[i]);
    }
  }
  return kept;
}

namespace {

std::int64_t Int(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    return *i;
  }
  throw StoreError("unexpected value in an events row");
}

}  // namespace

ReceivedEvent EventFromRow(const SqlRow& row) {
  if (row.size() != 13) {
    throw StoreError("unexpected column count in an events row");
  }
  ReceivedEvent r;
  Event& e = r.event;
  r.received_at_us = Int(row[1]);
  e.stand = static_cast<int>(Int(row[2]));
  e.build_id = static_cast<std::uint32_t>(Int(row[3]));
  e.revision_id = static_cast<std::uint32_t>(Int(row[4]));
  e.channel_id = static_cast<std::uint32_t>(Int(row[5]));
  e.user_id = FromStored(Int(row[6]));
  e.user_id2 = FromStored(Int(row[7]));
  if (!std::holds_alternative<std::monostate>(row[8])) {
    e.distrib_id = static_cast<std::int32_t>(Int(row[8]));
  }
  if (!std::holds_alternative<std::monostate>(row[9])) {
    e.type_id = static_cast<std::uint8_t>(Int(row[9]));
  }
  e.event_id = static_cast<std::int32_t>(Int(row[10]));
  if (!std::holds_alternative<std::monostate>(row[11])) {
    e.tag = FromStored(Int(row[11]));
  }
  if (const auto* s = std::get_if<std::string>(&row[12])) {
    e.ext_info = *s;
  }
  return r;
}

}  // namespace tarnwick::collector
