#pragma once
// The alerts in the store: the rules' inputs read from the hourly rollups,
// the alerts kept until they are delivered, and which of the collectors on
// one store evaluates. The same SQL on both back ends (Store::Transact), run
// on a store connection of the alert thread's own, never the writer's.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collector/alert_rules.h"
#include "collector/machine_sets.h"
#include "collector/store.h"

namespace tarnwick::collector::alerts {

// How many hours of machines (hourly_machines, and hourly_bitmaps once
// folded: machine_sets.h) the rules read back from the hour they
// evaluate: the spike rule's history or a new build's age, whichever is
// longer, and a day more. Older rows are pruned (PruneMachineHours), but for
// each build's first new_build.hours hours, which the new-build rule compares
// a later build with. With the defaults: 15 days.
std::int64_t MachineHoursKept(const AlertRules& rules);

// What ReadAlertInput keeps from one round to the next: the figures of the
// hours folded into bitmaps (machine_sets.h), which no batch changes, so
// that a round reads only the hours since, and the machines of the hours not
// folded yet (OpenPeriods), of which a round reads again only the groups that
// changed. Emptied when the folding mark moves back (events stored for an
// hour folded already: an import).
// A build's machines by age (from its first hour), for the ages whose hours
// are folded.
struct AgesKept {
  std::int64_t first_hour = -1;
  std::vector<std::int64_t> machines;  // distinct from the first hour to the end of each age
  std::vector<std::int64_t> events;    // likewise, the events
  MachineSet seen;                     // the machines of those ages
};
struct AlertCache {
  OpenPeriods open;                      // the hours not folded yet
  std::int64_t from = -1, through = -1;  // the fleet's hours kept: [from, through]
  std::map<std::int64_t, Tally> fleet;
  std::int64_t first_hours_through = -1;  // each build's first hour, if up to then
  std::map<BuildKey, std::int64_t> first_hours;
  std::map<BuildKey, AgesKept> ages;
};

// Everything the rules read for `hour`, from one snapshot of the rollups
// (alert_rules.h, AlertInput), with `cache` (if given) kept across calls on
// one store. A build whose previous build's first hours are no longer held
// names none. Throws StoreError.
AlertInput ReadAlertInput(Store& store,
                          const AlertRules& rules,
                          std::int64_t hour,
                          AlertCache* cache = nullptr);

// Deletes the hours of machines that the rules no longer read: those before
// `before_hour` but each build's first `first_hours` hours; rows only once
// folded into their bitmaps.
void PruneMachineHours(Store& store, std::int64_t before_hour, std::int64_t first_hours);

// An alert as kept in the `alerts` table.
struct StoredAlert {
  std::int64_t id = 0;
  std::string dedupe_key, kind, text, json;
  std::int64_t window_start = 0, window_end = 0;  // hours
  std::int64_t created_at_us = 0;
  std::string state;  // "pending", "delivered" or "abandoned"
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at_us = 0;
  std::optional<std::int64_t> delivered_at_us;
};

// Keeps a new alert, pending, due at once; false (and nothing changed) when
// one with its dedupe key is kept already.
bool KeepAlert(Store& store, const Alert& alert, std::int64_t now_us);
// The pending alerts due by `now_us`, the oldest first, at most `limit`.
std::vector<StoredAlert> DueAlerts(Store& store, std::int64_t now_us, std::int64_t limit);
void MarkDelivered(Store& store, std::int64_t id, std::int64_t now_us);
// After a failed attempt: tried again at `next_at_us`, or with no
// next time, given up ("abandoned").
void MarkFailed(Store& store,
                std::int64_t id,
                std::int64_t attempts,
                std::optional<std::int64_t> next_at_us);
// The alerts whose window meets the hours [start, end), oldest window first.
std::vector<StoredAlert> AlertsMeeting(Store& store, std::int64_t start, std::int64_t end);

// Whether this process evaluates and sends: on PostgreSQL, while its alert
// connection holds the alerts' advisory lock (taken here when free; lost
// with the connection); SQLite has one writing process. Throws StoreError.
bool TryLead(Store& store);

}  // namespace tarnwick::collector::alerts
