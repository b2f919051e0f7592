#include "collector/commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "collector/alert_service.h"
#include "collector/endpoint.h"
#include "collector/export.h"
#include "collector/flags.h"
#include "collector/listen.h"
#include "collector/clock.h"
#include "collector/machine_sets.h"
#include "collector/log.h"
#include "collector/report_cli.h"
#include "collector/schema.h"
#include "collector/sealer.h"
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
    " --db URL [--no-migrate] [--retain-days N] [--retain-machine-days N] [--max-connections N]"
    " [--header-timeout-ms MS] [--idle-timeout-ms MS]"
    " [--report-listen [ADDR:]PORT [--report-token-file FILE]] [--metrics-listen ADDR:PORT]"
    " [--alert-webhook-file FILE [--alert-rules FILE]] [--config FILE]";
constexpr const char* kExportUsage = "usage: tarnwick-collector export --db URL";
constexpr const char* kMigrateUsage = "usage: tarnwick-collector migrate --db URL [--dry-run]";

}  // namespace

namespace {

// "ADDR:PORT" with an IP address, as serve binds it.
bool IsListenAddress(const std::string& text) {
  const auto parsed = ParseListenAddress(text);
  const auto* address = std::get_if<ListenAddress>(&parsed);
  return address && address->host && ToEndpoint(*address->host, address->port).has_value();
}

// serve's settings, from its command line and its configuration file.
struct ServeSettings {
  ServeOptions options;
  std::optional<std::string> report_listen, report_token_file;
  std::optional<std::string> alert_webhook_file, alert_rules;
};

// Reads the settings; none after one log line that `what` begins.
std::optional<ServeSettings> ReadServeSettings(CommandArgs args, std::string_view what) {
  ServeSettings settings;
  ServeOptions& options = settings.options;
  std::optional<std::string> db, retain_days, retain_machine_days, max_connections, header_timeout,
      idle_timeout, metrics_listen;
  bool no_migrate = false;
  Flags flags(what, kServeUsage);
  if (!flags.Values("--listen", options.listen)
           .Value("--db", db)
           .Switch("--no-migrate", no_migrate)
           .Value("--retain-days", retain_days)
           .Value("--retain-machine-days", retain_machine_days)
           .Value("--max-connections", max_connections)
           .Value("--header-timeout-ms", header_timeout)
           .Value("--idle-timeout-ms", idle_timeout)
           .Value("--report-listen", settings.report_listen)
           .Value("--report-token-file", settings.report_token_file)
           .Value("--metrics-listen", metrics_listen)
           .Value("--alert-webhook-file", settings.alert_webhook_file)
           .Value("--alert-rules", settings.alert_rules)
           .File("--config")
           .Parse(args)) {
    return std::nullopt;
  }
  // At start the line says what is wrong; at a reload, also that it was
  // not applied.
  const std::string prefix = what == "serve" ? "" : std::string(what) + ": ";
  const auto fail = [&](const std::string& why) {
    Log(prefix + why);
    return std::nullopt;
  };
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
    return fail(flags.Where("--retain-days") + " needs a number of days from 1");
  }
  // 0 keeps machine ids for ever.
  if (retain_machine_days) {
    const auto n = ParseUnsigned(*retain_machine_days, 1000000);
    if (!n) {
      return fail(flags.Where("--retain-machine-days") + " needs a number of days (0: never)");
    }
    options.retain_machine_days = static_cast<int>(*n);
  }
  if (!number(max_connections, 1000000, options.max_connections)) {
    return fail(flags.Where("--max-connections") + " needs a number from 1");
  }
  if (!number(header_timeout, 3600000, header_ms)) {
    return fail(flags.Where("--header-timeout-ms") + " needs a number of milliseconds from 1");
  }
  if (!number(idle_timeout, 3600000, idle_ms)) {
    return fail(flags.Where("--idle-timeout-ms") + " needs a number of milliseconds from 1");
  }
  options.header_timeout = std::chrono::milliseconds(header_ms);
  options.idle_timeout = std::chrono::milliseconds(idle_ms);
  options.migrate = !no_migrate;
  options.db = db.value_or("");
  if (options.listen.empty() || options.db.empty()) {
    return fail("serve needs --listen ADDR:PORT and --db URL");
  }
  // A value from the configuration file that cannot be one is refused with
  // its line here (on the command line, binding or opening says why).
  for (std::size_t i = 0; i < options.listen.size(); ++i) {
    const std::string where = flags.Where("--listen", i);
    if (where != "--listen" && !IsListenAddress(options.listen[i])) {
      return fail(where + " needs ADDR:PORT (an IP address and a port), not " +
                  report::Quote(options.listen[i]));
    }
  }
  if (const std::string where = flags.Where("--db");
      where != "--db" && !options.db.starts_with("sqlite:") &&
      !options.db.starts_with("postgresql://") && !options.db.starts_with("postgres://")) {
    return fail(where + " needs sqlite:PATH or postgresql://...");
  }
  options.metrics_listen = metrics_listen.value_or("");
  return settings;
}

