#include "collector/report_cli.h"

#include <cstdio>
#include <optional>

#include "collector/commands.h"
#include "collector/log.h"
#include "collector/report.h"
#include "collector/store.h"

namespace tarnwick::collector::report {
namespace {

constexpr const char* kUsage =
    "usage: tarnwick-collector report --db URL [--days N | --since YYYY-MM-DD [--until "
    "YYYY-MM-DD]] "
    "[--format text|csv|json]";

}  // namespace

int ReportCommand(const std::vector<std::string>& args) {
  std::optional<std::string> db, format;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      return PrintUsage(kUsage);
    }
  }
  RangeOptions range;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    std::optional<std::string>* slot = nullptr;
    if (flag == "--db")
      slot = &db;
    if (flag == "--format")
      slot = &format;
    if (flag == "--days")
      slot = &range.days;
    if (flag == "--since")
      slot = &range.since;
    if (flag == "--until")
      slot = &range.until;
    if (!slot) {
      Log("report: unknown argument " + Quote(flag) + "; " + kUsage);
      return 2;
    }
    if (i + 1 >= args.size()) {
      Log("report: " + flag + " needs a value");
      return 2;
    }
    if (*slot) {
      Log("report: " + flag + " given twice");
      return 2;
    }
    *slot = args[++i];
  }
  if (!db) {
    Log(std::string("report: --db is required; ") + kUsage);
    return 2;
  }
  const std::string fmt = format.value_or("text");
  if (fmt != "text" && fmt != "csv" && fmt != "json") {
    Log("report: --format: expected text, csv or json, got " + Quote(fmt));
    return 2;
  }
  const auto resolved = ResolveRange(range, Today());
  if (const auto* why = std::get_if<std::string>(&resolved)) {
    Log("report: " + *why);
    return 2;
  }
  Report report;
  try {
    auto store = OpenStore(*db);
    report = ReadReport(*store, std::get<Range>(resolved));
  } catch (const std::exception& e) {
    Log(std::string("report: ") + e.what());
    return 1;
  }
  const std::string text = fmt == "csv"    ? FormatCsv(report)
                           : fmt == "json" ? FormatJson(report)
                                           : FormatText(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

std::unique_ptr<ReportListener> StartReportPage(const std::string& listen,
                                                const std::string& token_file,
                                                const std::string& db_url) {
  if (listen.empty()) {
    if (!token_file.empty()) {
      throw ReportListenerError("--report-token-file needs --report-listen");
    }
    return nullptr;
  }
  ReportListenerOptions options{listen, std::nullopt, db_url};
  if (!token_file.empty()) {
    options.token_file = token_file;
  }
  auto listener = ReportListener::Start(options);
  Log("report page on http://" + listener->Address() + "/" +
      (options.token_file ? " (token required)" : ""));
  return listener;
}

}  // namespace tarnwick::collector::report

namespace tarnwick::collector {

int ReportCommand(CommandArgs args) {
  return report::ReportCommand(std::vector<std::string>(args.begin(), args.end()));
}

}  // namespace tarnwick::collector
