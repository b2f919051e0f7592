/*
 * Puts events into the store from one thread of its own. Callers queue jobs under mutex_ and wake
 * the thread, which takes the whole queue as one batch, appends its events in a single call and
 * then answers each job through its callback. Between batches the same thread deletes old rows, a
 * chunk at a time. A failed append sets failing_, which delays the next batch and turns pings
 * unhealthy until an append succeeds.
 */
#include "collector/writer.h"

#include <algorithm>
#include <utility>

namespace tarnwick::collector {

Writer::Writer(Store& store, Options options) : store_(store), options_(std::move(options)) {
  // The log is called without a test elsewhere, and calling an empty std::function throws.
  if (!options_.log) {
    options_.log = [](const std::string&) {};
  }
}

Writer::~Writer() {
  Stop();
}

void Writer::Start() {
  // Set before the thread exists, so Run never reads it half set; the first pruning is due at
  // once.
  next_prune_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { Run(); });
}

void Writer::SubmitEvent(ReceivedEvent event, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{std::move(event), std::move(done), nullptr});
    if (options_.metrics) {
      options_.metrics->events_waiting.Add(1);  // under the lock: before the writer takes it
    }
  }
  wake_.notify_one();
}

void Writer::SubmitPing(PingDone done) {
  {
    std::lock_guard lock(mutex_);
    // A job without an event is a ping. It shares the queue, so its answer comes after the store
    // has tried the events queued before it.
    queue_.push_back(Job{std::nullopt, nullptr, std::move(done)});
  }
  wake_.notify_one();
}

void Writer::SetRetainDays(int days) {
  {
    std::lock_guard lock(mutex_);
    options_.retain_days = days;
    retention_changed_ = true;
  }
  wake_.notify_one();
}

void Writer::Cancel() {
  store_.Cancel();
}

// Jobs already queued are still processed, as Run returns only on an empty queue. A second call
// finds nothing to join, so the destructor may follow an explicit Stop. The callbacks run on the
// writer's thread and must not call this: a thread cannot join itself.
void Writer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::int64_t Writer::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

void Writer::Run() {
  using Clock = std::chrono::steady_clock;
  std::vector<Job> batch;
  for (;;) {
    int retain_days = 0;
    {
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return stopping_ || !queue_.empty() || retention_changed_; };
      if (Pruning(options_.retain_days)) {
        wake_.wait_until(lock, next_prune_, ready);
      } else {
        wake_.wait(lock, ready);
      }
      // A changed retention applies now, not at the end of the current prune interval.
      if (std::exchange(retention_changed_, false)) {
        next_prune_ = Clock::now();
      }
      // Copied under the lock, because SetRetainDays may change the option while Prune runs
      // without it.
      retain_days = options_.retain_days;
      if (!queue_.empty() && failing_) {
        // A failing store is not hammered: the next try waits a little, and
        // what arrives meanwhile joins that batch.
        const auto retry_at = last_failure_ + options_.retry_delay;
        // Only stopping cuts this wait short; new jobs do not. The lock is released meanwhile, so
        // callers can go on queueing.
        wake_.wait_until(lock, retry_at, [&] { return stopping_; });
      }
      if (stopping_ && queue_.empty()) {
        return;
      }
      // Batch is empty here, so the swap also empties the queue. The store is then used without
      // the lock, and callers do not wait for it.
      batch.swap(queue_);
    }
    if (!batch.empty()) {
      Process(batch);
      batch.clear();
    }
    if (Pruning(retain_days) && Clock::now() >= next_prune_ && !failing_) {
      Prune(retain_days);
    }
  }
}