// The settings that only a restart changes, named as in the configuration
// file, where `next` differs from `running`. The token file is one of them
// when the report page is off.
std::string ChangesNeedingRestart(const ServeSettings& running,
                                  const ServeSettings& next,
                                  bool report_page_on) {
  const ServeOptions& a = running.options;
  const ServeOptions& b = next.options;
  std::string names;
  const auto check = [&names](bool changed, const char* name) {
    if (changed) {
      names += names.empty() ? name : std::string(", ") + name;
    }
  };
  check(a.listen != b.listen, "listen");
  check(a.db != b.db, "db");
  check(a.migrate != b.migrate, "no-migrate");
  check(a.retain_machine_days != b.retain_machine_days, "retain-machine-days");
  check(a.max_connections != b.max_connections, "max-connections");
  check(a.header_timeout != b.header_timeout, "header-timeout-ms");
  check(a.idle_timeout != b.idle_timeout, "idle-timeout-ms");
  check(a.metrics_listen != b.metrics_listen, "metrics-listen");
  check(running.report_listen != next.report_listen, "report-listen");
  check(running.alert_webhook_file != next.alert_webhook_file, "alert-webhook-file");
  check(running.alert_rules != next.alert_rules, "alert-rules");
  check(!report_page_on && running.report_token_file != next.report_token_file,
        "report-token-file");
  return names;
}

}  // namespace

int ServeCommand(CommandArgs args) {
  if (WantsHelp(args)) {
    return PrintUsage(kServeUsage);
  }
  std::optional<ServeSettings> settings = ReadServeSettings(args, "serve");
  if (!settings) {
    return 2;
  }
  ServeOptions& options = settings->options;
  // Counted by the server, its writer and the report page, read by /metrics.
  CollectorMetrics metrics;
  options.metrics = &metrics;
  // The report page: a listener, thread and store connection of its own.
  std::unique_ptr<report::ReportListener> report_page;
  // The alerts: a thread and store connection of their own, with a webhook
  // only (a rules file alone is checked, and nothing evaluated).
  std::unique_ptr<alerts::AlertService> alert_service;
  // The days that are over, folded into bitmaps: a thread of its own.
  std::unique_ptr<Sealer> sealer;
  options.start_beside = [&] {
    sealer = Sealer::Start(options.db);
    report_page =
        report::StartReportPage(settings->report_listen.value_or(""),
                                settings->report_token_file.value_or(""), options.db, &metrics);
    if (settings->alert_webhook_file) {
      alert_service = alerts::AlertService::Start(
          options.db, alerts::LoadAlertSetup(*settings->alert_webhook_file,
                                             settings->alert_rules.value_or("")));
    } else if (settings->alert_rules) {
      alerts::LoadAlertRules(*settings->alert_rules);
    }
  };
  // A reload reads the same command line and configuration file again. What
  // only a restart changes is named and left as it runs; a reload that
  // cannot be read, or a token that cannot, changes nothing.
  const std::vector<std::string> kept_args(args.begin(), args.end());
  options.reload = [&, kept_args]() -> std::optional<ServeReload> {
    const std::vector<std::string_view> views(kept_args.begin(), kept_args.end());
    std::optional<ServeSettings> next = ReadServeSettings(views, "reload refused");
    if (!next) {
      return std::nullopt;
    }
    if (report_page) {
      const std::optional<std::string>& file = next->report_token_file;
      try {
        report_page->SetTokenFile(file && !file->empty() ? file : std::nullopt);
      } catch (const report::ReportListenerError& e) {
        Log(std::string("reload refused: ") + e.what());
        return std::nullopt;
      }
    }
    const std::string restart = ChangesNeedingRestart(*settings, *next, report_page != nullptr);
    if (!restart.empty()) {
      Log("reload: " + restart + " changed, which needs a restart: not applied");
    }
    settings->options.retain_days = next->options.retain_days;
    settings->report_token_file = next->report_token_file;
    Log("reloaded: retain-days " + std::to_string(next->options.retain_days) +
        (report_page ? (next->report_token_file ? ", report token read again" : ", no report token")
                     : ""));
    return ServeReload{next->options.retain_days};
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
    if (!dry_run) {
      // The days and hours that are over, folded now rather than by the next serve.
      const Folded folded = SealAll(*store, NowMicros());
      if (folded.days + folded.hours > 0) {
        out += "folded: " + std::to_string(folded.days) + " days and " +
               std::to_string(folded.hours) + " hours of machines into bitmaps\n";
      }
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
