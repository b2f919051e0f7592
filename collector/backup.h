#pragma once
// A copy of a SQLite store taken while it is written to: `backup`.
#include <string>

namespace tarnwick::collector {

// Copies the SQLite store at `path` to `to`, a file that must not exist yet
// (an earlier copy is never overwritten). The copy is one snapshot of the
// store, read in one read transaction that starts when this is called, so it
// holds every event committed before then; the writer is not held up (WAL).
// It is written to a temporary file beside `to`, checked with PRAGMA
// integrity_check, synced, and only then given the name `to`. Throws
// StoreError (store.h), leaving no file behind.
void BackupSqliteStore(const std::string& path, const std::string& to);

}  // namespace tarnwick::collector
