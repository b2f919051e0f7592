#pragma once
// One statistics event as the launcher sends it, and the rules that turn a
// request target into one: the two endpoint paths, the query's fields, their
// number formats and bounds, percent-decoding and UTF-8 validation.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::collector {

struct Event {
  int stand = 0;  // 0 or 1, from the path
  std::uint32_t build_id = 0, revision_id = 0, channel_id = 0;
  std::uint64_t user_id = 0, user_id2 = 0;
  std::optional<std::int32_t> distrib_id;
  std::optional<std::uint8_t> type_id;
  std::int32_t event_id = 0;
  std::optional<std::uint64_t> tag;
  std::optional<std::string> ext_info;  // decoded UTF-8
  bool operator==(const Event&) const = default;
};

struct ReceivedEvent {
  Event event;
  std::int64_t received_at_us = 0;  // microseconds since the Unix epoch, UTC
};

// An HTTP answer other than success: the status and a one-line reason.
struct Refusal {
  int status = 400;
  std::string reason;
};

inline constexpr std::size_t kMaxExtInfoBytes = 2048;

// The stand an event path belongs to ("/stat.php" 0, "/qzstat/stat.php" 1),
// or nothing for any other path.
std::optional<int> StandOfPath(std::string_view path);

// Parses the query (without the "?") of a request to an event path of the
// given stand. Every field is checked; the first fault found is refused with
// 400. Only what the launcher's encoder can produce is taken: no field that
// it leaves out for a value of 0 or an empty text (tag, distrib_id with
// type_id, ext_info), and in ext_info no raw byte that it escapes.
std::variant<Event, Refusal> ParseEventQuery(int stand, std::string_view query);

// An event's fields, in the order the launcher sends them, each under one
// name (the query's, and an export's).
namespace event_field {
enum Field : std::size_t {
  kStand,
  kBuildId,
  kRevisionId,
  kUserId,
  kUserId2,
  kChannelId,
  kDistribId,
  kTypeId,
  kEventId,
  kTag,
  kExtInfo,
  kCount
};
}  // namespace event_field

// The name of a field, and the field a name stands for (nothing for an
// unknown name).
std::string_view EventFieldName(event_field::Field field);
std::optional<event_field::Field> EventFieldOf(std::string_view name);

// Splits a request target (origin form "/path?query", or absolute form
// "http://host/path?query", whose host ends at the first "/", "?" or "#")
// and parses it: 404 for a path that is not an event path, 400 for a
// malformed target or query.
std::variant<Event, Refusal> ParseEventTarget(std::string_view target);

// A helper of the rules above, exposed for tests and other callers.
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);

}  // namespace tarnwick::collector
