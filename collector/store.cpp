/*
 * Chooses a back end from the store URL and decides whether the schema version found there may be
 * opened. The Store methods defined here only throw StoreError, so a back end overrides each
 * operation it supports. OpenStore passes the mode on; the PostgreSQL back end hands it to
 * NeedsMigration with the version it read, and migrates on true. Its Append uses WithoutRefused to
 * count rollups from the stored events alone.
 */
#include "collector/store.h"

#include "collector/schema.h"

namespace tarnwick::collector {

std::int64_t Store::PruneEvents(std::int64_t, std::int64_t) {
  throw StoreError("this store cannot prune events");
}

void Store::Transact(bool, const std::function<void(const SqlRun&)>&) {
  throw StoreError("this store cannot run statements");
}

std::int64_t Store::PruneMachineRows(std::int64_t, std::int64_t) {
  throw StoreError("this store cannot prune machine ids");
}

std::int64_t Store::ForgetMachine(std::int64_t, std::int64_t) {
  throw StoreError("this store cannot forget a machine");
}

void Store::ExportEvents(const std::function<void(const ReceivedEvent&)>&) {
  throw StoreError("this store cannot export events");
}

std::vector<int> Store::Migrate(bool) {
  throw StoreError("this store cannot migrate its schema");
}

bool NeedsMigration(const std::string& where, int found, OpenMode mode) {
  const std::string versions = "schema version " + std::to_string(found) +
                               ", this collector's is version " + std::to_string(kSchemaVersion);
  // Checked before the mode, so that no mode opens a newer store.
  if (found > kSchemaVersion) {
    throw StoreError(
        where + ": " + versions +
        "; the store was made by a newer collector, which this one cannot read or write");
  }
  if (found == kSchemaVersion) {
    return false;
  }
  // Version 0 is an empty database: refused here, so that the switch sees it only in the two modes
  // that create a store.
  if (found == 0 && (mode == OpenMode::kExisting || mode == OpenMode::kMigrate)) {
    throw StoreError(where + ": holds no collector store (serve creates it)");
  }
  switch (mode) {
    case OpenMode::kExisting:
      throw StoreError(where + ": " + versions +
                       "; run tarnwick-collector migrate --db URL to bring it up to date");
    case OpenMode::kNoMigrate:
      // From 0 the steps create the store, which this mode allows; only an existing older schema
      // is refused.
      if (found > 0) {
        throw StoreError(where + ": " + versions +
                         " and --no-migrate is given; run tarnwick-collector migrate --db URL");
      }
      return true;
    case OpenMode::kMigrate:
      // Steps are lacking, but the caller runs Migrate itself, perhaps as a dry run.
      return false;
    case OpenMode::kCreate:
      return true;
  }
  return false;
}

std::string SqlitePath(const std::string& url) {
  // A bare "sqlite:" gives an empty path too, which OpenStore refuses.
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

// One pass over both lists, so `refused` must ascend without duplicates: of four events with 1 and
// 3 refused, 0 and 2 are kept; given as 3, 1, event 1 would stay.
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

}  // namespace tarnwick::collector
