#pragma once
// The alert rules: when the stored failures are worth telling someone about
// at once. Portable and pure: the store fills the inputs below from its
// hourly rollups, Evaluate says which alerts fire, and AlertJson is the
// object that goes to the webhook. Keeping the alerts, sending them and
// choosing who evaluates are the store's and the server's.
//
// The rules, for the hour evaluated:
//   new_code   a code of the watched event that was not seen on the
//              unseen_days days before the hour's day (nor earlier that day)
//              reaches `machines` failing machines of one build in the hour;
//   spike      the fleet's failing machines in the hour are at least
//              `factor` times the median of the same hour over the previous
//              `days` days, and at least `min_increase` more than it;
//   new_build  a build first seen less than `hours` hours ago has, by its age
//              in hours, at least `factor` times the failing machines its
//              previous build had by the same age, and at least `machines`.
// Failures are the events 849 (application not found) and 851 (start
// failed). The alerts give counts and never call one a rate.
//
// The rules file. One setting a line, "name = value"; blanks around the name
// and the value are ignored, as are empty lines and lines whose first
// non-blank character is "#". A name not listed below, a name given twice, a
// value that is not a number of the form shown or is out of range are
// refused, with the line's number. Every setting left out keeps its default.
//
//   name                   default  range       meaning
//   new_code.event          851     1..2^31-1   the event whose codes are watched
//   new_code.machines       3       1..10^6     failing machines within one hour
//   new_code.unseen_days    30      1..365      days the code must not have been seen
//   spike.factor            3       1..1000     times the median of the same hour
//   spike.min_increase      20      1..10^6     and at least this many machines more
//   spike.days              7       1..28       days the median is taken over
//   new_build.factor        2       1..1000     times the previous build's machines
//   new_build.machines      20      1..10^6     and at least this many machines
//   new_build.hours         48      1..720      how long a build counts as new
//
// Factors are decimals with at most two digits after the point ("2.5");
// every other value is a whole number. No leading zeros, signs or exponents.
//
// Example:
//   # louder about new codes, quieter about spikes
//   new_code.machines = 2
//   spike.factor = 4
//
// Counting machines. Every machine count an input holds is a number of
// DISTINCT machines (user_id2) that sent a failure in the window the field
// names. Distinct machines do not add up: a machine that fails in two hours
// is one machine over both, so no count here is ever the sum of others, and
// the store must count each window on its own (or keep the machines' ids).
// Event counts do add up.
//
// Times. Hours are counted from the Unix epoch (hour 0 is 1970-01-01 00:00
// UTC); days as collector/day.h counts them. A window [start, end) in hours.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::collector::alerts {

inline constexpr std::int64_t kMicrosPerHour = 3'600'000'000;
inline constexpr std::int64_t kHoursPerDay = 24;

// Factors are kept in hundredths, so that comparisons stay in integers.
struct AlertRules {
  struct NewCode {
    std::int32_t event_id = 851;
    std::int64_t machines = 3;
    std::int64_t unseen_days = 30;
    bool operator==(const NewCode&) const = default;
  } new_code;
  struct Spike {
    std::int64_t factor_hundredths = 300;
    std::int64_t min_increase = 20;
    std::int64_t days = 7;
    bool operator==(const Spike&) const = default;
  } spike;
  struct NewBuild {
    std::int64_t factor_hundredths = 200;
    std::int64_t machines = 20;
    std::int64_t hours = 48;
    bool operator==(const NewBuild&) const = default;
  } new_build;
  bool operator==(const AlertRules&) const = default;
};

// The rules of a rules file's text, or one line that names the line at fault
// ("line 3: unknown setting \"spike.factr\"").
std::variant<AlertRules, std::string> ParseAlertRules(std::string_view text);

struct Tally {
  std::int64_t machines = 0;  // distinct failing machines in the window
  std::int64_t events = 0;
  bool operator==(const Tally&) const = default;
};

struct BuildKey {
  std::uint32_t build_id = 0, revision_id = 0;
  auto operator<=>(const BuildKey&) const = default;
};

