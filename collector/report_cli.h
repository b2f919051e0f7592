// `tarnwick-collector report`: the report on standard output, and the few
// lines by which `serve` starts the report page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collector/report_server.h"

namespace tarnwick::collector::report {

// The arguments after "report". Returns the exit status: 0, 1 when the store
// cannot be read, 2 for a usage error (each with one line on stderr).
int ReportCommand(const std::vector<std::string>& args);

// For `serve`: starts the report listener when `listen` is not empty, and
// prints "tarnwick-collector: report page on http://ADDR:PORT/" to stderr.
// Returns null when there is none. Throws ReportListenerError.
std::unique_ptr<ReportListener> StartReportPage(const std::string& listen,
                                                const std::string& token_file,
                                                const std::string& db_url);

}  // namespace tarnwick::collector::report
