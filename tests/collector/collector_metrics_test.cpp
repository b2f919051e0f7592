// The metrics' text form: HELP and TYPE once per family, label values
// escaped, histograms cumulative up to +Inf with _sum and _count, and the
// names the format allows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector_metrics.h"
#include "collector/metrics.h"

namespace tarnwick::collector::metrics {
namespace {

// The expected text has app_requests_total before app_open, so families are not sorted by name. In
// HELP text a newline is written as \n and a backslash is doubled, which keeps each HELP on one
// line.
TEST(MetricsRender, CountersAndGaugesWithLabels) {
  Registry r;
  auto& requests =
      r.Counters("app_requests_total", "Requests.\nBy code \\ listener.", {"listener", "code"});
  requests.With({"ingest", "200"}).Add(3);
  requests.With({"ingest", "404"}).Add();
  // Equal label values find the child made above, so 3 + 2 renders as a single line with 5.
  requests.With({"ingest", "200"}).Add(2);  // the same child
  // A family without label names has one child, reached by With() without values and rendered
  // without braces.
  r.Gauges("app_open", "Open now.").With().Set(-2);
  EXPECT_EQ(r.Render(),
            "# HELP app_requests_total Requests.\\nBy code \\\\ listener.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{listener=\"ingest\",code=\"200\"} 5\n"
            "app_requests_total{listener=\"ingest\",code=\"404\"} 1\n"
            "# HELP app_open Open now.\n"
            "# TYPE app_open gauge\n"
            "app_open -2\n");
}

// The fifth case mixes all three escaped characters: backslash, quote and newline become six
// characters. A backslash added by escaping must not be escaped again. Bytes of UTF-8 text pass
// through unchanged.
TEST(MetricsRender, LabelValuesEscaped) {
  const struct {
    std::string value, written;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"", ""},
      {"utf-8 \xc3\xa9", "utf-8 \xc3\xa9"},
  };
  for (const auto& c : cases) {
    // A registry refuses a name it already holds, so each case needs its own to register x_total
    // again.
    Registry r;
    r.Counters("x_total", "x", {"v"}).With({c.value}).Add();
    EXPECT_EQ(r.Render(),
              "# HELP x_total x\n# TYPE x_total counter\nx_total{v=\"" + c.written + "\"} 1\n")
        << c.value;
  }
}

TEST(MetricsRender, HistogramBucketsCumulativeWithInf) {
  Registry r;
  auto& h = r.Histograms("lat_seconds", "Latency.", {0.25, 0.5, 1}).With();
  // On a bound counts in that bucket ("le"); above every bound in +Inf only.
  for (double v : {0.125, 0.25, 0.375, 0.75, 0.75, 7.0}) {
    // Running totals: 0.125 and 0.25 give 2, 0.375 makes 3, the two 0.75 make 5, and 7.0 makes 6.
    // The values are exact binary fractions, so the sum is exactly 9.25.
    h.Observe(v);
  }
  EXPECT_EQ(r.Render(),
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{le=\"0.25\"} 2\n"
            "lat_seconds_bucket{le=\"0.5\"} 3\n"
            "lat_seconds_bucket{le=\"1\"} 5\n"
            "lat_seconds_bucket{le=\"+Inf\"} 6\n"
            "lat_seconds_sum 9.25\n"
            "lat_seconds_count 6\n");

  // With labels, "le" comes last; an empty histogram renders zeros.
  Registry labelled;
  // With() alone creates the child, so its series appear before anything is observed.
  labelled.Histograms("b", "B.", {1}, {"stand"}).With({"0"});
  EXPECT_EQ(labelled.Render(),
            "# HELP b B.\n# TYPE b histogram\n"
            "b_bucket{stand=\"0\",le=\"1\"} 0\n"
            "b_bucket{stand=\"0\",le=\"+Inf\"} 0\n"
            "b_sum{stand=\"0\"} 0\n"
            "b_count{stand=\"0\"} 0\n");
}

TEST(MetricsRender, HistogramStaysConsistentUnderConcurrentObservations) {
  Registry r;
  auto& h = r.Histograms("h", "H.", {1, 2}).With();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h] {
      for (int i = 0; i < 20000; ++i) {
        // Each thread observes 0, 1, 2 in turn. As 20000 = 3 * 6666 + 2, that is 6667 zeros, 6667
        // ones and 6666 twos.
        h.Observe(i % 3);
      }
    });
  }
  // These reads race with the writers, so no exact count can be expected, only that a bucket never
  // exceeds the next wider one.
  for (int i = 0; i < 50; ++i) {
    const Histogram::Snapshot s = h.Read();
    ASSERT_LE(s.cumulative[0], s.cumulative[1]);
    ASSERT_LE(s.cumulative[1], s.cumulative[2]);
  }
  for (auto& t : threads) {
    t.join();
  }
  // Totals are exact only once every writer is joined. The sum is of small whole numbers, which a
  // double adds without rounding in any order: 4 * 19999 = 79996.
  const Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.cumulative.back(), 80000u);
  EXPECT_DOUBLE_EQ(s.sum, 4 * (6667.0 * 1 + 6666.0 * 2));
}

