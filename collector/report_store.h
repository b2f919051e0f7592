#pragma once
// The report read from a store: the rollups' reads (schema.h, ReportReads)
// and the distinct machines from bitmaps (machine_sets.h), every figure from
// one snapshot (Store::Transact), so that they add up while events arrive.
// Read-only, and never the raw events.
#include <cstddef>

#include "collector/report.h"
#include "collector/store.h"

namespace tarnwick::collector::report {

// The store's rows for a selection, before the report's arithmetic. Throws
// StoreError.
Rollups ReadRollups(Store& store, const Selection& selection);

// The report over a selection (a range, and a filter and hours when given):
// the store's rows for it, assembled (report.h). Throws StoreError.
Report ReadReport(Store& store, const Selection& selection, std::size_t top = kTopCodes);
Report ReadReport(Store& store, const Range& range, std::size_t top = kTopCodes);

}  // namespace tarnwick::collector::report
