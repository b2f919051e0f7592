/*
 * Reads alert settings from lines of "name = value" and judges one hour of failure counts by them.
 * Evaluate hands the same settings and input to three independent rules: error codes not seen
 * lately, an hour far above its usual level across the fleet, and a new build failing on more
 * machines than the one before it. Each appends to one list, which is then sorted; ReportPath and
 * AlertJson render a finished alert. Nothing is kept between calls: history comes in with the
 * input, and repeats show by their key. Hours are counted in UTC, and a window's end hour lies
 * outside it.
 */
#include "collector/alert_rules.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include "collector/day.h"
#include "collector/json.h"
#include "collector/report.h"
#include "collector/text.h"

namespace tarnwick::collector::alerts {
namespace {

// ---- The rules file ----

enum class ValueForm { kWhole, kFactor };

// Each setting's name, form, range (in whole units, a factor's too) and
// where its value goes (a factor's in hundredths).
struct Setting {
  std::string_view name;
  ValueForm form;
  std::int64_t min, max;
  // Called only after the range check, so the cast to 32 bits for new_code.event cannot cut
  // anything off: that setting's maximum is the largest 32-bit value.
  void (*store)(AlertRules&, std::int64_t);
};
// A row here is all the parser needs to accept a setting; the names must differ, since the search
// stops at the first match.
constexpr Setting kSettings[] = {
    {"new_code.event", ValueForm::kWhole, 1, std::numeric_limits<std::int32_t>::max(),
     [](AlertRules& r, std::int64_t v) { r.new_code.event_id = static_cast<std::int32_t>(v); }},
    {"new_code.machines", ValueForm::kWhole, 1, 1'000'000,
     [](AlertRules& r, std::int64_t v) { r.new_code.machines = v; }},
    {"new_code.unseen_days", ValueForm::kWhole, 1, 365,
     [](AlertRules& r, std::int64_t v) { r.new_code.unseen_days = v; }},
    {"spike.factor", ValueForm::kFactor, 1, 1000,
     [](AlertRules& r, std::int64_t v) { r.spike.factor_hundredths = v; }},
    {"spike.min_increase", ValueForm::kWhole, 1, 1'000'000,
     [](AlertRules& r, std::int64_t v) { r.spike.min_increase = v; }},
    {"spike.days", ValueForm::kWhole, 1, 28,
     [](AlertRules& r, std::int64_t v) { r.spike.days = v; }},
    {"new_build.factor", ValueForm::kFactor, 1, 1000,
     [](AlertRules& r, std::int64_t v) { r.new_build.factor_hundredths = v; }},
    {"new_build.machines", ValueForm::kWhole, 1, 1'000'000,
     [](AlertRules& r, std::int64_t v) { r.new_build.machines = v; }},
    {"new_build.hours", ValueForm::kWhole, 1, 720,
     [](AlertRules& r, std::int64_t v) { r.new_build.hours = v; }},
};
constexpr std::size_t kSettingCount = std::size(kSettings);

// A carriage return is dropped only at the end, which lets lines ending in CR LF parse like those
// ending in LF. The result points into the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A whole number, or for a factor "N" or "N.D" / "N.DD", in hundredths.
std::optional<std::int64_t> ParseValue(std::string_view text, ValueForm form) {
  // The cap also keeps the multiplication by 100 below far inside 64 bits.
  constexpr std::uint64_t kCap = 1'000'000'000'000ULL;  // far above every range
  if (form == ValueForm::kWhole) {
    auto v = ParseUnsigned(text, kCap);
    if (!v)
      return std::nullopt;
    return static_cast<std::int64_t>(*v);
  }
  std::string_view whole = text, fraction;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    // Refuses "2." and "2.125": a third decimal could not be held in hundredths.
    if (fraction.empty() || fraction.size() > 2)
      return std::nullopt;
  }
  auto w = ParseUnsigned(whole, kCap);
  if (!w)
    return std::nullopt;
  std::uint64_t f = 0;
  if (!fraction.empty()) {
    // A leading zero carries meaning in a fraction: the "05" of "1.05" is 5 hundredths.
    auto parsed = ParseUnsigned(fraction, 99, LeadingZeros::kTaken);
    if (!parsed)
      return std::nullopt;
    // A single digit stands for tenths, so "1.5" becomes 150 while "1.05" becomes 105.
    f = fraction.size() == 1 ? *parsed * 10 : *parsed;
  }
  return static_cast<std::int64_t>(*w * 100 + f);
}

std::string LineFault(std::size_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// ---- Text ----

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division in C++ rounds toward zero; one is taken off when there is a remainder and the signs
  // differ. Hour -1 by 24 gives quotient 0, remainder -1, and so day -1 and not day 0.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t DayOfHour(std::int64_t hour) {
  return FloorDiv(hour, kHoursPerDay);
}

// "2026-12-17 10:00 UTC"
std::string HourText(std::int64_t hour) {
  std::string t = UtcTimestamp(hour * kMicrosPerHour).substr(0, 16);
  t[10] = ' ';
  return t + " UTC";
}

std::string Machines(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " machine" : " machines");
}

