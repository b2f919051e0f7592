/*
 * Registers the collector's metric families in one registry when a CollectorMetrics is built, and
 * keeps references or pointers to the counters, gauges and histograms so that later updates reach
 * them directly. Series whose labels are known at the start are made in the constructor. Those
 * that depend on a listener come from Listener, whose result then makes one counter per status
 * code as Answered first meets it. Render reads everything back from the same registry.
 */
#include "collector/collector_metrics.h"

#include "collector/report.h"

#ifndef TARNWICK_VERSION
#error "TARNWICK_VERSION: the project's version, set by the build"
#endif

namespace tarnwick::collector {
namespace {

constexpr const char* kPrefix = "tarnwick_collector_";

std::string Name(const char* rest) {
  return std::string(kPrefix) + rest;
}

// Commit times from half a millisecond (a small batch on a local disk) to
// ten seconds (a store that stalls).
const std::vector<double> kCommitBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                           0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// Events per commit: one at a time when idle, thousands under load.
const std::vector<double> kBatchBounds = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};

}  // namespace

// The first call for a status asks the family for its counter and caches the pointer in by_status,
// so later calls are one array access. It needs `answered` and `listener` set first, as Listener
// does.
metrics::Counter& ListenerMetrics::Answered(unsigned status) {
  if (status >= by_status.size()) {
    // The array has 600 slots, so 599 keeps its own and 600 or above shares slot 0, with code "0".
    // This also bounds the number of label values.
    status = 0;  // not an HTTP status: never answered by the core
  }
  // A reference to the array element, so that the assignment below fills the cache itself and not
  // a local copy.
  metrics::Counter*& slot = by_status[status];
  if (!slot) {
    slot = &answered->With({listener, std::to_string(status)});
  }
  return *slot;
}

CollectorMetrics::CollectorMetrics()
    : events_refused(
          registry_
              .Counters(Name("events_refused_total"), "Events the store refused (answered 422).")
              .With()),
      store_errors(registry_
                       .Counters(Name("store_errors_total"),
                                 "Commits that failed: their events answered 503.")
                       .With()),
      store_recoveries(registry_
                           .Counters(Name("store_recoveries_total"),
                                     "Times the store took writes again after failing.")
                           .With()),
      commit_seconds(registry_
                         .Histograms(Name("store_commit_duration_seconds"),
                                     "Time of each successful commit of a batch of events.",
                                     kCommitBounds)
                         .With()),
      batch_events(registry_
                       .Histograms(Name("store_batch_events"),
                                   "Events in each successful commit.",
                                   kBatchBounds)
                       .With()),
      events_waiting(registry_
                         .Gauges(Name("writer_queued_events"),
                                 "Events received and waiting for the writer's next commit.")
                         .With()),
      schema_version(
          registry_.Gauges(Name("schema_version"), "The store's schema version.").With()),
      answered_(registry_.Counters(Name("http_requests_total"),
                                   "Requests answered, by listener and status code.",
                                   {"listener", "code"})),
      connections_(registry_.Gauges(Name("http_open_connections"),
                                    "Connections open now, by listener.",
                                    {"listener"})),
      cap_reached_(registry_.Counters(
          Name("http_connection_cap_reached_total"),
          "Times a new connection found its listener at the connection cap, by listener.",
          {"listener"})) {
  // All six stand and event pairs are made here, so Stored only indexes the array and needs no
  // label lookup or null check.
  auto& stored = registry_.Counters(
      Name("events_stored_total"),
      "Events stored, by stand and event id (the launcher's own; any other is \"other\").",
      {"stand", "event"});
  for (int stand = 0; stand < 2; ++stand) {
    for (int slot = 0; slot < 3; ++slot) {
      // These slot numbers must agree with EventSlot, or events would be counted under another
      // label: stand 1 with event id 7 lands in [1][2], labelled "1" and "other".
      const std::string event = slot == 0   ? std::to_string(report::kEventAppNotFound)
                                : slot == 1 ? std::to_string(report::kEventStartFailed)
                                            : "other";
      events_stored_[stand][slot] = &stored.With({std::to_string(stand), event});
    }
  }
  registry_.Gauges(Name("build_info"), "The collector's version; always 1.", {"version"})
      .With({TARNWICK_VERSION})
      .Set(1);
}

int CollectorMetrics::EventSlot(std::int32_t event_id) {
  if (event_id == report::kEventAppNotFound) {
    return 0;
  }
  if (event_id == report::kEventStartFailed) {
    return 1;
  }
  return 2;
}

// The result points into this object's registry, so it must not outlive the CollectorMetrics.
ListenerMetrics CollectorMetrics::Listener(const std::string& name) {
  ListenerMetrics m;
  m.connections = &connections_.With({name});
  m.cap_reached = &cap_reached_.With({name});
  // The whole family, not one counter, since the status codes are not known yet.
  m.answered = &answered_;
  m.listener = name;
  return m;
}

}  // namespace tarnwick::collector
