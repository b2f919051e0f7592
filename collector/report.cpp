/*
 * Turns report options into a date range and a filter, builds the report from rows already read,
 * and writes it as text, CSV or JSON. ResolveRange and ResolveFilter give either a value or a
 * message for the user. Assemble sorts and cuts the rows, fills gaps in days and hours with zeros,
 * and sets the previous period beside the current one. The three Format functions then only read
 * the finished Report; they look up events with at(), which throws for a missing entry, so they
 * count on the entries Assemble puts there.
 */
#include "collector/report.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <set>

#include "collector/json.h"
#include "collector/text.h"

namespace tarnwick::collector::report {
namespace {

// A row of the table that ErrorName searches by halving; an entry out of code order could hide
// codes that are there.
struct ErrorNameEntry {
  std::uint32_t code;
  const char* name;
};
// Sorted by code; committed, made from mingw-w64's winerror.h by scripts/gen-error-names.sh.
constexpr ErrorNameEntry kErrorNames[] = {
#include "win_error_names.inc"
};

std::string Num(std::int64_t v) {
  return std::to_string(v);
}

// "1 machine", "2 machines".
std::string Counted(std::int64_t n, const char* noun) {
  return Num(n) + " " + noun + (n == 1 ? "" : "s");
}

// Aligned columns: text left, numbers right.
class Table {
 public:
  // `right` has one flag per column, true for right-aligned. The header is stored as row 0, so it
  // counts towards the column widths like any other row.
  explicit Table(std::vector<std::string> header, std::vector<bool> right)
      : right_(std::move(right)) {
    rows_.push_back(std::move(header));
  }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  std::string Render() const {
    // The header's length sets the number of columns: a row may have fewer cells, but one with
    // more would write past the end of `width`.
    std::vector<std::size_t> width(rows_[0].size(), 0);
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        width[i] = std::max(width[i], row[i].size());
      }
    }
    std::string out;
    for (const auto& row : rows_) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Widths are counted in bytes, which equals the columns on screen for ASCII text only.
        std::string pad(width[i] - row[i].size(), ' ');
        line += i ? "  " : "  ";
        line += right_[i] ? pad + row[i] : row[i] + pad;
      }
      // A left-aligned last column would otherwise leave its padding at the end of the line.
      while (!line.empty() && line.back() == ' ') {
        line.pop_back();
      }
      out += line + "\n";
    }
    return out;
  }

 private:
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

// An id without a name, 12 say, gives "event 12"; a known one gives the number followed by its
// name.
std::string EventTitle(std::int32_t event_id) {
  std::string_view name = EventName(event_id);
  return name.empty() ? "event " + Num(event_id) : Num(event_id) + " " + std::string(name);
}

std::string CsvField(std::string_view v) {
  // Only a field with a comma, a quote or a line break is put in quotes, and a quote inside is
  // doubled: a"b becomes "a""b".
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    return std::string(v);
  }
  std::string out = "\"";
  for (char c : v) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
}

std::string JsonCount(const Count& c) {
  return "\"events\": " + Num(c.events) + ", \"machines\": " + Num(c.machines);
}

// A fraction with four decimals, not a percentage: a third is 0.3333. The CSV's share column uses
// it too.
std::string JsonShare(double share) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", share);
  return buf;
}

}  // namespace

// Looks only among the builds the report shows, and leaves out those without a first day. The
// pointers lead into r.builds, so they hold only while the report lives and that vector is not
// changed.
std::vector<const BuildRow*> NewestBuilds(const Report& r, std::size_t n) {
  std::vector<const BuildRow*> out;
  for (const auto& [b, share] : r.builds) {
    if (!b.first_day.empty()) {
      out.push_back(&b);
    }
  }
  std::sort(out.begin(), out.end(), [](const BuildRow* a, const BuildRow* b) {
    // The days are YYYY-MM-DD texts, so comparing them as strings puts them in order of time.
    // Builds first seen on the same day go by the higher build, then the higher revision.
    if (a->first_day != b->first_day)
      return a->first_day > b->first_day;
    return a->build_id != b->build_id ? a->build_id > b->build_id : a->revision_id > b->revision_id;
  });
  if (out.size() > n) {
    out.resize(n);
  }
  return out;
}

// Machines come first, then events: 12 machines after 10 and 19 events after 20 give "+2 machines,
// +20 %; -1 event, -5 %".
std::string ChangeText(const Count& now, const Count& before) {
  return Change(now.machines, before.machines, "machine") + "; " +
         Change(now.events, before.events, "event");
}

// Lists the first kTopNewCodes codes in the order given and only counts the rest, so a build with
// many new codes keeps its table row short. No codes give an empty text.
std::string NewCodesText(const std::vector<std::uint64_t>& codes) {
  std::string out;
  for (std::size_t i = 0; i < codes.size() && i < kTopNewCodes; ++i) {
    out += (i ? ", " : "") + CodeLabel(codes[i]);
  }
  if (codes.size() > kTopNewCodes) {
    out += " (" + Num(static_cast<std::int64_t>(codes.size() - kTopNewCodes)) + " more)";
  }
  return out;
}