std::string Events(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " event" : " events");
}

std::string BuildText(const BuildKey& b) {
  return "build " + std::to_string(b.build_id) + " (revision " + std::to_string(b.revision_id) +
         ")";
}

// The hex form and the name are each optional; those present go in brackets after the number,
// joined by a comma. A code without a number gets the report's text for no code.
std::string CodeText(std::uint64_t code) {
  std::string number = report::CodeNumber(code);
  if (number.empty())
    return std::string(report::kNoCode);
  std::string extra = report::CodeHex(code);
  if (std::string name = report::CodeName(code); !name.empty()) {
    extra += (extra.empty() ? "" : ", ") + name;
  }
  return extra.empty() ? number : number + " (" + extra + ")";
}

// "event 851 (start failed)"
std::string EventText(std::int32_t event_id) {
  std::string text = "event " + std::to_string(event_id);
  if (std::string_view name = report::EventName(event_id); !name.empty()) {
    text += " (" + std::string(name) + ")";
  }
  return text;
}

// Twice the median (so that an even count's median stays whole).
std::int64_t TwiceMedian(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  if (n == 0)
    return 0;
  // 5, 1, 3 sorts to 1, 3, 5 and gives 6; 3 and 4 give 7, which MedianText writes as 3.5. SpikeAt
  // multiplies its other terms to match the doubling.
  return n % 2 == 1 ? 2 * values[n / 2] : values[n / 2 - 1] + values[n / 2];
}

std::string MedianText(std::int64_t twice) {
  return std::to_string(twice / 2) + (twice % 2 != 0 ? ".5" : "");
}

// A missing build or code leaves "/-" in its place, so the parts keep their positions: a spike's
// key reads "spike/-/-/h400". Two alerts with equal keys count as the same alert, so whichever
// hour the caller passes decides how long an alert stays the same one.
std::string Key(AlertKind kind,
                const std::optional<BuildKey>& build,
                const std::optional<std::uint64_t>& code,
                std::int64_t hour) {
  std::string key(KindName(kind));
  key += build ? "/b" + std::to_string(build->build_id) + "r" + std::to_string(build->revision_id)
               : std::string("/-");
  key += code ? "/c" + std::to_string(*code) : std::string("/-");
  key += "/h" + std::to_string(hour);
  return key;
}

// ---- The rules ----

