#include "collector/alert_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <tuple>
#include <utility>

#include "collector/day.h"
#include "collector/machine_sets.h"
#include "collector/report.h"
#include "collector/schema.h"

namespace tarnwick::collector::alerts {
namespace {

using Params = std::vector<std::optional<std::string>>;

std::int64_t Int(const std::optional<std::string_view>& cell) {
  std::int64_t v = 0;
  if (cell) {
    std::from_chars(cell->data(), cell->data() + cell->size(), v);
  }
  return v;
}

std::string Text(const std::optional<std::string_view>& cell) {
  return cell ? std::string(*cell) : std::string();
}

std::optional<std::string> P(std::int64_t v) {
  return std::to_string(v);
}

std::int64_t DayOf(std::int64_t hour) {
  return hour >= 0 ? hour / kHoursPerDay : (hour - kHoursPerDay + 1) / kHoursPerDay;
}

// The failures the rules count: events 849 and 851.
const std::string kFailures = "event_id IN (" + std::to_string(report::kEventAppNotFound) + ", " +
                              std::to_string(report::kEventStartFailed) + ")";

// PostgreSQL advisory lock key of the alert evaluator ("TWKA").
constexpr const char* kAlertLock = "1414941505";

struct Build {
  BuildKey key;
  std::int64_t first_hour = 0;
};

// A build's failures by age, ages 0..last, from its first hour. Each
// machine counts from the hour of its first failure on the build: the
// machines of an age are those of the hours up to it, united. With `kept`,
// the machines and events of the ages whose hours are folded (up to
// `folded`) are read once and kept.
std::vector<Tally> ReadAges(const SqlRun& run,
                            const Build& b,
                            std::int64_t last,
                            std::int64_t folded,
                            const OpenPeriods& open,
                            std::int64_t open_from,
                            AgesKept* kept) {
  std::vector<Tally> ages(static_cast<std::size_t>(last + 1));
  AgesKept scratch;
  AgesKept& k = kept ? *kept : scratch;
  if (k.first_hour != b.first_hour) {
    k = AgesKept();
    k.first_hour = b.first_hour;
  }
  const std::int64_t start = std::min<std::int64_t>(static_cast<std::int64_t>(k.machines.size()), last + 1);
  for (std::int64_t age = 0; age < start; ++age) {
    ages[static_cast<std::size_t>(age)] = {k.machines[static_cast<std::size_t>(age)],
                                           k.events[static_cast<std::size_t>(age)]};
  }
  if (start <= last) {
    report::Filter filter;
    filter.build = b.key.build_id;
    filter.revision = b.key.revision_id;
    // The hours before those of `open` (from `open_from` on) from the store,
    // the others from `open`.
    const auto groups = LoadMachineGroups(run, kHourlyMachines, b.first_hour + start,
                                          std::min(b.first_hour + last, open_from - 1), filter);
    std::vector<std::vector<const MachineSet*>> by_age(ages.size());
    for (const std::map<GroupKey, MachineSet>* part : {&groups, &open.groups}) {
      for (const auto& [g, set] : *part) {
        const std::int64_t age = g.period - b.first_hour;
        if (IsFailedStart(g) && g.build_id == b.key.build_id &&
            g.revision_id == b.key.revision_id && age >= start && age <= last) {
          by_age[static_cast<std::size_t>(age)].push_back(&set);
        }
      }
    }
    MachineSet seen;
    seen.AddAll(k.seen);
    for (std::int64_t age = start; age <= last; ++age) {
      // An age of a folded hour, next after those kept: kept too.
      const bool keep = kept && b.first_hour + age <= folded &&
                        age == static_cast<std::int64_t>(k.machines.size());
      for (const MachineSet* set : by_age[static_cast<std::size_t>(age)]) {
        seen.AddAll(*set);
        if (keep) {
          k.seen.AddAll(*set);
        }
      }
      ages[static_cast<std::size_t>(age)].machines = static_cast<std::int64_t>(seen.Count());
      if (keep) {
        k.machines.push_back(ages[static_cast<std::size_t>(age)].machines);
      }
    }
    // The events of each age, added up below as the machines are.
    const Params p = {P(b.key.build_id), P(b.key.revision_id), P(b.first_hour + start),
                      P(b.first_hour + last)};
    run("SELECT hour, SUM(events) FROM hourly_counts WHERE build_id = CAST($1 AS BIGINT)"
        " AND revision_id = CAST($2 AS BIGINT) AND " +
            kFailures +
            " AND hour >= CAST($3 AS BIGINT) AND hour <= CAST($4 AS BIGINT) GROUP BY hour",
        p, [&](SqlCells c) {
          const std::int64_t age = Int(c[0]) - b.first_hour;
          if (age >= start && age <= last) {
            ages[static_cast<std::size_t>(age)].events += Int(c[1]);
          }
        });
    for (std::int64_t age = start; age <= last; ++age) {
      auto& tally = ages[static_cast<std::size_t>(age)];
      tally.events += age > 0 ? ages[static_cast<std::size_t>(age - 1)].events : 0;
      if (age < static_cast<std::int64_t>(k.machines.size())) {  // kept above
        k.events.push_back(tally.events);
      }
    }
  }
  return ages;
}

StoredAlert FromRow(SqlCells c) {
  StoredAlert a;
  a.id = Int(c[0]);
  a.dedupe_key = Text(c[1]);
  a.kind = Text(c[2]);
  a.text = Text(c[3]);
  a.json = Text(c[4]);
  a.window_start = Int(c[5]);
  a.window_end = Int(c[6]);
  a.created_at_us = Int(c[7]);
  a.state = Text(c[8]);
  a.attempts = Int(c[9]);
  a.next_attempt_at_us = Int(c[10]);
  if (c[11]) {
    a.delivered_at_us = Int(c[11]);
  }
  return a;
}

constexpr const char* kAlertColumns =
    "id, dedupe_key, kind, text, json, window_start, window_end, created_at, state, attempts,"
    " next_attempt_at, delivered_at";

}  // namespace

std::int64_t MachineHoursKept(const AlertRules& rules) {
  return std::max(SpikeHistoryHours(rules), rules.new_build.hours) + kHoursPerDay;
}

AlertInput ReadAlertInput(Store& store,
                          const AlertRules& rules,
                          std::int64_t hour,
                          AlertCache* cache) {
  AlertInput in;
  in.hour = hour;
  in.first_hour = hour;
  const std::int64_t day = DayOf(hour);
  store.Transact(false, [&](const SqlRun& run) {
    bool empty = true;
    run("SELECT MIN(hour) FROM hourly_counts", {}, [&](SqlCells c) {
      if (c[0]) {
        in.first_hour = Int(c[0]);
        empty = false;
      }
    });
    if (empty) {
      return;
    }
    // new_code: the hour's codes per build (their machines come with the
    // spike's read below), and when each was last seen.
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, Tally> codes;
    const Params code_params = {P(hour), P(rules.new_code.event_id)};
    run("SELECT build_id, revision_id, tag, SUM(events) FROM hourly_counts"
        " WHERE hour = CAST($1 AS BIGINT) AND event_id = CAST($2 AS INTEGER)"
        " GROUP BY build_id, revision_id, tag",
        code_params,
        [&](SqlCells c) { codes[{Int(c[0]), Int(c[1]), Int(c[2])}].events = Int(c[3]); });
    // Days before the hour's day (those the rule looks at), then its earlier hours.
    run("SELECT tag, MAX(day) FROM daily_counts WHERE event_id = CAST($1 AS INTEGER)"
        " AND day < $2 AND day >= $3 AND tag IN (SELECT tag FROM hourly_counts"
        " WHERE hour = CAST($4 AS BIGINT) AND event_id = CAST($1 AS INTEGER)) GROUP BY tag",
        {P(rules.new_code.event_id), FormatDay(day), FormatDay(day - rules.new_code.unseen_days),
         P(hour)},
        [&](SqlCells c) {
          if (auto d = ParseDay(Text(c[1]))) {
            in.code_last_day[FromStored(Int(c[0]))] = *d;
          }
        });
    run("SELECT DISTINCT tag FROM hourly_counts WHERE event_id = CAST($1 AS INTEGER)"
        " AND hour >= CAST($2 AS BIGINT) AND hour < CAST($3 AS BIGINT)",
        {P(rules.new_code.event_id), P(day * kHoursPerDay), P(hour)},
        [&](SqlCells c) { in.code_last_day[FromStored(Int(c[0]))] = day; });

    // spike: the fleet's failures per hour. Those of the hours folded do not
    // change: kept in `cache` (when given) and read once.
    AlertCache scratch;
    AlertCache& kept = cache ? *cache : scratch;
    std::int64_t folded = -1;
    run("SELECT hour FROM sealed_hours", {}, [&](SqlCells c) { folded = Int(c[0]); });
    const std::int64_t first = hour - SpikeHistoryHours(rules);
    if (kept.through > folded || kept.first_hours_through > folded ||
        (kept.through >= 0 && (kept.from > first || kept.through + 1 < first))) {
      // Events stored for a folded hour since (an import), or another window.
      kept = {};
    }
    const std::int64_t read_from =
        kept.through >= 0 ? kept.through + 1 : cache ? first - kHoursPerDay : first;
    // The hours not folded (the last one or two), of which a round reads
    // the groups that changed since the last.
    const std::int64_t open_from =
        ReadOpenPeriods(run, kHourlyMachines, hour - MachineHoursKept(rules), hour, kept.open);
    std::map<std::int64_t, Tally> fresh;
    {
      // One read for both rules, each hour counted alone: the hours not kept
      // and the hour itself (new_code's), which is kept when it is an hour
      // gone by; the hours of `open` from there.
      const auto groups =
          LoadMachineGroups(run, kHourlyMachines, std::min(read_from, hour),
                            std::min(hour, open_from - 1), {});
      const std::map<GroupKey, MachineSet>& open = kept.open.groups;  // from open_from on
      for (const auto* part : {&groups, &open}) {
        for (const auto& [h, m] : Distinct<std::int64_t>(
                 *part, [](const GroupKey& g) { return g.period; },
                 [&](const GroupKey& g) {
                   return g.period >= read_from && g.period <= hour && IsFailedStart(g);
                 })) {
          fresh[h].machines = static_cast<std::int64_t>(m);
        }
        using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
        for (const auto& [k, m] : Distinct<Key>(
                 *part,
                 [](const GroupKey& g) {
                   return Key{g.build_id, g.revision_id, g.tag};
                 },
                 [&](const GroupKey& g) {
                   return g.period == hour && g.event_id == rules.new_code.event_id;
                 })) {
          codes[k].machines = static_cast<std::int64_t>(m);
        }
      }
      run("SELECT hour, SUM(events) FROM hourly_counts WHERE " + kFailures +
              " AND hour >= CAST($1 AS BIGINT) AND hour <= CAST($2 AS BIGINT) GROUP BY hour",
          {P(read_from), P(hour)}, [&](SqlCells c) { fresh[Int(c[0])].events = Int(c[1]); });
    }
    for (const auto& [k, tally] : codes) {
      const auto& [build, revision, tag] = k;
      in.codes.push_back({{static_cast<std::uint32_t>(build), static_cast<std::uint32_t>(revision)},
                          FromStored(tag),
                          tally});
    }
    for (const auto* part : {&kept.fleet, &fresh}) {
      for (const auto& [h, tally] : *part) {
        if (h >= first && h <= hour) {
          in.fleet_hours[h] = tally;
        }
      }
    }
    if (cache && folded >= read_from) {
      if (kept.through < 0) {
        kept.from = read_from;
      }
      for (const auto& [h, tally] : fresh) {
        if (h <= folded) {
          kept.fleet[h] = tally;
        }
      }
      kept.through = std::min(folded, hour);
      // The hours that no window of the next rounds reaches.
      kept.from = std::max(kept.from, first - kHoursPerDay);
      kept.fleet.erase(kept.fleet.begin(), kept.fleet.lower_bound(kept.from));
    }

    // new_build: every build's first hour; a build whose first day (from the
    // daily rollup) is before the first hour the hourly one holds of it
    // began before that day's first hour.
    std::map<BuildKey, std::int64_t> first_day;
    run("SELECT build_id, revision_id, MIN(day) FROM daily_counts GROUP BY build_id, revision_id",
        {}, [&](SqlCells c) {
          if (auto d = ParseDay(Text(c[2]))) {
            first_day[{static_cast<std::uint32_t>(Int(c[0])),
                       static_cast<std::uint32_t>(Int(c[1]))}] = *d;
          }
        });
    // Each build's first hour: of the hours after those kept, with the kept
    // ones (a build's first hour stays, as hours are folded in order).
    std::map<BuildKey, std::int64_t> first_hours = kept.first_hours;
    run("SELECT build_id, revision_id, MIN(hour) FROM hourly_counts"
        " WHERE hour > CAST($1 AS BIGINT) GROUP BY build_id, revision_id",
        {P(kept.first_hours_through)}, [&](SqlCells c) {
          const BuildKey key{static_cast<std::uint32_t>(Int(c[0])),
                             static_cast<std::uint32_t>(Int(c[1]))};
          const auto [it, added] = first_hours.try_emplace(key, Int(c[2]));
          it->second = std::min(it->second, Int(c[2]));
        });
    if (cache && folded >= 0) {
      // The first hours that are folded hours stay so: no batch adds an
      // earlier hour (an import moves the mark back, which empties the cache).
      for (const auto& [key, h] : first_hours) {
        if (h <= folded) {
          kept.first_hours[key] = h;
        }
      }
      kept.first_hours_through = std::max(kept.first_hours_through, folded);
    }
    std::vector<Build> builds;
    for (const auto& [key, h] : first_hours) {
      Build b{key, h};
      if (auto d = first_day.find(b.key); d != first_day.end() && d->second < DayOf(b.first_hour)) {
        b.first_hour = d->second * kHoursPerDay;
      }
      builds.push_back(b);
    }
    // The previous build: the one first seen last before it.
    std::sort(builds.begin(), builds.end(), [](const Build& a, const Build& b) {
      return std::tie(a.first_hour, a.key) < std::tie(b.first_hour, b.key);
    });
    // A build's first hours are kept (PruneMachineHours) once hourly_machines
    // holds them: from its first hour on (a store migrated to it holds the
    // machines of the raw events it still had, no earlier).
    std::optional<std::int64_t> machines_from;
    for (const char* table : {kHourlyMachines.rows, kHourlyMachines.bitmaps}) {
      run(std::string("SELECT MIN(hour) FROM ") + table, {}, [&](SqlCells c) {
        if (c[0] && (!machines_from || Int(c[0]) < *machines_from)) {
          machines_from = Int(c[0]);
        }
      });
    }
    std::map<BuildKey, std::size_t> listed;
    const auto list = [&](const Build& b, std::int64_t last) {
      auto it = listed.find(b.key);
      if (it == listed.end()) {
        in.builds.push_back({b.key, b.first_hour, std::nullopt, {}});
        it = listed.emplace(b.key, in.builds.size() - 1).first;
      }
      auto& ages = in.builds[it->second].by_age;
      if (static_cast<std::int64_t>(ages.size()) < last + 1) {
        ages = ReadAges(run, b, last, folded, kept.open, open_from,
                        cache ? &kept.ages[b.key] : nullptr);
      }
      return it->second;
    };
    for (std::size_t i = 0; i < builds.size(); ++i) {
      const Build& b = builds[i];
      const std::int64_t age = hour - b.first_hour;
      if (age < 0 || age >= rules.new_build.hours) {
        continue;
      }
      const std::size_t at = list(b, age);
      if (i > 0 && machines_from && builds[i - 1].first_hour >= *machines_from) {
        list(builds[i - 1], age);
        in.builds[at].previous = builds[i - 1].key;
      }
    }
  });
  return in;
}

void PruneMachineHours(Store& store, std::int64_t before_hour, std::int64_t first_hours) {
  store.Transact(true, [&](const SqlRun& run) {
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> firsts;
    run("SELECT build_id, revision_id, MIN(hour) FROM hourly_counts GROUP BY build_id, revision_id",
        {}, [&](SqlCells c) { firsts[{Int(c[0]), Int(c[1])}] = Int(c[2]); });
    // The rows (of the hours folded only) and the bitmaps alike; build by
    // build (one grouped read, then a range of the primary key's hours
    // each), so that no statement aggregates per row.
    for (const auto& [table, folded] :
         {std::pair{kHourlyMachines.rows, " AND hour <= (SELECT hour FROM sealed_hours)"},
          std::pair{kHourlyMachines.bitmaps, ""}}) {
      std::vector<std::pair<std::int64_t, std::int64_t>> builds;
      run(std::string("SELECT build_id, revision_id FROM ") + table +
              " WHERE hour < CAST($1 AS BIGINT) GROUP BY build_id, revision_id",
          {P(before_hour)}, [&](SqlCells c) { builds.emplace_back(Int(c[0]), Int(c[1])); });
      for (const auto& b : builds) {
        run(std::string("DELETE FROM ") + table +
                " WHERE hour < CAST($1 AS BIGINT) AND hour >= CAST($2 AS BIGINT)"
                " AND build_id = CAST($3 AS BIGINT) AND revision_id = CAST($4 AS BIGINT)" +
                folded,
            {P(before_hour), P(firsts[b] + first_hours), P(b.first), P(b.second)},
            [](SqlCells) {});
      }
    }
  });
}

bool KeepAlert(Store& store, const Alert& alert, std::int64_t now_us) {
  bool kept = false;
  store.Transact(true, [&](const SqlRun& run) {
    run("INSERT INTO alerts (dedupe_key, kind, text, json, window_start, window_end, created_at,"
        " state, attempts, next_attempt_at) VALUES ($1, $2, $3, $4, CAST($5 AS BIGINT),"
        " CAST($6 AS BIGINT), CAST($7 AS BIGINT), 'pending', 0, CAST($7 AS BIGINT))"
        " ON CONFLICT (dedupe_key) DO NOTHING RETURNING id",
        {alert.dedupe_key, std::string(KindName(alert.kind)), alert.text, AlertJson(alert),
         P(alert.window_start), P(alert.window_end), P(now_us)},
        [&](SqlCells) { kept = true; });
  });
  return kept;
}

std::vector<StoredAlert> DueAlerts(Store& store, std::int64_t now_us, std::int64_t limit) {
  std::vector<StoredAlert> due;
  store.Transact(false, [&](const SqlRun& run) {
    run(std::string("SELECT ") + kAlertColumns +
            " FROM alerts WHERE state = 'pending' AND next_attempt_at <= CAST($1 AS BIGINT)"
            " ORDER BY id LIMIT CAST($2 AS BIGINT)",
        {P(now_us), P(limit)}, [&](SqlCells c) { due.push_back(FromRow(c)); });
  });
  return due;
}

void MarkDelivered(Store& store, std::int64_t id, std::int64_t now_us) {
  store.Transact(true, [&](const SqlRun& run) {
    run("UPDATE alerts SET state = 'delivered', attempts = attempts + 1,"
        " delivered_at = CAST($2 AS BIGINT) WHERE id = CAST($1 AS BIGINT)",
        {P(id), P(now_us)}, [](SqlCells) {});
  });
}

void MarkFailed(Store& store,
                std::int64_t id,
                std::int64_t attempts,
                std::optional<std::int64_t> next_at_us) {
  store.Transact(true, [&](const SqlRun& run) {
    run("UPDATE alerts SET state = $2, attempts = CAST($3 AS BIGINT),"
        " next_attempt_at = CAST($4 AS BIGINT) WHERE id = CAST($1 AS BIGINT)"
        " AND state = 'pending'",
        {P(id), std::string(next_at_us ? "pending" : "abandoned"), P(attempts),
         P(next_at_us.value_or(0))},
        [](SqlCells) {});
  });
}

std::vector<StoredAlert> AlertsMeeting(Store& store, std::int64_t start, std::int64_t end) {
  std::vector<StoredAlert> found;
  store.Transact(false, [&](const SqlRun& run) {
    run(std::string("SELECT ") + kAlertColumns +
            " FROM alerts WHERE window_end > CAST($1 AS BIGINT)"
            " AND window_start < CAST($2 AS BIGINT) ORDER BY window_start, id",
        {P(start), P(end)}, [&](SqlCells c) { found.push_back(FromRow(c)); });
  });
  return found;
}

bool TryLead(Store& store) {
  if (store.Backend() != "postgresql") {
    return true;
  }
  bool lead = false;
  store.Transact(true, [&](const SqlRun& run) {
    run(std::string("SELECT pg_try_advisory_lock(") + kAlertLock + ")", {},
        [&](SqlCells c) { lead = Text(c[0]) == "t"; });
  });
  return lead;
}

}  // namespace tarnwick::collector::alerts
