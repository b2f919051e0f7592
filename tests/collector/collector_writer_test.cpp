// Group commit over a store that the test controls: what arrives while a
// commit runs shares the next transaction; a failed commit answers every
// request of its batch "not stored" and the next batch tries again; pruning
// runs at start and in chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "collector/writer.h"

namespace tarnwick::collector {
namespace {

class FakeStore : public Store {
 public:
  std::vector<RefusedEvent> Append(std::span<const ReceivedEvent> events) override {
    std::unique_lock lock(mutex);
    batches.push_back(events.size());
    entered.notify_all();
    gate.wait(lock, [&] { return open || cancelled; });
    if (fail || cancelled) {
      throw StoreError(cancelled ? "cancelled" : "disk full");
    }
    std::vector<RefusedEvent> refused;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].event.event_id == kRefusedEventId) {
        refused.push_back({i, "no such event"});
      }
    }
    stored += events.size() - refused.size();
    return refused;
  }
  bool Ping() override { return true; }
  void Cancel() override {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    gate.notify_all();
  }
  int SchemaVersion() override { return 1; }
  std::string Backend() const override { return "fake"; }
  std::int64_t PruneEvents(std::int64_t before_us, std::int64_t limit) override {
    std::lock_guard lock(mutex);
    prune_cutoffs.push_back(before_us);
    const std::int64_t n = std::min(limit, prunable);
    prunable -= n;
    return n;
  }
  std::int64_t PruneMachineRows(std::int64_t before_us, std::int64_t limit) override {
    std::lock_guard lock(mutex);
    machine_cutoffs.push_back(before_us);
    const std::int64_t n = std::min(limit, machine_rows);
    machine_rows -= n;
    return n;
  }

  std::mutex mutex;
  std::condition_variable gate, entered;
  static constexpr std::int32_t kRefusedEventId = 999;
  bool open = true;
  bool fail = false;
  bool cancelled = false;
  std::vector<std::size_t> batches;
  std::size_t stored = 0;
  std::int64_t prunable = 0;
  std::vector<std::int64_t> prune_cutoffs;
  std::int64_t machine_rows = 0;
  std::vector<std::int64_t> machine_cutoffs;
};

ReceivedEvent AnEvent(std::int32_t event_id = 849) {
  ReceivedEvent r;
  r.event.event_id = event_id;
  return r;
}

using Outcome = Writer::Outcome;
constexpr Outcome kStored = Outcome::kStored;
constexpr Outcome kRefused = Outcome::kRefused;
constexpr Outcome kUnavailable = Outcome::kUnavailable;

// What the writer answers, in the order it answers.
template <typename T>
struct Recorded {
  std::mutex mutex;
  std::vector<T> results;
  std::condition_variable changed;
  std::function<void(T)> Recorder() {
    return [this](T result) {
      std::lock_guard lock(mutex);
      results.push_back(result);
      changed.notify_all();
    };
  }
  std::vector<T> WaitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() >= n; }));
    return results;
  }
};
using Answers = Recorded<Outcome>;
using Pings = Recorded<bool>;

TEST(CollectorWriterTest, EventsArrivingDuringACommitShareTheNextOne) {
  FakeStore store;
  store.open = false;
  std::vector<std::string> log;
  Writer writer(store, {.log = [&](const std::string& line) { log.push_back(line); }});
  writer.Start();
  Answers answers;
  writer.SubmitEvent(AnEvent(), answers.Recorder());
  {
    std::unique_lock lock(store.mutex);
    store.entered.wait(lock, [&] { return store.batches.size() == 1; });
  }
  for (int i = 0; i < 50; ++i) {
    writer.SubmitEvent(AnEvent(), answers.Recorder());
  }
  {
    std::lock_guard lock(store.mutex);
    store.open = true;
  }
  store.gate.notify_all();
  EXPECT_EQ(answers.WaitFor(51), std::vector<Outcome>(51, kStored));
  writer.Stop();
  EXPECT_EQ(store.batches, (std::vector<std::size_t>{1, 50}));
  EXPECT_EQ(writer.stored(), 51);
  EXPECT_TRUE(log.empty());
}

TEST(CollectorWriterTest, AFailedCommitAnswersItsWholeBatchAndTheNextBatchRecovers) {
  FakeStore store;
  store.fail = true;
  std::vector<std::string> log;
  std::mutex log_mutex;
  Writer writer(store,
                {.retry_delay = std::chrono::milliseconds(20), .log = [&](const std::string& line) {
                   std::lock_guard lock(log_mutex);
                   log.push_back(line);
                 }});
  writer.Start();
  Answers answers;
  for (int i = 0; i < 3; ++i) {
    writer.SubmitEvent(AnEvent(), answers.Recorder());
  }
  const auto failed = answers.WaitFor(3);
  EXPECT_EQ(failed, std::vector<Outcome>(3, kUnavailable));
  // Still failing: answered "not stored" again, but logged once.
  writer.SubmitEvent(AnEvent(), answers.Recorder());
  answers.WaitFor(4);
  {
    std::lock_guard lock(store.mutex);
    store.fail = false;
  }
  writer.SubmitEvent(AnEvent(), answers.Recorder());
  const auto all = answers.WaitFor(5);
  EXPECT_EQ(all[4], kStored);
  writer.Stop();
  EXPECT_EQ(store.stored, 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"store error: disk full", "store recovered"}));
}