// The day number in UTC, whatever the time zone of the host, as system_clock counts from the Unix
// epoch.
std::int64_t Today() {
  using namespace std::chrono;
  return DayOfMicros(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Makes a user's text fit for a one-line message: control characters and bytes outside ASCII come
// out as escapes, so it can neither break the line nor send codes to a terminal. The limit counts
// input bytes, so the escaped result may be longer than 64.
std::string Quote(std::string_view value) {
  constexpr std::size_t kMost = 64;
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size() && i < kMost; ++i) {
    // Unsigned, since a plain char may be negative: the bytes of a UTF-8 e-acute then print as
    // \xC3\xA9 instead of as sign-extended numbers.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (value.size() > kMost) {
    out += " (cut at " + std::to_string(kMost) + " bytes)";
  }
  return out;
}

// Of the accepted --last values only 24h asks for the hourly view; the others are ranges of days
// alone.
bool WantsHours(const RangeOptions& o) {
  return o.last && *o.last == "24h";
}

std::int64_t NowHour() {
  using namespace std::chrono;
  return duration_cast<hours>(system_clock::now().time_since_epoch()).count();
}

std::string FormatHour(std::int64_t hour) {
  // Division in C++ rounds towards zero, so negative hours are shifted first to round down. Hour
  // -1 gives (-1 - 23) / 24 = day -1, and -1 + 24 = 23, thus 23:00 of the day before day 0.
  const std::int64_t day = hour >= 0 ? hour / 24 : (hour - 23) / 24;
  char buf[8];
  std::snprintf(buf, sizeof buf, " %02d:00", static_cast<int>(hour - day * 24));
  return FormatDay(day) + buf;
}

// Gives the range, both ends included, or the message for the user. Options that exclude each
// other are refused before any value is parsed, so the later steps deal with one way of giving the
// range. `today` is a parameter, so the result depends on the arguments alone.
std::variant<Range, std::string> ResolveRange(const RangeOptions& o, std::int64_t today) {
  if (o.last) {
    if (o.days || o.since || o.until) {
      return std::string("--last and --days or --since/--until exclude each other");
    }
    // The 24 hours up to the current one fall on yesterday and today.
    for (const auto& [text, days] : {std::pair{"24h", 2}, {"7d", 7}, {"30d", 30}, {"90d", 90}}) {
      if (*o.last == text) {
        // Both ends count, hence the + 1: with today as day 100, 7d gives 94 to 100, and 24h gives
        // 99 to 100.
        return Range{today - days + 1, today};
      }
    }
    return "--last: expected 24h, 7d, 30d or 90d, got " + Quote(*o.last);
  }
  if (o.days && (o.since || o.until)) {
    return std::string("--days and --since/--until exclude each other");
  }
  if (o.until && !o.since) {
    return std::string("--until needs --since");
  }
  if (o.days) {
    // The upper limit also keeps the subtraction below far from overflow. One day means today
    // alone.
    const auto n = ParseUnsigned(*o.days, 100000, LeadingZeros::kTaken);
    if (!n || *n < 1) {
      return "--days: expected a number of days from 1 to 100000, got " + Quote(*o.days);
    }
    return Range{today - static_cast<std::int64_t>(*n) + 1, today};
  }
  if (!o.since) {
    return Range{today - kDefaultDays + 1, today};
  }
  const auto since = ParseDay(*o.since);
  if (!since) {
    return "--since: expected a date YYYY-MM-DD, got " + Quote(*o.since);
  }
  // Without --until the range runs to today; a given end may lie in the future.
  std::int64_t until = today;
  if (o.until) {
    const auto u = ParseDay(*o.until);
    if (!u) {
      return "--until: expected a date YYYY-MM-DD, got " + Quote(*o.until);
    }
    until = *u;
  }
  // Also catches a --since after today that comes without --until.
  if (until < *since) {
    return "the range ends (" + FormatDay(until) + ") before it begins (" + FormatDay(*since) + ")";
  }
  return Range{*since, until};
}

// Checks each option on its own and returns at the first one that is wrong; options not given
// leave their field empty, which means no restriction.
std::variant<Filter, std::string> ResolveFilter(const FilterOptions& o) {
  Filter f;
  constexpr std::uint64_t kMost32 = 0xFFFFFFFFULL;
  if (o.build) {
    const std::string_view text = *o.build;
    const std::size_t dot = text.find('.');
    // Without a dot, `dot` is npos and substr takes the whole text, so "5" and "5.6" go through
    // the same call.
    const auto build = ParseUnsigned(text.substr(0, dot), kMost32);
    std::optional<std::uint64_t> revision;
    if (dot != std::string_view::npos) {
      revision = ParseUnsigned(text.substr(dot + 1), kMost32);
    }
    if (!build || (dot != std::string_view::npos && !revision)) {
      return "--build: expected BUILD or BUILD.REVISION, numbers, got " + Quote(*o.build);
    }
    // Refused even when both say the same, so that neither has to win over the other.
    if (revision && o.revision) {
      return std::string("--build: the revision is given twice");
    }
    f.build = static_cast<std::uint32_t>(*build);
    if (revision) {
      f.revision = static_cast<std::uint32_t>(*revision);
    }
  }
  if (o.revision) {
    // Revisions are only meaningful within a build here: FilterText prints one only behind its
    // build number.
    if (!o.build) {
      return std::string("--revision: needs a build as well");
    }
    const auto revision = ParseUnsigned(*o.revision, kMost32);
    if (!revision) {
      return "--revision: expected a number, got " + Quote(*o.revision);
    }
    f.revision = static_cast<std::uint32_t>(*revision);
  }
  if (o.stand) {
    const auto stand = ParseUnsigned(*o.stand, 32767);
    if (!stand) {
      return "--stand: expected a number from 0 to 32767, got " + Quote(*o.stand);
    }
    f.stand = static_cast<int>(*stand);
  }
  if (o.event) {
    const std::string_view text = *o.event;
    const bool minus = !text.empty() && text[0] == '-';
    // The limits are those of a signed 32-bit number, whose negative side reaches one further:
    // 2147483648 is taken with a minus sign and refused without it.
    const auto n = ParseUnsigned(text.substr(minus ? 1 : 0), minus ? 2147483648ULL : 2147483647ULL);
    // "-0" is refused, as it would be a second way to write event 0.
    if (!n || (minus && *n == 0)) {
      return "--event: expected an event id (a 32-bit number), got " + Quote(*o.event);
    }
    // Negated in 64 bits, because 2147483648 does not fit an int32_t before the sign is applied.
    f.event = static_cast<std::int32_t>(minus ? -static_cast<std::int64_t>(*n)
                                              : static_cast<std::int64_t>(*n));
  }
  if (o.code) {
    // As the report writes it: the number, or the hex form of an HRESULT
    // that wraps a Win32 code.
    const std::string_view text = *o.code;
    std::optional<std::uint64_t> code;
    // Exactly "0x" and eight digits, the width CodeHex writes. Any other length goes on to the
    // decimal parser.
    if (text.size() == 10 && (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X")) {
      std::uint64_t v = 0;
      bool hex = true;
      for (char c : text.substr(2)) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        // A bad digit clears `hex` for good and counts as 0, so the loop can run to its end; eight
        // digits cannot overflow the 64-bit value.
        hex = hex && d >= 0;
        v = v * 16 + static_cast<std::uint64_t>(d < 0 ? 0 : d);
      }
      // CodeHex is empty for anything but 0x8007XXXX, so 0x80070005 is taken as 2147942405, while
      // 0x00000005 is refused: the report writes that code as 5.
      if (hex && !CodeHex(v).empty()) {
        code = v;
      }
    } else {
      code = ParseUnsigned(text, ~std::uint64_t{0});
    }
    if (!code) {
      return "--code: expected a code as the report writes it (a number, or 0x8007XXXX), got " +
             Quote(*o.code);
    }
    f.code = *code;
  }
  return f;
}

// Joins the parts that are set, as in "build 5.6, stand 2". An empty filter gives an empty text,
// so FormatText asks Empty() before it writes the line.
std::string FilterText(const Filter& f) {
  std::string out;
  const auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (f.build) {
    add("build " + Num(*f.build) + (f.revision ? "." + Num(*f.revision) : std::string()));
  }
  if (f.stand) {
    add("stand " + Num(*f.stand));
  }
  if (f.event) {
    add("event " + Num(*f.event));
  }
  if (f.code) {
    add("code " + CodeLabel(*f.code));
  }
  return out;
}

// An empty name means an id without a text of its own; EventTitle and the JSON output test for
// that.
std::string_view EventName(std::int32_t event_id) {
  switch (event_id) {
    case kEventAppNotFound:
      return "application not found";
    case kEventStartFailed:
      return "start failed";
    default:
      return "";
  }
}

std::string_view ErrorName(std::uint64_t code) {
  const auto* end = std::end(kErrorNames);
  const auto* it =
      std::lower_bound(std::begin(kErrorNames), end, code,
                       [](const ErrorNameEntry& e, std::uint64_t c) { return e.code < c; });
  return it != end && it->code == code ? std::string_view(it->name) : std::string_view();
}

// Draws the line between failed starts and the "other" figures; Assemble uses it for the days, the
// count of other ids and the hours.
bool IsLauncherEvent(std::int32_t event_id) {
  return event_id == kEventAppNotFound || event_id == kEventStartFailed;
}

// Code 0 stands for "no code" and gives an empty text, which becomes an empty CSV field and a null
// in JSON.
std::string CodeNumber(std::uint64_t code) {
  return code == 0 ? std::string() : std::to_string(code);
}

namespace {
bool IsWin32Hresult(std::uint64_t code) {
  // HRESULT_FROM_WIN32: severity "failure", facility 7 (FACILITY_WIN32), the
  // Win32 code in the low 16 bits.
  return (code & 0xFFFFFFFFFFFF0000ULL) == 0x80070000ULL;
}
}  // namespace

// Only wrapped Win32 codes have a hex form: 2147942405 gives 0x80070005, and 5 gives an empty
// text. ResolveFilter relies on the empty result to refuse other hex numbers.
std::string CodeHex(std::uint64_t code) {
  if (!IsWin32Hresult(code)) {
    return "";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(code));
  return buf;
}

// Tries the whole code first, so a name of its own wins over the wrapped form. If the table has
// neither 0x80071234 nor 0x1234, the result is HRESULT_FROM_WIN32(4660). A code that is neither
// named nor wrapped gives an empty text.
std::string CodeName(std::uint64_t code) {
  if (code == 0) {
    return std::string(kNoCode);
  }
  if (const std::string_view name = ErrorName(code); !name.empty()) {
    return std::string(name);
  }
  if (IsWin32Hresult(code)) {
    const std::string_view wrapped = ErrorName(code & 0xFFFF);
    return "HRESULT_FROM_WIN32(" +
           (wrapped.empty() ? std::to_string(code & 0xFFFF) : std::string(wrapped)) + ")";
  }
  return "";
}

// Number, hex form and name, parted by spaces, with the empty ones left out. Code 0 has neither
// number nor hex form, so only its name remains.
std::string CodeLabel(std::uint64_t code) {
  std::string out;
  for (const std::string& part : {CodeNumber(code), CodeHex(code), CodeName(code)}) {
    if (!part.empty()) {
      out += out.empty() ? "" : " ";
      out += part;
    }
  }
  return out;
}

std::string Percent(double share) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", share * 100);
  return buf;
}

