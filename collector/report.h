// The failure report: what a vendor reads from the stored events, built from
// the daily rollups. This file holds the portable part: date ranges, the
// report's figures and their text, CSV and JSON forms. A store reads the rows
// (report_store.h); the HTML page is in report_page.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collector/day.h"

namespace tarnwick::collector::report {

// Days as collector/day.h counts and writes them.
std::int64_t Today();  // from the system clock

// An inclusive range of days.
struct Range {
  std::int64_t since = 0;
  std::int64_t until = 0;
};

// The report's range options: --days N, or --since D [--until D]. Without
// any, the last kDefaultDays days up to today.
inline constexpr std::int64_t kDefaultDays = 30;
// Or a quick range, --last 24h|7d|30d|90d: 7d is --days 7, and 24h is the
// last 24 UTC hours (the current one included) as hourly bars beside the
// figures of the two UTC days those hours fall on.
struct RangeOptions {
  std::optional<std::string> days, since, until;
  std::optional<std::string> last = std::nullopt;
};
inline constexpr std::int64_t kHoursShown = 24;
// Whether the options ask for the hourly view (--last 24h).
bool WantsHours(const RangeOptions& options);
// Whole UTC hours since the epoch, from the system clock (the hour of day D
// is 24 * D to 24 * D + 23).
std::int64_t NowHour();
// A value as a message quotes it: in double quotes, printable ASCII as it is,
// `"`, `\` and every other byte escaped (\r, \n, \xNN), and cut after 64
// bytes, so that the message stays one line whatever the value held.
std::string Quote(std::string_view value);

// The range, or a one-line reason why the options do not make one.
std::variant<Range, std::string> ResolveRange(const RangeOptions& options, std::int64_t today);

// What the report is narrowed to: a build (and a revision of it), a stand,
// an event id, a code (the tag of a failed start; 0 is "no code"). Every
// figure counts only the events that match all of those given.
struct Filter {
  std::optional<std::uint32_t> build, revision;
  std::optional<int> stand;
  std::optional<std::int32_t> event;
  std::optional<std::uint64_t> code;
  bool Empty() const { return !build && !revision && !stand && !event && !code; }
  bool operator==(const Filter&) const = default;
};
// The filters as given: `build` is "B" or "B.R" (as the report names a
// build), `revision` a revision of that build (the page's revision=R), the
// code in decimal or as its hex form 0x8007XXXX, the others in decimal.
struct FilterOptions {
  std::optional<std::string> build, revision, stand, event, code;
};
// The filter, or a one-line reason naming the option (--build, ...).
std::variant<Filter, std::string> ResolveFilter(const FilterOptions& options);
// The filter in words, for a heading: "build 1442.44844, stand 1, code 2".
std::string FilterText(const Filter& filter);

// Names of the events the launcher sends, "" for other event ids.
inline constexpr std::int32_t kEventAppNotFound = 849;
inline constexpr std::int32_t kEventStartFailed = 851;
std::string_view EventName(std::int32_t event_id);

// The name of a Windows error code from the table generated from winerror.h,
// or "" for a code the table does not hold.
std::string_view ErrorName(std::uint64_t code);

// How a code of a failed start (the event's tag, unsigned 64-bit) shows, the
// same in every format. Code 0 is "no code": the rollups count an event sent
// without a tag there.
inline constexpr std::string_view kNoCode = "(no code)";
// The code in decimal; "" for no code.
std::string CodeNumber(std::uint64_t code);
// "0x80070002" for an HRESULT that wraps a Win32 code (0x8007xxxx), else "".
std::string CodeHex(std::uint64_t code);
// kNoCode, "ERROR_FILE_NOT_FOUND", "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"
// for 0x80070002, or "" for a code without a name (its number says it all).
std::string CodeName(std::uint64_t code);

struct Count {
  std::int64_t events = 0;
  std::int64_t machines = 0;  // distinct user_id2
};

// The rows the store gives, one per group, before any arithmetic.
struct DayEventRow {  // failures per day and event
  std::string day;
  std::int32_t event_id = 0;
  Count count;
};
struct DayMachinesRow {  // distinct machines per day over every event
  std::string day;
  std::int64_t machines = 0;
};
struct CodeRow {  // per tag of the start failures
  std::uint64_t code = 0;
  Count count;
  std::string first_day, last_day;
};
// A build is its build_id and revision_id. Its figures in the range count
// every event it sent, as the headline's "all events" does; the rest is read
// over the whole store.
struct BuildRow {
  std::uint32_t build_id = 0, revision_id = 0;
  Count count;  // in the range
  // The first and the last day the build sent anything, in the whole store.
  std::string first_day, last_day;
  // Machines per day of the build's age, from its first day (index 0 is day
  // 1) to the end of the range, or to the last day any build of the report
  // was seen if that is earlier; zeros included.
  std::vector<std::int64_t> machines_by_age;
  // The codes of 851 new in this build, ascending: seen on it (on any day)
  // and never on an earlier build. A build is earlier than another when its
  // first day is earlier; builds first seen on the same day are not earlier
  // than each other, so a code that both brought is new in both.
  std::vector<std::uint64_t> new_codes;
};
// A build and a code of 851 it sent: its first day (over the whole store),
// and its events and machines in the range.
struct BuildCodeRow {
  std::uint32_t build_id = 0, revision_id = 0;
  std::uint64_t code = 0;
  Count count;
  std::string first_day;
};
// Failed starts (849 and 851) of one event id in one UTC hour.
struct HourRow {
  std::int64_t hour = 0;
  std::int32_t event_id = 0;
  std::int64_t events = 0;
};
struct StandRow {
  int stand = 0;
  Count count;
};
// The headline figures of a range: every event, the failed starts, every
// other event id, and each event id apart (machines distinct over the range).
struct Headline {
  Count total, starts, other;
  std::map<std::int32_t, Count> by_event;
};
struct RawReport {
  Count total;   // every event in the range; machines over the whole range
  Count starts;  // events 849 and 851; machines distinct over both
  Count other;   // every other event id; machines distinct over them
  std::vector<DayMachinesRow> day_other_machines;  // distinct machines per day over other ids
  std::vector<DayEventRow> day_events;
  std::vector<DayMachinesRow> day_machines;
  std::vector<CodeRow> codes;
  std::vector<BuildRow> builds;
  std::vector<StandRow> stands;
  Headline previous;  // the headline over PreviousRange(range)
  std::vector<BuildCodeRow> build_codes;
  std::vector<HourRow> hours;  // over the hours of Selection::last_hour
  // As the reads were asked for (ReadReport sets them).
  Filter filter;
  std::optional<std::int64_t> last_hour;
};
// What a store reads for a range: the rows, and per event id its machines
// distinct over the whole range (not a sum of days).
struct Rollups {
  RawReport raw;
  std::map<std::int32_t, std::int64_t> event_machines;
};

// What a report is read for: the days, the filter, and for the hourly view
// the last of its kHoursShown hours.
struct Selection {
  Selection() = default;
  Selection(const Range& r) : range(r) {}  // NOLINT: a range alone is a selection
  Range range;
  Filter filter;
  std::optional<std::int64_t> last_hour;
};

// The report as shown.
struct Day {
  std::string day;
  std::map<std::int32_t, Count> by_event;  // only the event ids seen that day
  Count other;                             // event ids other than 849 and 851
  std::int64_t events = 0;                 // all events of the day
  std::int64_t machines = 0;               // distinct machines of the day, over every event
};
struct Share {
  Count count;
  double share = 0;  // machines / all machines that reported in the range, 0..1
};
// Anyone can send events, so what a report shows is bounded whatever was
// sent: the launcher's two events each on their own, every other event id in
// one "other" figure (outside the failed starts), and the top N codes and
// builds followed by how many more there are.
struct Report {
  Range range;
  Count total;                             // every event
  Count starts;                            // the failed starts: events 849 and 851
  Count other;                             // every other event id
  std::map<std::int32_t, Count> by_event;  // over the range; machines distinct over the range
  std::vector<std::int32_t> event_ids;     // the events seen, ascending: 849 and 851 always
  std::size_t other_ids = 0;               // how many event ids go into `other`
  std::vector<Day> days;                   // every day of the range, ascending, zeros included
  std::vector<CodeRow> top_codes;          // most machines first, then most events
  std::size_t codes_seen = 0;              // all codes, shown or not
  std::vector<std::pair<BuildRow, double>> builds;  // the top N by machines, newest first
  std::size_t builds_seen = 0;                      // all builds, shown or not
  std::vector<std::pair<StandRow, double>> stands;
  // The previous period of the same length; its figures are shown beside
  // the headline only when it had any event (has_previous).
  Range previous_range;
  Headline previous;
  bool has_previous = false;
  Filter filter;
  // Which build brought which code: the pairs of a top code and a build
  // shown, the top codes' order, then the earliest first day first.
  std::vector<BuildCodeRow> build_codes;
  std::size_t build_codes_seen = 0;  // all pairs, shown or not
  // The hourly view: every hour up to last_hour, ascending, zeros included;
  // failed starts by event id (849, 851).
  struct Hour {
    std::int64_t hour = 0;
    std::map<std::int32_t, std::int64_t> by_event;
  };
  std::optional<std::int64_t> last_hour;
  std::vector<Hour> hours;
};

// "2026-01-05 13:00" (UTC).
std::string FormatHour(std::int64_t hour);

// The period of the same length just before `range`.
Range PreviousRange(const Range& range);

// A figure's change against the previous period: "+212 machines, +41 %",
// "-3 events, -60 %", "0 machines, 0 %"; the percentage is rounded to a whole
// number and left out when the previous figure is 0 ("+5 machines").
std::string Change(std::int64_t now, std::int64_t before, const char* noun);
// The whole percentage of a change, none when the previous figure is 0.
std::optional<std::int64_t> ChangePercent(std::int64_t now, std::int64_t before);

// Whether an event id is one of the launcher's own (849, 851).
bool IsLauncherEvent(std::int32_t event_id);

inline constexpr std::size_t kTopCodes = 10;
// The new codes shown per build in text and on the page, and the days of age
// set beside each other there for the newest builds (JSON and CSV hold all).
inline constexpr std::size_t kTopNewCodes = 5;
inline constexpr std::size_t kAgeDaysShown = 14;
// Orders, merges and divides; per-event machines over the range come in
// `event_machines` (distinct over the range, not a sum of days). `top` bounds
// the codes and the builds shown.
Report Assemble(const Range& range,
                RawReport raw,
                const std::map<std::int32_t, std::int64_t>& event_machines,
                std::size_t top = kTopCodes);

// The code in one piece, for a line of text: "2 ERROR_FILE_NOT_FOUND",
// "2147942402 0x80070002 HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)", "29999",
// kNoCode.
std::string CodeLabel(std::uint64_t code);
// A share as a percentage with one decimal: "42.9%".
std::string Percent(double share);

// The newest of the builds shown, at most n: latest first day first, then
// the higher build and revision; to set their days of age side by side.
std::vector<const BuildRow*> NewestBuilds(const Report& report, std::size_t n);
// Both changes of a count: "+212 machines, +41 %; +500 events, +20 %".
std::string ChangeText(const Count& now, const Count& before);
// A build's new codes for a line: the first kTopNewCodes, then "(N more)".
std::string NewCodesText(const std::vector<std::uint64_t>& codes);

std::string FormatText(const Report& report);
std::string FormatCsv(const Report& report);
std::string FormatJson(const Report& report);

}  // namespace tarnwick::collector::report
