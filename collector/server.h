#pragma once
// `serve`: the ingestion listener (the HTTP core of http_core.h, with the
// event and health routes) and the answers. Events go to the writer
// (writer.h); a 200 goes out only after the commit that holds the event.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collector/collector_metrics.h"
#include "collector/http_core.h"

namespace tarnwick::collector {

// What a reload changes in the server itself.
struct ServeReload {
  int retain_days = 0;
};

struct ServeOptions {
  std::vector<std::string> listen;  // "ADDR:PORT", "[V6ADDR]:PORT"; port 0 picks one
  std::string db;                   // store URL
  int retain_days = 0;              // 0: keep every raw event
  int retain_machine_days = 400;    // rows of machine ids; 0: keep them all
  bool migrate = true;              // false: a store of an older schema is refused
  std::size_t max_connections = 4096;
  std::chrono::milliseconds header_timeout{
      10000};  // from the first byte of a request to its end of headers
  std::chrono::milliseconds idle_timeout{15000};  // a kept-alive connection with no request
  // What runs beside the server (the report page, a listener on a thread of
  // its own), started once the store is open and the listeners are bound,
  // before the ready line. A std::exception thrown here is a start failure
  // (exit 1).
  std::function<void()> start_beside;
  // What SIGHUP does (`systemctl reload`): reads the settings again, applies
  // those of its own that can change while serving, and returns the server's
  // (none: the running ones are kept). Runs on the I/O thread, between
  // systemd's RELOADING and READY; connections stay open.
  std::function<std::optional<ServeReload>()> reload;
  // "ADDR:PORT" of a listener apart for GET /metrics, /livez and /readyz
  // (no token); empty: none.
  std::string metrics_listen;
  // Where the server and its writer count; Serve keeps its own when null.
  CollectorMetrics* metrics = nullptr;
};

// The answer to GET /metrics: every metric, in the text exposition format.
HttpResponse MetricsAnswer(const CollectorMetrics& counts, bool keep_alive);

// Runs until SIGTERM or SIGINT (SIGHUP runs `reload`); returns the exit status (0 after a clean
// stop, 1 when the store cannot be opened or an address cannot be bound).
int Serve(const ServeOptions& options);

}  // namespace tarnwick::collector
