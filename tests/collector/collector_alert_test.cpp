// The alert rules (collector/alert_rules.h): the rules file, each rule on its
// thresholds, a quiet synthetic fleet that must stay silent and a bad build
// that must be reported once per condition, and the webhook's object.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "collector/alert_rules.h"

namespace tarnwick::collector::alerts {
namespace {

TEST(AlertRulesTest, RulesFile) {
  AlertRules defaults;
  AlertRules all;
  all.new_code = {849, 2, 10};
  all.spike = {250, 5, 3};
  all.new_build = {105, 1, 720};
  struct Good {
    const char* text;
    AlertRules rules;
  } good[] = {
      {"", defaults},
      {"# nothing but comments\n\n   # indented\r\n\t\n", defaults},
      {"new_code.event = 849\nnew_code.machines=2\r\n  new_code.unseen_days\t=\t10  \n"
       "spike.factor = 2.5\nspike.min_increase = 5\nspike.days = 3\n"
       "new_build.factor = 1.05\nnew_build.machines = 1\nnew_build.hours = 720",
       all},
  };
  for (const auto& c : good) {
    auto parsed = ParseAlertRules(c.text);
    ASSERT_TRUE(std::holds_alternative<AlertRules>(parsed))
        << c.text << " -> " << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<AlertRules>(parsed), c.rules) << c.text;
  }

