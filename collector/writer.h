#pragma once
// Group commit: one thread owns the store. Requests queue their events; the
// thread takes everything queued, stores it in one transaction, and then
// answers every request of that batch: stored, or not (the store failed, and
// nothing of the batch is kept). A failing store is tried again by the next
// batch, at most every `retry_delay`, so it recovers without a restart.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/event.h"
#include "collector/store.h"

namespace tarnwick::collector {

class Writer {
 public:
  // Called on the writer thread: true when the event is stored (or, for a
  // ping, when the store answers and its last write succeeded).
  using Done = std::function<void(bool ok)>;

  struct Options {
    // Raw events older than this many days are pruned (0: never), at start
    // and then every `prune_interval`.
    int retain_days = 0;
    std::chrono::milliseconds prune_interval = std::chrono::hours(1);
    std::int64_t prune_chunk = 10000;
    std::chrono::milliseconds retry_delay{200};
    // One line per store error, recovery and pruning run; never per event.
    std::function<void(const std::string&)> log;
  };

  Writer(Store& store, Options options);
  ~Writer();  // Stop()
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Start();
  // Thread-safe. `done` runs on the writer thread.
  void SubmitEvent(ReceivedEvent event, Done done);
  void SubmitPing(Done done);
  // Runs `task` on the writer thread after the events queued before it.
  void SubmitTask(std::function<void(Store&)> task);
  // Stores and answers what is queued, then ends the thread.
  void Stop();

  std::int64_t stored() const;

 private:
  struct Job {
    std::optional<ReceivedEvent> event;  // none: a ping, or a task
    Done done;
    std::function<void(Store&)> task;
  };

  void Run();
  void Process(std::vector<Job>& batch);
  void Prune();

  Store& store_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;

  // Writer thread only.
  bool failing_ = false;
  std::chrono::steady_clock::time_point last_failure_;
  std::chrono::steady_clock::time_point next_prune_;
  std::int64_t stored_ = 0;  // under mutex_
};

}  // namespace tarnwick::collector
