// The few lines by which `serve` starts the report page. The `report`
// command itself (commands.h) is in report_cli.cpp too.
#pragma once

#include <memory>
#include <string>

#include "collector/report_server.h"

namespace tarnwick::collector::report {

// For `serve`: starts the report listener when `listen` is not empty, and
// prints "tarnwick-collector: report page on http://ADDR:PORT/" to stderr.
// Returns null when there is none. Throws ReportListenerError.
std::unique_ptr<ReportListener> StartReportPage(const std::string& listen,
                                                const std::string& token_file,
                                                const std::string& db_url);

}  // namespace tarnwick::collector::report