  // Each refusal names its line; the rest of the message says what is wrong.
  struct Bad {
    const char* text;
    const char* reason;
  } bad[] = {
      {"spike.factr = 3", "line 1: unknown setting \"spike.factr\""},
      {"# x\nspike.factor 3", "line 2: expected \"name = value\""},
      {"spike.days = 3\n\nspike.days = 3", "line 3: spike.days given again (first on line 1)"},
      {"new_code.machines = 3x", "line 1: new_code.machines: not a whole number"},
      {"new_code.machines = 03", "not a whole number"},
      {"new_code.machines = -1", "not a whole number"},
      {"new_code.machines =", "not a whole number"},
      {"new_code.machines = 2.5", "not a whole number"},
      {"spike.factor = 2.", "spike.factor: not a number with at most two decimals"},
      {"spike.factor = 2.125", "not a number with at most two decimals"},
      {"spike.factor = .5", "not a number with at most two decimals"},
      {"spike.factor = 1e3", "not a number with at most two decimals"},
      {"new_code.machines = 0", "line 1: new_code.machines must be from 1 to 1000000, not 0"},
      {"spike.factor = 0.99", "spike.factor must be from 1 to 1000, not 0.99"},
      {"new_build.factor = 1000.01", "must be from 1 to 1000"},
      {"new_code.event = 2147483648", "must be from 1 to 2147483647"},
      {"spike.days = 29", "spike.days must be from 1 to 28"},
      {"new_code.unseen_days = 99999999999999999999999", "not a whole number"},
  };
  for (const auto& c : bad) {
    auto parsed = ParseAlertRules(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    const std::string& reason = std::get<std::string>(parsed);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.text << " -> " << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  }
}

constexpr std::int64_t kDay = 100;              // the day evaluated
constexpr std::int64_t kHour = kDay * 24 + 10;  // 10:00 that day
constexpr std::uint64_t kCode = 0x80070002;     // a code with a name
constexpr BuildKey kBuild{120, 7};

TEST(AlertRulesTest, NewCodeThresholds) {
  struct Case {
    const char* what;
    std::int64_t machines;
    std::optional<std::int64_t> last_day;
    std::int64_t first_hour;
    bool fires;
    const char* text = nullptr;
  } cases[] = {
      {"never seen, at M", 3, std::nullopt, 0, true,
       "New error code 2147942402 (0x80070002, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) of "
       "event 851 (start failed) on build 120 (revision 7): 3 machines (6 events) in the hour "
       "from 1970-04-11 10:00 UTC, unseen in the previous 30 days."},
      {"never seen, below M", 2, std::nullopt, 0, false},
      {"last seen 31 days before", 3, kDay - 31, 0, true},
      {"last seen 30 days before", 3, kDay - 30, 0, false},
      {"seen earlier the same day", 5, kDay, 0, false},
      {"the store's first day", 5, std::nullopt, kDay * 24, false},
      {"the store began the day before", 5, std::nullopt, kDay * 24 - 1, true},
  };
  for (const auto& c : cases) {
    AlertInput in;
    in.hour = kHour;
    in.first_hour = c.first_hour;
    in.codes = {{kBuild, kCode, {c.machines, c.machines * 2}},
                {kBuild, 5, {9, 9}}};  // an old code beside it
    in.code_last_day[5] = kDay - 1;
    if (c.last_day)
      in.code_last_day[kCode] = *c.last_day;
    auto alerts = Evaluate(AlertRules{}, in);
    ASSERT_EQ(alerts.size(), c.fires ? 1u : 0u) << c.what;
    if (!c.fires)
      continue;
    const Alert& a = alerts[0];
    EXPECT_EQ(a.kind, AlertKind::kNewCode);
    EXPECT_EQ(a.build, kBuild);
    EXPECT_EQ(a.event_id, 851);
    EXPECT_EQ(a.code, kCode);
    EXPECT_EQ(a.tally, (Tally{c.machines, c.machines * 2}));
    EXPECT_EQ(a.window_start, kHour);
    EXPECT_EQ(a.window_end, kHour + 1);
    EXPECT_EQ(a.dedupe_key, "new_code/b120r7/c2147942402/h" + std::to_string(kHour));
    if (c.text) {
      EXPECT_EQ(a.text, c.text);
    }
  }
  // The threshold and the window follow the rules file.
  AlertRules rules =
      std::get<AlertRules>(ParseAlertRules("new_code.machines = 2\n"
                                           "new_code.unseen_days = 5"));
  AlertInput in;
  in.hour = kHour;
  in.codes = {{kBuild, kCode, {2, 2}}};
  in.code_last_day[kCode] = kDay - 6;
  EXPECT_EQ(Evaluate(rules, in).size(), 1u);
  in.code_last_day[kCode] = kDay - 5;
  EXPECT_TRUE(Evaluate(rules, in).empty());
}

TEST(AlertRulesTest, SpikeThresholds) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> previous;  // the same hour, 1, 2, ... days before
    std::int64_t now;
    bool fires;
    const char* rules = "";
    const char* text = nullptr;
  } cases[] = {
      {"3x median and +20",
       {10, 10, 10, 10, 10, 10, 10},
       30,
       true,
       "",
       "Failure spike: 30 machines failed (31 events) in the hour from 1970-04-11 10:00 UTC, "
       "against a median of 10 for that hour over the previous 7 days."},
      {"just below", {10, 10, 10, 10, 10, 10, 10}, 29, false},
      {"median 0: the increase decides", {0, 0, 0, 0, 0, 0, 0}, 20, true},
      {"median 0, below the increase", {0, 0, 0, 0, 0, 0, 0}, 19, false},
      {"the factor decides", {15, 15, 15, 15, 15, 15, 15}, 44, false},
      {"the factor met", {15, 15, 15, 15, 15, 15, 15}, 45, true},
      {"one loud day does not move the median", {9, 200, 9, 10, 11, 9, 10}, 30, true},
      {"even days: median 2.5, +20.5",
       {1, 2, 3, 100},
       23,
       true,
       "spike.days = 4",
       "Failure spike: 23 machines failed (24 events) in the hour from 1970-04-11 10:00 UTC, "
       "against a median of 2.5 for that hour over the previous 4 days."},
      {"even days: median 2.5, +19.5", {1, 2, 3, 100}, 22, false, "spike.days = 4"},
  };
  for (const auto& c : cases) {
    AlertRules rules = std::get<AlertRules>(ParseAlertRules(c.rules));
    AlertInput in;
    in.hour = kHour;
    for (std::size_t d = 0; d < c.previous.size(); ++d) {
      in.fleet_hours[kHour - 24 * static_cast<std::int64_t>(d + 1)] = {c.previous[d], 50};
    }
    in.fleet_hours[kHour] = {c.now, c.now + 1};
    auto alerts = Evaluate(rules, in);
    ASSERT_EQ(alerts.size(), c.fires ? 1u : 0u) << c.what;
    if (!c.fires)
      continue;
    EXPECT_EQ(alerts[0].kind, AlertKind::kSpike);
    EXPECT_EQ(alerts[0].build, std::nullopt);
    EXPECT_EQ(alerts[0].code, std::nullopt);
    EXPECT_EQ(alerts[0].tally, (Tally{c.now, c.now + 1}));
    EXPECT_EQ(alerts[0].dedupe_key, "spike/-/-/h" + std::to_string(kHour)) << c.what;
    if (c.text) {
      EXPECT_EQ(alerts[0].text, c.text);
    }
  }
  // No median from days the store does not hold: 30 against nothing at all
  // fires only once the store's first hour is 7 days back.
  AlertInput in;
  in.hour = kHour;
  in.fleet_hours[kHour] = {30, 30};
  in.first_hour = kHour - 7 * 24 + 1;
  EXPECT_TRUE(Evaluate(AlertRules{}, in).empty());
  in.first_hour = kHour - 7 * 24;
  EXPECT_EQ(Evaluate(AlertRules{}, in).size(), 1u);
}