// Failures of the watched event (new_code.event) with one code, on one
// build, within the hour evaluated.
struct CodeHour {
  BuildKey build;
  std::uint64_t code = 0;  // the event's tag; 0 for an event without one
  Tally tally;             // distinct machines of this build with this code in the hour
};

// One build's failures counted from the hour it was first seen.
struct BuildAges {
  BuildKey build;
  std::int64_t first_seen_hour = 0;  // the hour of its first stored event, of any kind
  // The build it replaces (the store's choice: the newest build before it);
  // none for the first build.
  std::optional<BuildKey> previous;
  // by_age[a]: failures (events 849 and 851) from the start of first_seen_hour to the
  // end of hour first_seen_hour + a, machines distinct over that whole span
  // (never a sum of hourly counts). An age past the end counts as the last
  // entry (no new failing machine since); an empty list as none.
  std::vector<Tally> by_age;
};

// Everything the rules read for one hour.
struct AlertInput {
  std::int64_t hour = 0;  // the hour evaluated, [hour, hour + 1); may be the current one
  // The hour of the first event the store holds. Nothing is judged against a
  // past the store does not have: no code is new on the store's first day,
  // no spike is measured against days before it, and a build first seen in
  // that hour is not new (its real first hour is unknown).
  std::int64_t first_hour = 0;

  // new_code: every (build, code) of the watched event in the hour (the
  // threshold applies to each build's machines on its own), and per
  // code the last day before `hour` (earlier hours of the same day included)
  // an event of it was stored with that code; a code never seen is absent.
  std::vector<CodeHour> codes;
  std::map<std::uint64_t, std::int64_t> code_last_day;

  // spike: per hour, failures (events 849 and 851) of the whole fleet, with
  // distinct machines in that hour alone. An absent hour had none. The
  // rules read the hours from hour - SpikeHistoryHours(rules) to hour.
  std::map<std::int64_t, Tally> fleet_hours;

  // new_build: every build first seen within new_build.hours before `hour`,
  // and the builds they name as previous.
  std::vector<BuildAges> builds;
};

// How many hours before the evaluated one the spike rule reads: the median's
// days, and as many again to find when a spike that is still on began.
std::int64_t SpikeHistoryHours(const AlertRules& rules);

enum class AlertKind { kNewCode, kSpike, kNewBuild };
std::string_view KindName(AlertKind kind);  // "new_code", "spike", "new_build"

struct Alert {
  AlertKind kind = AlertKind::kNewCode;
  std::optional<BuildKey> build;         // new_code, new_build
  std::optional<std::int32_t> event_id;  // new_code
  std::optional<std::uint64_t> code;     // new_code
  Tally tally;                           // over the window
  std::int64_t window_start = 0;         // hours, [start, end)
  std::int64_t window_end = 0;
  std::string text;  // one line for people
  // The same for every evaluation while one condition stays true: rule,
  // build, code and the hour the condition began (new_code: the hour;
  // spike: the first hour of the run of spiking hours; new_build: the
  // build's first hour). The store sends an alert whose key it holds once.
  std::string dedupe_key;
  bool operator==(const Alert&) const = default;
};

// The alerts that fire for the hour, ordered by kind, then dedupe key.
std::vector<Alert> Evaluate(const AlertRules& rules, const AlertInput& input);

// The webhook's JSON object, one line: kind, text, build_id, revision_id,
// event_id (null where the kind has none), code (new_code only, a decimal
// string as the export writes codes, null for "no code"), machines, events,
// window_start, window_end (ISO 8601 UTC), report_path, dedupe_key.
std::string AlertJson(const Alert& alert);

// The report page's path with the filters that show the alert:
// "/?build=B&revision=R&code=C&since=YYYY-MM-DD&until=YYYY-MM-DD", with the
// build and code only where the alert has them; the days those of the window.
std::string ReportPath(const Alert& alert);

}  // namespace tarnwick::collector::alerts
