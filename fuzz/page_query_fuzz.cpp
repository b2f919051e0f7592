// The report page's query parser over arbitrary query strings: it never
// fails on any input; a refusal is one non-empty line; an accepted query
// holds no empty date, day count or quick range (an empty form field is
// absent), and written again with every byte escaped, or as the page's own
// links write it, it parses back to the same query. Whatever it holds, the
// range and the filter it names resolve or are refused in one line, a
// resolved filter written again resolves to the same, and the token, echoed
// into the page's form, is escaped for an attribute.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector/report.h"
#include "collector/report_page.h"
#include "fuzz_util.h"

namespace tarnwick {
namespace {

using collector::report::FilterOptions;
using collector::report::PageQuery;

bool SameQuery(const PageQuery& a, const PageQuery& b) {
  return a.range.since == b.range.since && a.range.until == b.range.until &&
         a.range.days == b.range.days && a.range.last == b.range.last &&
         a.filter.build == b.filter.build && a.filter.revision == b.filter.revision &&
         a.filter.stand == b.filter.stand && a.filter.event == b.filter.event &&
         a.filter.code == b.filter.code && a.token == b.token;
}

bool OneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == std::string::npos &&
         text.find('\r') == std::string::npos;
}

// key=value with every byte of the value percent-escaped.
void AddPair(std::string& query, const char* key, const std::optional<std::string>& value) {
  if (!value) {
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  query += query.empty() ? "" : "&";
  query += key;
  query += '=';
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    query += '%';
    query += kHex[b >> 4];
    query += kHex[b & 15];
  }
}

std::string Rewrite(const PageQuery& q) {
  std::string query;
  AddPair(query, "since", q.range.since);
  AddPair(query, "until", q.range.until);
  AddPair(query, "days", q.range.days);
  AddPair(query, "last", q.range.last);
  AddPair(query, "build", q.filter.build);
  AddPair(query, "revision", q.filter.revision);
  AddPair(query, "stand", q.filter.stand);
  AddPair(query, "event", q.filter.event);
  AddPair(query, "code", q.filter.code);
  AddPair(query, "token", q.token);
  return query;
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick::collector::report;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParsePageQuery(query);
  if (const auto* reason = std::get_if<std::string>(&parsed)) {
    FUZZ_CHECK(tarnwick::OneLine(*reason));
    return 0;
  }
  const PageQuery& q = std::get<PageQuery>(parsed);
  for (const auto* field : {&q.range.since, &q.range.until, &q.range.days, &q.range.last}) {
    FUZZ_CHECK(!*field || !(*field)->empty());
  }

  const auto again = ParsePageQuery(tarnwick::Rewrite(q));
  FUZZ_CHECK(std::holds_alternative<PageQuery>(again));
  const PageQuery& a = std::get<PageQuery>(again);
  FUZZ_CHECK(tarnwick::SameQuery(a, q));

  // The page's links: a path and query only, nothing that ends an attribute
  // once escaped, and the same query read back.
  const std::string href = PageHref(q);
  FUZZ_CHECK(href.rfind("/", 0) == 0);
  FUZZ_CHECK(href.find_first_of(" \"'<>\r\n#") == std::string::npos);
  const auto linked = ParsePageQuery(href.size() > 2 ? std::string_view(href).substr(2) : "");
  FUZZ_CHECK(std::holds_alternative<PageQuery>(linked));
  FUZZ_CHECK(tarnwick::SameQuery(std::get<PageQuery>(linked), q));

  const auto filter = ResolveFilter(q.filter);
  if (const auto* reason = std::get_if<std::string>(&filter)) {
    FUZZ_CHECK(tarnwick::OneLine(*reason));
  } else {
    // Written as the command line and the links write a filter, it is the same.
    const Filter& f = std::get<Filter>(filter);
    FilterOptions again;
    if (f.build)
      again.build = std::to_string(*f.build);
    if (f.revision)
      again.revision = std::to_string(*f.revision);
    if (f.stand)
      again.stand = std::to_string(*f.stand);
    if (f.event)
      again.event = std::to_string(*f.event);
    if (f.code)
      again.code = std::to_string(*f.code);
    const auto same = ResolveFilter(again);
    FUZZ_CHECK(std::holds_alternative<Filter>(same) && std::get<Filter>(same) == f);
    FUZZ_CHECK(!FilterText(f).empty() || f.Empty());
  }

  const std::int64_t today = 20000;  // 2024-10-04
  const auto range = ResolveRange(q.range, today);
  if (const auto* reason = std::get_if<std::string>(&range)) {
    FUZZ_CHECK(tarnwick::OneLine(*reason));
  } else {
    const Range& r = std::get<Range>(range);
    FUZZ_CHECK(r.since <= r.until);
  }

  if (q.token) {
    const std::string escaped = HtmlEscape(*q.token);
    FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
  }
  return 0;
}
