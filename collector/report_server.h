// The report page's own HTTP listener (--report-listen), apart from the
// ingestion listeners: GET / answers the page, everything else 404. It runs
// on a thread of its own, at a lower CPU priority than ingestion, with a
// store connection of its own that only reads.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "collector/collector_metrics.h"

namespace tarnwick::collector::report {

struct ReportListenerOptions {
  std::string listen;                     // "PORT" (on 127.0.0.1), "ADDR:PORT" or "[V6ADDR]:PORT"
  std::optional<std::string> token_file;  // the token's only source; never logged
  std::string db_url;
  // When set: GET /metrics too, and the listener's own counts there.
  CollectorMetrics* metrics = nullptr;
};

// A reason, in one line, why the listener cannot start.
struct ReportListenerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ReportListener {
 public:
  // Reads the token, binds and starts serving. Refuses an address other than
  // loopback without a token. Throws ReportListenerError.
  static std::unique_ptr<ReportListener> Start(const ReportListenerOptions& options);
  virtual ~ReportListener() = default;  // stops serving
  // The bound address, "127.0.0.1:PORT", the real port when 0 was asked for.
  virtual std::string Address() const = 0;
  // Reads the token again from `token_file` (none: no token), for the
  // requests that come after; throws ReportListenerError, keeping the token
  // in use, when it cannot be read or the address needs one.
  virtual void SetTokenFile(const std::optional<std::string>& token_file) = 0;
  virtual void Stop() = 0;
};

}  // namespace tarnwick::collector::report