// While a spike lasts its key stays that of its first hour; after a quiet
// hour the next spike is a new alert.
TEST(AlertRulesTest, SpikeKeyFollowsTheRun) {
  AlertInput in;
  for (std::int64_t h = kHour - 14 * 24; h <= kHour + 4; ++h)
    in.fleet_hours[h] = {10, 10};
  for (std::int64_t h : {kHour, kHour + 1, kHour + 3, kHour + 4})
    in.fleet_hours[h] = {40, 40};
  std::vector<std::string> keys;
  for (std::int64_t h = kHour - 1; h <= kHour + 4; ++h) {
    in.hour = h;
    for (const Alert& a : Evaluate(AlertRules{}, in))
      keys.push_back(a.dedupe_key);
  }
  auto key = [](std::int64_t h) { return "spike/-/-/h" + std::to_string(h); };
  EXPECT_EQ(keys,
            (std::vector<std::string>{key(kHour), key(kHour), key(kHour + 3), key(kHour + 3)}));
}

TEST(AlertRulesTest, NewBuildThresholds) {
  constexpr BuildKey kOld{119, 7};
  constexpr std::int64_t kFirst = kHour - 5;  // the new build's first hour: age 5 now
  struct Case {
    const char* what;
    std::int64_t machines;      // the new build's, by age 5
    std::int64_t old_machines;  // the previous build's, by age 5
    bool fires;
    std::int64_t first_seen = kFirst;
    bool has_previous = true;
    bool previous_listed = true;
    const char* text = nullptr;
  } cases[] = {
      {"2x and M", 20, 10, true, kFirst, true, true,
       "New build 120 (revision 7), first seen 1970-04-11 05:00 UTC: 20 machines failed "
       "(60 events) in its first 6 hours, against 10 for build 119 (revision 7) at the same "
       "age."},
      {"2x, below M", 19, 5, false},
      {"M, below 2x", 21, 11, false},
      {"previous had none", 20, 0, true},
      {"no previous build", 50, 0, false, kFirst, false},
      {"previous not given", 50, 0, false, kFirst, true, false},
      {"age 47: still new", 20, 10, true, kHour - 47},
      {"age 48: no longer new", 20, 10, false, kHour - 48},
      {"first seen in the store's first hour", 20, 10, false, 0},
  };
  for (const auto& c : cases) {
    AlertInput in;
    in.hour = kHour;
    std::int64_t age = kHour - c.first_seen;
    BuildAges fresh{kBuild, c.first_seen, std::nullopt, {}};
    if (c.has_previous)
      fresh.previous = kOld;
    // Counts that grow to the figure at the age evaluated; past the list's
    // end the last entry holds.
    fresh.by_age.assign(static_cast<std::size_t>(age), Tally{1, 1});
    fresh.by_age.push_back({c.machines, c.machines * 3});
    BuildAges old{kOld, 0, std::nullopt, {{0, 0}, {c.old_machines, c.old_machines}}};
    in.builds = {fresh};
    if (c.previous_listed)
      in.builds.push_back(old);
    auto alerts = Evaluate(AlertRules{}, in);
    ASSERT_EQ(alerts.size(), c.fires ? 1u : 0u) << c.what;
    if (!c.fires)
      continue;
    const Alert& a = alerts[0];
    EXPECT_EQ(a.kind, AlertKind::kNewBuild);
    EXPECT_EQ(a.build, kBuild);
    EXPECT_EQ(a.code, std::nullopt);
    EXPECT_EQ(a.tally, (Tally{c.machines, c.machines * 3}));
    EXPECT_EQ(a.window_start, c.first_seen);
    EXPECT_EQ(a.window_end, kHour + 1);
    EXPECT_EQ(a.dedupe_key, "new_build/b120r7/-/h" + std::to_string(c.first_seen));
    if (c.text) {
      EXPECT_EQ(a.text, c.text);
    }
  }
}

// ---- A synthetic fleet, counted as the store's rollups would count it ----

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}
double Uniform(std::uint64_t machine, std::int64_t hour, std::uint64_t salt) {
  std::uint64_t h = Mix(Mix(Mix(machine) ^ static_cast<std::uint64_t>(hour)) ^ salt);
  return static_cast<double>(h >> 11) / 9007199254740992.0;
}

struct Failure {
  std::int64_t hour;
  std::uint64_t machine;
  BuildKey build;
  std::int32_t event_id;
  std::uint64_t code;
};

