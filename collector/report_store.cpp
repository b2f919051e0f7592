/*
 * Runs the rollup queries and the bitmap machine reads in one transaction, gathers both in a
 * single ReportReads, and passes the finished rows to Assemble.
 */
#include "collector/report_store.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/machine_sets.h"
#include "collector/schema.h"

namespace tarnwick::collector::report {

Rollups ReadRollups(Store& store, const Selection& selection) {
  ReportReads reads;
  store.Transact(false, [&](const SqlRun& run) {
    const auto queries = ReportReads::Queries();
    std::vector<std::string_view> cells;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      // A skipped query still uses up its index, because Params and Add tell the reads apart by q.
      if (queries[q].empty()) {
        continue;
      }
      const auto values = ReportReads::Params(q, selection);
      run(queries[q], std::vector<std::optional<std::string>>(values.begin(), values.end()),
          [&](SqlCells row) {
            cells.clear();
            for (const auto& cell : row) {
              // A NULL cell becomes an empty view, so Add cannot tell it from an empty string.
              cells.push_back(cell.value_or(std::string_view()));
            }
            reads.Add(q, cells);
          });
    }
    ReadMachineFigures(run, selection, reads);
  });
  return std::move(reads).Finish();
}

Report ReadReport(Store& store, const Selection& selection, std::size_t top) {
  Rollups rollups = ReadRollups(store, selection);
  // Set before raw is moved, as Assemble has no other parameter for the filter or the last hour.
  rollups.raw.filter = selection.filter;
  rollups.raw.last_hour = selection.last_hour;
  return Assemble(selection.range, std::move(rollups.raw), rollups.event_machines, top);
}

Report ReadReport(Store& store, const Range& range, std::size_t top) {
  return ReadReport(store, Selection(range), top);
}

}  // namespace tarnwick::collector::report