void Writer::Process(std::vector<Job>& batch) {
  std::vector<ReceivedEvent> events;
  events.reserve(batch.size());
  for (Job& job : batch) {
    // Pings are left out, so an index into events is also the index into outcomes, but not into
    // batch.
    if (job.event) {
      events.push_back(std::move(*job.event));
    }
  }
  CollectorMetrics* const metrics = options_.metrics;
  if (metrics) {
    metrics->events_waiting.Add(-static_cast<std::int64_t>(events.size()));
  }
  // Each event's outcome, in batch order.
  std::vector<Outcome> outcomes(events.size(), Outcome::kStored);
  if (!events.empty()) {
    try {
      const auto start = std::chrono::steady_clock::now();
      const std::vector<RefusedEvent> refused = store_.Append(events);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      for (const RefusedEvent& r : refused) {
        outcomes.at(r.index) = Outcome::kRefused;
        LogRefusal(r.reason);
      }
      if (metrics) {
        metrics->commit_seconds.Observe(took.count());
        metrics->batch_events.Observe(static_cast<double>(events.size()));
        metrics->events_refused.Add(refused.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
          if (outcomes[i] == Outcome::kStored) {
            metrics->Stored(events[i].event);
          }
        }
      }
      Recovered();
      // stored() reads the count from other threads. Of 10 events with 2 refused, 8 are added,
      // before any callback of this batch runs.
      std::lock_guard lock(mutex_);
      stored_ += static_cast<std::int64_t>(events.size() - refused.size());
    } catch (const std::exception& e) {
      // A throw fails the batch as a whole, overwriting any kRefused already set.
      std::fill(outcomes.begin(), outcomes.end(), Outcome::kUnavailable);
      Failed(e);
    }
  }
  bool healthy = true;
  bool pinged = false;
  std::size_t next_event = 0;
  for (Job& job : batch) {
    // Still true for an event moved out above: moving from an optional's value does not empty it.
    // For event, ping, event the outcomes used are 0 and 1.
    if (job.event) {
      job.done(outcomes[next_event++]);
    } else {
      // One store ping answers all pings of the batch.
      if (!pinged) {
        // A store that failed a write stays unhealthy until a write
        // succeeds: a full disk still answers reads.
        healthy = !failing_ && store_.Ping();
        pinged = true;
      }
      job.ping(healthy);
    }
  }
}

void Writer::Failed(const std::exception& e) {
  // Renewed on each failure, so the retry delay counts from the latest one, while the log line
  // below is written only when failing begins.
  last_failure_ = std::chrono::steady_clock::now();
  if (options_.metrics) {
    options_.metrics->store_errors.Add();
  }
  if (!failing_) {
    failing_ = true;
    options_.log(std::string("store error: ") + e.what());
  }
}

void Writer::Recovered() {
  if (failing_) {
    failing_ = false;
    if (options_.metrics) {
      options_.metrics->store_recoveries.Add();
    }
    options_.log("store recovered");
  }
}

// A client may send what the store refuses over and over: one line a minute.
void Writer::LogRefusal(const std::string& reason) {
  const auto now = std::chrono::steady_clock::now();
  ++refusals_unlogged_;
  // A default time point means no line was written yet. Refusals at 0, 10, 20 and 61 seconds give
  // two lines: "an event", then "3 events" with only the last one's reason.
  if (last_refusal_line_ == std::chrono::steady_clock::time_point() ||
      now - last_refusal_line_ >= std::chrono::minutes(1)) {
    options_.log("store refused " +
                 (refusals_unlogged_ == 1 ? std::string("an event")
                                          : std::to_string(refusals_unlogged_) + " events") +
                 " (answered 422): " + reason);
    last_refusal_line_ = now;
    refusals_unlogged_ = 0;
  }
}

void Writer::Prune(int retain_days) {
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto cutoff = [&](int days) {
    // Widened before multiplying: 30 days are 2,592,000,000,000 microseconds, too many for 32
    // bits.
    return now_us - static_cast<std::int64_t>(days) * 86400 * 1000000;
  };
  // A chunk of each; while one is full there may be more, and the next
  // chunk comes after the events waiting now.
  bool more = false;
  try {
    if (retain_days > 0) {
      const std::int64_t deleted = store_.PruneEvents(cutoff(retain_days), options_.prune_chunk);
      // With a chunk of 500, 500 deleted rows mean another round and 499 mean done.
      more = deleted >= options_.prune_chunk;
      if (deleted > 0) {
        options_.log("pruned " + std::to_string(deleted) + " events older than " +
                     std::to_string(retain_days) + " days");
      }
    }
    if (options_.retain_machine_days > 0) {
      const std::int64_t deleted =
          store_.PruneMachineRows(cutoff(options_.retain_machine_days), options_.prune_chunk);
      more = more || deleted >= options_.prune_chunk;
      if (deleted > 0) {
        options_.log("pruned " + std::to_string(deleted) + " rows of machine ids older than " +
                     std::to_string(options_.retain_machine_days) + " days");
      }
    }
    // A zero delay makes the next chunk due on Run's next pass, after that pass's batch.
    next_prune_ = std::chrono::steady_clock::now() +
                  (more ? std::chrono::milliseconds(0) : options_.prune_interval);
  } catch (const std::exception& e) {
    // A failed pruning waits a full interval and leaves failing_ alone, so pings and appends go on
    // as before.
    next_prune_ = std::chrono::steady_clock::now() + options_.prune_interval;
    options_.log(std::string("pruning failed: ") + e.what());
  }
}

}  // namespace tarnwick::collector