constexpr std::int64_t kFleetDays = 14;
constexpr std::int64_t kMachines = 3000;
constexpr BuildKey kB100{100, 1}, kB101{101, 1}, kB102{102, 1};
constexpr std::int64_t kRollout101 = 5 * 24;   // spread over two days
constexpr std::int64_t kRollout102 = 12 * 24;  // a third of the fleet within six hours
constexpr std::uint64_t kBadCode = 0xC0000135;

// Steady failures: a few machines an hour (more by day than by night), three
// codes every day and now and then an app not found. A newer build rolls out
// over two days and fails no more than the old one. With `bad`, build 102
// reaches a third of the fleet on day 12 and fails often, with a code never
// seen before.
struct Fleet {
  std::vector<Failure> failures;
  std::map<BuildKey, std::int64_t> first_seen;

  explicit Fleet(bool bad) {
    first_seen = {{kB100, 0}, {kB101, kRollout101}};
    if (bad)
      first_seen[kB102] = kRollout102;
    for (std::int64_t hour = 0; hour < kFleetDays * 24; ++hour) {
      double p = 0.003 * (1.0 + 0.5 * ((hour % 24) >= 8 && (hour % 24) < 20 ? 1 : -1));
      for (std::uint64_t m = 0; m < kMachines; ++m) {
        BuildKey build = hour >= kRollout101 + static_cast<std::int64_t>(m % 48) ? kB101 : kB100;
        bool on_bad =
            bad && m % 3 == 0 && hour >= kRollout102 + static_cast<std::int64_t>(m / 3 % 6);
        if (on_bad)
          build = kB102;
        if (on_bad && Uniform(m, hour, 7) < 0.25) {
          failures.push_back({hour, m, build, 851, kBadCode});
          continue;
        }
        if (Uniform(m, hour, 1) >= p)
          continue;
        double which = Uniform(m, hour, 2);
        if (which < 0.2) {
          failures.push_back({hour, m, build, 849, 0});
        } else {
          std::uint64_t code = which < 0.65 ? 0x80070002 : which < 0.9 ? 5 : 193;
          failures.push_back({hour, m, build, 851, code});
        }
      }
    }
    Count();
  }

  // Per hour, distinct failing machines of the fleet; per build, distinct
  // failing machines from its first hour through each age. Counted once.
  std::map<std::int64_t, Tally> fleet_hours;
  std::map<BuildKey, std::vector<Tally>> build_ages;

  void Count() {
    std::map<std::int64_t, std::set<std::uint64_t>> fleet;
    for (const Failure& f : failures) {
      fleet[f.hour].insert(f.machine);
      ++fleet_hours[f.hour].events;
    }
    for (const auto& [h, machines] : fleet) {
      fleet_hours[h].machines = static_cast<std::int64_t>(machines.size());
    }
    for (const auto& [build, first] : first_seen) {
      // Never a sum of hourly counts: a machine failing twice is one machine.
      std::set<std::uint64_t> machines;
      std::int64_t events = 0;
      auto f = failures.begin();
      for (std::int64_t h = first; h < kFleetDays * 24; ++h) {
        for (; f != failures.end() && f->hour <= h; ++f) {
          if (f->hour < first || !(f->build == build))
            continue;
          machines.insert(f->machine);
          ++events;
        }
        build_ages[build].push_back({static_cast<std::int64_t>(machines.size()), events});
      }
    }
  }

  // The inputs for one hour, from the failures up to its end.
  AlertInput InputAt(const AlertRules& rules, std::int64_t hour) const {
    AlertInput in;
    in.hour = hour;
    in.first_hour = 0;
    std::map<std::pair<BuildKey, std::uint64_t>, std::pair<std::set<std::uint64_t>, std::int64_t>>
        codes;
    for (const Failure& f : failures) {
      if (f.hour > hour)
        break;
      if (f.event_id != rules.new_code.event_id)
        continue;
      if (f.hour == hour) {
        auto& c = codes[{f.build, f.code}];
        c.first.insert(f.machine);
        ++c.second;
      } else {
        in.code_last_day[f.code] = f.hour / 24;
      }
    }
    for (const auto& [key, c] : codes) {
      in.codes.push_back(
          {key.first, key.second, {static_cast<std::int64_t>(c.first.size()), c.second}});
    }
    in.fleet_hours.insert(fleet_hours.lower_bound(hour - SpikeHistoryHours(rules)),
                          fleet_hours.upper_bound(hour));
    const std::map<BuildKey, BuildKey> previous = {{kB101, kB100}, {kB102, kB101}};
    for (const auto& [build, first] : first_seen) {
      if (first > hour)
        continue;
      BuildAges ages{build, first, std::nullopt, {}};
      if (auto p = previous.find(build); p != previous.end())
        ages.previous = p->second;
      const std::vector<Tally>& all = build_ages.at(build);
      ages.by_age.assign(all.begin(), all.begin() + (hour - first + 1));
      in.builds.push_back(std::move(ages));
    }
    return in;
  }
};

