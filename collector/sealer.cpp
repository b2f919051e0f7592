#include "collector/sealer.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "collector/clock.h"
#include "collector/log.h"
#include "collector/machine_sets.h"
#include "collector/store.h"

namespace tarnwick::collector {
namespace {

class Thread final : public Sealer {
 public:
  explicit Thread(std::string db) : db_(std::move(db)) {
    interval_ = EnvMillis("TARNWICK_COLLECTOR_SEAL_INTERVAL_MS", std::chrono::minutes(1));
    thread_ = std::thread([this] { Run(); });
  }
  ~Thread() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    // Below the writer and the listeners: folding is never urgent.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    while (!Stopping()) {
      try {
        if (!store_) {
          store_ = OpenStore(db_, OpenMode::kExisting);
        }
        while (!Stopping() && SealDays(*store_, NowMicros(), 1) > 0) {
        }
        while (!Stopping() && SealHours(*store_, NowMicros(), 1) > 0) {
        }
        failing_ = false;
        // Idle for a minute: no connection (or open files) held meanwhile.
        store_.reset();
      } catch (const std::exception& e) {
        if (!failing_ && !Stopping()) {
          Log(std::string("folding machines into bitmaps: ") + e.what());
        }
        failing_ = true;
        store_.reset();
      }
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, interval_, [this] { return stop_; });
    }
  }

  bool Stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  std::string db_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool failing_ = false;
  std::unique_ptr<Store> store_;  // the thread's own, during a pass
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Sealer> Sealer::Start(std::string db) {
  return std::make_unique<Thread>(std::move(db));
}

}  // namespace tarnwick::collector
