#include "collector/sealer.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "collector/clock.h"
#include "collector/machine_sets.h"
#include "collector/periodic.h"
#include "collector/store.h"

namespace tarnwick::collector {
namespace {

class Thread final : public Sealer {
 public:
  explicit Thread(std::string db)
      : db_(std::move(db)),
        periodic_("folding machines into bitmaps",
                  EnvMillis("TARNWICK_COLLECTOR_SEAL_INTERVAL_MS", std::chrono::minutes(1)),
                  [this](const Periodic::Stopping& stopping) { Pass(stopping); },
                  [this] { store_.reset(); }) {}

 private:
  void Pass(const Periodic::Stopping& stopping) {
    if (!lowered_) {
      // Below the writer and the listeners: folding is never urgent.
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
      lowered_ = true;
    }
    store_ = OpenStore(db_, OpenMode::kExisting);
    SealAll(*store_, NowMicros(), stopping);
    // Idle for a minute: no connection (or open files) held meanwhile.
    store_.reset();
  }

  std::string db_;
  bool lowered_ = false;
  std::unique_ptr<Store> store_;  // the thread's own, during a pass
  Periodic periodic_;             // last: its thread uses the members above
};

}  // namespace

std::unique_ptr<Sealer> Sealer::Start(std::string db) {
  return std::make_unique<Thread>(std::move(db));
}

}  // namespace tarnwick::collector