TEST(AlertRulesTest, QuietFleetSendsNothing) {
  Fleet fleet(false);
  AlertRules rules;
  for (std::int64_t hour = 0; hour < kFleetDays * 24; ++hour) {
    for (const Alert& a : Evaluate(rules, fleet.InputAt(rules, hour))) {
      ADD_FAILURE() << "hour " << hour << ": " << a.text;
    }
  }
}

TEST(AlertRulesTest, BadBuildAlertsOncePerCondition) {
  Fleet fleet(true);
  AlertRules rules;
  // Every hour each key fired, and the first alert of each key.
  std::map<std::string, std::vector<std::int64_t>> hours;
  std::map<std::string, Alert> first;
  for (std::int64_t hour = 0; hour < kFleetDays * 24; ++hour) {
    for (const Alert& a : Evaluate(rules, fleet.InputAt(rules, hour))) {
      EXPECT_GE(hour, kRollout102) << a.text;
      hours[a.dedupe_key].push_back(hour);
      first.emplace(a.dedupe_key, a);
    }
  }
  const std::string new_code = "new_code/b102r1/c3221225781/h" + std::to_string(kRollout102);
  const std::string new_build = "new_build/b102r1/-/h" + std::to_string(kRollout102);
  const std::string spike = "spike/-/-/h" + std::to_string(kRollout102);
  std::set<std::string> keys;
  for (const auto& [key, at] : hours)
    keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{new_code, new_build, spike}));

  // The new code fires in its first hour only: after it, it has been seen.
  EXPECT_EQ(hours[new_code], std::vector<std::int64_t>{kRollout102});
  EXPECT_GE(first[new_code].tally.machines, 3);
  // The new build and the spike stay true from their first hour on, with one
  // key: the build for its 48 hours as new, the spike to the end of the data.
  auto run = [](std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (std::int64_t h = from; h < to; ++h)
      v.push_back(h);
    return v;
  };
  EXPECT_EQ(hours[new_build], run(kRollout102, kRollout102 + 48));
  EXPECT_EQ(hours[spike], run(kRollout102, kFleetDays * 24));
  for (const auto& [key, a] : first) {
    EXPECT_EQ(a.text.find("rate"), std::string::npos) << a.text;
  }
  EXPECT_NE(first[new_build].text.find("build 101 (revision 1)"), std::string::npos)
      << first[new_build].text;
}

TEST(AlertRulesTest, WebhookObject) {
  Alert a;
  a.kind = AlertKind::kNewCode;
  a.build = kBuild;
  a.event_id = 851;
  a.code = kCode;
  a.tally = {4, 6};
  a.window_start = 493'034;  // 2026-03-31 02:00 UTC
  a.window_end = 493'035;
  a.text = "say \"hi\"";
  a.dedupe_key = "new_code/b120r7/c2147942402/h493034";
  EXPECT_EQ(AlertJson(a),
            "{\"kind\": \"new_code\", \"text\": \"say \\\"hi\\\"\", \"build_id\": 120, "
            "\"revision_id\": 7, \"event_id\": 851, \"code\": \"2147942402\", \"machines\": 4, "
            "\"events\": 6, \"window_start\": \"2026-03-31T02:00:00.000000Z\", "
            "\"window_end\": \"2026-03-31T03:00:00.000000Z\", \"report_path\": "
            "\"/?build=120&revision=7&code=2147942402&since=2026-03-31&until=2026-03-31\", "
            "\"dedupe_key\": \"new_code/b120r7/c2147942402/h493034\"}");

  // A spike has no build, event or code; a window that ends at midnight
  // ends on the day before.
  Alert s;
  s.kind = AlertKind::kSpike;
  s.tally = {30, 31};
  s.window_start = 493'055;  // 2026-03-31 23:00
  s.window_end = 493'056;
  std::string json = AlertJson(s);
  EXPECT_NE(json.find("\"build_id\": null, \"revision_id\": null, \"event_id\": null, "
                      "\"machines\": 30"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("\"code\""), std::string::npos) << json;
  EXPECT_EQ(ReportPath(s), "/?since=2026-03-31&until=2026-03-31");
}

}  // namespace
}  // namespace tarnwick::collector::alerts