void NewCodes(const AlertRules& rules, const AlertInput& in, std::vector<Alert>& out) {
  const auto& r = rules.new_code;
  std::int64_t day = DayOfHour(in.hour);
  // The store's first day is all first sightings.
  if (DayOfHour(in.first_hour) >= day)
    return;
  for (const CodeHour& row : in.codes) {
    // The threshold applies to each row by itself: the machines of one code on two builds are not
    // added up, and both rows may raise an alert.
    if (row.tally.machines < r.machines)
      continue;
    // Looked up by code alone, so a code known from another build is not new. The map must not yet
    // count the hour being judged, or that sighting would suppress its own alert. With day 100 and
    // 30 unseen days, a last day of 70 suppresses the alert and 69 lets it through.
    auto last = in.code_last_day.find(row.code);
    // Seen on any of the unseen_days days before the hour's day, or earlier that day.
    if (last != in.code_last_day.end() && last->second >= day - r.unseen_days)
      continue;
    Alert a;
    a.kind = AlertKind::kNewCode;
    a.build = row.build;
    a.event_id = r.event_id;
    a.code = row.code;
    a.tally = row.tally;
    a.window_start = in.hour;
    a.window_end = in.hour + 1;
    a.text = "New error code " + CodeText(row.code) + " of " + EventText(r.event_id) + " on " +
             BuildText(row.build) + ": " + Machines(row.tally.machines) + " (" +
             Events(row.tally.events) + ") in the hour from " + HourText(in.hour) +
             ", unseen in the previous " + std::to_string(r.unseen_days) + " days.";
    a.dedupe_key = Key(a.kind, a.build, a.code, in.hour);
    out.push_back(std::move(a));
  }
}

// The default, off with a median of 0, is also the answer for an hour with too little history. The
// median stays doubled until it is put into text.
struct SpikeMeasure {
  bool on = false;
  std::int64_t twice_median = 0;
};

SpikeMeasure SpikeAt(const AlertRules& rules, const AlertInput& in, std::int64_t hour) {
  const auto& r = rules.spike;
  // Only against days the store holds in full.
  if (hour - r.days * kHoursPerDay < in.first_hour)
    return {};
  // An hour absent from the map counts as no failures, so quiet days pull the median down and are
  // not left out of it.
  auto machines = [&](std::int64_t h) {
    auto it = in.fleet_hours.find(h);
    return it == in.fleet_hours.end() ? 0 : it->second.machines;
  };
  std::vector<std::int64_t> previous;
  // Takes the same hour of the day on each earlier day, so the daily rhythm of use does not look
  // like a spike.
  for (std::int64_t d = 1; d <= r.days; ++d)
    previous.push_back(machines(hour - d * kHoursPerDay));
  std::int64_t twice = TwiceMedian(std::move(previous));
  std::int64_t now = machines(hour);
  // Both tests are scaled to whole numbers: 200 is the 100 of the factor times the 2 of the
  // doubled median. With factor 300, median 4 (doubled 8), least increase 5 and 12 machines now,
  // 2400 >= 2400 and 16 >= 10, so it is a spike. With a median of 0 the factor test passes for any
  // count, and the least increase alone decides.
  bool on = now * 200 >= r.factor_hundredths * twice && 2 * now - twice >= 2 * r.min_increase;
  return {on, twice};
}

void Spikes(const AlertRules& rules, const AlertInput& in, std::vector<Alert>& out) {
  SpikeMeasure m = SpikeAt(rules, in, in.hour);
  if (!m.on)
    return;
  // The run of spiking hours this one belongs to began at `start`: the key
  // stays the same while it lasts, and a run after a quiet spell has its own.
  // Looked for over as many hours as the median spans: failures that stay up
  // enter the median of their hour within about half its days and end the
  // run well before that.
  std::int64_t start = in.hour;
  std::int64_t limit = in.hour - rules.spike.days * kHoursPerDay;
  // If hours 498 to 500 spike and 497 does not, all three get the start 498 and so the same key.
  // An hour without enough history measures as off and also ends the search.
  while (start - 1 >= limit && SpikeAt(rules, in, start - 1).on)
    --start;
  auto it = in.fleet_hours.find(in.hour);
  Alert a;
  a.kind = AlertKind::kSpike;
  a.tally = it == in.fleet_hours.end() ? Tally{} : it->second;
  // The window is the hour judged, not the whole run; only the key refers to the run's start.
  a.window_start = in.hour;
  a.window_end = in.hour + 1;
  a.text = "Failure spike: " + Machines(a.tally.machines) + " failed (" + Events(a.tally.events) +
           ") in the hour from " + HourText(in.hour) + ", against a median of " +
           MedianText(m.twice_median) + " for that hour over the previous " +
           std::to_string(rules.spike.days) + " days.";
  a.dedupe_key = Key(a.kind, std::nullopt, std::nullopt, start);
  out.push_back(std::move(a));
}

