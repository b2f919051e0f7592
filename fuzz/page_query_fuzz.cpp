// The report page's query parser over arbitrary query strings: it never
// fails on any input; a refusal is one non-empty line; an accepted query
// holds no empty date or day count (an empty form field is absent), and
// written again with every byte escaped, it parses back to the same query.
// Whatever it holds, the range it names resolves or is refused in one line,
// and the token, echoed into the page's form, is escaped for an attribute.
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

using collector::report::PageQuery;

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
  for (const auto* field : {&q.range.since, &q.range.until, &q.range.days}) {
    FUZZ_CHECK(!*field || !(*field)->empty());
  }

  const auto again = ParsePageQuery(tarnwick::Rewrite(q));
  FUZZ_CHECK(std::holds_alternative<PageQuery>(again));
  const PageQuery& a = std::get<PageQuery>(again);
  FUZZ_CHECK(a.range.since == q.range.since);
  FUZZ_CHECK(a.range.until == q.range.until);
  FUZZ_CHECK(a.range.days == q.range.days);
  FUZZ_CHECK(a.token == q.token);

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
