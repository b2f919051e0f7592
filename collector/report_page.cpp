/*
 * Builds the HTML page of a failure report as one string, with its style and SVG charts inline,
 * and converts the page's query string to options and back. ParsePageQuery fills a PageQuery;
 * RenderPage gets such a query in its context, beside the assembled report, and joins the sections
 * that the helpers return. Link copies the query, changes one thing and has PageHref write it out,
 * so a drill-down keeps the rest of the view. Helpers escape text where they put it into markup,
 * but link texts come ready escaped. Totals of events 849 and 851 are read with at(), so the
 * report has to hold both.
 */
#include "collector/report_page.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "collector/text.h"

namespace tarnwick::collector::report {
namespace {

// The format must hold exactly one conversion for a double. Output beyond 63 characters is cut
// off. The decimal sign follows the C numeric locale, and SVG and CSS need a point there.
std::string Fmt(const char* format, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}

std::string Num(std::int64_t v) {
  return std::to_string(v);
}

// Thousands separated by thin spaces, for figures a person reads.
std::string Big(std::int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes where the digits left are a multiple of three: in 1234567 before index 1
    // (six left) and index 4 (three left). The test on i keeps 123456 from starting with one. The
    // result holds an entity, so it must not go through HtmlEscape; attributes and axis labels use
    // Num instead.
    if (i && (digits.size() - i) % 3 == 0)
      out += "&#8239;";
    out += digits[i];
  }
  return (v < 0 ? "-" : "") + out;
}

// Gives one colour per event for bars, swatches and tiles alike. The grey default also serves the
// tile of the other events, which asks with id 0. The strings are literals, so a Stack can keep
// the pointer.
const char* EventColour(std::int32_t id) {
  switch (id) {
    case kEventAppNotFound:
      return "#e8912d";
    case kEventStartFailed:
      return "#c8303a";
    default:
      return "#8a8f98";
  }
}

// An id without a name reads as "event 900". The result is plain text, which callers escape.
std::string EventTitle(std::int32_t id) {
  const std::string_view name = EventName(id);
  return name.empty() ? "event " + Num(id) : std::string(name);
}

// The smallest round number at or above v for the top of an axis: 1, 2,
// 2.5, 3, 4, 5, 6 or 8 times a power of ten (an even value, so that the
// middle line is whole).
std::int64_t NiceCeiling(std::int64_t v) {
  // Never returning less than 2 matters to the charts, which divide by the result.
  if (v <= 2)
    return 2;
  std::int64_t step = 1;
  while (true) {
    // Integer division and the test for even values drop some candidates. For 7 the first pass
    // tries 1, 2, 2, 3, 4, 5, 6 and takes 8. For 23 the second pass (step 10) skips 10 and 20 as
    // too small and 25 as odd, and takes 30. For 201, 250 is even and is taken.
    for (std::int64_t tenths : {10, 20, 25, 30, 40, 50, 60, 80}) {
      const std::int64_t m = tenths * step / 10;
      if (m >= v && m % 2 == 0)
        return m;
    }
    step *= 10;
  }
}

// The most columns the chart draws.
constexpr std::int64_t kChartColumns = 120;

// The selectors name classes and ids that the functions below write into the markup, so renaming
// one means changing both places. The text goes into the style element as it stands.
constexpr const char* kStyle = R"(
body{font:14px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:#1d2330;margin:0;background:#f4f5f7}
header{background:#1d2330;color:#fff;padding:12px 24px;display:flex;flex-wrap:wrap;align-items:center;justify-content:space-between;gap:12px}
header h1{font-size:19px;margin:0;font-weight:600}
header form{display:flex;gap:8px;align-items:center}
header input{font:inherit;padding:3px 6px;border-radius:4px;border:1px solid #8a8f98}
header button{font:inherit;padding:4px 14px;border-radius:4px;border:0;background:#4a7fd6;color:#fff;cursor:pointer}
main{padding:16px 24px;max-width:1000px}
.tiles{display:flex;gap:12px;flex-wrap:wrap}
.tile{background:#fff;border-radius:6px;padding:10px 16px;min-width:190px;box-shadow:0 1px 2px rgba(0,0,0,.08)}
.tile .n{font-size:26px;font-weight:600}
.tile .sub{color:#5b6270}
.swatch{display:inline-block;width:11px;height:11px;border-radius:2px;margin-right:5px;vertical-align:-1px}
section{background:#fff;border-radius:6px;padding:10px 16px 14px;margin-top:14px;box-shadow:0 1px 2px rgba(0,0,0,.08)}
h2{font-size:15px;margin:2px 0 8px}
table{border-collapse:collapse;width:100%}
th,td{padding:3px 8px;text-align:left;border-bottom:1px solid #e6e8ec;white-space:nowrap}
th{font-weight:600;color:#5b6270;font-size:12px}
td.r,th.r{text-align:right;font-variant-numeric:tabular-nums}
td.barcell{width:40%}
.hbar{height:12px;border-radius:2px;background:#c8303a}
.sbar{height:8px;border-radius:2px;background:#4a7fd6}
.legend{color:#5b6270;font-size:12px;margin-top:2px}
.legend span{margin-right:14px}
.empty{color:#5b6270;font-style:italic}
footer{color:#5b6270;font-size:12px;padding:4px 24px 18px}
svg text{font-size:11px;fill:#5b6270}
td.new-codes{white-space:normal;min-width:220px;font-size:12px}
td.alert-text{white-space:normal}
#build-ages{width:auto;min-width:50%}
h2.ages{margin-top:16px}
main a{color:#2b5fb4;text-decoration:none}
main a:hover{text-decoration:underline}
#filters,#quick-ranges{margin:0 0 10px}
#filters .filter{background:#e3ebf8;border-radius:4px;padding:2px 6px;margin-right:6px}
#quick-ranges a,#quick-ranges b{margin-right:10px}
)";

// The chart's stacks: the launcher's two events, the failed starts. Other
// event ids stay off the chart (they have their tile), so that whatever else
// is sent cannot change its scale.
struct Stack {
  const char* css;  // class of the bars
  const char* colour;
  std::string title;
};
// Index 0 is event 849 and index 1 is event 851. The loops over k in both charts pick the event id
// by the same order, so a change here has to be made there too. The array is built on the first
// call and shared by the later ones.
const std::array<Stack, 2>& Stacks() {
  static const std::array<Stack, 2> stacks = {
      Stack{"e849", EventColour(kEventAppNotFound), EventTitle(kEventAppNotFound)},
      Stack{"e851", EventColour(kEventStartFailed), EventTitle(kEventStartFailed)},
  };
  return stacks;
}

// The bucket is the number of days per column, at least 1, as RenderPage works it out. Once past
// the check for failures, r.days must not be empty, because the column width divides by the number
// of columns.
std::string DayChart(const Report& r, std::int64_t bucket) {
  // One column per day of the range, or per `bucket` days on a long range,
  // bars stacked by event; a column without events stays in its place.
  if (r.by_event.at(kEventAppNotFound).events + r.by_event.at(kEventStartFailed).events == 0) {
    return "<p class=\"empty\">No failures in this range.</p>\n";
  }
  struct Column {
    std::string first, last;
    std::array<Count, 2> stacks{};
  };
  std::vector<Column> columns;
  for (std::size_t i = 0; i < r.days.size(); ++i) {
    const Day& d = r.days[i];
    // Day 0 opens the first column, so columns.back() below is valid from the start. With a bucket
    // of 7, ten days give one column of days 0 to 6 and a shorter one of days 7 to 9.
    if (i % static_cast<std::size_t>(bucket) == 0) {
      columns.push_back({d.day, d.day, {}});
    }
    Column& c = columns.back();
    c.last = d.day;
    // Machines are distinct within one day only. Added over a week, a machine that failed on three
    // days counts three times, which is why the bar's title leaves the sum out for a column of
    // several days.
    const auto add = [&](Count& to, const Count& from) {
      to.events += from.events;
      to.machines += from.machines;  // shown only for a one-day column
    };
    for (std::size_t k = 0; k < 2; ++k) {
      // A day's map holds only the ids seen that day, so a missing id is normal here and at()
      // would throw.
      const auto it = d.by_event.find(k == 0 ? kEventAppNotFound : kEventStartFailed);
      if (it != d.by_event.end())
        add(c.stacks[k], it->second);
    }
  }
  // The bars are stacked, so the axis has to fit the sum of both events and not the larger of the
  // two.
  std::int64_t peak = 1;
  for (const Column& c : columns)
    peak = std::max(peak, c.stacks[0].events + c.stacks[1].events);
  const std::int64_t top = NiceCeiling(peak);

  // Sizes are in viewBox units, which the browser scales to the page width. The plot area is 940 -
  // 58 - 6 = 876 wide and 210 - 8 - 26 = 176 high; the margins hold the value labels on the left
  // and the dates below.
  const double width = 940, height = 210, left = 58, right = 6, above = 8, below = 26;
  const double plot_w = width - left - right, plot_h = height - above - below;
  const double slot = plot_w / static_cast<double>(columns.size());
  const double bar_w = std::max(1.0, slot * 0.78);
  std::string svg = "<svg id=\"day-chart\" role=\"img\" aria-label=\"Failures per " +
                    std::string(bucket == 1 ? "day" : "week") + "\" viewBox=\"0 0 " +
                    Fmt("%.0f", width) + " " + Fmt("%.0f", height) + "\" width=\"100%\">\n";
  // The y axis says what it counts; the x axis's days are UTC days.
  const std::string per = bucket == 1 ? "day" : bucket == 7 ? "week" : Num(bucket / 7) + " weeks";
  // After the turn by -90 degrees the text's x axis runs up the page, so the middle of the plot, 8
  // + 88 = 96 from the top, is written as x = -96, and y = 12 is the distance from the left edge.
  svg += "<text id=\"y-axis\" transform=\"rotate(-90)\" x=\"" + Fmt("%.1f", -(above + plot_h / 2)) +
         "\" y=\"12\" style=\"text-anchor:middle\">failed starts per " + per + "</text>\n";
  svg += "<text id=\"utc\" x=\"2\" y=\"" + Fmt("%.1f", height - 8) + "\">UTC</text>\n";
  // Three grid lines: zero, the middle and the top, so 0, 15 and 30 for a top of 30. SVG's y grows
  // downwards, so a larger value is subtracted from the plot's bottom edge.
  for (int i = 0; i <= 2; ++i) {
    const std::int64_t value = top * i / 2;
    const double y =
        above + plot_h - plot_h * static_cast<double>(value) / static_cast<double>(top);
    svg += "<line x1=\"" + Fmt("%.1f", left) + "\" x2=\"" + Fmt("%.1f", width - right) +
           "\" y1=\"" + Fmt("%.1f", y) + "\" y2=\"" + Fmt("%.1f", y) + "\" stroke=\"#e6e8ec\"/>";
    svg += "<text x=\"" + Fmt("%.1f", left - 6) + "\" y=\"" + Fmt("%.1f", y + 4) +
           "\" text-anchor=\"end\">" + Num(value) + "</text>\n";
  }
  // Dates in full, about ten of them; the range's last day is always labelled,
  // at the right edge, and a regular label too close to it gives way.
  const std::size_t label_every = std::max<std::size_t>(1, (columns.size() + 9) / 10);
  const std::size_t last = columns.size() - 1;
  constexpr double kLabelWidth = 64;  // a date at 11px, with a little room
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    const double x = left + slot * static_cast<double>(i) + (slot - bar_w) / 2;
    // The last date ends at the right edge and takes one label width; a centred label needs half a
    // width more, together 96 units. With 30 columns a slot is 29.2 wide and every third column
    // has a label: column 27 is 2.5 slots (73 units) from the edge and is dropped, column 24 at
    // 5.5 slots (160.6) stays.
    const bool crowded =
        i != last && (static_cast<double>(last - i) + 0.5) * slot < 1.5 * kLabelWidth;
    // The last column gets a centred date only if a date fits in its slot, as with 7 columns of
    // about 125 units. Otherwise the branch below sets c.last flush right, which on a grouped
    // chart is the last day of the range and not the first day of its final column.
    if (i % label_every == 0 && !crowded && (i != last || slot >= kLabelWidth)) {
      svg += "<text x=\"" + Fmt("%.1f", x + bar_w / 2) + "\" y=\"" + Fmt("%.1f", height - 8) +
             "\" text-anchor=\"middle\">" + HtmlEscape(c.first) + "</text>\n";
    } else if (i == last) {
      svg += "<text id=\"last-day\" x=\"" + Fmt("%.1f", width - right) + "\" y=\"" +
             Fmt("%.1f", height - 8) + "\" text-anchor=\"end\">" + HtmlEscape(c.last) + "</text>\n";
    }
    const std::string when = c.first == c.last ? c.first : c.first + " to " + c.last;
    // The stack grows upwards: base starts at the plot's bottom edge and each event's bar is set
    // on top of the one before, 849 first.
    double base = above + plot_h;
    for (std::size_t k = 0; k < 2; ++k) {
      const Count& n = c.stacks[k];
      if (n.events <= 0)
        continue;
      // One event under a top of 1000 is only 0.176 units high, so the drawn height is raised to
      // 0.5 to keep it visible. base moves by the true height, so the stack as a whole keeps its
      // scale.
      const double h = plot_h * static_cast<double>(n.events) / static_cast<double>(top);
      base -= h;
      svg +=
          "<rect class=\"bar " + std::string(Stacks()[k].css) + "\" data-day=\"" +
          HtmlEscape(c.first) + "\" data-events=\"" + Num(n.events) + "\" x=\"" + Fmt("%.1f", x) +
          "\" y=\"" + Fmt("%.1f", base) + "\" width=\"" + Fmt("%.1f", bar_w) + "\" height=\"" +
          Fmt("%.1f", std::max(h, 0.5)) + "\" fill=\"" + Stacks()[k].colour + "\"><title>" +
          HtmlEscape(when) + ": " + Num(n.events) + " " + HtmlEscape(Stacks()[k].title) +
          (c.first == c.last ? " on " + Num(n.machines) + " machines" : "") + "</title></rect>\n";
    }
  }
  svg += "</svg>\n<div class=\"legend\">";
  for (std::size_t k = 0; k < 2; ++k) {
    svg += "<span><i class=\"swatch\" style=\"background:" + std::string(Stacks()[k].colour) +
           "\"></i>" + Num(k == 0 ? kEventAppNotFound : kEventStartFailed) + " " +
           HtmlEscape(Stacks()[k].title) + "</span>";
  }
  return svg + "</div>\n";
}

// The drill-down's links: each is the page's own query with one thing
// changed, escaped for an attribute.
template <typename Change>
std::string Link(const PageContext& ctx, Change change) {
  // The change is made on a copy, so the context stays as it was for the next link. The token is
  // taken from form_token and not from the query. PageHref joins parameters with "&", which has to
  // be escaped inside the href attribute.
  PageQuery q = ctx.query;
  q.token = ctx.form_token;
  change(q);
  return HtmlEscape(PageHref(q));
}

// Narrows to one build and one revision together, replacing whatever build filter was active. The
// text is inserted as it is, so a caller passes only digits or escaped text.
std::string BuildLink(const PageContext& ctx,
                      std::uint32_t build,
                      std::uint32_t revision,
                      const std::string& text) {
  return "<a class=\"filter-build\" href=\"" +
         Link(ctx,
              [&](PageQuery& q) {
                q.filter.build = Num(build);
                q.filter.revision = Num(revision);
              }) +
         "\">" + text + "</a>";
}

// The code is written with std::to_string and not CodeNumber: for code 0 the latter is empty,
// while the filter needs the "0" that stands for no code. The text must come ready for markup.
std::string CodeLink(const PageContext& ctx, std::uint64_t code, const std::string& text) {
  return "<a class=\"filter-code\" href=\"" +
         Link(ctx, [&](PageQuery& q) { q.filter.code = std::to_string(code); }) + "\">" + text +
         "</a>";
}

// "N more codes not shown.", or nothing.
std::string More(std::size_t seen, std::size_t shown, const char* one, const char* many) {
  // Leaving early also keeps the unsigned subtraction below from wrapping. With 12 codes seen and
  // 10 shown the line reads "2 more codes not shown."
  if (seen <= shown)
    return "";
  const std::size_t more = seen - shown;
  return "<p class=\"legend more\">" + Num(static_cast<std::int64_t>(more)) + " " +
         (more == 1 ? one : many) + " not shown.</p>\n";
}

// The bars compare the listed codes with each other and not with all machines: the widest row is
// 100%, and a code on 10 machines beside a peak of 40 gets 25.0%. The peak starts at 1, so rows
// without machines do not divide by zero.
std::string CodeChart(const Report& r, const PageContext& ctx) {
  if (r.top_codes.empty()) {
    return "<p class=\"empty\">No start failures in this range.</p>\n";
  }
  std::int64_t peak = 1;
  for (const CodeRow& c : r.top_codes)
    peak = std::max(peak, c.count.machines);
  std::string out =
      "<table id=\"codes\"><tr><th>Windows error</th><th class=\"r\">code</th><th></th><th "
      "class=\"r\">events</th>"
      "<th class=\"r\">machines</th><th>first day</th><th>last day</th></tr>\n";
  for (const CodeRow& c : r.top_codes) {
    // An unnamed code's number is in the next column already.
    const std::string name = CodeName(c.code);
    // Only an HRESULT that wraps a Win32 code has a hex form; for other codes the string is empty
    // and the small print is left out.
    const std::string hex = CodeHex(c.code);
    out += "<tr class=\"code-row\" data-code=\"" + CodeNumber(c.code) + "\"><td class=\"name\">" +
           CodeLink(ctx, c.code, HtmlEscape(name.empty() ? "(no name)" : name)) +
           "</td><td class=\"r code\">" + CodeNumber(c.code) +
           (hex.empty() ? "" : " <small>" + hex + "</small>") +
           "</td><td class=\"barcell\"><div class=\"hbar\" style=\"width:" +
           Fmt("%.1f", 100.0 * static_cast<double>(c.count.machines) / static_cast<double>(peak)) +
           "%\"></div></td><td class=\"r events\">" + Big(c.count.events) +
           "</td><td class=\"r machines\">" + Big(c.count.machines) + "</td><td>" +
           HtmlEscape(c.first_day) + "</td><td>" + HtmlEscape(c.last_day) + "</td></tr>\n";
  }
  out += "</table>\n";
  return out + More(r.codes_seen, r.top_codes.size(), "more code", "more codes");
}

// The newest two builds' failing machines by day since each was first seen.
std::string AgeTable(const Report& r) {
  // These are pointers to the report's own build rows, valid as long as the report is.
  const auto newest = NewestBuilds(r, 2);
  std::size_t days = 0;
  // The longest history decides the number of rows, up to kAgeDaysShown. Builds with 3 and 20 days
  // give max(3, 14) = 14 rows.
  for (const BuildRow* b : newest)
    days = std::max(days, std::min(b->machines_by_age.size(), kAgeDaysShown));
  if (days == 0)
    return "";
  std::string out =
      "<h2 class=\"ages\">Failing machines per day since first seen (newest builds)</h2>\n"
      "<table id=\"build-ages\"><tr><th class=\"r\">day</th>";
  for (const BuildRow* b : newest) {
    out += "<th class=\"r\">" + Num(b->build_id) + "." + Num(b->revision_id) + " (from " +
           HtmlEscape(b->first_day) + ")</th>";
  }
  out += "</tr>\n";
  for (std::size_t i = 0; i < days; ++i) {
    out +=
        "<tr class=\"age-row\"><td class=\"r\">" + Num(static_cast<std::int64_t>(i + 1)) + "</td>";
    // A blank cell means the build's figures do not reach that age, whereas 0 means a day on which
    // no machine reported. Index 0 is day 1, hence i + 1 in the first column.
    for (const BuildRow* b : newest) {
      out += "<td class=\"r\">" +
             (i < b->machines_by_age.size() ? Big(b->machines_by_age[i]) : std::string()) + "</td>";
    }
    out += "</tr>\n";
  }
  return out + "</table>\n";
}

// Writes two cells, the figure and its bar, so a table that uses it needs two header cells for
// them. The share is a fraction: 0.429 gives "42.9%" and a bar 42.9% wide.
std::string ShareCell(double share) {
  return "<td class=\"r\">" + Percent(share) +
         "</td><td class=\"barcell\"><div class=\"sbar\" style=\"width:" +
         Fmt("%.1f", share * 100) + "%\"></div></td>";
}

// The date-range form keeps the filters.
std::string FilterInputs(const PageContext& ctx) {
  // Submitting a GET form replaces the whole query by the form's own fields, so each filter given
  // is repeated as a hidden input. The days and last options are left out on purpose: the form's
  // two dates take their place. The values are the raw query text and so need escaping.
  std::string out;
  const FilterOptions& f = ctx.query.filter;
  for (const auto& [name, value] : {std::pair{"build", &f.build},
                                    {"revision", &f.revision},
                                    {"stand", &f.stand},
                                    {"event", &f.event},
                                    {"code", &f.code}}) {
    if (*value) {
      out += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
             HtmlEscape(**value) + "\">";
    }
  }
  return out;
}

// The active filters, each with a link that drops it.
std::string FilterBar(const Report& r, const PageContext& ctx) {
  // What is shown comes from the resolved filter in the report, while the links change the raw
  // options in the query.
  const Filter& f = r.filter;
  if (f.Empty()) {
    return "";
  }
  std::string out = "<p id=\"filters\" class=\"legend\">Only events of: ";
  // The drop argument is a function that clears one filter in a copy of the query; Link runs it,
  // so the other filters, the range and the token stay in the href.
  const auto item = [&](const std::string& what, const std::string& name, auto drop) {
    out += "<span class=\"filter\" data-filter=\"" + name + "\">" + HtmlEscape(what) +
           " <a class=\"drop\" href=\"" + Link(ctx, drop) +
           "\" title=\"drop this filter\">&#215;</a></span>";
  };
  // A revision belongs to its build, so the two share one entry and are dropped together. Dropping
  // the build alone would leave a revision with nothing to refer to.
  if (f.build) {
    Filter only;
    only.build = f.build;
    only.revision = f.revision;
    item(FilterText(only), "build", [](PageQuery& q) {
      q.filter.build.reset();
      q.filter.revision.reset();
    });
  }
  if (f.stand) {
    item("stand " + Num(*f.stand), "stand", [](PageQuery& q) { q.filter.stand.reset(); });
  }
  if (f.event) {
    const std::string_view name = EventName(*f.event);
    item("event " + Num(*f.event) + (name.empty() ? "" : " " + std::string(name)), "event",
         [](PageQuery& q) { q.filter.event.reset(); });
  }
  if (f.code) {
    item("code " + CodeLabel(*f.code), "code", [](PageQuery& q) { q.filter.code.reset(); });
  }
  // Clears the filters but not the range or the token.
  out += "<a id=\"drop-all\" href=\"" + Link(ctx, [](PageQuery& q) { q.filter = {}; }) +
         "\">show everything</a></p>\n";
  return out;
}

// 24 hours, 7, 30 and 90 days up to now, each keeping the filters.
std::string QuickRanges(const PageContext& ctx) {
  std::string out = "<p id=\"quick-ranges\" class=\"legend\">Quick ranges: ";
  for (const auto& [key, text] :
       {std::pair{"24h", "24 hours"}, {"7d", "7 days"}, {"30d", "30 days"}, {"90d", "90 days"}}) {
    const std::string last = key;
    // Compared with the raw option, so a range given as days=7 or by dates marks no entry, even
    // where it covers the same days. The active entry is plain text, as a link to itself would
    // change nothing.
    if (ctx.query.range.last == last) {
      out += "<b data-last=\"" + last + "\">" + text + "</b>";
      continue;
    }
    out += "<a data-last=\"" + last + "\" href=\"" +
           Link(ctx,
                [&](PageQuery& q) {
                  // The whole range is cleared first, so that no since, until or days from the
                  // current view ends up beside last.
                  q.range = {};
                  q.range.last = last;
                }) +
           "\">" + text + "</a>";
  }
  return out + "</p>\n";
}

// The hourly view: failed starts per UTC hour over the last 24, stacked by
// event as the day chart is.
std::string HourChart(const Report& r) {
  // Without hours there is no section. With hours but no failures, the heading and the note still
  // appear and only the drawing is replaced by a line of text.
  if (r.hours.empty()) {
    return "";
  }
  // The peak is the highest hour with both events added, for the axis; the total runs over the
  // hours shown. It can differ from the tiles, which count whole UTC days.
  std::int64_t peak = 1, total = 0;
  for (const Report::Hour& h : r.hours) {
    std::int64_t sum = 0;
    for (const auto& [id, events] : h.by_event)
      sum += events;
    peak = std::max(peak, sum);
    total += sum;
  }
  std::string out = "<section><h2>Failed starts per hour, the last " + Num(kHoursShown) +
                    " hours (UTC)</h2>\n<p class=\"legend\" id=\"hours-note\">" + Big(total) +
                    " failed starts from " + FormatHour(r.hours.front().hour) + " to " +
                    FormatHour(r.hours.back().hour) +
                    " UTC (the last hour still counting). The figures below cover the UTC days " +
                    FormatDay(r.range.since) + " to " + FormatDay(r.range.until) + ".</p>\n";
  if (total == 0) {
    return out + "<p class=\"empty\">No failures in these hours.</p>\n</section>\n";
  }
  const std::int64_t top = NiceCeiling(peak);
  const double width = 940, height = 210, left = 58, right = 6, above = 8, below = 26;
  const double plot_w = width - left - right, plot_h = height - above - below;
  const double slot = plot_w / static_cast<double>(r.hours.size());
  // Needs no minimum width as in the day chart: 24 hours give slots of 36.5 units and bars of
  // about 28.5.
  const double bar_w = slot * 0.78;
  out +=
      "<svg id=\"hour-chart\" role=\"img\" aria-label=\"Failed starts per hour\" viewBox=\"0 0 " +
      Fmt("%.0f", width) + " " + Fmt("%.0f", height) + "\" width=\"100%\">\n";
  out += "<text id=\"hour-y-axis\" transform=\"rotate(-90)\" x=\"" +
         Fmt("%.1f", -(above + plot_h / 2)) +
         "\" y=\"12\" style=\"text-anchor:middle\">failed starts per hour</text>\n";
  out += "<text x=\"2\" y=\"" + Fmt("%.1f", height - 8) + "\">UTC</text>\n";
  for (int i = 0; i <= 2; ++i) {
    const std::int64_t value = top * i / 2;
    const double y =
        above + plot_h - plot_h * static_cast<double>(value) / static_cast<double>(top);
    out += "<line x1=\"" + Fmt("%.1f", left) + "\" x2=\"" + Fmt("%.1f", width - right) +
           "\" y1=\"" + Fmt("%.1f", y) + "\" y2=\"" + Fmt("%.1f", y) + "\" stroke=\"#e6e8ec\"/>";
    out += "<text x=\"" + Fmt("%.1f", left - 6) + "\" y=\"" + Fmt("%.1f", y + 4) +
           "\" text-anchor=\"end\">" + Num(value) + "</text>\n";
  }
  // A label with date and hour every six hours; the last hour always
  // labelled at the right edge, a regular label too close to it giving way.
  const std::size_t last = r.hours.size() - 1;
  for (std::size_t i = 0; i < r.hours.size(); ++i) {
    const Report::Hour& h = r.hours[i];
    const double x = left + slot * static_cast<double>(i) + (slot - bar_w) / 2;
    // With 24 hours the regular labels fall on indexes 0, 6, 12 and 18, and index 23 gets the
    // label at the right edge. Index 18 is five hours from the end and just passes the distance
    // test. Taking the last hour first keeps last - i above zero in the other branch.
    if (i == last) {
      out += "<text id=\"last-hour\" x=\"" + Fmt("%.1f", width - right) + "\" y=\"" +
             Fmt("%.1f", height - 8) + "\" text-anchor=\"end\">" + FormatHour(h.hour) + "</text>\n";
    } else if (i % 6 == 0 && last - i >= 4) {
      out += "<text class=\"hour-label\" x=\"" + Fmt("%.1f", x + bar_w / 2) + "\" y=\"" +
             Fmt("%.1f", height - 8) + "\" text-anchor=\"middle\">" + FormatHour(h.hour) +
             "</text>\n";
    }
    double base = above + plot_h;
    for (std::size_t k = 0; k < 2; ++k) {
      const std::int32_t id = k == 0 ? kEventAppNotFound : kEventStartFailed;
      // Every hour has to carry both event ids, with zero where nothing failed: at() throws on a
      // missing one.
      const std::int64_t n = h.by_event.at(id);
      if (n <= 0)
        continue;
      const double bar_h = plot_h * static_cast<double>(n) / static_cast<double>(top);
      // As in the day chart, the stack moves by the true height even where the bar is drawn at the
      // minimum of 0.5.
      base -= bar_h;
      out += "<rect class=\"hour-bar " + std::string(Stacks()[k].css) + "\" data-hour=\"" +
             FormatHour(h.hour) + "\" data-events=\"" + Num(n) + "\" x=\"" + Fmt("%.1f", x) +
             "\" y=\"" + Fmt("%.1f", base) + "\" width=\"" + Fmt("%.1f", bar_w) + "\" height=\"" +
             Fmt("%.1f", std::max(bar_h, 0.5)) + "\" fill=\"" + Stacks()[k].colour + "\"><title>" +
             FormatHour(h.hour) + " UTC: " + Num(n) + " " + HtmlEscape(Stacks()[k].title) +
             "</title></rect>\n";
    }
  }
  return out + "</svg>\n</section>\n";
}

// Which build brought which code, and since when.
std::string BuildCodeTable(const Report& r, const PageContext& ctx) {
  // One row per pair of a code and a build, in the order the report gives. The code's link narrows
  // the page to that code and the build's link to that build and revision, each keeping the rest
  // of the query. Pairs that the report saw but does not list are only counted in the line below
  // the table.
  std::string out = "<section><h2>Builds and codes of " + Num(kEventStartFailed) +
                    ": which build brought a code, and since when</h2>\n";
  if (r.build_codes.empty()) {
    return out + "<p class=\"empty\">No start failures in this range.</p>\n</section>\n";
  }
  out +=
      "<table id=\"build-codes\"><tr><th>Windows error</th><th class=\"r\">code</th>"
      "<th>build</th><th>first day seen</th><th class=\"r\">events</th>"
      "<th class=\"r\">machines</th></tr>\n";
  for (const BuildCodeRow& c : r.build_codes) {
    const std::string name = CodeName(c.code);
    out += "<tr class=\"build-code-row\" data-code=\"" + CodeNumber(c.code) + "\" data-build=\"" +
           Num(c.build_id) + "." + Num(c.revision_id) + "\"><td>" +
           CodeLink(ctx, c.code, HtmlEscape(name.empty() ? "(no name)" : name)) +
           "</td><td class=\"r\">" + CodeNumber(c.code) + "</td><td>" +
           BuildLink(ctx, c.build_id, c.revision_id, Num(c.build_id) + "." + Num(c.revision_id)) +
           "</td><td class=\"first-day\">" + HtmlEscape(c.first_day) +
           "</td><td class=\"r events\">" + Big(c.count.events) + "</td><td class=\"r machines\">" +
           Big(c.count.machines) + "</td></tr>\n";
  }
  out += "</table>\n" + More(r.build_codes_seen, r.build_codes.size(),
                             "more pair of a build and a code (outside the top codes and builds)",
                             "more pairs of a build and a code (outside the top codes and builds)");
  return out + "</section>\n";
}

}  // namespace

// Writes the query back as a path: options that are unset are left out, one set to an empty string
// stays as "key=", and with none set the result is "/". ParsePageQuery reads it back to the same
// values, except that it takes an empty range option as not given. The result is not yet escaped
// for HTML; Link does that.
std::string PageHref(const PageQuery& q) {
  std::string out;
  const auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (!value)
      return;
    out += out.empty() ? "?" : "&";
    out += key;
    out += '=';
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : *value) {
      // Bytes outside the unreserved set become %XX, so "a+b" is written a%2Bb; a bare plus would
      // be read back as a space. The cast to unsigned keeps bytes from 0x80 up positive, so that
      // the shift gives a valid index: 0xC3 becomes "%C3".
      const auto b = static_cast<unsigned char>(c);
      if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' ||
          b == '.' || b == '_' || b == '~') {
        out += c;
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
  };
  add("since", q.range.since);
  add("until", q.range.until);
  add("days", q.range.days);
  add("last", q.range.last);
  add("build", q.filter.build);
  add("revision", q.filter.revision);
  add("stand", q.filter.stand);
  add("event", q.filter.event);
  add("code", q.filter.code);
  add("token", q.token);
  return "/" + out;
}

// Covers element text and attributes in either kind of quotes. Applying it twice shows the
// entities themselves, as the "&" of "&lt;" becomes "&amp;". Other bytes pass unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Splits on "&" and "=" before decoding, so an encoded %26 or %3D stays part of a value. Known
// keys may come once; unknown ones are ignored, though a broken escape in them still fails the
// whole query. The values are only collected here: whether they make a range or a filter is for
// ResolveRange and ResolveFilter to say.
std::variant<PageQuery, std::string> ParsePageQuery(std::string_view query) {
  PageQuery q;
  std::set<std::string> seen;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty())
      continue;
    // A pair without "=" is a key with an empty value. Only the first "=" splits, so later ones
    // belong to the value.
    const std::size_t eq = pair.find('=');
    const auto key = PercentDecode(pair.substr(0, eq), Plus::kSpace);
    const auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Plus::kSpace);
    if (!key || !value) {
      return std::string("bad percent-escape in the query");
    }
    // Points at the range or token field that the key names. It stays null for filters, which are
    // stored in the loop below, and for unknown keys; both go on to the next pair.
    std::optional<std::string>* slot = nullptr;
    if (*key == "since")
      slot = &q.range.since;
    if (*key == "until")
      slot = &q.range.until;
    if (*key == "days")
      slot = &q.range.days;
    if (*key == "token")
      slot = &q.token;
    if (*key == "last")
      slot = &q.range.last;
    for (const auto& [name, field] : {std::pair{"build", &q.filter.build},
                                      {"revision", &q.filter.revision},
                                      {"stand", &q.filter.stand},
                                      {"event", &q.filter.event},
                                      {"code", &q.filter.code}}) {
      if (*key == name) {
        // A filter comes from a link: kept even when empty, and refused then.
        if (!seen.insert(*key).second) {
          return Quote(*key) + " given twice";
        }
        *field = *value;
      }
    }
    if (!slot)
      continue;
    // The key is noted even when its value is empty, so "since=&since=2026-01-05" is refused.
    if (!seen.insert(*key).second) {
      return Quote(*key) + " given twice";
    }
    // A date form sends a field left blank as an empty value, which counts as not given. An empty
    // token is kept, so it can be told from a missing one: "since=&days=7&token=" leaves since
    // unset, days "7" and the token set but empty.
    if (!value->empty() || *key == "token") {
      *slot = *value;
    }
  }
  return q;
}

// The alerts of the range, oldest first; nothing when there are none.
std::string AlertsSection(const std::vector<PageAlert>& alerts) {
  if (alerts.empty()) {
    return "";
  }
  std::string html =
      "<section><h2>Alerts</h2>\n<table id=\"alerts\"><tr><th>hour (UTC)</th><th>alert</th>"
      "<th></th><th>webhook</th></tr>\n";
  // Rows keep the order of the vector, so it is the caller who has to pass them oldest first.
  for (const PageAlert& a : alerts) {
    html += "<tr class=\"alert-row\"><td>" + HtmlEscape(a.window_start) + "</td><td>" +
            HtmlEscape(a.kind) + "</td><td class=\"alert-text\">" + HtmlEscape(a.text) +
            "</td><td>" + HtmlEscape(a.state) + "</td></tr>\n";
  }
  return html + "</table>\n</section>\n";
}

// Expects the context's query to be the one the report was read for, since the links and hidden
// fields are made from it while the figures come from the report. The sections are appended in
// reading order to one string, which opens and closes the tags across several steps; moving a step
// means checking which tag is open at that point.
std::string RenderPage(const Report& r,
                       const PageContext& ctx,
                       const std::vector<PageAlert>& alerts) {
  // Taken from the resolved range and not from the query, so the form's date fields are filled
  // even when the page was asked for with days or last.
  const std::string since = FormatDay(r.range.since), until = FormatDay(r.range.until);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>Tarnwick failure report " +
      since + " to " + until + "</title><style>" + kStyle +
      "</style></head>\n<body>\n<header><h1>Tarnwick failure report</h1>\n"
      "<form id=\"range\" method=\"get\" action=\"/\">"
      "<label>From <input type=\"date\" name=\"since\" value=\"" +
      since +
      "\" required></label>"
      "<label>to <input type=\"date\" name=\"until\" value=\"" +
      until + "\" required></label>";
  if (ctx.form_token) {
    page += "<input type=\"hidden\" name=\"token\" value=\"" + HtmlEscape(*ctx.form_token) + "\">";
  }
  page += FilterInputs(ctx);
  page += "<button type=\"submit\">Show</button></form></header>\n<main>\n";
  page += FilterBar(r, ctx) + QuickRanges(ctx) + "<div class=\"tiles\">\n";
  // The tiles: the failed starts, the launcher's two events, and every other
  // event id in one.
  const auto on = [](std::int64_t machines) {
    return "on " + Big(machines) + (machines == 1 ? " machine" : " machines");
  };
  // A headline figure's change against the previous period, when that
  // period had any event.
  const auto change = [&](const Count& now, const Count& before) -> std::string {
    return r.has_previous
               ? "<div class=\"sub change\">" + HtmlEscape(ChangeText(now, before)) + "</div>"
               : std::string();
  };
  page += "<div class=\"tile\"><div class=\"n\" id=\"total-events\">" + Big(r.starts.events) +
          "</div><div>failed starts</div><div class=\"sub\">on <b id=\"total-machines\">" +
          Big(r.starts.machines) + "</b> machine" + (r.starts.machines == 1 ? "" : "s") + ", " +
          since + " to " + until + " (UTC)</div>" + change(r.starts, r.previous.starts) +
          "</div>\n";
  for (std::int32_t id : {kEventAppNotFound, kEventStartFailed}) {
    // Both lookups need the id present. The one in r.previous runs even when has_previous is
    // false, because the argument is evaluated before change() decides to show nothing.
    const Count& c = r.by_event.at(id);
    page += "<div class=\"tile\" id=\"event-" + Num(id) + "\"><div class=\"n\">" + Big(c.events) +
            "</div><div><i class=\"swatch\" style=\"background:" + EventColour(id) + "\"></i>" +
            "<a class=\"filter-event\" href=\"" +
            Link(ctx, [&](PageQuery& q) { q.filter.event = Num(id); }) + "\">" +
            HtmlEscape(EventTitle(id)) + " (" + Num(id) + ")</a></div><div class=\"sub\">" +
            on(c.machines) + "</div>" + change(c, r.previous.by_event.at(id)) + "</div>\n";
  }
  // The tile is left out when no other event id was seen; other_ids counts the ids and r.other the
  // events under them.
  if (r.other_ids > 0) {
    page += "<div class=\"tile\" id=\"event-other\"><div class=\"n\">" + Big(r.other.events) +
            "</div><div><i class=\"swatch\" style=\"background:" + EventColour(0) +
            "\"></i>other events (" + Big(static_cast<std::int64_t>(r.other_ids)) +
            (r.other_ids == 1 ? " event id" : " event ids") +
            ", not the launcher&#39;s)</div><div class=\"sub\">" + on(r.other.machines) + "</div>" +
            change(r.other, r.previous.other) + "</div>\n";
  }

  // Up to 120 columns: one a day, or one a week (or a few weeks) on a longer range.
  const std::int64_t span = r.range.until - r.range.since + 1;
  // Rounds up to whole weeks so that at most 120 columns remain. A span of 120 days stays daily;
  // 121 days give 7 * (960 / 840) = 7 and 18 columns; 840 days still give 7 and exactly 120
  // columns; 841 days give 7 * (1680 / 840) = 14 and 61 columns.
  const std::int64_t bucket =
      span <= kChartColumns ? 1 : 7 * ((span + 7 * kChartColumns - 1) / (7 * kChartColumns));
  const std::string per = bucket == 1 ? "day" : bucket == 7 ? "week" : Num(bucket / 7) + " weeks";
  page += "</div>\n<p class=\"legend\" id=\"previous\">" +
          std::string(r.has_previous ? "Changes against" : "No change shown: no events in") +
          " the previous period, " + FormatDay(r.previous_range.since) + " to " +
          FormatDay(r.previous_range.until) + ".</p>\n";
  page += HourChart(r);
  page += "<section><h2>Failures per " + per + "</h2>\n";
  // The remainder tells how short the last column is: 121 days by 7 are 17 full weeks and a last
  // column of 2 days. Without that note the shorter column could be read as a drop in failures.
  if (bucket > 1) {
    page += "<p class=\"legend\" id=\"grouping\">Grouped by " + per + " from " + since +
            ": each column counts " + Num(bucket) + " days" +
            (span % bucket ? ", the last one " + Num(span % bucket) : "") +
            "; a column without a bar had no failed starts.</p>\n";
  }
  page += DayChart(r, bucket) + "</section>\n";
  page += "<section><h2>Why starts failed: top Windows error codes (" + Num(kEventStartFailed) +
          " " + HtmlEscape(EventTitle(kEventStartFailed)) + ")</h2>\n" + CodeChart(r, ctx) +
          "</section>\n";

  page += "<section><h2>Per build</h2>\n";
  if (r.builds.empty()) {
    page += "<p class=\"empty\">No events in this range.</p>\n";
  } else {
    page +=
        "<table id=\"builds\"><tr><th>build</th><th>revision</th><th class=\"r\">events</th>"
        "<th class=\"r\">machines</th><th class=\"r\">share of machines</th><th></th>"
        "<th>first day</th><th>last day</th><th>new codes</th></tr>\n";
    // The link text is the build number alone, but the link filters by build and revision, as each
    // row stands for that pair. The shares can add up to more than 100%, because a machine that
    // reported under two builds counts in both rows.
    for (const auto& [b, share] : r.builds) {
      page += "<tr class=\"build-row\"><td>" +
              BuildLink(ctx, b.build_id, b.revision_id, Num(b.build_id)) + "</td><td>" +
              Num(b.revision_id) + "</td><td class=\"r events\">" + Big(b.count.events) +
              "</td><td class=\"r machines\">" + Big(b.count.machines) + "</td>" +
              ShareCell(share) + "<td class=\"first-day\">" + HtmlEscape(b.first_day) +
              "</td><td class=\"last-day\">" + HtmlEscape(b.last_day) +
              "</td><td class=\"new-codes\">" + HtmlEscape(NewCodesText(b.new_codes)) +
              "</td></tr>\n";
    }
    page += "</table>\n" + More(r.builds_seen, r.builds.size(), "more build", "more builds");
    page += AgeTable(r);
  }
  page += "</section>\n" + BuildCodeTable(r, ctx) + "<section><h2>Per stand</h2>\n";
  if (r.stands.empty()) {
    page += "<p class=\"empty\">No events in this range.</p>\n";
  } else {
    page +=
        "<table id=\"stands\"><tr><th>stand</th><th class=\"r\">events</th><th "
        "class=\"r\">machines</th>"
        "<th class=\"r\">share of machines</th><th></th></tr>\n";
    for (const auto& [s, share] : r.stands) {
      page += "<tr class=\"stand-row\"><td><a class=\"filter-stand\" href=\"" +
              Link(ctx, [stand = s.stand](PageQuery& q) { q.filter.stand = Num(stand); }) + "\">" +
              Num(s.stand) + "</a></td><td class=\"r events\">" + Big(s.count.events) +
              "</td><td class=\"r machines\">" + Big(s.count.machines) + "</td>" +
              ShareCell(share) + "</tr>\n";
    }
    page += "</table>\n";
  }
  page += "</section>\n" + AlertsSection(alerts);
  page +=
      "</main>\n<footer>Days are UTC. Machines are distinct anonymous machine ids "
      "(user_id2); "
      "a machine that reported on several days, builds or codes counts once in each total. "
      "Read from the daily rollups of the " +
      HtmlEscape(ctx.backend) + " store.</footer>\n</body></html>\n";
  return page;
}

// The loop has no early exit and its length depends on the expected secret alone. Differences are
// gathered with OR, so one differing byte is enough to fail. Unequal lengths set diff to 1 from
// the start: "abc" against "abcd" fails whatever the bytes say, and the missing byte is read as 0
// instead of past the end.
bool SameSecret(std::string_view presented, std::string_view expected) {
  // Every byte of the expected secret is looked at, whatever was presented.
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  // An empty expected secret matches nothing, not even an empty presented one, for which diff
  // would be 0.
  return diff == 0 && !expected.empty();
}

}  // namespace tarnwick::collector::report
