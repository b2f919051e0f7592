#include "collector/commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>

#include "collector/alert_service.h"
#include "collector/export.h"
#include "collector/flags.h"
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
    " [--idle-timeout-ms MS] [--report-listen [ADDR:]PORT [--report-token-file FILE]]"
    " [--alert-webhook-file FILE [--alert-rules FILE]] [--config FILE]";
constexpr const char* kExportUsage = "usage: tarnwick-collector export --db URL";
constexpr const char* kMigrateUsage = "usage: tarnwick-collector migrate --db URL [--dry-run]";

}  // namespace

int ServeCommand(CommandArgs args) {
  if (WantsHelp(args)) {
    return PrintUsage(kServeUsage);
  }
  ServeOptions options;
  std::optional<std::string> db, retain_days, max_connections, header_timeout, idle_timeout,
      report_listen, report_token_file;
  std::optional<std::string> alert_webhook_file, alert_rules;
  bool no_migrate = false;
  Flags flags("serve", kServeUsage);
  if (!flags.Values("--listen", options.listen)
           .Value("--db", db)
           .Switch("--no-migrate", no_migrate)
           .Value("--retain-days", retain_days)
           .Value("--max-connections", max_connections)
           .Value("--header-timeout-ms", header_timeout)
           .Value("--idle-timeout-ms", idle_timeout)
           .Value("--report-listen", report_listen)
           .Value("--report-token-file", report_token_file)
           .Value("--alert-webhook-file", alert_webhook_file)
           .Value("--alert-rules", alert_rules)
           .File("--config")
           .Parse(args)) {
    return 2;
  }
  // A number from 1 to `max`, when the flag was given.
  const auto number = [](const std::optional<std::string>& text, std::uint64_t max,
                         auto& out) -> bool {
    if (!text) {
      return true;
    }
    const auto n = ParseUnsigned(*text, max);
    if (!n || *n == 0) {
      return false;
    }
    out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
    return true;
  };
  std::uint64_t header_ms = options.header_timeout.count();
  std::uint64_t idle_ms = options.idle_timeout.count();
  if (!number(retain_days, 1000000, options.retain_days)) {
    return Usage(flags.Where("--retain-days") + " needs a number of days from 1");
  }
  if (!number(max_connections, 1000000, options.max_connections)) {
    return Usage(flags.Where("--max-connections") + " needs a number from 1");
  }
  if (!number(header_timeout, 3600000, header_ms)) {
    return Usage(flags.Where("--header-timeout-ms") + " needs a number of milliseconds from 1");
  }
  if (!number(idle_timeout, 3600000, idle_ms)) {
    return Usage(flags.Where("--idle-timeout-ms") + " needs a number of milliseconds from 1");
  }
  options.header_timeout = std::chrono::milliseconds(header_ms);
  options.idle_timeout = std::chrono::milliseconds(idle_ms);
  options.migrate = !no_migrate;
  options.db = db.value_or("");
  if (options.listen.empty() || options.db.empty()) {
    return Usage("serve needs --listen ADDR:PORT and --db URL");
  }
  // The report page: a listener, thread and store connection of its own.
  std::unique_ptr<report::ReportListener> report_page;
  // The alerts: a thread and store connection of their own, with a webhook
  // only (a rules file alone is checked, and nothing evaluated).
  std::unique_ptr<alerts::AlertService> alert_service;
  options.start_beside = [&] {
    report_page = report::StartReportPage(report_listen.value_or(""),
                                          report_token_file.value_or(""), options.db);
    if (alert_webhook_file) {
      alert_service = alerts::AlertService::Start(
          options.db, alerts::LoadAlertSetup(*alert_webhook_file, alert_rules.value_or("")));
    } else if (alert_rules) {
      alerts::LoadAlertRules(*alert_rules);
    }
  };
  return Serve(options);
}

// Applies (or with --dry-run lists) the schema steps that an existing store
// lacks, one line each on standard output.
int MigrateCommand(CommandArgs args) {
  if (WantsHelp(args)) {
    return PrintUsage(kMigrateUsage);
  }
  std::optional<std::string> db;
  bool dry_run = false;
  if (!Flags("migrate", kMigrateUsage).Value("--db", db).Switch("--dry-run", dry_run).Parse(args)) {
    return 2;
  }
  if (!db || db->empty()) {
    return Usage(kMigrateUsage);
  }
  try {
    auto store = OpenStore(*db, OpenMode::kMigrate);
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
  std::optional<std::string> db;
  if (!Flags("export", kExportUsage).Value("--db", db).Parse(args)) {
    return 2;
  }
  if (!db || db->empty()) {
    return Usage(kExportUsage);
  }
  try {
    auto store = OpenStore(*db);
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
