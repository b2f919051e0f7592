// The report page: one HTML document with the report's views as charts
// (drawn here as SVG and HTML bars, no script) and tables, and a date-range
// form that is a plain GET. Portable: the listener is in report_server.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/report.h"

namespace tarnwick::collector::report {

std::string HtmlEscape(std::string_view text);

// The page's query: since, until, days, last (as the command line's
// options), the filters build, revision, stand, event and code (as
// FilterOptions), and the token. Unknown keys are ignored; a key given twice
// is an error.
struct PageQuery {
  RangeOptions range;
  FilterOptions filter;
  std::optional<std::string> token;
};
// The query of a request target ("/?since=2026-01-01&until=..."), or a
// one-line reason. Empty since/until/days/last values (an empty form field)
// count as absent; an empty filter is kept, for ResolveFilter to refuse.
std::variant<PageQuery, std::string> ParsePageQuery(std::string_view query);

// An alert kept by the collector, as the page lists it.
struct PageAlert {
  std::string kind;          // "new_code", "spike", "new_build"
  std::string window_start;  // "YYYY-MM-DD HH:00" UTC
  std::string text;
  std::string state;  // "pending", "delivered", "abandoned"
};

struct PageContext {
  std::string backend;                    // "sqlite" or "postgresql", shown in the footer
  std::optional<std::string> form_token;  // carried by the form when it came in the query
  // The query the page answers (its token aside): the links that add or
  // drop a filter or pick a quick range keep the rest of it.
  PageQuery query = {};
};
// A link to the page with `query` (and the token when there is one), every
// value percent-escaped: "/?since=2026-01-01&build=1442".
std::string PageHref(const PageQuery& query);
// `alerts`: the alerts kept whose window meets the range, listed in a section
// of their own (none: no section).
std::string RenderPage(const Report& report,
                       const PageContext& context,
                       const std::vector<PageAlert>& alerts = {});

// Compares a presented secret with the expected one in time that does not
// depend on where they differ.
bool SameSecret(std::string_view presented, std::string_view expected);

}  // namespace tarnwick::collector::report
