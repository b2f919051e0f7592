// Fills a report from a store's daily rollups (daily_counts for the numbers
// of events, daily_machines for distinct machines over any range); never
// reads the events table.
#pragma once

#include <string>
#include <vector>

#include "collector/report.h"
#include "collector/store.h"

namespace tarnwick::collector::report {

Report QueryReport(Store& store, const Range& range, std::size_t top = kTopCodes);

}  // namespace tarnwick::collector::report
