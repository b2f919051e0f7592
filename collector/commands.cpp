#include "collector/commands.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "collector/export.h"
#include "collector/log.h"
#include "collector/report_cli.h"
#include "collector/schema.h"
#include "collector/server.h"
#include "collector/store.h"
#include "collector/text.h"

namespace tarnwick::collector {
namespace {

int Usage(const std::string& what) {
  Log(what);
  return 2;
}

constexpr const char* kServeUsage =
    "usage: tarnwick-collector serve --listen ADDR:PORT [--listen ADDR:PORT ...]"
    " --db URL [--no-migrate] [--retain-days N] [--max-connections N] [--header-timeout-ms MS]"
    " [--idle-timeout-ms MS] [--report-listen [ADDR:]PORT [--report-token-file FILE]]";
constexpr const char* kExportUsage = "usage: tarnwick-collector export --db URL";
constexpr const char* kMigrateUsage = "usage: tarnwick-collector migrate --db URL [--dry-run]";

// "--name VALUE" at args[i]; advances i past the value.
bool TakeValue(CommandArgs args, std::size_t& i, std::string& value) {
  if (i + 1 >= args.size()) {
    return false;
  }
  value = std::string(args[++i]);
  return true;
}

std::optional<std::uint64_t> Number(const std::string& text, std::uint64_t max) {
  return ParseUnsigned(text, max);
}

}  // namespace

bool WantsHelp(CommandArgs args) {
  for (const std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      return true;
    }
  }
  return false;
}

int PrintUsage(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int ServeCommand(CommandArgs args) {
  if (WantsHelp(args)) {
    return PrintUsage(kServeUsage);
  }
  ServeOptions options;
  std::string value, report_listen, report_token_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--listen" && TakeValue(args, i, value)) {
      options.listen.push_back(value);
    } else if (arg == "--db" && TakeValue(args, i, value)) {
      options.db = value;
    } else if (arg == "--no-migrate") {
      options.migrate = false;
    } else if (arg == "--report-listen" && TakeValue(args, i, report_listen)) {
    } else if (arg == "--report-token-file" && TakeValue(args, i, report_token_file)) {
    } else if (arg == "--retain-days" && TakeValue(args, i, value)) {
      const auto days = Number(value, 1000000);
      if (!days || *days == 0) {
        return Usage("--retain-days needs a number of days from 1");
      }
      options.retain_days = static_cast<int>(*days);
    } else if (arg == "--max-connections" && TakeValue(args, i, value)) {
      const auto n = Number(value, 1000000);
      if (!n || *n == 0) {
        return Usage("--max-connections needs a number from 1");
      }
      options.max_connections = *n;
    } else if (arg == "--header-timeout-ms" && TakeValue(args, i, value)) {
      const auto n = Number(value, 3600000);
      if (!n || *n == 0) {
        return Usage("--header-timeout-ms needs a number of milliseconds from 1");
      }
      options.header_timeout = std::chrono::milliseconds(*n);
    } else if (arg == "--idle-timeout-ms" && TakeValue(args, i, value)) {
      const auto n = Number(value, 3600000);
      if (!n || *n == 0) {
        return Usage("--idle-timeout-ms needs a number of milliseconds from 1");
      }
      options.idle_timeout = std::chrono::milliseconds(*n);
    } else {
      return Usage(kServeUsage);
    }
  }
  if (options.listen.empty() || options.db.empty()) {
    return Usage("serve needs --listen ADDR:PORT and --db URL");
  }
  // The report page: a listener, thread and store connection of its own.
  std::unique_ptr<report::ReportListener> report_page;
  options.extensions.push_back([&](ServeContext&) {
    report_page = report::StartReportPage(report_listen, report_token_file, options.db);
  });
  return Serve(options);
}

// Applies (or with --dry-run lists) the schema steps that an existing store
// lacks, one line each on standard output.
int MigrateCommand(CommandArgs args) {
  if (WantsHelp(args)) {
    return PrintUsage(kMigrateUsage);
  }
  std::string db;
  bool dry_run = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--db" && db.empty() && TakeValue(args, i, db)) {
      continue;
    }
    if (args[i] == "--dry-run" && !dry_run) {
      dry_run = true;
      continue;
    }
    return Usage(kMigrateUsage);
  }
  if (db.empty()) {
    return Usage(kMigrateUsage);
  }
  try {
    auto store = OpenStore(db, OpenMode::kMigrate);
    const int from = store->SchemaVersion();
    const std::vector<int> steps = store->Migrate(dry_run);
    std::string out;
    for (const MigrationStep& step : MigrationSteps()) {
      if (std::find(steps.begin(), steps.end(), step.version) != steps.end()) {
        out += (dry_run ? "pending: step " : "applied: step ") + std::to_string(step.version) +
               " (" + step.summary + ")\n";
      }
    }
    out += "schema version " + std::to_string(from);
    if (steps.empty()) {
      out += ", current: nothing to do\n";
    } else if (dry_run) {
      out +=
          ", nothing changed; this collector's is version " + std::to_string(kSchemaVersion) + "\n";
    } else {
      out += ", now version " + std::to_string(store->SchemaVersion()) + "\n";
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
      Log("migrate: cannot write the output");
      return 1;
    }
  } catch (const std::exception& e) {
    Log(std::string("migrate: ") + e.what());
    return 1;
  }
  return 0;
}

int ExportCommand(CommandArgs args) {
  if (WantsHelp(args)) {
    return PrintUsage(kExportUsage);
  }
  std::string db;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--db" && TakeValue(args, i, db)) {
      continue;
    }
    return Usage(kExportUsage);
  }
  if (db.empty()) {
    return Usage(kExportUsage);
  }
  try {
    auto store = OpenStore(db);
    // One snapshot, read as it streams, so that memory stays bounded
    // whatever the table's size.
    std::string out;
    const auto flush = [&out] {
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
        throw StoreError("cannot write the output");
      }
      out.clear();
    };
    store->ExportEvents([&](const ReceivedEvent& event) {
      out += ExportJsonLine(event);
      out += '\n';
      if (out.size() >= (1 << 20)) {
        flush();
      }
    });
    flush();
    if (std::fflush(stdout) != 0) {
      Log("export: cannot write the output");
      return 1;
    }
  } catch (const std::exception& e) {
    Log(std::string("export: ") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::collector