// by_age is indexed by hours since the build was first seen. An age past the end takes the last
// entry: with three entries, age 10 reads entry 2. The age must not be negative, as the cast would
// turn it into a huge index and pick the last entry; NewBuilds rules that out first.
Tally AtAge(const BuildAges& b, std::int64_t age) {
  if (b.by_age.empty())
    return {};
  std::size_t i = std::min(static_cast<std::size_t>(age), b.by_age.size() - 1);
  return b.by_age[i];
}

void NewBuilds(const AlertRules& rules, const AlertInput& in, std::vector<Alert>& out) {
  const auto& r = rules.new_build;
  for (const BuildAges& b : in.builds) {
    // A build already there in the store's first hour may be older than the store, so its age is
    // unknown; one without a predecessor has nothing to be compared with.
    if (b.first_seen_hour <= in.first_hour || !b.previous)
      continue;
    std::int64_t age = in.hour - b.first_seen_hour;
    // With 48 hours set, ages 0 to 47 are judged.
    if (age < 0 || age >= r.hours)
      continue;
    auto prev = std::find_if(in.builds.begin(), in.builds.end(),
                             [&](const BuildAges& p) { return p.build == *b.previous; });
    if (prev == in.builds.end())
      continue;
    // Both builds are read at the same age, so an old build's longer life does not count against
    // the new one.
    Tally now = AtAge(b, age);
    Tally then = AtAge(*prev, age);
    // With factor 150 and 20 machines for the previous build, 30 now gives 3000 against 3000 and
    // raises the alert. When the previous build had none, the least number of machines alone
    // decides.
    if (now.machines < r.machines || now.machines * 100 < r.factor_hundredths * then.machines) {
      continue;
    }
    Alert a;
    a.kind = AlertKind::kNewBuild;
    a.build = b.build;
    a.tally = now;
    a.window_start = b.first_seen_hour;
    a.window_end = in.hour + 1;
    std::int64_t hours = age + 1;
    a.text = "New " + BuildText(b.build) + ", first seen " + HourText(b.first_seen_hour) + ": " +
             Machines(now.machines) + " failed (" + Events(now.events) + ") in its first " +
             std::to_string(hours) + (hours == 1 ? " hour" : " hours") + ", against " +
             std::to_string(then.machines) + " for " + BuildText(*b.previous) + " at the same age.";
    // Keyed by the hour of first sight, so the alert keeps one key for as long as the build is
    // watched, while its counts and window grow.
    a.dedupe_key = Key(a.kind, a.build, std::nullopt, b.first_seen_hour);
    out.push_back(std::move(a));
  }
}

}  // namespace

// Gives either the settings or the text of the first fault, never settings read in part. A setting
// the text leaves out keeps the value AlertRules starts with.
std::variant<AlertRules, std::string> ParseAlertRules(std::string_view text) {
  AlertRules rules;
  // The line each setting was given on; 0 means not yet, which works because lines count from 1.
  std::size_t first_line[kSettingCount] = {};
  std::size_t number = 0;
  // The <= gives an empty text, or the end after a last newline, one more empty line, which is
  // skipped. Moving pos past the end then stops the loop.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = std::min(text.find('\n', pos), text.size());
    ++number;
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    // Only a whole line can be a comment: a # after a value is read as part of the value.
    if (line.empty() || line.front() == '#')
      continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return LineFault(number, "expected \"name = value\", found " + report::Quote(line));
    }
    std::string_view name = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    std::size_t index = 0;
    while (index < kSettingCount && kSettings[index].name != name)
      ++index;
    if (index == kSettingCount) {
      return LineFault(number, "unknown setting " + report::Quote(name));
    }
    const Setting& setting = kSettings[index];
    if (first_line[index] != 0) {
      return LineFault(number, std::string(setting.name) + " given again (first on line " +
                                   std::to_string(first_line[index]) + ")");
    }
    first_line[index] = number;
    auto parsed = ParseValue(value, setting.form);
    if (!parsed) {
      return LineFault(
          number, std::string(setting.name) + ": not " +
                      (setting.form == ValueForm::kFactor ? "a number with at most two decimals: "
                                                          : "a whole number: ") +
                      report::Quote(value));
    }
    // The table has a factor's range in whole units, but the parsed value is in hundredths: 1 to
    // 1000 becomes 100 to 100000, so 0.99, parsed as 99, is refused.
    std::int64_t scale = setting.form == ValueForm::kFactor ? 100 : 1;
    if (*parsed < setting.min * scale || *parsed > setting.max * scale) {
      return LineFault(number, std::string(setting.name) + " must be from " +
                                   std::to_string(setting.min) + " to " +
                                   std::to_string(setting.max) + ", not " + std::string(value));
    }
    setting.store(rules, *parsed);
  }
  return rules;
}

