// The report's portable rules: dates and ranges, error names, the arithmetic
// that turns the store's rows into the report, and the page's HTML.
#include "collector/report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "collector/report_page.h"

namespace tarnwick::collector::report {
namespace {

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
    if (c.day) {
      EXPECT_EQ(FormatDay(*c.day), c.text);
    }
  }
  EXPECT_EQ(DayOfMicros(0), 0);
  EXPECT_EQ(DayOfMicros(86400LL * 1000000 - 1), 0);
  EXPECT_EQ(DayOfMicros(86400LL * 1000000), 1);
  EXPECT_EQ(DayOfMicros(-1), -1);
}

TEST(ReportDays, Ranges) {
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
    EXPECT_EQ(ErrorName(code), "") << code;
    EXPECT_EQ(CodeLabel(code), std::to_string(code));
  }
}

RawReport Sample() {
  RawReport raw;
  raw.total = {60, 8};
  raw.day_events = {{"2026-01-02", 851, {10, 3}},
                    {"2026-01-01", 849, {5, 2}},
                    {"2026-01-01", 851, {20, 4}},
                    {"2026-01-02", 7, {25, 1}}};
  raw.day_machines = {{"2026-01-01", 6}, {"2026-01-02", 4}};
  for (std::uint64_t code = 1; code <= 12; ++code) {
    raw.codes.push_back(
        {code, {static_cast<std::int64_t>(code % 4), static_cast<std::int64_t>(code)}, "d1", "d2"});
  }
  raw.builds = {{1441, 9, {10, 2}}, {1442, 1, {30, 6}}, {1442, 2, {20, 1}}};
  raw.stands = {{1, {5, 1}}, {0, {55, 8}}};
  return raw;
}

TEST(ReportAssemble, OrdersMergesAndDivides) {
  const Report r = Assemble({0, 1}, Sample(), {{849, 2}, {851, 5}, {7, 1}}, 10);
  EXPECT_EQ(r.event_ids, (std::vector<std::int32_t>{7, 849, 851}));
  EXPECT_EQ(r.by_event.at(851).events, 30);
  EXPECT_EQ(r.by_event.at(851).machines, 5);  // distinct over the range, as given; not 3 + 4
  ASSERT_EQ(r.days.size(), 2u);
  EXPECT_EQ(r.days[0].day, "2026-01-01");
  EXPECT_EQ(r.days[0].events, 25);
  EXPECT_EQ(r.days[0].machines, 6);
  EXPECT_EQ(r.days[1].events, 35);

  // Most events first, then most machines, then the lower code; ten shown of twelve.
  ASSERT_EQ(r.top_codes.size(), 10u);
  EXPECT_EQ(r.codes_seen, 12u);
  std::vector<std::uint64_t> order;
  for (const auto& c : r.top_codes)
    order.push_back(c.code);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{11, 7, 3, 10, 6, 2, 9, 5, 1, 12}));

  ASSERT_EQ(r.builds.size(), 3u);
  EXPECT_EQ(r.builds[0].first.build_id, 1442u);
  EXPECT_EQ(r.builds[0].first.revision_id, 2u);
  EXPECT_DOUBLE_EQ(r.builds[1].second, 6.0 / 8.0);
  EXPECT_EQ(Percent(r.builds[1].second), "75.0%");
  EXPECT_EQ(r.stands[0].first.stand, 0);
  EXPECT_DOUBLE_EQ(r.stands[0].second, 1.0);

  const std::string text = FormatText(r);
  EXPECT_NE(text.find("60 events on 8 machines"), std::string::npos) << text;
  EXPECT_NE(text.find("(2 more codes)"), std::string::npos);
  EXPECT_NE(text.find("ERROR_INVALID_FUNCTION"), std::string::npos);  // code 1
  // Columns line up: every row of the per-build table is as long as its header.
  const auto at = text.find("  build  revision");
  ASSERT_NE(at, std::string::npos);
  const auto header_end = text.find('\n', at);
  const auto row_end = text.find('\n', header_end + 1);
  EXPECT_EQ(header_end - at, row_end - header_end - 1) << text;

  const std::string csv = FormatCsv(r);
  EXPECT_NE(csv.find("\nbuild,,,,,1442,1,,30,6,0.7500,,\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\ncode,,851,12,ERROR_INVALID_ACCESS,,,,0,12,,d1,d2\n"), std::string::npos)
      << csv;
}

TEST(ReportAssemble, EmptyStore) {
  const Report r = Assemble({5, 9}, {}, {});
  EXPECT_EQ(r.event_ids, (std::vector<std::int32_t>{849, 851}));
  EXPECT_NE(FormatText(r).find("0 events on 0 machines"), std::string::npos);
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
    EXPECT_EQ(q.range.since.value_or("-"), c.since ? c.since : "-") << c.query;
    EXPECT_EQ(q.range.until.value_or("-"), c.until ? c.until : "-") << c.query;
    EXPECT_EQ(q.token.value_or("-"), c.token ? c.token : "-") << c.query;
  }
}

TEST(ReportPage, BarsNamesAndEscaping) {
  RawReport raw = Sample();
  raw.day_events.push_back({"2026-01-01\"><script>x</script>", 849, {1, 1}});
  // A long range: the chart's columns are the days with events.
  const Report r =
      Assemble({*ParseDay("2025-01-01"), *ParseDay("2026-01-03")}, raw, {{849, 2}, {851, 5}});
  const std::string page = RenderPage(r, {"postgre<sql>", std::string("t\"ok")});
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(page.find("postgre&lt;sql&gt;"), std::string::npos);
  EXPECT_NE(page.find("value=\"t&quot;ok\""), std::string::npos);
  const auto count = [&](const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(page.begin(), page.end(), re),
                         std::sregex_iterator());
  };
  // Bars: 849 on two days (one of them the hostile one), 851 on two, event 7 on one.
  EXPECT_EQ(count("class=\"bar e849\""), 2);
  EXPECT_EQ(count("class=\"bar e851\""), 2);
  EXPECT_EQ(count("class=\"bar e7\""), 1);
  EXPECT_EQ(count("class=\"code-row\""), 10);
  EXPECT_NE(page.find(">ERROR_INVALID_FUNCTION<"), std::string::npos);
  EXPECT_EQ(count("class=\"build-row\""), 3);
}

TEST(ReportPage, SameSecret) {
  EXPECT_TRUE(SameSecret("s3cret", "s3cret"));
  for (const char* wrong : {"", "s3cre", "s3cret!", "S3cret", "s3creT", "x"}) {
    EXPECT_FALSE(SameSecret(wrong, "s3cret")) << wrong;
  }
  EXPECT_FALSE(SameSecret("", ""));
}

}  // namespace
}  // namespace tarnwick::collector::report
