#pragma once
// Group commit: one thread owns the store. Requests queue their events; the
// thread takes everything queued, stores it in one transaction, and then
// answers every request of that batch: stored, refused (the store refused
// that event alone; the others are stored), or not (the store failed, and
// nothing of the batch is kept). A failing store is tried again by the next
// batch, at most every `retry_delay`, so it recovers without a restart; until
// a write succeeds again, health pings say that it is failing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector_metrics.h"
#include "collector/event.h"
#include "collector/store.h"

namespace tarnwick::collector {

class Writer {
 public:
  enum class Outcome {
    kStored,
    kRefused,      // this event alone: sending it again will not help
    kUnavailable,  // the store failed; nothing of the batch is kept
  };
  // Called on the writer thread with what became of the event.
  using Done = std::function<void(Outcome)>;
  // Called on the writer thread: true when the store answers and its last
  // write succeeded.
  using PingDone = std::function<void(bool healthy)>;

  struct Options {
    // Raw events older than this many days are pruned (0: never), at start
    // and then every `prune_interval`.
    int retain_days = 0;
    // Rows of machine ids (schema.h, kMachineTables) dated more than this
    // many days ago are pruned the same way (0: never); counts are kept.
    int retain_machine_days = 0;
    std::chrono::milliseconds prune_interval = std::chrono::hours(1);
    std::int64_t prune_chunk = 10000;
    std::chrono::milliseconds retry_delay{200};
    // One line per store error, recovery and pruning run; never per event
    // (refused events: one line a minute at most).
    std::function<void(const std::string&)> log;
    // Where the writer counts events, commits and store errors; none when
    // null. Outlives the writer.
    CollectorMetrics* metrics = nullptr;
  };

  Writer(Store& store, Options options);
  ~Writer();  // Stop()
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Start();
  // Thread-safe. `done` runs on the writer thread.
  void SubmitEvent(ReceivedEvent event, Done done);
  void SubmitPing(PingDone done);
  // Thread-safe: from now on raw events older than `days` are pruned (0:
  // none), the next run at once.
  void SetRetainDays(int days);
  // Thread-safe: the store call running now and every later one fail soon
  // (Store::Cancel), so that what is queued is answered "unavailable"
  // without waiting for a store that hangs.
  void Cancel();
  // Stores and answers what is queued, then ends the thread.
  void Stop();

  std::int64_t stored() const;

 private:
  struct Job {
    std::optional<ReceivedEvent> event;  // none: a ping
    Done done;
    PingDone ping;
  };

  void Run();
  void Process(std::vector<Job>& batch);
  void Prune(int retain_days);
  // Raw events (retain_days, as last set) or rows of machine ids are pruned.
  bool Pruning(int retain_days) const {
    return retain_days > 0 || options_.retain_machine_days > 0;
  }
  void Failed(const std::exception& e);
  void Recovered();
  void LogRefusal(const std::string& reason);

  Store& store_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job> queue_;
  bool stopping_ = false;
  bool retention_changed_ = false;
  std::thread thread_;

  // Writer thread only.
  bool failing_ = false;  // from a failed write until one succeeds
  std::chrono::steady_clock::time_point last_failure_;
  std::chrono::steady_clock::time_point last_refusal_line_;
  std::int64_t refusals_unlogged_ = 0;
  std::chrono::steady_clock::time_point next_prune_;
  std::int64_t stored_ = 0;  // under mutex_
};

}  // namespace tarnwick::collector
