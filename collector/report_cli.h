// The `report` command, and the few lines by which `serve` starts the
// report page.
#pragma once

#include <memory>
#include <string>

#include "collector/flags.h"
#include "collector/report_server.h"

namespace tarnwick::collector {

// `tarnwick-collector report ARGS...`: the failure report on standard output;
// its exit status as commands.h says of every sub-command.
int ReportCommand(CommandArgs args);

}  // namespace tarnwick::collector

namespace tarnwick::collector::report {

// For `serve`: starts the report listener when `listen` is not empty, and
// prints "tarnwick-collector: report page on http://ADDR:PORT/" to stderr.
// With `metrics`, it also serves GET /metrics (behind its token) and counts
// its own answers there. Returns null when there is none. Throws
// ReportListenerError.
std::unique_ptr<ReportListener> StartReportPage(const std::string& listen,
                                                const std::string& token_file,
                                                const std::string& db_url,
                                                CollectorMetrics* metrics = nullptr);

}  // namespace tarnwick::collector::report