TEST(CollectorWriterTest, AnEventTheStoreRefusesIsAnsweredAloneAndLoggedOnce) {
  FakeStore store;
  std::vector<std::string> log;
  Writer writer(store, {.log = [&](const std::string& line) { log.push_back(line); }});
  Answers answers;
  for (std::int32_t id : {849, FakeStore::kRefusedEventId, 851, FakeStore::kRefusedEventId}) {
    writer.SubmitEvent(AnEvent(id), answers.Recorder());
  }
  writer.Start();
  EXPECT_EQ(answers.WaitFor(4), (std::vector<Outcome>{kStored, kRefused, kStored, kRefused}));
  writer.Stop();
  EXPECT_EQ(writer.stored(), 2);
  EXPECT_EQ(log,
            (std::vector<std::string>{"store refused an event (answered 422): no such event"}));
}

// After a failed write, health stays failing however long it waits (a full
// disk still answers reads), until a write succeeds.
TEST(CollectorWriterTest, HealthStaysFailingUntilAWriteSucceeds) {
  FakeStore store;
  store.fail = true;
  Writer writer(store, {.retry_delay = std::chrono::milliseconds(1), .log = nullptr});
  writer.Start();
  Answers answers;
  writer.SubmitEvent(AnEvent(), answers.Recorder());
  answers.WaitFor(1);
  Pings pings;
  writer.SubmitPing(pings.Recorder());
  pings.WaitFor(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(store.mutex);
    store.fail = false;  // the store could write again: no write has shown it
  }
  writer.SubmitPing(pings.Recorder());
  pings.WaitFor(2);
  writer.SubmitEvent(AnEvent(), answers.Recorder());
  answers.WaitFor(2);
  writer.SubmitPing(pings.Recorder());
  EXPECT_EQ(pings.WaitFor(3), (std::vector<bool>{false, false, true}));
  writer.Stop();
}

TEST(CollectorWriterTest, CancelAnswersWhatWaitsOnAHangingStore) {
  FakeStore store;
  store.open = false;  // the store hangs
  Writer writer(store, {});
  writer.Start();
  Answers answers;
  writer.SubmitEvent(AnEvent(), answers.Recorder());
  {
    std::unique_lock lock(store.mutex);
    store.entered.wait(lock, [&] { return store.batches.size() == 1; });
  }
  writer.SubmitEvent(AnEvent(), answers.Recorder());
  writer.Cancel();
  EXPECT_EQ(answers.WaitFor(2), std::vector<Outcome>(2, kUnavailable));
  writer.Stop();
  EXPECT_EQ(store.stored, 0u);
}

TEST(CollectorWriterTest, StopStoresWhatIsQueuedFirst) {
  FakeStore store;
  Answers answers;
  {
    Writer writer(store, {});
    for (int i = 0; i < 10; ++i) {
      writer.SubmitEvent(AnEvent(), answers.Recorder());
    }
    writer.Start();
    writer.Stop();
  }
  EXPECT_EQ(answers.WaitFor(10), std::vector<Outcome>(10, kStored));
  EXPECT_EQ(store.stored, 10u);
}

TEST(CollectorWriterTest, PruningRunsAtStartInChunksUntilDone) {
  FakeStore store;
  store.prunable = 25;
  std::vector<std::string> log;
  std::mutex log_mutex;
  const auto before = std::chrono::system_clock::now();
  Writer writer(store, {.retain_days = 3, .prune_chunk = 10, .log = [&](const std::string& line) {
                          std::lock_guard lock(log_mutex);
                          log.push_back(line);
                        }});
  writer.Start();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(store.mutex);
      if (store.prune_cutoffs.size() >= 3) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer.Stop();
  ASSERT_EQ(store.prune_cutoffs.size(), 3u);  // 10, 10, 5: then an hour's wait
  EXPECT_EQ(store.prunable, 0);
  const auto cutoff_expected = std::chrono::duration_cast<std::chrono::microseconds>(
                                   (before - std::chrono::hours(72)).time_since_epoch())
                                   .count();
  EXPECT_GE(store.prune_cutoffs[0], cutoff_expected);
  EXPECT_LT(store.prune_cutoffs[0], cutoff_expected + 60LL * 1000000);
  EXPECT_EQ(log.size(), 3u);
}

// Machine ids have a retention of their own: chunks of both until neither
// is full, each against its own cutoff.
TEST(CollectorWriterTest, MachineRowsArePrunedInChunksBesideEvents) {
  struct Case {
    int retain_days;
    std::size_t event_calls;
  } cases[] = {{3, 3}, {0, 0}};
  for (const Case& c : cases) {
    FakeStore store;
    store.prunable = 15;
    store.machine_rows = 25;
    const auto before = std::chrono::system_clock::now();
    Writer writer(store, {.retain_days = c.retain_days,
                          .retain_machine_days = 5,
                          .prune_chunk = 10,
                          .log = [](const std::string&) {}});
    writer.Start();
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(store.mutex);
        if (store.machine_cutoffs.size() >= 3 && store.prune_cutoffs.size() >= c.event_calls) {
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no further chunk
    writer.Stop();
    // 10, 10, 5 machine rows; events 10, 5, 0 beside them.
    ASSERT_EQ(store.machine_cutoffs.size(), 3u) << c.retain_days;
    EXPECT_EQ(store.machine_rows, 0);
    EXPECT_EQ(store.prune_cutoffs.size(), c.event_calls);
    EXPECT_EQ(store.prunable, c.retain_days ? 0 : 15);
    const auto cutoff_expected = std::chrono::duration_cast<std::chrono::microseconds>(
                                     (before - std::chrono::hours(5 * 24)).time_since_epoch())
                                     .count();
    EXPECT_GE(store.machine_cutoffs[0], cutoff_expected);
    EXPECT_LT(store.machine_cutoffs[0], cutoff_expected + 60LL * 1000000);
  }
}

}  // namespace
}  // namespace tarnwick::collector