// As many days as `range`, ending the day before it: days 10 to 16 are seven, so the previous ones
// are 3 to 9.
Range PreviousRange(const Range& range) {
  const std::int64_t days = range.until - range.since + 1;
  return {range.since - days, range.since - 1};
}

// No percentage exists against 0, hence nullopt; the callers leave it out, or write an empty field
// or null.
std::optional<std::int64_t> ChangePercent(std::int64_t now, std::int64_t before) {
  if (before == 0) {
    return std::nullopt;
  }
  // Rounded half away from zero, in integers.
  const std::int64_t diff = (now - before) * 200;
  const std::int64_t q = diff / before;
  return (q + (q >= 0 ? 1 : -1)) / 2;
}

std::string Change(std::int64_t now, std::int64_t before, const char* noun) {
  // to_string writes the minus sign itself but no plus; 0 stays without a sign.
  const auto signed_num = [](std::int64_t v) { return (v > 0 ? "+" : "") + Num(v); };
  const std::int64_t diff = now - before;
  std::string out = signed_num(diff) + " " + noun + (diff == 1 || diff == -1 ? "" : "s");
  if (const auto percent = ChangePercent(now, before)) {
    out += ", " + signed_num(*percent) + " %";
  }
  return out;
}

namespace {

// The pairs of a top code and a build shown: bounded by both.
void AssembleBuildCodes(Report& r, std::vector<BuildCodeRow> rows) {
  // Counted before the rows are cut, so that the text can say how many pairs are not shown.
  r.build_codes_seen = rows.size();
  std::map<std::uint64_t, std::size_t> rank;
  for (const CodeRow& c : r.top_codes) {
    // The size is read before the insertion, so the first code gets rank 0, the next 1: the order
    // of top_codes.
    rank.emplace(c.code, rank.size());
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> shown;
  for (const auto& [b, share] : r.builds) {
    shown.emplace(b.build_id, b.revision_id);
  }
  // Has to come before the sort, whose comparison calls rank.at() and would throw for a code that
  // is not among the top ones.
  std::erase_if(rows, [&](const BuildCodeRow& row) {
    return !rank.count(row.code) || !shown.count({row.build_id, row.revision_id});
  });
  std::sort(rows.begin(), rows.end(), [&](const BuildCodeRow& a, const BuildCodeRow& b) {
    // Groups the pairs by code, in the order of the top list; within a code the build that showed
    // it first leads.
    if (a.code != b.code)
      return rank.at(a.code) < rank.at(b.code);
    if (a.first_day != b.first_day)
      return a.first_day < b.first_day;
    return a.build_id != b.build_id ? a.build_id < b.build_id : a.revision_id < b.revision_id;
  });
  r.build_codes = std::move(rows);
}

void AssembleHours(Report& r, std::optional<std::int64_t> last, const std::vector<HourRow>& rows) {
  // Without a last hour r.hours stays empty, which the text and JSON output take to mean that no
  // hourly view was asked for.
  if (!last) {
    return;
  }
  r.last_hour = last;
  const std::int64_t first = *last - kHoursShown + 1;
  for (std::int64_t h = first; h <= *last; ++h) {
    // Each hour starts with a zero for both launcher events. That shows quiet hours too, and
    // HoursText reads both with at().
    r.hours.push_back({h, {{kEventAppNotFound, 0}, {kEventStartFailed, 0}}});
  }
  for (const HourRow& row : rows) {
    if (row.hour >= first && row.hour <= *last && IsLauncherEvent(row.event_id)) {
      // The hours are consecutive, so the distance from the first one is the index; the test above
      // keeps it within the vector.
      r.hours[static_cast<std::size_t>(row.hour - first)].by_event[row.event_id] += row.events;
    }
  }
}

}  // namespace

// Takes `raw` by value, as it sorts, cuts and moves the rows. `event_machines` has the distinct
// machines per event over the whole range, which the daily figures cannot give: a machine that
// fails on two days would count twice in their sum. `top` limits codes and builds alike.
Report Assemble(const Range& range,
                RawReport raw,
                const std::map<std::int32_t, std::int64_t>& event_machines,
                std::size_t top) {
  Report r;
  r.range = range;
  r.total = raw.total;
  r.starts = raw.starts;
  r.other = raw.other;
  // Every day of the range, in order, whether it had events or not.
  std::map<std::string, std::size_t> index;
  for (std::int64_t day = range.since; day <= range.until; ++day) {
    index.emplace(FormatDay(day), r.days.size());
    r.days.push_back(Day{FormatDay(day), {}, {}, 0, 0});
  }
  // Pointers into r.days are fine here because the vector does not grow any more. A day outside
  // the range gives null.
  const auto day_of = [&](const std::string& day) -> Day* {
    const auto it = index.find(day);
    return it == index.end() ? nullptr : &r.days[it->second];
  };
  // Starts with both launcher events, so they appear with zeros even when none came. The set also
  // puts the ids in ascending order.
  std::set<std::int32_t> ids = {kEventAppNotFound, kEventStartFailed};
  for (const auto& row : raw.day_events) {
    ids.insert(row.event_id);
    r.by_event[row.event_id].events += row.count.events;
    Day* d = day_of(row.day);
    if (!d) {
      continue;
    }
    d->by_event[row.event_id].events += row.count.events;
    d->by_event[row.event_id].machines += row.count.machines;
    d->events += row.count.events;
    if (!IsLauncherEvent(row.event_id)) {
      d->other.events += row.count.events;
    }
  }
  // Distinct machines per day come as rows of their own: a machine with two kinds of event on one
  // day is in both per-event counts, so adding those up would be too high.
  for (const auto& row : raw.day_machines) {
    if (Day* d = day_of(row.day)) {
      d->machines = row.machines;
    }
  }
  for (const auto& row : raw.day_other_machines) {
    if (Day* d = day_of(row.day)) {
      d->other.machines = row.machines;
    }
  }
  for (std::int32_t id : ids) {
    auto it = event_machines.find(id);
    // Sets an entry for each id, at 0 where the caller has no count, so that by_event.at() works
    // for all of event_ids.
    r.by_event[id].machines = it == event_machines.end() ? 0 : it->second;
    r.other_ids += !IsLauncherEvent(id);
  }
  r.event_ids.assign(ids.begin(), ids.end());

  // Kept before the cut: the difference to top_codes.size() is the "more codes" line of the text.
  r.codes_seen = raw.codes.size();
  // The codes on most failing machines first; events break ties.
  std::sort(raw.codes.begin(), raw.codes.end(), [](const CodeRow& a, const CodeRow& b) {
    if (a.count.machines != b.count.machines)
      return a.count.machines > b.count.machines;
    if (a.count.events != b.count.events)
      return a.count.events > b.count.events;
    return a.code < b.code;
  });
  if (raw.codes.size() > top) {
    raw.codes.resize(top);
  }
  r.top_codes = std::move(raw.codes);

  const auto share = [&](std::int64_t machines) {
    // An empty report has no machines to divide by and gets a share of 0.
    return r.total.machines > 0
               ? static_cast<double>(machines) / static_cast<double>(r.total.machines)
               : 0.0;
  };
  // The builds on most machines are shown, newest first.
  r.builds_seen = raw.builds.size();
  // The first of two sorts: this one decides which builds survive the cut, the one after it the
  // order they are shown in.
  std::sort(raw.builds.begin(), raw.builds.end(), [](const BuildRow& a, const BuildRow& b) {
    if (a.count.machines != b.count.machines)
      return a.count.machines > b.count.machines;
    if (a.count.events != b.count.events)
      return a.count.events > b.count.events;
    return a.build_id != b.build_id ? a.build_id > b.build_id : a.revision_id > b.revision_id;
  });
  if (raw.builds.size() > top) {
    raw.builds.resize(top);
  }
  std::sort(raw.builds.begin(), raw.builds.end(), [](const BuildRow& a, const BuildRow& b) {
    return a.build_id != b.build_id ? a.build_id > b.build_id : a.revision_id > b.revision_id;
  });
  // Every day of age up to the end of the range, zeros included; but not past
  // the last day any of these builds was seen, so that a range that ends far
  // ahead adds no run of zeros.
  std::int64_t end = range.since - 1;
  for (const auto& b : raw.builds) {
    if (const auto last = ParseDay(b.last_day)) {
      end = std::max(end, std::min(*last, range.until));
    }
  }
  for (auto& b : raw.builds) {
    if (const auto first = ParseDay(b.first_day); first && *first <= end) {
      const auto days = static_cast<std::size_t>(end - *first + 1);
      // Only lengthens: a build first seen on day 90 with an end of 97 gets 97 - 90 + 1 = 8 ages,
      // and figures already there stay. The first day may lie before the range.
      if (b.machines_by_age.size() < days) {
        b.machines_by_age.resize(days, 0);
      }
    }
    const double of_all = share(b.count.machines);
    r.builds.emplace_back(std::move(b), of_all);
  }
  std::sort(raw.stands.begin(), raw.stands.end(),
            [](const StandRow& a, const StandRow& b) { return a.stand < b.stand; });
  for (const auto& s : raw.stands) {
    r.stands.emplace_back(s, share(s.count.machines));
  }
  r.previous_range = PreviousRange(range);
  r.previous = std::move(raw.previous);
  for (std::int32_t id : r.event_ids) {
    // operator[] makes the missing entry; the formatters read it with at(). Ids that only the
    // previous period had are not listed.
    r.previous.by_event[id];  // zeros for an id the previous period lacked
  }
  // Decides whether changes are shown at all; it goes by all events, so failed starts alone may
  // have been 0 then.
  r.has_previous = r.previous.total.events > 0;
  r.filter = raw.filter;
  // Must come after top_codes and builds are final, since it keeps only pairs whose code and build
  // are both shown.
  AssembleBuildCodes(r, std::move(raw.build_codes));
  AssembleHours(r, raw.last_hour, raw.hours);
  return r;
}

namespace {

// Begins with an empty line and ends with a line feed, so the caller can append it as it is;
// without an hourly view it adds nothing.
std::string HoursText(const Report& r) {
  if (r.hours.empty()) {
    return "";
  }
  std::string out = "\nFailed starts per hour (UTC), the last " + Num(kHoursShown) + " hours\n";
  Table hours({"hour", Num(kEventAppNotFound) + " events", Num(kEventStartFailed) + " events"},
              {false, true, true});
  for (const Report::Hour& h : r.hours) {
    hours.Add({FormatHour(h.hour), Num(h.by_event.at(kEventAppNotFound)),
               Num(h.by_event.at(kEventStartFailed))});
  }
  return out + hours.Render();
}

std::string BuildCodesText(const Report& r) {
  std::string out = "\nBuilds and codes of " + Num(kEventStartFailed) +
                    ": first day seen, events and machines in the range\n";
  Table table({"code", "name", "build", "revision", "first day", "events", "machines"},
              {true, false, true, true, false, true, true});
  // Number and hex form share a cell, so the hex form needs no column that would mostly be blank.
  for (const BuildCodeRow& c : r.build_codes) {
    const std::string hex = CodeHex(c.code);
    table.Add({CodeNumber(c.code) + (hex.empty() ? "" : " " + hex), CodeName(c.code),
               Num(c.build_id), Num(c.revision_id), c.first_day, Num(c.count.events),
               Num(c.count.machines)});
  }
  out += r.build_codes.empty() ? "  (none)\n" : table.Render();
  if (r.build_codes_seen > r.build_codes.size()) {
    const std::size_t more = r.build_codes_seen - r.build_codes.size();
    out += "  (" + Num(static_cast<std::int64_t>(more)) +
           (more == 1 ? " more pair of a build and a code, outside the top codes and builds)\n"
                      : " more pairs of a build and a code, outside the top codes and builds)\n");
  }
  return out;
}

}  // namespace

// Headline figures come first, then a table per view. Empty tables say "(none)", and lists that
// were cut say how many entries are left out.
std::string FormatText(const Report& r) {
  const auto figure = [](const Count& c) {
    return Counted(c.events, "event") + " on " + Counted(c.machines, "machine");
  };
  // Each headline figure with its change against the previous period, when
  // that period had any event.
  const auto change = [&](const Count& now, const Count& before) {
    return r.has_previous ? " (" + ChangeText(now, before) + ")" : std::string();
  };
  std::string out = "Failed starts from " + FormatDay(r.range.since) + " to " +
                    FormatDay(r.range.until) + " (UTC): " + figure(r.starts) +
                    change(r.starts, r.previous.starts) + "\n";
  for (std::int32_t id : {kEventAppNotFound, kEventStartFailed}) {
    out += "  " + EventTitle(id) + ": " + figure(r.by_event.at(id)) +
           change(r.by_event.at(id), r.previous.by_event.at(id)) + "\n";
  }
  // Other ids take up space only when there are any; the per-day table makes the same choice for
  // its two extra columns.
  if (r.other_ids > 0) {
    out += "Other event ids (" + Num(static_cast<std::int64_t>(r.other_ids)) +
           "): " + figure(r.other) + change(r.other, r.previous.other) + "\n";
  }
  out += "All events: " + figure(r.total) + change(r.total, r.previous.total) + "\n";
  if (!r.filter.Empty()) {
    out += "Only events of: " + FilterText(r.filter) + "\n";
  }
  out += "Previous period: " + FormatDay(r.previous_range.since) + " to " +
         FormatDay(r.previous_range.until) +
         (r.has_previous ? ", failed starts: " + figure(r.previous.starts) + "\n"
                         : ", no events: no change shown\n");

  out += "\nPer day\n";
  // Header, alignment flags and the rows below are built under the same conditions and in the same
  // order; a column added to one must be added to all three, or cells end up under the wrong
  // heading.
  std::vector<std::string> head = {"day"};
  std::vector<bool> right = {false};
  for (std::int32_t id : {kEventAppNotFound, kEventStartFailed}) {
    head.push_back(Num(id) + " events");
    head.push_back(Num(id) + " machines");
    right.insert(right.end(), {true, true});
  }
  if (r.other_ids > 0) {
    head.insert(head.end(), {"other events", "other machines"});
    right.insert(right.end(), {true, true});
  }
  head.push_back("all machines");
  right.push_back(true);
  Table days(head, right);
  for (const Day& d : r.days) {
    std::vector<std::string> row = {d.day};
    for (std::int32_t id : {kEventAppNotFound, kEventStartFailed}) {
      // A day's map holds only the ids that came that day, so a missing one is normal and read as
      // zero.
      auto it = d.by_event.find(id);
      const Count c = it == d.by_event.end() ? Count{} : it->second;
      row.push_back(Num(c.events));
      row.push_back(Num(c.machines));
    }
    if (r.other_ids > 0) {
      row.push_back(Num(d.other.events));
      row.push_back(Num(d.other.machines));
    }
    row.push_back(Num(d.machines));
    days.Add(row);
  }
  out += days.Render();

  out += HoursText(r);
  out += "\nTop error codes of " + Num(kEventStartFailed) + " (" +
         std::string(EventName(kEventStartFailed)) + ")\n";
  Table codes({"code", "name", "events", "machines", "first day", "last day"},
              {true, false, true, true, false, false});
  for (const CodeRow& c : r.top_codes) {
    const std::string hex = CodeHex(c.code);
    codes.Add({CodeNumber(c.code) + (hex.empty() ? "" : " " + hex), CodeName(c.code),
               Num(c.count.events), Num(c.count.machines), c.first_day, c.last_day});
  }
  out += r.top_codes.empty() ? "  (none)\n" : codes.Render();
  if (r.codes_seen > r.top_codes.size()) {
    const std::size_t more = r.codes_seen - r.top_codes.size();
    out += "  (" + Num(static_cast<std::int64_t>(more)) +
           (more == 1 ? " more code)\n" : " more codes)\n");
  }

  out += "\nPer build\n";
  Table builds({"build", "revision", "events", "machines", "share of machines", "first day",
                "last day", "new codes"},
               {true, true, true, true, true, false, false, false});
  for (const auto& [b, share] : r.builds) {
    builds.Add({Num(b.build_id), Num(b.revision_id), Num(b.count.events), Num(b.count.machines),
                Percent(share), b.first_day, b.last_day, NewCodesText(b.new_codes)});
  }
  out += r.builds.empty() ? "  (none)\n" : builds.Render();
  if (r.builds_seen > r.builds.size()) {
    const std::size_t more = r.builds_seen - r.builds.size();
    out += "  (" + Num(static_cast<std::int64_t>(more)) +
           (more == 1 ? " more build)\n" : " more builds)\n");
  }

  if (const auto newest = NewestBuilds(r, 2); !newest.empty()) {
    out += "\nMachines per day since first seen (newest builds, first " + Num(kAgeDaysShown) +
           " days)\n";
    std::vector<std::string> head = {"day"};
    std::vector<bool> right = {true};
    std::size_t days = 0;
    for (const BuildRow* b : newest) {
      head.push_back(Num(b->build_id) + "." + Num(b->revision_id));
      right.push_back(true);
      // As many rows as the longer of the two builds has days, at most kAgeDaysShown.
      days = std::max(days, std::min(b->machines_by_age.size(), kAgeDaysShown));
    }
    Table ages(head, right);
    for (std::size_t i = 0; i < days; ++i) {
      std::vector<std::string> row = {Num(static_cast<std::int64_t>(i + 1))};
      for (const BuildRow* b : newest) {
        // A build with fewer days gets a blank, not a 0: with 8 and 3 days, the shorter column is
        // empty from day 4 on, while a 0 says that no machine failed on that day.
        row.push_back(i < b->machines_by_age.size() ? Num(b->machines_by_age[i]) : "");
      }
      ages.Add(row);
    }
    out += ages.Render();
  }

  out += BuildCodesText(r);
  out += "\nPer stand\n";
  Table stands({"stand", "events", "machines", "share of machines"}, {true, true, true, true});
  for (const auto& [s, share] : r.stands) {
    stands.Add({Num(s.stand), Num(s.count.events), Num(s.count.machines), Percent(share)});
  }
  out += r.stands.empty() ? "  (none)\n" : stands.Render();
  return out;
}

// The views follow one another in blocks, each row starting with its view's name. Rows of
// different views overlap, so a reader has to pick one view before adding anything up.
std::string FormatCsv(const Report& r) {
  // One table for every view: the `view` column says which, fields that do
  // not apply to a view are empty.
  // The last columns: a build's day of age (`build_age`), and a headline
  // figure's change against the previous period (empty when that period had
  // no event; a percentage is empty when the previous figure is 0).
  std::string out =
      "view,day,event_id,code,name,build_id,revision_id,stand,events,machines,share,first_day,last_"
      "day,hex,age,events_change,events_change_percent,machines_change,machines_change_percent\n";
  // Must equal the number of names in the header line above.
  constexpr std::size_t kColumns = 19;
  const auto line = [&](std::vector<std::string> fields) {
    // Fills a short row with empty fields, so callers may stop at their last value; anything
    // beyond the last column would be dropped without notice.
    fields.resize(kColumns);
    for (std::size_t i = 0; i < kColumns; ++i) {
      out += i ? "," : "";
      out += CsvField(fields[i]);
    }
    out += "\n";
  };
  // A headline line (its first 15 columns), then its changes.
  const auto headline = [&](std::vector<std::string> fields, const Count& now,
                            const Count& before) {
    // Pads to column 15 first, so the four changes land in the last columns however many fields
    // the caller gave. Without a previous period `line` leaves those four empty.
    fields.resize(kColumns - 4);
    if (r.has_previous) {
      const auto percent = [](std::int64_t a, std::int64_t b) {
        const auto p = ChangePercent(a, b);
        return p ? Num(*p) : std::string();
      };
      fields.insert(fields.end(),
                    {Num(now.events - before.events), percent(now.events, before.events),
                     Num(now.machines - before.machines), percent(now.machines, before.machines)});
    }
    line(std::move(fields));
  };
  const std::string since = FormatDay(r.range.since), until = FormatDay(r.range.until);
  headline({"total", "", "", "", "", "", "", "", Num(r.total.events), Num(r.total.machines), "",
            since, until, "", ""},
           r.total, r.previous.total);
  headline({"failed_starts", "", "", "", "", "", "", "", Num(r.starts.events),
            Num(r.starts.machines), "", since, until, "", ""},
           r.starts, r.previous.starts);
  headline({"other", "", "", "", "", "", "", "", Num(r.other.events), Num(r.other.machines), "",
            since, until, "", ""},
           r.other, r.previous.other);
  for (std::int32_t id : r.event_ids) {
    const Count& c = r.by_event.at(id);
    headline({"event", "", Num(id), "", std::string(EventName(id)), "", "", "", Num(c.events),
              Num(c.machines), "", "", "", "", ""},
             c, r.previous.by_event.at(id));
  }
  // The previous period's own figures, whether it had events or not.
  const std::string before = FormatDay(r.previous_range.since),
                    before_until = FormatDay(r.previous_range.until);
  line({"previous_total", "", "", "", "", "", "", "", Num(r.previous.total.events),
        Num(r.previous.total.machines), "", before, before_until});
  line({"previous_failed_starts", "", "", "", "", "", "", "", Num(r.previous.starts.events),
        Num(r.previous.starts.machines), "", before, before_until});
  line({"previous_other", "", "", "", "", "", "", "", Num(r.previous.other.events),
        Num(r.previous.other.machines), "", before, before_until});
  // Every day has its `day` line, with zeros when nothing came.
  for (const Day& d : r.days) {
    // One line per event id, then the day's own line with an empty event_id. That one already
    // includes the events of the others.
    for (const auto& [id, c] : d.by_event) {
      line({"day", d.day, Num(id), "", std::string(EventName(id)), "", "", "", Num(c.events),
            Num(c.machines), "", "", "", ""});
    }
    line({"day", d.day, "", "", "", "", "", "", Num(d.events), Num(d.machines), "", "", "", ""});
  }
  for (const CodeRow& c : r.top_codes) {
    line({"code", "", Num(kEventStartFailed), CodeNumber(c.code), CodeName(c.code), "", "", "",
          Num(c.count.events), Num(c.count.machines), "", c.first_day, c.last_day,
          CodeHex(c.code)});
  }
  for (const auto& [b, share] : r.builds) {
    line({"build", "", "", "", "", Num(b.build_id), Num(b.revision_id), "", Num(b.count.events),
          Num(b.count.machines), JsonShare(share), b.first_day, b.last_day});
  }
  // A loop of its own keeps the rows of a view together. These rows say only that the code was new
  // with the build, so events and machines are empty.
  for (const auto& [b, share] : r.builds) {
    for (std::uint64_t code : b.new_codes) {
      line({"build_new_code", "", Num(kEventStartFailed), CodeNumber(code), CodeName(code),
            Num(b.build_id), Num(b.revision_id), "", "", "", "", "", "", CodeHex(code)});
    }
  }
  for (const auto& [b, share] : r.builds) {
    const auto first = ParseDay(b.first_day);
    // A first day that does not parse gives no rows. Index 0 is written with the first day's date
    // and age 1, index 1 with the next date and age 2.
    for (std::size_t i = 0; first && i < b.machines_by_age.size(); ++i) {
      line({"build_age", FormatDay(*first + static_cast<std::int64_t>(i)), "", "", "",
            Num(b.build_id), Num(b.revision_id), "", "", Num(b.machines_by_age[i]), "", "", "", "",
            Num(static_cast<std::int64_t>(i + 1))});
    }
  }
  for (const auto& [s, share] : r.stands) {
    line({"stand", "", "", "", "", "", "", Num(s.stand), Num(s.count.events), Num(s.count.machines),
          JsonShare(share), "", "", ""});
  }
  // A build and a code: its first day in first_day; the hourly view's hours
  // in `day` as "YYYY-MM-DD HH:00" (UTC).
  for (const BuildCodeRow& c : r.build_codes) {
    line({"build_code", "", Num(kEventStartFailed), CodeNumber(c.code), CodeName(c.code),
          Num(c.build_id), Num(c.revision_id), "", Num(c.count.events), Num(c.count.machines), "",
          c.first_day, "", CodeHex(c.code)});
  }
  // Hours have event counts only; the machines field stays empty rather than 0.
  for (const Report::Hour& h : r.hours) {
    for (const auto& [id, events] : h.by_event) {
      line({"hour", FormatHour(h.hour), Num(id), "", std::string(EventName(id)), "", "", "",
            Num(events)});
    }
  }
  return out;
}

// Puts the document together by hand, so the order of keys is the order of the code. Texts go
// through JsonString for their quotes and escapes; numbers are written bare, apart from the codes.
std::string FormatJson(const Report& r) {
  // The helpers above use an empty text for "nothing"; here it becomes null, so a reader need not
  // treat "" as a special value.
  const auto or_null = [](const std::string& v) { return v.empty() ? "null" : JsonString(v); };
  // A headline figure's change against the previous period; null when that
  // period had no event, a percentage null when the previous figure is 0.
  const auto change = [&](const Count& now, const Count& before) -> std::string {
    if (!r.has_previous) {
      return ", \"change\": null";
    }
    const auto percent = [](std::int64_t a, std::int64_t b) {
      const auto p = ChangePercent(a, b);
      return p ? Num(*p) : std::string("null");
    };
    return ", \"change\": {\"events\": " + Num(now.events - before.events) +
           ", \"events_percent\": " + percent(now.events, before.events) +
           ", \"machines\": " + Num(now.machines - before.machines) +
           ", \"machines_percent\": " + percent(now.machines, before.machines) + "}";
  };
  std::string out =
      "{\"since\": " + JsonString(FormatDay(r.range.since)) +
      ", \"until\": " + JsonString(FormatDay(r.range.until)) + ", \"total\": {" +
      JsonCount(r.total) + change(r.total, r.previous.total) + "},\n \"failed_starts\": {" +
      JsonCount(r.starts) + change(r.starts, r.previous.starts) +
      "},\n \"other\": {\"event_ids\": " + Num(static_cast<std::int64_t>(r.other_ids)) + ", " +
      JsonCount(r.other) + change(r.other, r.previous.other) +
      "},\n \"previous\": {\"since\": " + JsonString(FormatDay(r.previous_range.since)) +
      ", \"until\": " + JsonString(FormatDay(r.previous_range.until)) + ", \"total\": {" +
      JsonCount(r.previous.total) + "}, \"failed_starts\": {" + JsonCount(r.previous.starts) +
      "}, \"other\": {" + JsonCount(r.previous.other) + "}},\n \"events\": [";
  // The separator goes before each element but the first, which avoids a comma after the last one.
  // The flag is set back for each list.
  bool first = true;
  for (std::int32_t id : r.event_ids) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"event_id\": " + Num(id) + ", \"name\": " + or_null(std::string(EventName(id))) +
           ", " + JsonCount(r.by_event.at(id)) +
           change(r.by_event.at(id), r.previous.by_event.at(id)) + "}";
  }
  out += "],\n \"days\": [";
  first = true;
  for (const Day& d : r.days) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"day\": " + JsonString(d.day) + ", \"events\": " + Num(d.events) +
           ", \"machines\": " + Num(d.machines) + ", \"other\": {" + JsonCount(d.other) +
           "}, \"by_event\": [";
    bool f2 = true;
    for (const auto& [id, c] : d.by_event) {
      out += f2 ? "" : ", ";
      f2 = false;
      out += "{\"event_id\": " + Num(id) + ", " + JsonCount(c) + "}";
    }
    out += "]}";
  }
  // Codes are unsigned 64-bit: written as strings, as `export` writes them,
  // since many JSON readers round integers above 2^53.
  out += "],\n \"top_codes\": [";
  first = true;
  for (const CodeRow& c : r.top_codes) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"code\": " + or_null(CodeNumber(c.code)) + ", \"hex\": " + or_null(CodeHex(c.code)) +
           ", \"name\": " + or_null(CodeName(c.code)) + ", " + JsonCount(c.count) +
           ", \"first_day\": " + JsonString(c.first_day) +
           ", \"last_day\": " + JsonString(c.last_day) + "}";
  }
  // The counts before the cut: a reader sees that a list is incomplete when they exceed its
  // length.
  out += "],\n \"codes_seen\": " + Num(static_cast<std::int64_t>(r.codes_seen)) +
         ",\n \"builds_seen\": " + Num(static_cast<std::int64_t>(r.builds_seen)) +
         ",\n \"builds\": [";
  first = true;
  for (const auto& [b, share] : r.builds) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"build_id\": " + Num(b.build_id) + ", \"revision_id\": " + Num(b.revision_id) + ", " +
           JsonCount(b.count) + ", \"share\": " + JsonShare(share) +
           ", \"first_day\": " + or_null(b.first_day) + ", \"last_day\": " + or_null(b.last_day) +
           ", \"new_codes\": [";
    for (std::size_t i = 0; i < b.new_codes.size(); ++i) {
      const std::uint64_t code = b.new_codes[i];
      out += (i ? ", " : "") + std::string("{\"code\": ") + or_null(CodeNumber(code)) +
             ", \"hex\": " + or_null(CodeHex(code)) + ", \"name\": " + or_null(CodeName(code)) +
             "}";
    }
    // Index 0 is day 1, the build's first day.
    out += "], \"machines_by_age\": [";
    for (std::size_t i = 0; i < b.machines_by_age.size(); ++i) {
      out += (i ? ", " : "") + Num(b.machines_by_age[i]);
    }
    out += "]}";
  }
  out += "],\n \"stands\": [";
  first = true;
  for (const auto& [s, share] : r.stands) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"stand\": " + Num(s.stand) + ", " + JsonCount(s.count) +
           ", \"share\": " + JsonShare(share) + "}";
  }
  out += "],\n \"filter\": {";
  // Only for fields that fit a signed 64-bit number; the code may be larger and is written as a
  // string below.
  const auto opt = [](const auto& v) { return v ? Num(static_cast<std::int64_t>(*v)) : "null"; };
  out += "\"build_id\": " + opt(r.filter.build) + ", \"revision_id\": " + opt(r.filter.revision) +
         ", \"stand\": " + opt(r.filter.stand) + ", \"event_id\": " + opt(r.filter.event) +
         ", \"code\": " +
         (r.filter.code ? JsonString(std::to_string(*r.filter.code)) : std::string("null")) +
         "},\n \"build_codes_seen\": " + Num(static_cast<std::int64_t>(r.build_codes_seen)) +
         ",\n \"build_codes\": [";
  first = true;
  for (const BuildCodeRow& c : r.build_codes) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"build_id\": " + Num(c.build_id) + ", \"revision_id\": " + Num(c.revision_id) +
           ", \"code\": " + or_null(CodeNumber(c.code)) + ", \"hex\": " + or_null(CodeHex(c.code)) +
           ", \"name\": " + or_null(CodeName(c.code)) + ", " + JsonCount(c.count) +
           ", \"first_day\": " + or_null(c.first_day) + "}";
  }
  // The hourly view's hours, or null without it.
  out += "],\n \"hours\": ";
  // Null rather than an empty list, as an hourly view has its hours even when nothing failed in
  // them.
  if (r.hours.empty()) {
    out += "null";
  } else {
    out += "[";
    first = true;
    for (const Report::Hour& h : r.hours) {
      out += first ? "\n  " : ",\n  ";
      first = false;
      out += "{\"hour\": " + JsonString(FormatHour(h.hour)) + ", \"by_event\": [";
      bool f2 = true;
      for (const auto& [id, events] : h.by_event) {
        out += f2 ? "" : ", ";
        f2 = false;
        out += "{\"event_id\": " + Num(id) + ", \"events\": " + Num(events) + "}";
      }
      out += "]}";
    }
    out += "]";
  }
  out += "}\n";
  return out;
}

}  // namespace tarnwick::collector::report
