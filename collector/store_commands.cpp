// The commands that look after a store beside serve: backup (a copy of a
// SQLite store), import (export's lines stored again) and forget (one
// machine's rows erased).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/backup.h"
#include "collector/commands.h"
#include "collector/export.h"
#include "collector/log.h"
#include "collector/schema.h"
#include "collector/store.h"
#include "collector/text.h"

namespace tarnwick::collector {
namespace {

constexpr const char* kBackupUsage = "usage: tarnwick-collector backup --db sqlite:PATH --to FILE";
constexpr const char* kImportUsage = "usage: tarnwick-collector import --db URL < EXPORT";
constexpr const char* kForgetUsage = "usage: tarnwick-collector forget --db URL --machine ID";

// Events per Append of an import: one transaction each.
constexpr std::size_t kImportBatch = 1000;
// Rows per delete of `forget`: each chunk a short transaction of its own, so
// that a serving collector's writes wait little.
constexpr std::int64_t kForgetChunk = 10000;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One line of `in` (without its newline) into `line`; false at the end.
bool ReadLine(std::FILE* in, std::string& line) {
  line.clear();
  int c = 0;
  while ((c = std::getc(in)) != EOF) {
    if (c == '\n') {
      return true;
    }
    line += static_cast<char>(c);
  }
  return !line.empty();
}

bool WriteOut(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

int Usage(const std::string& what) {
  Log(what);
  return 2;
}

}  // namespace

int BackupCommand(CommandArgs args) {
  if (WantsHelp(args)) {
    return PrintUsage(kBackupUsage);
  }
  std::optional<std::string> db, to;
  if (!Flags("backup", kBackupUsage).Value("--db", db).Value("--to", to).Parse(args)) {
    return 2;
  }
  if (!db || db->empty() || !to || to->empty()) {
    return Usage(kBackupUsage);
  }
  if (db->starts_with("postgresql://") || db->starts_with("postgres://")) {
    return Usage(
        "backup: a PostgreSQL store is copied by PostgreSQL's own pg_dump:"
        " pg_dump --format=custom --file FILE URL (see the README)");
  }
  const std::string path = SqlitePath(*db);
  if (path.empty()) {
    return Usage("backup: --db needs sqlite:PATH; " + std::string(kBackupUsage));
  }
  try {
    BackupSqliteStore(path, *to);
  } catch (const std::exception& e) {
    Log(std::string("backup: ") + e.what());
    return 1;
  }
  return 0;
}

// Every line is read and checked before the store is opened: a malformed
// line stops the import with its number, and nothing is stored. The lines are
// kept meanwhile in a temporary file (memory stays bounded), then stored in
// batches of kImportBatch through Append, each a transaction with its
// rollups. Should the store fail (or refuse an event) half-way, the batches
// committed before stay stored, and the message says up to which line, so
// that the rest can be imported on its own.
int ImportCommand(CommandArgs args) {
  if (WantsHelp(args)) {
    return PrintUsage(kImportUsage);
  }
  std::optional<std::string> db;
  if (!Flags("import", kImportUsage).Value("--db", db).Parse(args)) {
    return 2;
  }
  if (!db || db->empty()) {
    return Usage(kImportUsage);
  }
  File spool(std::tmpfile());
  if (!spool) {
    Log("import: cannot create a temporary file");
    return 1;
  }
  std::string line, why;
  std::size_t lines = 0;
  while (ReadLine(stdin, line)) {
    ++lines;
    if (!ParseExportJsonLine(line, why)) {
      Log("import: line " + std::to_string(lines) + ": " + why + "; nothing stored");
      return 1;
    }
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), spool.get()) != line.size()) {
      Log("import: cannot write the temporary file; nothing stored");
      return 1;
    }
  }
  if (std::ferror(stdin) || std::fflush(spool.get()) != 0) {
    Log("import: cannot read the input; nothing stored");
    return 1;
  }
  std::rewind(spool.get());
  std::size_t stored = 0;  // the lines before this one are stored
  try {
    // Made where there is none (the usual move: an empty PostgreSQL
    // database); an older schema is left for migrate.
    auto store = OpenStore(*db, OpenMode::kNoMigrate);
    std::vector<ReceivedEvent> batch;
    const auto flush = [&] {
      const std::vector<RefusedEvent> refused = store->Append(batch);
      const std::size_t first = stored + 1;
      stored += batch.size();
      if (!refused.empty()) {
        // The rest of its batch is stored: those lines are not to be
        // imported again.
        throw StoreError("line " + std::to_string(first + refused.front().index) +
                         " refused by the store (" + refused.front().reason +
                         "), the other lines from " + std::to_string(first) + " stored");
      }
      batch.clear();
    };
    while (ReadLine(spool.get(), line)) {
      batch.push_back(*ParseExportJsonLine(line, why));
      if (batch.size() == kImportBatch) {
        flush();
      }
    }
    if (!batch.empty()) {
      flush();
    }
  } catch (const std::exception& e) {
    Log(std::string("import: ") + e.what() + "; lines 1 to " + std::to_string(stored) +
        " are stored (import the lines after line " + std::to_string(stored) + " on their own)");
    return 1;
  }
  if (!WriteOut(std::to_string(stored) + " events stored\n")) {
    Log("import: cannot write the output");
    return 1;
  }
  return 0;
}

// A machine is named as export writes user_id2 (the machine id): its raw
// events (user_id with them) and its rows in every machine table are
// deleted, a bounded chunk at a time; the counts stay.
int ForgetCommand(CommandArgs args) {
  if (WantsHelp(args)) {
    return PrintUsage(kForgetUsage);
  }
  std::optional<std::string> db, machine;
  if (!Flags("forget", kForgetUsage).Value("--db", db).Value("--machine", machine).Parse(args)) {
    return 2;
  }
  if (!db || db->empty() || !machine) {
    return Usage(kForgetUsage);
  }
  const auto id = ParseUnsigned(*machine, ~0ULL);
  if (!id) {
    return Usage("forget: --machine needs a machine id as export writes user_id2 (a decimal)");
  }
  std::int64_t deleted = 0;
  try {
    auto store = OpenStore(*db);
    for (std::int64_t chunk = 1; chunk > 0;) {
      chunk = store->ForgetMachine(ToStored(*id), kForgetChunk);
      deleted += chunk;
    }
  } catch (const std::exception& e) {
    Log(std::string("forget: ") + e.what() + " (" + std::to_string(deleted) +
        " rows deleted; run it again to finish)");
    return 1;
  }
  if (!WriteOut("machine " + *machine + ": " + std::to_string(deleted) + " rows deleted\n")) {
    Log("forget: cannot write the output");
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::collector
