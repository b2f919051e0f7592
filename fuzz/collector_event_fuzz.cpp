// The collector's event parser over arbitrary request targets: it never
// fails on any input; a refusal is a 400 or 404 with a one-line reason; an
// accepted event holds only what the rules allow (valid UTF-8 text of at most
// 2048 bytes, type_id exactly with distrib_id, no value that the launcher
// leaves out), and written again the way the launcher writes it, it parses
// back to the same event.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collector/event.h"
#include "fuzz_util.h"
#include "stat/mini_stat.h"

namespace tarnwick {
namespace {

std::string Rewrite(const collector::Event& e) {
  std::string t = e.stand ? "/qzstat/stat.php?stand=1" : "/stat.php?stand=0";
  t += "&build_id=" + std::to_string(e.build_id);
  t += "&revision_id=" + std::to_string(e.revision_id);
  t += "&user_id=" + std::to_string(e.user_id);
  t += "&user_id2=" + std::to_string(e.user_id2);
  t += "&channel_id=" + std::to_string(e.channel_id);
  if (e.distrib_id) {
    t += "&distrib_id=" +
         std::to_string(static_cast<std::uint64_t>(static_cast<std::int64_t>(*e.distrib_id)));
    t += "&type_id=" + std::to_string(*e.type_id);
  }
  t += "&event_id=" + std::to_string(e.event_id);
  if (e.tag) {
    t += "&tag=" + std::to_string(*e.tag);
  }
  if (e.ext_info) {
    t += "&ext_info=" + UrlEncode(*e.ext_info);
  }
  return t;
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick::collector;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseEventTarget(target);
  if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
    FUZZ_CHECK(refusal->status == 400 || refusal->status == 404);
    FUZZ_CHECK(!refusal->reason.empty());
    FUZZ_CHECK(refusal->reason.find('\n') == std::string::npos);
    FUZZ_CHECK(refusal->reason.find('\r') == std::string::npos);
    return 0;
  }
  const Event& e = std::get<Event>(parsed);
  FUZZ_CHECK(e.stand == 0 || e.stand == 1);
  FUZZ_CHECK(e.distrib_id.has_value() == e.type_id.has_value());
  // Nothing the launcher leaves out: a tag or distribution of 0, an empty text.
  FUZZ_CHECK(!e.tag || *e.tag != 0);
  FUZZ_CHECK(!e.distrib_id || *e.distrib_id != 0);
  FUZZ_CHECK(!e.ext_info || !e.ext_info->empty());
  if (e.ext_info) {
    FUZZ_CHECK(e.ext_info->size() <= kMaxExtInfoBytes);
    FUZZ_CHECK(IsValidUtf8(*e.ext_info));
    FUZZ_CHECK(e.ext_info->find('\0') == std::string::npos);
  }
  const auto again = ParseEventTarget(tarnwick::Rewrite(e));
  FUZZ_CHECK(std::holds_alternative<Event>(again));
  FUZZ_CHECK(std::get<Event>(again) == e);
  return 0;
}
