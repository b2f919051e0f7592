#pragma once
// The sealer thread of `serve`: folds the days and hours that are over into
// bitmaps (machine_sets.h, SealDays, SealHours), at a low priority, on a store connection and a
// thread of its own (opened for each pass and closed after it), so that
// ingestion never waits for it beyond one short transaction. At start it folds every day and hour that is due (a store
// migrated to bitmaps, a collector that was down), one after another; then it looks
// once a minute (TARNWICK_COLLECTOR_SEAL_INTERVAL_MS for tests). On
// PostgreSQL one collector folds at a time (an advisory lock); a failure is
// logged once per spell and tried again at the next look.
#include <memory>
#include <string>

namespace tarnwick::collector {

class Sealer {
 public:
  virtual ~Sealer() = default;  // stops the thread; a day under way is finished or rolled back
  static std::unique_ptr<Sealer> Start(std::string db);
};

}  // namespace tarnwick::collector
