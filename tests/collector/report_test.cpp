// The report's portable rules: dates and ranges, error names, the arithmetic
// that turns the store's rows into the report, and the page's HTML.
#include "collector/report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>

#include "collector/report_page.h"

namespace tarnwick::collector::report {
namespace {

// Takes an int64 so that int counts and size differences can both be spliced into the expected
// page and text strings below.
std::string Num(std::int64_t v) {
  return std::to_string(v);
}

// Days are counted from 1970-01-01, which is day 0. A nullopt in the table means the text must be
// refused: a wrong length, a sign, a separator other than '-', a trailing space or a day the month
// lacks. 1900-02-28 is a real date and is refused too, so being on the calendar isn't enough.
TEST(ReportDays, ParseAndFormat) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> day;
  } cases[] = {
      {"1970-01-01", 0},       {"2000-02-29", 11016},
      {"2024-12-31", 20088},   {"2026-12-16", 20803},
      {"9999-12-31", 2932896}, {"1900-02-28", {}},
      {"2023-02-29", {}},      {"1900-1-01", {}},
      {"2026-00-10", {}},      {"2026-04-31", {}},
      {"2026-12-1x", {}},      {"+026-12-16", {}},
      {"2026/12/16", {}},      {"", {}},
      {"2026-12-16 ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDay(c.text), c.day) << c.text;
    // An accepted text must also come back unchanged from FormatDay. The two functions are
    // therefore inverses on these rows, and the other tests rely on that when they compare days as
    // text.
    if (c.day) {
      EXPECT_EQ(FormatDay(*c.day), c.text);
    }
  }
  EXPECT_EQ(DayOfMicros(0), 0);
  // The last microsecond of day 0 still belongs to day 0; one more starts day 1.
  EXPECT_EQ(DayOfMicros(86400LL * 1000000 - 1), 0);
  EXPECT_EQ(DayOfMicros(86400LL * 1000000), 1);
  // Times before the epoch round down. Plain integer division would turn -1 into day 0 and merge
  // the day before the epoch with the first day.
  EXPECT_EQ(DayOfMicros(-1), -1);
}

TEST(ReportDays, Ranges) {
  // The current day is passed in rather than read from a clock, so the expected dates stay fixed.
  // 2026-03-01 is chosen well: ranges that count back from it must cross the end of a 28-day
  // February.
  const std::int64_t today = *ParseDay("2026-03-01");
  struct Case {
    RangeOptions options;
    const char* since;  // nullptr: an error containing `error`
    const char* until;
    const char* error;
  } cases[] = {
      {{}, "2026-01-31", "2026-03-01", nullptr},
      {{"1", {}, {}}, "2026-03-01", "2026-03-01", nullptr},
      {{"2", {}, {}}, "2026-02-28", "2026-03-01", nullptr},
      {{{}, "2024-02-29", {}}, "2024-02-29", "2026-03-01", nullptr},
      {{{}, "2026-02-01", "2026-02-01"}, "2026-02-01", "2026-02-01", nullptr},
      {{{}, "2026-02-01", "2030-01-01"}, "2026-02-01", "2030-01-01", nullptr},
      {{"0", {}, {}}, nullptr, nullptr, "--days"},
      {{"-3", {}, {}}, nullptr, nullptr, "--days"},
      {{"7", "2026-01-01", {}}, nullptr, nullptr, "exclude"},
      {{{}, {}, "2026-01-01"}, nullptr, nullptr, "--until needs --since"},
      {{{}, "2026-02-30", {}}, nullptr, nullptr, "--since"},
      {{{}, "2026-02-02", "2026-02-01"}, nullptr, nullptr, "before it begins"},
  };
  for (const auto& c : cases) {
    const auto r = ResolveRange(c.options, today);
    // A null `since` marks a row that expects a refusal. The ASSERT in each branch has to come
    // before std::get, which throws when the variant holds the other type; ASSERT leaves the test
    // first. The text streamed after it is evaluated only on failure, when the other alternative
    // is the one held.
    if (c.since) {
      ASSERT_TRUE(std::holds_alternative<Range>(r)) << std::get<std::string>(r);
      EXPECT_EQ(FormatDay(std::get<Range>(r).since), c.since);
      EXPECT_EQ(FormatDay(std::get<Range>(r).until), c.until);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.error;
      EXPECT_NE(std::get<std::string>(r).find(c.error), std::string::npos)
          << std::get<std::string>(r);
    }
  }
}

TEST(ReportErrorNames, FromTheGeneratedTable) {
  EXPECT_EQ(ErrorName(0), "ERROR_SUCCESS");
  EXPECT_EQ(ErrorName(2), "ERROR_FILE_NOT_FOUND");
  EXPECT_EQ(ErrorName(5), "ERROR_ACCESS_DENIED");
  EXPECT_EQ(ErrorName(193), "ERROR_BAD_EXE_FORMAT");
  EXPECT_EQ(ErrorName(1155), "ERROR_NO_ASSOCIATION");
  // Named by the committed table on every build host, also where the host's
  // own header (Debian 12's) lacks it.
  EXPECT_EQ(ErrorName(740), "ERROR_ELEVATION_REQUIRED");
  // Unknown codes (29999 is named by no release of the header), including
  // ones only an HRESULT define carries.
  for (std::uint64_t code : {std::uint64_t{29999}, std::uint64_t{0xC0090001}, ~std::uint64_t{0},
                             std::uint64_t{0x100000002}}) {
    // The last code, 0x100000002, has 2 in its low 32 bits, so a lookup that narrowed the code
    // would answer ERROR_FILE_NOT_FOUND. An unknown code has an empty name, and its label falls
    // back to the decimal number, which keeps a row for it readable.
    EXPECT_EQ(ErrorName(code), "") << code;
    EXPECT_EQ(CodeLabel(code), std::to_string(code));
  }
}

// Fills the three fields that most rows need. The first and last day, the new codes and the
// machines by age keep their defaults; Flood sets them on the one build that needs them.
BuildRow Build(std::uint32_t build_id, std::uint32_t revision_id, Count count) {
  BuildRow b;
  b.build_id = build_id;
  b.revision_id = revision_id;
  b.count = count;
  return b;
}

// The rows agree with each other in events: the four day rows, the three builds and the two stands
// each sum to the 60 of the total. Machines don't add up that way, since one machine can appear in
// several groups: the builds give 2 + 6 + 1 = 9 against a total of 8. Tests that change one of
// these numbers should keep the event sums equal.
RawReport Sample() {
  RawReport raw;
  raw.total = {60, 8};
  // Each row holds a day, an event id and a count of events, then machines. The days are out of
  // order on purpose of the test that follows, which expects them sorted.
  raw.day_events = {{"2026-01-02", 851, {10, 3}},
                    {"2026-01-01", 849, {5, 2}},
                    {"2026-01-01", 851, {20, 4}},
                    {"2026-01-02", 7, {25, 1}}};
  raw.day_machines = {{"2026-01-01", 6}, {"2026-01-02", 4}};
  // Code n is on n machines with n % 4 events, so the order by machines is simply 12 down to 1.
  // Code 12 has 0 events (12 % 4) and still comes first, which shows that machines outrank events.
  for (std::uint64_t code = 1; code <= 12; ++code) {
    raw.codes.push_back(
        {code, {static_cast<std::int64_t>(code % 4), static_cast<std::int64_t>(code)}, "d1", "d2"});
  }
  raw.builds = {Build(1441, 9, {10, 2}), Build(1442, 1, {30, 6}), Build(1442, 2, {20, 1})};
  raw.stands = {{1, {5, 1}}, {0, {55, 8}}};
  return raw;
}

TEST(ReportAssemble, OrdersMergesAndDivides) {
  // The third argument gives the distinct machines of each event id over the whole range. Assemble
  // can't work these out from the day rows, because a machine that failed on both days would be
  // counted twice. The last argument is how many top codes to keep.
  const Report r = Assemble({*ParseDay("2026-01-01"), *ParseDay("2026-01-02")}, Sample(),
                            {{849, 2}, {851, 5}, {7, 1}}, 10);
  EXPECT_EQ(r.event_ids, (std::vector<std::int32_t>{7, 849, 851}));
  // Events do add up across days: 10 on January 2 and 20 on January 1 make 30.
  EXPECT_EQ(r.by_event.at(851).events, 30);
  EXPECT_EQ(r.by_event.at(851).machines, 5);  // distinct over the range, as given; not 3 + 4
  ASSERT_EQ(r.days.size(), 2u);
  EXPECT_EQ(r.days[0].day, "2026-01-01");
  // The day's events are summed over the event ids, 5 of 849 and 20 of 851. Its machines come from
  // day_machines instead, again because distinct counts can't be added.
  EXPECT_EQ(r.days[0].events, 25);
  EXPECT_EQ(r.days[0].machines, 6);
  EXPECT_EQ(r.days[1].events, 35);

  // Most machines first, then most events, then the lower code; ten shown of twelve.
  ASSERT_EQ(r.top_codes.size(), 10u);
  EXPECT_EQ(r.codes_seen, 12u);
  std::vector<std::uint64_t> order;
  for (const auto& c : r.top_codes)
    order.push_back(c.code);
  // Codes 2 and 1 are on the fewest machines and drop out of the ten, yet codes_seen still counts
  // them; that difference is what the text prints as "(2 more codes)".
  EXPECT_EQ(order, (std::vector<std::uint64_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));

  ASSERT_EQ(r.builds.size(), 3u);
  // Builds run from the highest build id down and, within one build, from the highest revision
  // down: 1442.2, 1442.1, 1441.9. The number paired with each is its share of the machines in the
  // total, so 1442.1 has 6 of 8, or 0.75.
  EXPECT_EQ(r.builds[0].first.build_id, 1442u);
  EXPECT_EQ(r.builds[0].first.revision_id, 2u);
  EXPECT_DOUBLE_EQ(r.builds[1].second, 6.0 / 8.0);
  EXPECT_EQ(Percent(r.builds[1].second), "75.0%");
  EXPECT_EQ(r.stands[0].first.stand, 0);
  EXPECT_DOUBLE_EQ(r.stands[0].second, 1.0);

  const std::string text = FormatText(r);
  EXPECT_NE(text.find("60 events on 8 machines"), std::string::npos) << text;
  EXPECT_NE(text.find("(2 more codes)"), std::string::npos);
  EXPECT_NE(text.find("ERROR_INVALID_ACCESS"), std::string::npos);  // code 12
  // Columns line up: the share column of a per-build row ends where its header does.
  const auto at = text.find("  build  revision");
  ASSERT_NE(at, std::string::npos);
  // 17 is the length of "share of machines", which makes share_end the column just past the
  // header, counted from the start of its line. The same offset in the next line, less one, must
  // hold the last character of the share, its '%'. A padding error of a single space moves it.
  const auto share_end = text.find("share of machines", at) + 17 - at;
  const auto row = text.find('\n', at) + 1;
  EXPECT_EQ(text[row + share_end - 1], '%') << text;

  const std::string csv = FormatCsv(r);
  // The CSV has 19 columns, and a row leaves empty the ones it doesn't use. The newlines around
  // the needle pin both ends of the row, so a column added, dropped or moved breaks the match.
  // When a column is added, all the full-row needles in this file need it.
  EXPECT_NE(csv.find("\nbuild,,,,,1442,1,,30,6,0.7500,,,,,,,,\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\ncode,,851,12,ERROR_INVALID_ACCESS,,,,0,12,,d1,d2,,,,,,\n"),
            std::string::npos)
      << csv;
}

TEST(ReportPrevious, ChangeAgainstThePreviousPeriod) {
  // The previous period has the same number of days and ends the day before the range starts. 100
  // to 129 is 30 days, so it covers 70 to 99; a single day 5 is compared with day 4.
  EXPECT_EQ(PreviousRange({100, 129}).since, 70);
  EXPECT_EQ(PreviousRange({100, 129}).until, 99);
  EXPECT_EQ(PreviousRange({5, 5}).since, 4);
  struct Case {
    std::int64_t now, before;
    const char* text;
  } cases[] = {
      {729, 517, "+212 machines, +41 %"},
      {3, 5, "-2 machines, -40 %"},
      {1, 2, "-1 machine, -50 %"},
      {0, 4, "-4 machines, -100 %"},
      {5, 5, "0 machines, 0 %"},
      {1, 8, "-7 machines, -88 %"},  // -87.5: half away from zero
      {5, 0, "+5 machines"},         // nothing before: no percentage
      {0, 0, "0 machines"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Change(c.now, c.before, "machine"), c.text) << c.now << " " << c.before;

  // The change is shown only when the previous period had any event; a figure
  // that was 0 there has no percentage (JSON null, CSV empty).
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty previous period" : "previous period");
    RawReport raw = Sample();
    // The failed starts are events 849 and 851 alone: 5 + 10 + 20 = 35. The 25 events with id 7
    // are in the total but not here.
    raw.starts = {35, 6};
    if (!empty) {
      // The earlier period names only 851. Event 849 is left out of the map to show how a figure
      // with no earlier value is handled while the period as a whole does have events.
      raw.previous.total = {40, 10};
      raw.previous.starts = {40, 10};
      raw.previous.by_event[851] = {40, 10};
    }
    const Report r = Assemble({*ParseDay("2026-01-01"), *ParseDay("2026-01-02")}, raw,
                              {{849, 2}, {851, 5}, {7, 1}});
    EXPECT_EQ(r.has_previous, !empty);
    // Two days from January 1 are compared with December 30 and 31, so the step back crosses a
    // year. The range is filled in even when nothing happened in it.
    EXPECT_EQ(FormatDay(r.previous_range.since), "2025-12-30");
    const std::string text = FormatText(r), csv = FormatCsv(r), json = FormatJson(r);
    const std::string page = RenderPage(r, {"sqlite", {}});
    if (empty) {
      // The space matters. A change is written "-40 %" while a share is written "75.0%", so this
      // search finds percentages of change and passes over the shares that are still printed.
      EXPECT_EQ(text.find(" %"), std::string::npos) << text;
      EXPECT_NE(text.find("no events: no change shown"), std::string::npos) << text;
      EXPECT_NE(json.find("\"failed_starts\": {\"events\": 35, \"machines\": 6, \"change\": null}"),
                std::string::npos)
          << json;
      EXPECT_NE(csv.find("\nfailed_starts,,,,,,,,35,6,,2026-01-01,2026-01-02,,,,,,\n"),
                std::string::npos)
          << csv;
      EXPECT_EQ(page.find("class=\"sub change\""), std::string::npos);
    } else {
      // 35 against 40 events is -5, or -12.5 %, which rounds away from zero to -13. 6 against 10
      // machines is -4, or -40 %.
      EXPECT_NE(text.find("35 events on 6 machines (-4 machines, -40 %; -5 events, -13 %)"),
                std::string::npos)
          << text;
      // 849 had nothing before: its machines rose from 0, with no percentage.
      EXPECT_NE(text.find("5 events on 2 machines (+2 machines; +5 events)"), std::string::npos)
          << text;
      EXPECT_NE(json.find("\"change\": {\"events\": -5, \"events_percent\": -13, "
                          "\"machines\": -4, \"machines_percent\": -40}"),
                std::string::npos)
          << json;
      EXPECT_NE(json.find("\"change\": {\"events\": 5, \"events_percent\": null"),
                std::string::npos)
          << json;
      // The last four columns hold the change: events, their percentage, machines, their
      // percentage. In the 849 row below, both percentage columns stay empty, which leaves 5 and 2
      // with an empty field after each.
      EXPECT_NE(csv.find("\nfailed_starts,,,,,,,,35,6,,2026-01-01,2026-01-02,,,-5,-13,-4,-40\n"),
                std::string::npos)
          << csv;
      EXPECT_NE(csv.find("\nevent,,849,,application not found,,,,5,2,,,,,,5,,2,\n"),
                std::string::npos)
          << csv;
      EXPECT_NE(page.find("-4 machines, -40 %; -5 events, -13 %"), std::string::npos);
    }
  }
}

TEST(ReportAssemble, EmptyStore) {
  const Report r = Assemble({5, 9}, {}, {});
  // The two ids of failed starts are listed even when the store has no rows for them, so a report
  // always has something to show for each.
  EXPECT_EQ(r.event_ids, (std::vector<std::int32_t>{849, 851}));
  EXPECT_NE(FormatText(r).find("0 events on 0 machines"), std::string::npos);
  // With 0 machines in total, a share computed as 0 / 0 would be NaN, which is not valid in JSON.
  EXPECT_EQ(FormatJson(r).find("nan"), std::string::npos);
  const std::string page = RenderPage(r, {"sqlite", {}});
  EXPECT_NE(page.find("No failures in this range."), std::string::npos);
}

TEST(ReportPage, QueryParsing) {
  struct Case {
    const char* query;
    const char* since;
    const char* until;
    const char* token;
    bool ok;
  } cases[] = {
      {"", nullptr, nullptr, nullptr, true},
      {"since=2026-01-01&until=2026-01-31", "2026-01-01", "2026-01-31", nullptr, true},
      {"since=&until=&other=x", nullptr, nullptr, nullptr, true},  // an empty form
      {"token=a%2Bb+c&since=2026-01-01", "2026-01-01", nullptr, "a+b c", true},
      {"since=2026-01-01&since=2026-01-02", nullptr, nullptr, nullptr, false},
      {"since=%zz", nullptr, nullptr, nullptr, false},
      {"since=%2", nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    const auto parsed = ParsePageQuery(c.query);
    ASSERT_EQ(std::holds_alternative<PageQuery>(parsed), c.ok) << c.query;
    if (!c.ok)
      continue;
    const PageQuery& q = std::get<PageQuery>(parsed);
    // "-" stands for an absent value on both sides. It isn't a date and isn't used as a token in
    // the table, so an absent field can't be mistaken for a present one.
    EXPECT_EQ(q.range.since.value_or("-"), c.since ? c.since : "-") << c.query;
    EXPECT_EQ(q.range.until.value_or("-"), c.until ? c.until : "-") << c.query;
    EXPECT_EQ(q.token.value_or("-"), c.token ? c.token : "-") << c.query;
  }
}

TEST(ReportPage, BarsNamesAndEscaping) {
  RawReport raw = Sample();
  // A day the range does not hold is not drawn, nor echoed.
  raw.day_events.push_back({"2026-01-01\"><script>x</script>", 849, {1, 1}});
  const Report r =
      Assemble({*ParseDay("2026-01-01"), *ParseDay("2026-01-03")}, raw, {{849, 2}, {851, 5}});
  const std::string page = RenderPage(r, {"postgre<sql>", std::string("t\"ok")});
  // No script tag may appear at all, so this check also fails if the page gains a script of its
  // own, not just if the day pushed above gets through unescaped.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("postgre&lt;sql&gt;"), std::string::npos);
  EXPECT_NE(page.find("value=\"t&quot;ok\""), std::string::npos);
  // Counts regex matches that don't overlap. The pattern is used as it stands, so any special
  // character in it would have to be escaped by the caller.
  const auto count = [&](const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(page.begin(), page.end(), re),
                         std::sregex_iterator());
  };
  // Bars: 849 on one day, 851 on two; event 7 stays off the chart.
  EXPECT_EQ(count("class=\"bar e849\""), 1);
  EXPECT_EQ(count("class=\"bar e851\""), 2);
  // The space after "bar" matches the class whatever event follows. A total of 3 equals the 1 and
  // 2 above, which leaves no room for a bar of event 7 or of the day outside the range.
  EXPECT_EQ(count("class=\"bar "), 3);
  EXPECT_EQ(count("class=\"code-row\""), 10);
  EXPECT_NE(page.find(">ERROR_INVALID_ACCESS<"), std::string::npos);
  EXPECT_EQ(count("class=\"build-row\""), 3);
}

// How many times `needle` occurs in `text`.
std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST(ReportCodes, UnsignedHresultsAndOneLabelForNoCode) {
  struct Case {
    std::uint64_t code;
    const char* number;
    const char* hex;
    const char* name;
  } cases[] = {
      {0, "", "", "(no code)"},
      {2, "2", "", "ERROR_FILE_NOT_FOUND"},
      {29999, "29999", "", ""},
      {0x80070002, "2147942402", "0x80070002", "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
      {0x80070005, "2147942405", "0x80070005", "HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)"},
      {0x8007752F, "2147972399", "0x8007752F", "HRESULT_FROM_WIN32(29999)"},
      {0x80004005, "2147500037", "", ""},   // not a wrapped Win32 code
      {0x180070002, "6442909698", "", ""},  // above 32 bits: not an HRESULT
      {0x8000000000000000, "9223372036854775808", "", ""},
      {~std::uint64_t{0}, "18446744073709551615", "", ""},
  };
  RawReport raw;
  for (const auto& c : cases) {
    EXPECT_EQ(CodeNumber(c.code), c.number) << c.code;
    EXPECT_EQ(CodeHex(c.code), c.hex) << c.code;
    EXPECT_EQ(CodeName(c.code), c.name) << c.code;
    raw.codes.push_back({c.code, {3, 1}, "2026-01-01", "2026-01-01"});
  }
  // A limit of 100 keeps all ten codes in the report, so each format has to print each of them.
  const Report r = Assemble({*ParseDay("2026-01-01"), *ParseDay("2026-01-01")}, raw, {}, 100);
  const std::string formats[] = {FormatText(r), FormatCsv(r), FormatJson(r),
                                 RenderPage(r, {"sqlite", {}})};
  for (const std::string& out : formats) {
    SCOPED_TRACE(out);
    // Unsigned in every format; an unnamed code's number once (the page's
    // data-code attributes and its links that filter by the code aside); no
    // code has one label, never ERROR_SUCCESS.
    const auto shown = [&](const std::string& number) {
      return Occurrences(out, number) - Occurrences(out, "data-code=\"" + number + "\"") -
             Occurrences(out, "(" + number + ")") - Occurrences(out, "?code=" + number + "\"");
    };
    EXPECT_EQ(shown("18446744073709551615"), 1u);
    EXPECT_EQ(shown("9223372036854775808"), 1u);
    // This is what the code 0x8000000000000000 would look like if some format printed it as a
    // signed number.
    EXPECT_EQ(out.find("-9223372036854775808"), std::string::npos);
    EXPECT_EQ(shown("29999"), 1u);
    EXPECT_EQ(Occurrences(out, "(no code)"), 1u);
    EXPECT_EQ(out.find("ERROR_SUCCESS"), std::string::npos);
    EXPECT_NE(out.find("0x80070002"), std::string::npos);
    EXPECT_NE(out.find("HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"), std::string::npos);
  }
}

TEST(ReportDays, EveryDayOfTheRangeInEveryFormat) {
  // Events on the first and the last day only.
  RawReport raw;
  raw.total = {5, 2};
  raw.starts = raw.total;
  raw.day_events = {{"2026-03-01", 851, {2, 1}}, {"2026-03-10", 849, {3, 1}}};
  raw.day_machines = {{"2026-03-01", 1}, {"2026-03-10", 1}};
  const Range range{*ParseDay("2026-03-01"), *ParseDay("2026-03-10")};
  const Report r = Assemble(range, raw, {{849, 1}, {851, 1}});
  ASSERT_EQ(r.days.size(), 10u);
  // The days without rows are filled in with zeros, so index 4 is the fifth day of the range and
  // not the second day with events.
  EXPECT_EQ(r.days[4].day, "2026-03-05");
  EXPECT_EQ(r.days[4].events, 0);
  const std::string text = FormatText(r), csv = FormatCsv(r), json = FormatJson(r);
  for (std::int64_t day = range.since; day <= range.until; ++day) {
    const std::string d = FormatDay(day);
    // Each needle includes the start of its row. The dates also appear elsewhere, in headings for
    // example, and those must not be counted.
    EXPECT_EQ(Occurrences(text, "\n  " + d + "  "), 1u) << d << text;
    EXPECT_EQ(Occurrences(csv, "\nday," + d + ",,"), 1u) << d << csv;
    EXPECT_EQ(Occurrences(json, "{\"day\": \"" + d + "\""), 1u) << d << json;
  }
  EXPECT_NE(csv.find("\nday,2026-03-05,,,,,,,0,0,,,,,,,,,\n"), std::string::npos) << csv;

  // The chart keeps the gap: one slot per day, the last day's bar at the right.
  const auto bar_x = [](const std::string& page, const std::string& css) {
    const std::smatch m = [&] {
      std::smatch found;
      std::regex_search(page, found, std::regex("class=\"bar " + css + "\"[^>]* x=\"([0-9.]+)\""));
      return found;
    }();
    return m.empty() ? -1.0 : std::stod(m[1]);
  };
  std::string page = RenderPage(r, {"sqlite", {}});
  EXPECT_LT(bar_x(page, "e851"), 100);
  EXPECT_GT(bar_x(page, "e849"), 840);
  EXPECT_NE(page.find("Failures per day"), std::string::npos);
  // Axes: what the bars count, the dates with their year, the time zone.
  EXPECT_NE(page.find(">failed starts per day</text>"), std::string::npos);
  EXPECT_NE(page.find(">2026-03-01</text>"), std::string::npos);
  EXPECT_NE(page.find(">2026-03-10</text>"), std::string::npos);
  EXPECT_NE(page.find(">UTC</text>"), std::string::npos);

  // Long ranges group by week (or by a few weeks), say so, and keep the gap.
  struct Long {
    const char* until;
    const char* per;
  } longs[] = {{"2026-06-28", "per day"},  // 120 days
               {"2026-06-29", "per week"},
               {"2028-06-17", "per week"},  // 840 days
               {"2028-06-18", "per 2 weeks"},
               {"2053-10-04", "per 12 weeks"}};  // 10,080 days
  for (const auto& l : longs) {
    RawReport lraw = raw;
    // Row 1 is the 849 event. Moving it to the range's new last day keeps one bar at each end of
    // the chart, which the position checks below depend on.
    lraw.day_events[1].day = l.until;
    const Report lr = Assemble({range.since, *ParseDay(l.until)}, lraw, {{849, 1}, {851, 1}});
    // Grouping is the page's matter alone: the report keeps one entry per day however long the
    // range is.
    EXPECT_EQ(lr.days.size(), static_cast<std::size_t>(*ParseDay(l.until) - range.since + 1));
    page = RenderPage(lr, {"sqlite", {}});
    EXPECT_NE(page.find(std::string("Failures ") + l.per + "</h2>"), std::string::npos) << l.until;
    EXPECT_EQ(page.find("id=\"grouping\"") != std::string::npos, l.per != std::string("per day"));
    EXPECT_LT(bar_x(page, "e851"), 100) << l.until;
    EXPECT_GT(bar_x(page, "e849"), 840) << l.until;
    EXPECT_LE(Occurrences(page, "text-anchor=\"middle\""), 12u);
    EXPECT_NE(page.find(std::string(">failed starts ") + l.per + "</text>"), std::string::npos);
    // The range's last day is labelled whatever the grouping.
    EXPECT_NE(page.find(std::string(">") + l.until + "</text>"), std::string::npos) << l.until;
    EXPECT_LT(page.size(), 20000u) << l.until;
  }
}

// What anyone could send: `n` event ids of their own, n builds, n codes, each
// on a machine of its own, besides a few of the launcher's own events.
RawReport Flood(int n) {
  RawReport raw;
  raw.starts = {8, 8};
  raw.other = {n, n};
  raw.total = {n + 8, n + 8};
  raw.day_events = {{"2026-01-01", 851, {5, 5}}, {"2026-01-01", 849, {3, 3}}};
  // The ids start at 1000, clear of 849 and 851, so each of these events counts as "other". Build
  // ids start there too, and with n above 442 they include 1442, but with revision 1, so that row
  // stays distinct from the 1442.44844 added below.
  for (int i = 0; i < n; ++i) {
    raw.day_events.push_back({"2026-01-01", 1000 + i, {1, 1}});
    raw.builds.push_back(Build(static_cast<std::uint32_t>(1000 + i), 1, {1, 1}));
    raw.codes.push_back(
        {static_cast<std::uint64_t>(100000 + i), {1, 1}, "2026-01-01", "2026-01-01"});
  }
  // The newest build brought every code and has been seen for n days.
  BuildRow newest = Build(1442, 44844, {8, 8});
  newest.first_day = "2026-01-01";
  newest.last_day = "2026-01-30";
  for (int i = 0; i < n; ++i) {
    newest.new_codes.push_back(static_cast<std::uint64_t>(100000 + i));
    newest.machines_by_age.push_back(i);
  }
  raw.builds.push_back(newest);
  raw.day_machines = {{"2026-01-01", n + 8}};
  raw.day_other_machines = {{"2026-01-01", n}};
  return raw;
}

TEST(ReportPage, KeepsItsShapeWhateverWasSent) {
  std::size_t sizes[2] = {};
  const int counts[2] = {300, 3000};
  for (int k = 0; k < 2; ++k) {
    const Report r = Assemble({*ParseDay("2026-01-01"), *ParseDay("2026-01-30")}, Flood(counts[k]),
                              {{849, 3}, {851, 5}});
    // Each id in the flood is different, so the number of other ids equals n: 300, then 3000.
    EXPECT_EQ(r.other_ids, static_cast<std::size_t>(counts[k]));
    const std::string page = RenderPage(r, {"sqlite", {}});
    sizes[k] = page.size();
    // Four tiles: the failed starts (849 and 851 alone), 849, 851, the others.
    EXPECT_EQ(Occurrences(page, "class=\"tile\""), 4u);
    EXPECT_NE(page.find("id=\"total-events\">8</div><div>failed starts"), std::string::npos);
    EXPECT_EQ(Occurrences(page, "id=\"event-other\""), 1u);
    // The chart shows the failed starts alone, on their own scale.
    EXPECT_EQ(Occurrences(page, "class=\"bar "), 2u);
    // The axis ends at 8, the 5 and 3 failed starts of the one day. Had the flood been counted in
    // the scale, the two bars would shrink to almost nothing.
    EXPECT_NE(page.find("text-anchor=\"end\">8</text>"), std::string::npos);
    EXPECT_EQ(Occurrences(page, "class=\"code-row\""), kTopCodes);
    EXPECT_NE(page.find(Num(counts[k] - 10) + " more codes not shown."), std::string::npos);
    // Ten builds, the one on most machines among them; then how many more.
    EXPECT_EQ(Occurrences(page, "class=\"build-row\""), kTopCodes);
    // In the flood of 3000 the build ids run up to 3999, so 1442 is far from the ten highest. It
    // has to keep its row because it is on 8 machines where the others are on one.
    EXPECT_NE(page.find("?build=1442&amp;revision=44844\">1442</a></td><td>44844</td>"),
              std::string::npos);
    // The flood adds n builds and 1442.44844 makes one more, hence n + 1 less the ten shown.
    EXPECT_NE(page.find(Num(counts[k] + 1 - 10) + " more builds not shown."), std::string::npos);
    // Its new codes and its days of age are cut too.
    EXPECT_EQ(Occurrences(page, "class=\"age-row\""), kAgeDaysShown);
    EXPECT_NE(page.find("(" + Num(counts[k] - static_cast<int>(kTopNewCodes)) + " more)"),
              std::string::npos);
    // The text's tables stay as narrow.
    const std::string text = FormatText(r);
    EXPECT_NE(
        text.find("Failed starts from 2026-01-01 to 2026-01-30 (UTC): 8 events on 8 machines"),
        std::string::npos);
    EXPECT_NE(text.find("Other event ids (" + Num(counts[k]) + ")"), std::string::npos);
    EXPECT_EQ(text.find("1000 events"), std::string::npos);
  }
  EXPECT_LT(sizes[0], 24000u);
  // Ten times the input may add less than 64 bytes. The sizes are unsigned, so if the second page
  // were the smaller one the difference would wrap to a huge number and the check would fail as
  // well.
  EXPECT_LT(sizes[1] - sizes[0], 64u);  // only a few more digits
}

TEST(ReportPage, ReasonsStayOneLine) {
  struct Case {
    const char* value;
    const char* quoted;
  } cases[] = {
      {"2026-13-01", "\"2026-13-01\""},
      {"x\r\nSet-Cookie: a=b", "\"x\\r\\nSet-Cookie: a=b\""},
      {"\"<\\>\x01\x7f\xC3\xBC", "\"\\\"<\\\\>\\x01\\x7F\\xC3\\xBC\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.value), c.quoted);
    const auto why = ResolveRange({{}, c.value, {}}, 0);
    ASSERT_TRUE(std::holds_alternative<std::string>(why));
    EXPECT_NE(std::get<std::string>(why).find(c.quoted), std::string::npos);
  }
  // The limit applies to the bytes of the value, and the note about the cut stands outside the
  // quotes, so it can't be read as part of the value.
  EXPECT_EQ(Quote(std::string(100, 'a')), "\"" + std::string(64, 'a') + "\" (cut at 64 bytes)");
  for (const char* query : {"since=2026%0D%0A%0D%0A<b>", "days=1%0D%0A",
                            "since=2026-01-01&until=%0A", "since=%00%0A&since=1"}) {
    const auto parsed = ParsePageQuery(query);
    std::string why;
    // A query can be refused at either step: while it is split and decoded, or later when its
    // dates are resolved. The first reason found is kept. If both steps accept the query, `why`
    // stays empty and the ASSERT below fails.
    if (const auto* reason = std::get_if<std::string>(&parsed)) {
      why = *reason;
    } else if (const auto range = ResolveRange(std::get<PageQuery>(parsed).range, 0);
               std::holds_alternative<std::string>(range)) {
      why = std::get<std::string>(range);
    }
    ASSERT_FALSE(why.empty()) << query;
    EXPECT_EQ(why.find_first_of("\r\n"), std::string::npos) << why;
  }
}

// The drill-down's parameters, strict as the range's: the page's query and
// the command line's options take the same values (the alert's report path
// among them); anything else is refused with a reason naming the parameter.
TEST(ReportDrill, ParametersAreStrict) {
  struct Case {
    const char* query;
    const char* error;  // nullptr: taken, as `filter` says
    Filter filter;
  };
  const auto f = [](std::optional<std::uint32_t> build, std::optional<std::uint32_t> revision,
                    std::optional<int> stand, std::optional<std::int32_t> event,
                    std::optional<std::uint64_t> code) {
    Filter out;
    out.build = build;
    out.revision = revision;
    out.stand = stand;
    out.event = event;
    out.code = code;
    return out;
  };
  const std::nullopt_t no = std::nullopt;
  // Numbers must be written in their plain form: no sign but a minus on events, no leading zeros,
  // and nothing outside the type. The edges are tested on both sides, such as 32767 and 32768 for
  // a stand. "build=+1" reaches the parser as " 1", since '+' decodes to a space; "event=%2B5" is
  // the row that delivers a real plus sign. "build=1.2" already carries a revision, so a separate
  // one counts as given twice.
  const Case cases[] = {
      {"build=1442&revision=44844&code=2147942402&since=2026-01-01&until=2026-01-02", nullptr,
       f(1442, 44844, no, no, 2147942402)},
      {"build=1442.44844", nullptr, f(1442, 44844, no, no, no)},
      {"build=14%342&stand=1&event=-5", nullptr, f(1442, no, 1, -5, no)},
      {"code=0x80070002", nullptr, f(no, no, no, no, 0x80070002)},
      {"code=0X8007000a", nullptr, f(no, no, no, no, 0x8007000A)},
      {"code=0", nullptr, f(no, no, no, no, 0)},
      {"code=18446744073709551615", nullptr, f(no, no, no, no, ~0ULL)},
      {"event=-2147483648&stand=32767", nullptr, f(no, no, 32767, INT32_MIN, no)},
      {"build=0.0", nullptr, f(0, 0, no, no, no)},
      {"last=24h&build=7", nullptr, f(7, no, no, no, no)},
      {"build=", "build:", {}},
      {"build=1442.", "build:", {}},
      {"build=.5", "build:", {}},
      {"build=4294967296", "build:", {}},
      {"build=+1", "build:", {}},
      {"build=1.2&revision=2", "given twice", {}},
      {"revision=3", "revision: needs a build", {}},
      {"build=1&revision=x", "revision:", {}},
      {"stand=32768", "stand:", {}},
      {"stand=-1", "stand:", {}},
      {"event=2147483648", "event:", {}},
      {"event=-0", "event:", {}},
      {"event=%2B5", "event:", {}},
      {"code=-1", "code:", {}},
      {"code=18446744073709551616", "code:", {}},
      {"code=02", "code:", {}},
      {"code=0x00000002", "code:", {}},  // only an HRESULT of a Win32 code has a hex form
      {"code=0x8007000", "code:", {}},
      {"code=2&code=3", "given twice", {}},
      {"build=1&build=1", "given twice", {}},
      {"last=1h", "last:", {}},
      {"last=7d&days=3", "exclude", {}},
      {"last=24h&since=2026-01-01", "exclude", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto parsed = ParsePageQuery(c.query);
    std::string why;
    Filter filter;
    // Three steps can refuse: the query's syntax, the range, then the filter. The reasons are
    // tried in that order, and `filter` is filled only when all three accept. A row that expects
    // success therefore checks both that `why` is empty and that the filter matches.
    if (const auto* reason = std::get_if<std::string>(&parsed)) {
      why = *reason;
    } else {
      const PageQuery& q = std::get<PageQuery>(parsed);
      const auto range = ResolveRange(q.range, 20000);
      const auto resolved = ResolveFilter(q.filter);
      if (const auto* r = std::get_if<std::string>(&range)) {
        why = *r;
      } else if (const auto* r2 = std::get_if<std::string>(&resolved)) {
        why = *r2;
      } else {
        filter = std::get<Filter>(resolved);
      }
    }
    if (c.error) {
      EXPECT_NE(why.find(c.error), std::string::npos) << why;
      EXPECT_EQ(why.find_first_of("\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(why, "");
      EXPECT_EQ(filter, c.filter) << FilterText(filter);
    }
  }
  // The quick ranges: 24 hours fall on yesterday and today, and ask for hours.
  for (const auto& [last, days, hours] :
       {std::tuple{"24h", 2, true}, {"7d", 7, false}, {"30d", 30, false}, {"90d", 90, false}}) {
    RangeOptions o;
    o.last = last;
    const auto r = ResolveRange(o, 20000);
    ASSERT_TRUE(std::holds_alternative<Range>(r)) << last;
    // The range includes both ends, so 7 days up to day 20000 start at 19994. "24h" takes 2 days,
    // 19999 and 20000, because 24 hours back from now reach into yesterday.
    EXPECT_EQ(std::get<Range>(r).since, 20000 - days + 1) << last;
    EXPECT_EQ(std::get<Range>(r).until, 20000) << last;
    EXPECT_EQ(WantsHours(o), hours) << last;
  }
}

// The page's drill-down: every build, code, stand and event links to the
// page with that filter added and the rest of the query (token included)
// kept; each active filter has a link that drops it alone; the quick ranges
// replace the range and keep the filters; the hourly view labels its axis
// and its hours.
TEST(ReportDrill, PageLinks) {
  RawReport raw = Sample();
  // The filter is given twice: as numbers in the raw rows, which is what the text and JSON formats
  // get to see, and further down as query strings in the page's context. The two should name the
  // same build and code.
  raw.filter.build = 1442;
  raw.filter.code = 12;
  raw.build_codes = {{1442, 1, 12, {4, 2}, "2025-12-30"},
                     {1441, 9, 12, {1, 1}, "2026-01-02"},
                     {1442, 1, 1, {1, 1}, "2026-01-01"}};  // code 1 is not a top code
  // Hours are counted from the epoch as days are, so this is 03:00 on January 2. The 24 hours end
  // with it and begin at last_hour - 23, 04:00 on January 1. The row at last_hour - 24 falls just
  // outside, and its 99 would show up in the sum of 9 checked below.
  raw.last_hour = *ParseDay("2026-01-02") * 24 + 3;
  raw.hours = {{*raw.last_hour, 851, 7},
               {*raw.last_hour - 23, 849, 2},
               {*raw.last_hour - 24, 851, 99}};  // before the 24 hours
  const Report r =
      Assemble({*ParseDay("2026-01-01"), *ParseDay("2026-01-02")}, raw, {{849, 2}, {851, 5}});
  PageContext ctx{"sqlite", std::string("tok en")};
  ctx.query.range.since = "2026-01-01";
  ctx.query.range.until = "2026-01-02";
  ctx.query.filter.build = "1442";
  ctx.query.filter.code = "12";
  const std::string page = RenderPage(r, ctx);
  const std::string keep = "?since=2026-01-01&amp;until=2026-01-02";
  // A link replaces a filter of the same kind and adds one of another kind: build 1441 takes the
  // place of 1442, and stand 1 joins it. The parameters come in a fixed order, range, build,
  // revision, stand, event, code, token, which these strings depend on. The space in the token is
  // written as %20.
  for (const std::string& link : {
           keep + "&amp;build=1441&amp;revision=9&amp;code=12&amp;token=tok%20en\">1441</a>",
           keep + "&amp;build=1442&amp;stand=1&amp;code=12&amp;token=tok%20en\">1</a>",
           keep + "&amp;build=1442&amp;event=849&amp;code=12&amp;token=tok%20en\">",
           keep + "&amp;build=1442&amp;code=11&amp;token=tok%20en\">",
           // the active filters, each dropped alone, then both
           keep + "&amp;code=12&amp;token=tok%20en\" title=\"drop this filter\"",
           keep + "&amp;build=1442&amp;token=tok%20en\" title=\"drop this filter\"",
           keep + "&amp;token=tok%20en\">show everything</a>",
           std::string("?last=24h&amp;build=1442&amp;code=12&amp;token=tok%20en\">24 hours</a>"),
           std::string("?last=90d&amp;build=1442&amp;code=12&amp;token=tok%20en\">90 days</a>"),
       }) {
    EXPECT_NE(page.find("href=\"/" + link), std::string::npos) << link;
  }
  // The date-range form keeps them.
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"build\" value=\"1442\"><input "
                      "type=\"hidden\" name=\"code\" value=\"12\">"),
            std::string::npos);
  EXPECT_NE(page.find(">build 1442 <a class=\"drop\""), std::string::npos);
  EXPECT_NE(page.find(">code 12 ERROR_INVALID_ACCESS <a class=\"drop\""), std::string::npos);
  // The build and code table: the top codes' pairs alone, the earliest first.
  EXPECT_EQ(Occurrences(page, "class=\"build-code-row\""), 2u);
  // The rows are sorted by first day. 1442.1 was first seen with the code on 2025-12-30, before
  // the range begins, so that day is not limited to the range.
  EXPECT_LT(page.find("data-build=\"1442.1\""), page.find("data-build=\"1441.9\""));
  EXPECT_NE(page.find("1 more pair of a build and a code"), std::string::npos);
  // The hourly bars.
  EXPECT_EQ(Occurrences(page, "class=\"hour-bar "), 2u);
  EXPECT_NE(page.find(">failed starts per hour</text>"), std::string::npos);
  EXPECT_NE(page.find("text-anchor=\"end\">2026-01-02 03:00</text>"), std::string::npos);
  EXPECT_NE(page.find(">2026-01-01 04:00</text>"), std::string::npos);
  EXPECT_NE(page.find("9 failed starts from 2026-01-01 04:00 to 2026-01-02 03:00 UTC"),
            std::string::npos);
  // The same in the other formats.
  const std::string text = FormatText(r), csv = FormatCsv(r), json = FormatJson(r);
  EXPECT_NE(text.find("Only events of: build 1442, code 12 ERROR_INVALID_ACCESS\n"),
            std::string::npos)
      << text;
  // The columns are 849, then 851; an event with nothing in the hour still prints its 0. The
  // spaces are matched loosely because the padding depends on the widths of the columns.
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  2026-01-02 03:00 +0 +7\n"))) << text;
  EXPECT_NE(text.find("(1 more pair of a build and a code"), std::string::npos) << text;
  EXPECT_NE(csv.find("\nbuild_code,,851,12,ERROR_INVALID_ACCESS,1442,1,,4,2,,2025-12-30,,,"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\nhour,2026-01-02 03:00,851,,start failed,,,,7,"), std::string::npos) << csv;
  // Codes are strings in the JSON. They can use all 64 bits, and a reader that keeps numbers as
  // doubles loses digits above 2^53.
  EXPECT_NE(json.find("\"filter\": {\"build_id\": 1442, \"revision_id\": null, \"stand\": null, "
                      "\"event_id\": null, \"code\": \"12\"}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"build_id\": 1442, \"revision_id\": 1, \"code\": \"12\", \"hex\": null, "
                      "\"name\": \"ERROR_INVALID_ACCESS\", \"events\": 4, \"machines\": 2, "
                      "\"first_day\": \"2025-12-30\"}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"hour\": \"2026-01-02 03:00\", \"by_event\": [{\"event_id\": 849, "
                      "\"events\": 0}, {\"event_id\": 851, \"events\": 7}]}"),
            std::string::npos)
      << json;
}

// What the page writes as a link, it reads back as the same query.
TEST(ReportDrill, LinksParseBack) {
  PageQuery q;
  q.range.days = "7";
  q.filter.build = "1442.5";
  q.filter.code = "0x80070002";
  q.filter.event = "-5";
  // The token holds the characters that have a meaning in a query or in HTML. If '&', '=', '%' or
  // '+' were left unescaped, it would be split or decoded into something else on the way back.
  q.token = "a+b &c=d%\"<";
  const std::string href = PageHref(q);
  // Makes sure of the prefix before substr(2) strips it. PageHref has to return the link with
  // plain '&' signs: with "&amp;" the names after the first would not be recognised here. The
  // escaped form seen on the page belongs to the HTML.
  ASSERT_EQ(href.rfind("/?", 0), 0u) << href;
  const auto back = ParsePageQuery(href.substr(2));
  ASSERT_TRUE(std::holds_alternative<PageQuery>(back)) << href;
  const PageQuery& b = std::get<PageQuery>(back);
  EXPECT_EQ(b.range.days, q.range.days);
  EXPECT_EQ(b.filter.build, q.filter.build);
  EXPECT_EQ(b.filter.code, q.filter.code);
  EXPECT_EQ(b.filter.event, q.filter.event);
  EXPECT_EQ(b.token, q.token);
  EXPECT_EQ(PageHref({}), "/");
}

TEST(ReportPage, SameSecret) {
  EXPECT_TRUE(SameSecret("s3cret", "s3cret"));
  // The wrong values include one that is too short, one too long, and ones that differ only in the
  // first or the last letter, so a comparison that stopped early at either end would be caught.
  for (const char* wrong : {"", "s3cre", "s3cret!", "S3cret", "s3creT", "x"}) {
    EXPECT_FALSE(SameSecret(wrong, "s3cret")) << wrong;
  }
  // An empty secret doesn't match even an empty guess, so leaving the secret blank doesn't let a
  // blank token through.
  EXPECT_FALSE(SameSecret("", ""));
}

}  // namespace
}  // namespace tarnwick::collector::report
