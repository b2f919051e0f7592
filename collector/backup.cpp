#include "collector/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "collector/store.h"

namespace tarnwick::collector {
namespace {

// Pages copied per step; between steps the copy lets go of nothing, since
// the source's read transaction stays open from the first step to the last.
constexpr int kPagesPerStep = 1024;
// A step that finds the source or the copy busy or locked is tried again for
// this long without progress before the backup gives up.
constexpr auto kBusyWait = std::chrono::seconds(30);

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

std::string Error(sqlite3* db, const std::string& where) {
  return where + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

Db OpenDb(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    throw StoreError("cannot open " + Error(raw, path));
  }
  sqlite3_busy_timeout(db.get(), static_cast<int>(std::chrono::milliseconds(kBusyWait).count()));
  return db;
}

void Exec(sqlite3* db, const std::string& sql, const std::string& where) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = where + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    throw StoreError(text);
  }
}

// The first column of each row of `sql`, joined by newlines.
std::string Text(sqlite3* db, const std::string& sql, const std::string& where) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw StoreError(Error(db, where));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> s(raw, sqlite3_finalize);
  std::string out;
  for (;;) {
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) {
      return out;
    }
    if (rc != SQLITE_ROW) {
      throw StoreError(Error(db, where));
    }
    if (!out.empty()) {
      out += '\n';
    }
    const auto* text = sqlite3_column_text(s.get(), 0);
    out += text ? reinterpret_cast<const char*>(text) : "";
  }
}

void SyncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
    throw StoreError("cannot sync " + path + ": " + why);
  }
  close(fd);
}

std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary copy and the journal files SQLite may leave beside it,
// removed unless kept.
struct Temporary {
  std::string path;
  bool keep = false;
  ~Temporary() {
    if (!keep && !path.empty()) {
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        unlink((path + suffix).c_str());
      }
    }
  }
};

}  // namespace

void BackupSqliteStore(const std::string& path, const std::string& to) {
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0) {
    throw StoreError(to + " exists; a backup never replaces a file (remove it or name another)");
  }
  if (::stat(path.c_str(), &st) != 0) {
    throw StoreError(path + ": no such file (serve creates the store)");
  }
  // The source: read only through this connection, though opened to write
  // so that it can take part in the WAL journal's shared memory like serve.
  Db source = OpenDb(path, SQLITE_OPEN_READWRITE);
  if (Text(source.get(), "SELECT count(*) FROM sqlite_master WHERE name = 'schema_version'",
           path) != "1") {
    throw StoreError(path + ": holds no collector store (serve creates it)");
  }
  // One read transaction for the whole copy: its snapshot is the backup's,
  // and no step has to start over because serve committed meanwhile.
  Exec(source.get(), "BEGIN", path);
  Text(source.get(), "SELECT version FROM schema_version", path);

  Temporary temporary;
  {
    std::string name = to + ".tmp-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) {
      throw StoreError("cannot create a file beside " + to + ": " + std::strerror(errno));
    }
    close(fd);
    temporary.path = name;
  }
  Db copy = OpenDb(temporary.path, SQLITE_OPEN_READWRITE);
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
  if (!backup) {
    throw StoreError(Error(copy.get(), temporary.path));
  }
  auto last_progress = std::chrono::steady_clock::now();
  int rc = SQLITE_OK;
  while (rc != SQLITE_DONE) {
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc == SQLITE_OK) {
      last_progress = std::chrono::steady_clock::now();
    } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (std::chrono::steady_clock::now() - last_progress > kBusyWait) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (rc != SQLITE_DONE) {
      break;
    }
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE || finished != SQLITE_OK) {
    throw StoreError("backup of " + path +
                     " failed: " + sqlite3_errstr(rc != SQLITE_DONE ? rc : finished));
  }
  Exec(source.get(), "COMMIT", path);
  source.reset();

  const std::string check = Text(copy.get(), "PRAGMA integrity_check", temporary.path);
  if (check != "ok") {
    throw StoreError("the copy of " + path +
                     " fails its integrity check: " + check.substr(0, check.find('\n')));
  }
  if (sqlite3_close(copy.release()) != SQLITE_OK) {
    throw StoreError("cannot close the copy " + temporary.path);
  }
  SyncPath(temporary.path, O_RDONLY);
  // The name is given without replacing a file that appeared meanwhile.
  if (link(temporary.path.c_str(), to.c_str()) != 0) {
    throw StoreError("cannot name the copy " + to + ": " + std::strerror(errno));
  }
  unlink(temporary.path.c_str());
  temporary.path.clear();
  SyncPath(Folder(to), O_RDONLY | O_DIRECTORY);
}

}  // namespace tarnwick::collector
