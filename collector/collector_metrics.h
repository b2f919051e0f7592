#pragma once
// The collector's own metrics, on one registry (metrics.h): what `serve`
// counts, and where each count comes from. Label values come from bounded
// sets only: the stand (0 or 1, from the event path), the launcher's event
// ids (any other is "other"), the listener's name and the HTTP status code.
#include <array>
#include <cstdint>
#include <string>

#include "collector/event.h"
#include "collector/metrics.h"

namespace tarnwick::collector {

// One listener's counts, updated on its I/O thread (http_core.h).
struct ListenerMetrics {
  metrics::Gauge* connections = nullptr;    // open now
  metrics::Counter* cap_reached = nullptr;  // a connection found the listener at its cap
  // Answers by status code, for this listener: with the code's child made on
  // first use.
  metrics::Counter& Answered(unsigned status);

  metrics::Family<metrics::Counter>* answered = nullptr;
  std::string listener;
  std::array<metrics::Counter*, 600> by_status{};  // the listener's thread only
};

class CollectorMetrics {
  metrics::Registry registry_;  // first: every member below is one of its own

 public:
  CollectorMetrics();
  CollectorMetrics(const CollectorMetrics&) = delete;
  CollectorMetrics& operator=(const CollectorMetrics&) = delete;

  // The counts of one listener: "ingest", "report" or "metrics".
  ListenerMetrics Listener(const std::string& name);

  // The writer thread's.
  void Stored(const Event& event) {
    events_stored_[event.stand == 1][EventSlot(event.event_id)]->Add();
  }
  metrics::Counter& events_refused;
  metrics::Counter& store_errors;
  metrics::Counter& store_recoveries;
  metrics::Histogram& commit_seconds;
  metrics::Histogram& batch_events;
  metrics::Gauge& events_waiting;
  // Set once the store is open.
  metrics::Gauge& schema_version;

  std::string Render() const { return registry_.Render(); }

 private:
  static int EventSlot(std::int32_t event_id);

  metrics::Family<metrics::Counter>& answered_;
  metrics::Family<metrics::Gauge>& connections_;
  metrics::Family<metrics::Counter>& cap_reached_;
  std::array<std::array<metrics::Counter*, 3>, 2> events_stored_{};
};

}  // namespace tarnwick::collector
