/*
 * Runs the report command and starts the optional report page for serve. The command goes through
 * its stages in order: flags, format, range, filter, then the store read and one of three
 * formatters, whose text goes to stdout in one piece. Mistakes in the arguments end with status 2
 * before a store is opened, a failed read or flush with 1. The selection built from the options is
 * all that the read learns of them.
 */
#include "collector/report_cli.h"

#include <cstdio>
#include <optional>

#include "collector/flags.h"
#include "collector/log.h"
#include "collector/report.h"
#include "collector/report_store.h"
#include "collector/store.h"

namespace tarnwick::collector {
namespace {

constexpr const char* kUsage =
    "usage: tarnwick-collector report --db URL [--days N | --since YYYY-MM-DD [--until "
    "YYYY-MM-DD] | --last 24h|7d|30d|90d] "
    "[--build B[.R]] [--stand S] [--event ID] [--code CODE] "
    "[--format text|csv|json]";

}  // namespace

int ReportCommand(CommandArgs args) {
  using namespace report;
  if (WantsHelp(args)) {
    return PrintUsage(kUsage);
  }
  std::optional<std::string> db, format;
  RangeOptions range;
  FilterOptions filters;
  // There is no flag for a revision alone: it comes as the R of --build B.R, so filters.revision
  // stays unset here.
  if (!Flags("report", kUsage)
           .Value("--db", db)
           .Value("--format", format)
           .Value("--days", range.days)
           .Value("--since", range.since)
           .Value("--until", range.until)
           .Value("--last", range.last)
           .Value("--build", filters.build)
           .Value("--stand", filters.stand)
           .Value("--event", filters.event)
           .Value("--code", filters.code)
           .Parse(args)) {
    return 2;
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
  // The day and the hour from one reading of the clock.
  const std::int64_t hour = NowHour();
  // An hour count divided by 24 is its UTC day: hours 48 to 71 are day 2. With two readings of the
  // clock, midnight could fall between them and leave last_hour outside the range.
  const auto resolved = ResolveRange(range, hour / 24);
  if (const auto* why = std::get_if<std::string>(&resolved)) {
    Log("report: " + *why);
    return 2;
  }
  const auto filter = ResolveFilter(filters);
  if (const auto* why = std::get_if<std::string>(&filter)) {
    Log("report: " + *why);
    return 2;
  }
  Selection selection(std::get<Range>(resolved));
  selection.filter = std::get<Filter>(filter);
  if (WantsHours(range)) {
    selection.last_hour = hour;
  }
  Report report;
  // The store lives only inside this block; the report owns its strings and rows, so the
  // formatters can run after the store is gone.
  try {
    auto store = OpenStore(*db);
    report = ReadReport(*store, selection);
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

namespace report {

std::unique_ptr<ReportListener> StartReportPage(const std::string& listen,
                                                const std::string& token_file,
                                                const std::string& db_url,
                                                CollectorMetrics* metrics) {
  // A token file without an address is refused rather than ignored; with neither, null tells the
  // caller that no page runs.
  if (listen.empty()) {
    if (!token_file.empty()) {
      throw ReportListenerError("--report-token-file needs --report-listen");
    }
    return nullptr;
  }
  ReportListenerOptions options{listen, std::nullopt, db_url, metrics};
  if (!token_file.empty()) {
    options.token_file = token_file;
  }
  auto listener = ReportListener::Start(options);
  Log("report page on http://" + listener->Address() + "/" +
      (options.token_file ? " (token required)" : ""));
  return listener;
}

}  // namespace report
}  // namespace tarnwick::collector