TEST(MetricsRender, Values) {
  EXPECT_EQ(FormatValue(0.0005), "0.0005");
  EXPECT_EQ(FormatValue(10), "10");
  EXPECT_EQ(FormatValue(-2.5), "-2.5");
  EXPECT_EQ(FormatValue(1e300), "1e+300");
  EXPECT_EQ(FormatValue(1e-30), "1e-30");
  // The format's own spellings, with an explicit plus sign, not the "inf" and "nan" that C++
  // streams print.
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
}

TEST(MetricsRegistry, RefusesWhatTheFormatCannotSay) {
  Registry r;
  // Registered first so that the next two calls collide with it: a name is taken across all metric
  // types.
  r.Counters("ok_total", "x");
  EXPECT_THROW(r.Counters("ok_total", "again"), std::invalid_argument);
  EXPECT_THROW(r.Gauges("ok_total", "another type"), std::invalid_argument);
  for (const char* name : {"", "1abc", "has-dash", "sp ace"}) {
    EXPECT_THROW(r.Counters(name, "x"), std::invalid_argument) << name;
  }
  // A colon is allowed in a metric name but not in a label name, as "a:b" below shows.
  EXPECT_NO_THROW(r.Counters("ns:sub_total", "x"));
  // "le" is refused even on a counter; histograms write that label themselves.
  for (const char* label : {"le", "__reserved", "a:b", "9", ""}) {
    EXPECT_THROW(r.Counters("labelled_total", "x", {label}), std::invalid_argument) << label;
  }
  EXPECT_THROW(r.Counters("dup_total", "x", {"a", "a"}), std::invalid_argument);
  // Bounds must strictly increase, so equal neighbours are refused as well as descending ones.
  EXPECT_THROW(r.Histograms("h1", "x", {1, 1}), std::invalid_argument);
  EXPECT_THROW(r.Histograms("h2", "x", {2, 1}), std::invalid_argument);
  // The number of values is checked at With(), against the label names given at registration.
  auto& two = r.Counters("two_total", "x", {"a", "b"});
  EXPECT_THROW(two.With({"only one"}), std::invalid_argument);
}

}  // namespace
}  // namespace tarnwick::collector::metrics

namespace tarnwick::collector {
namespace {

// Event ids outside the launcher's own share one label value, whatever a
// client sends: the number of stored-event series stays fixed.
TEST(CollectorMetrics, EventLabelsAreBounded) {
  CollectorMetrics m;
  Event e;
  // 850 lies between two ids that have their own label, so a range check would not do. With 0, -1
  // and 2147483647 it makes the 4 under "other".
  for (std::int32_t id : {849, 851, 0, -1, 850, 2147483647}) {
    e.event_id = id;
    e.stand = id == 851 ? 1 : 0;
    m.Stored(e);
  }
  const std::string text = m.Render();
  EXPECT_NE(text.find("tarnwick_collector_events_stored_total{stand=\"0\",event=\"849\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tarnwick_collector_events_stored_total{stand=\"1\",event=\"851\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("tarnwick_collector_events_stored_total{stand=\"0\",event=\"other\"} 4\n"),
            std::string::npos);
  std::size_t series = 0;
  // The leading newline limits matches to sample lines, since HELP and TYPE lines start with "#".
  // Stepping one past each match keeps the search from finding it again.
  for (std::size_t at = 0;
       (at = text.find("\ntarnwick_collector_events_stored_total{", at)) != std::string::npos;
       ++at) {
    ++series;
  }
  // Only three of these combinations were stored above; the others are rendered too, so the series
  // count does not depend on which events arrive.
  EXPECT_EQ(series, 6u);  // 2 stands x (849, 851, other)
  EXPECT_NE(text.find("tarnwick_collector_build_info{version=\""), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::collector