std::int64_t SpikeHistoryHours(const AlertRules& rules) {
  // Spikes looks back over the set number of days for the run's start, and SpikeAt needs as many
  // again before the earliest hour it tests. For 7 days that is 336 hours.
  return 2 * rules.spike.days * kHoursPerDay;
}

// These names also begin the keys, so renaming a kind changes the key of an alert already raised.
std::string_view KindName(AlertKind kind) {
  switch (kind) {
    case AlertKind::kNewCode:
      return "new_code";
    case AlertKind::kSpike:
      return "spike";
    case AlertKind::kNewBuild:
      return "new_build";
  }
  return "";
}

std::vector<Alert> Evaluate(const AlertRules& rules, const AlertInput& input) {
  std::vector<Alert> out;
  NewCodes(rules, input, out);
  Spikes(rules, input, out);
  NewBuilds(rules, input, out);
  // The kinds come in the order of their enum, then by key compared as text, so hour 1000 sorts
  // before hour 999.
  std::sort(out.begin(), out.end(), [](const Alert& a, const Alert& b) {
    return std::tie(a.kind, a.dedupe_key) < std::tie(b.kind, b.dedupe_key);
  });
  return out;
}

std::string ReportPath(const Alert& alert) {
  std::string path = "/?";
  if (alert.build) {
    path += "build=" + std::to_string(alert.build->build_id) +
            "&revision=" + std::to_string(alert.build->revision_id) + "&";
  }
  if (alert.code)
    path += "code=" + std::to_string(*alert.code) + "&";
  // Both days are included in the range, hence the last hour inside the window: one ending at
  // midnight would otherwise reach into the next day.
  path += "since=" + FormatDay(DayOfHour(alert.window_start)) +
          "&until=" + FormatDay(DayOfHour(alert.window_end - 1));
  return path;
}

std::string AlertJson(const Alert& alert) {
  auto number_or_null = [](const auto& v) { return v ? std::to_string(*v) : std::string("null"); };
  std::optional<std::uint32_t> build_id, revision_id;
  if (alert.build) {
    build_id = alert.build->build_id;
    revision_id = alert.build->revision_id;
  }
  std::string out = "{\"kind\": " + JsonString(KindName(alert.kind)) +
                    ", \"text\": " + JsonString(alert.text) +
                    ", \"build_id\": " + number_or_null(build_id) +
                    ", \"revision_id\": " + number_or_null(revision_id) +
                    ", \"event_id\": " + number_or_null(alert.event_id);
  // An alert without a code has no "code" member at all, while a code that has no number is
  // written as null.
  if (alert.code) {
    std::string number = report::CodeNumber(*alert.code);
    out += ", \"code\": " + (number.empty() ? std::string("null") : JsonString(number));
  }
  out += ", \"machines\": " + std::to_string(alert.tally.machines) +
         ", \"events\": " + std::to_string(alert.tally.events) +
         ", \"window_start\": " + JsonString(UtcTimestamp(alert.window_start * kMicrosPerHour)) +
         ", \"window_end\": " + JsonString(UtcTimestamp(alert.window_end * kMicrosPerHour)) +
         ", \"report_path\": " + JsonString(ReportPath(alert)) +
         ", \"dedupe_key\": " + JsonString(alert.dedupe_key) + "}";
  return out;
}

}  // namespace tarnwick::collector::alerts
