/*
 * Turns an HTTP request target into an Event or a Refusal that names the first fault found.
 * ParseEventTarget strips an optional scheme and authority, maps the path to a stand and hands the
 * rest to ParseEventQuery. That splits the query at "&", looks each name up in kFieldNames, checks
 * and stores the value, and marks the field as seen. Once the query is used up, the seen flags
 * show which required fields are missing and whether the paired fields came together.
 */
#include "collector/event.h"

#include <algorithm>
#include <array>
#include <limits>

#include "collector/text.h"

namespace tarnwick::collector {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

using namespace event_field;

Refusal Bad(std::string reason) {
  return Refusal{400, std::move(reason)};
}

Refusal BadValue(Field field, std::string_view what) {
  return Bad(std::string(EventFieldName(field)) + ": " + std::string(what));
}

// Signed 32-bit decimal: an optional "-", then digits as ParseUnsigned takes
// them; "-0" is refused.
std::optional<std::int32_t> ParseSigned32(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) {
    text.remove_prefix(1);
  }
  // The negative range reaches one further: "-2147483648" is taken, while "2147483648" is over the
  // limit.
  const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
  const auto magnitude = ParseUnsigned(text, limit);
  if (!magnitude || (negative && *magnitude == 0)) {
    return std::nullopt;
  }
  // The negation is done in 64 bits because 2147483648 does not fit in 32 bits before its sign is
  // applied.
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*magnitude)
                                            : static_cast<std::int64_t>(*magnitude));
}

// The bytes that the launcher's encoder copies into ext_info unescaped: the
// ASCII letters and digits, "-", ".", "_", "~", the double quote, "\", "^",
// "`", "{", "|", "}" and 0x7F. It escapes every other byte as "%XX": the
// reserved characters (space ! # $ % & ' ( ) * + , / : ; < = > ? @ [ ]),
// control characters, and every byte above 0x7F.
bool SentUnescaped(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-._~\"\\^`{|}\x7F").find(static_cast<char>(c)) != std::string_view::npos;
}

// Nothing when every byte of the raw ext_info is either unescaped as above
// or part of an escape; else the reason for the first one that is not.
std::optional<std::string> RawExtInfoFault(std::string_view raw) {
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || SentUnescaped(c)) {
      continue;  // escapes are checked while decoding
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string what = "byte 0x";
    what += kHex[c >> 4];
    what += kHex[c & 15];
    // A visible character is shown beside its code, so a raw "+" is reported as "+" (byte 0x2B). A
    // space, a control character or a byte from 0x80 up is given by its code alone.
    if (c > 0x20 && c < 0x7F) {
      what = std::string("\"") + ch + "\" (" + what + ")";
    }
    return what + " is not percent-encoded";
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Indexed by Field, so the names must stand in the order of the enum. A field added to one must be
// added to the other at the same position.
constexpr std::array<std::string_view, kCount> kFieldNames = {
    "stand",      "build_id", "revision_id", "user_id", "user_id2", "channel_id",
    "distrib_id", "type_id",  "event_id",    "tag",     "ext_info"};

}  // namespace

std::string_view EventFieldName(Field field) {
  // The field must be below kCount, as kCount itself is past the end of the table.
  return kFieldNames[field];
}

std::optional<Field> EventFieldOf(std::string_view name) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kFieldNames[i] == name) {
      return static_cast<Field>(i);
    }
  }
  return std::nullopt;
}

bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 could begin nothing but overlong forms, and 0x80 to 0xBF are continuation
    // bytes. Neither can lead a sequence, so both reach the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (b0 == 0xE0) {
        lo = 0xA0;  // no overlong forms
      } else if (b0 == 0xED) {
        hi = 0x9F;  // no surrogates
      }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (b0 == 0xF0) {
        lo = 0x90;  // no overlong forms
      } else if (b0 == 0xF4) {
        hi = 0x8F;  // nothing above U+10FFFF
      }
    } else {
      return false;
    }
    // Checked before the following bytes are read, so a sequence cut off by the end of the text is
    // refused. The subtraction cannot wrap, since i is below the size here.
    if (bytes.size() - i < n) {
      return false;
    }
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    if (b1 < lo || b1 > hi) {
      return false;
    }
    for (std::size_t k = 2; k < n; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if (b < 0x80 || b > 0xBF) {
        return false;
      }
    }
    i += n;
  }
  return true;
}

std::optional<int> StandOfPath(std::string_view path) {
  // The match is exact and case-sensitive: "/stat.php/" or "/Stat.php" belongs to no stand.
  if (path == "/stat.php") {
    return 0;
  }
  if (path == "/qzstat/stat.php") {
    return 1;
  }
  return std::nullopt;
}

std::variant<Event, Refusal> ParseEventQuery(int stand, std::string_view query) {
  Event event;
  event.stand = stand;
  std::array<bool, kCount> seen{};
  std::optional<std::uint64_t> distrib_wire;

  // An empty query has no fields (reported as missing below); otherwise
  // every "&"-separated part is one field.
  bool more = !query.empty();
  while (more) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // A trailing "&" leaves more true with an empty rest, so the next pass finds an empty part and
    // refuses it. "a&&b" is caught by the same check.
    more = amp != std::string_view::npos;
    query = more ? query.substr(amp + 1) : std::string_view();
    if (part.empty()) {
      return Bad("empty field in the query");
    }
    // The first "=" splits the part; a later one stays in the value and is judged by that field's
    // own rules. The name is compared as sent, without percent-decoding.
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      return Bad("field without a value in the query");
    }
    const std::string_view name = part.substr(0, eq);
    const std::string_view value = part.substr(eq + 1);
    const auto field = EventFieldOf(name);
    if (!field) {
      return Bad("unknown field in the query");
    }
    // A repeated field is refused even when both values are equal, and before the second value is
    // looked at.
    if (seen[*field]) {
      return Bad(std::string(name) + ": given twice");
    }
    seen[*field] = true;

    switch (*field) {
      case kStand:
        // Compared as text, so "00" or "01" does not pass for a stand.
        if (value != (stand == 0 ? "0" : "1")) {
          return Bad("stand does not match the path");
        }
        break;
      case kBuildId:
      case kRevisionId:
      case kChannelId: {
        const auto v = ParseUnsigned(value, kU32Max);
        if (!v) {
          return BadValue(*field, "not an unsigned 32-bit decimal");
        }
        const auto v32 = static_cast<std::uint32_t>(*v);
        (*field == kBuildId      ? event.build_id
         : *field == kRevisionId ? event.revision_id
                                 : event.channel_id) = v32;
        break;
      }
      case kUserId:
      case kUserId2:
      case kTag: {
        const auto v = ParseUnsigned(value, kU64Max);
        if (!v) {
          return BadValue(*field, "not an unsigned 64-bit decimal");
        }
        if (*field == kUserId) {
          event.user_id = *v;
        } else if (*field == kUserId2) {
          event.user_id2 = *v;
        } else if (*v == 0) {
          return BadValue(*field, "0 means no tag, which is sent as no field");
        } else {
          event.tag = *v;
        }
        break;
      }
      case kDistribId:
        // A signed 32-bit value widened with its sign and sent as unsigned
        // 64-bit: 0 to 2^31 - 1, or 2^64 - 2^31 to 2^64 - 1 for negatives.
        distrib_wire = ParseUnsigned(value, kU64Max);
        // The gap between the two ranges holds numbers that no widened 32-bit value can produce,
        // such as 2147483648. Without this check, the narrowing below would silently turn them
        // into other ids.
        if (!distrib_wire || (*distrib_wire > 0x7FFFFFFFu && *distrib_wire < 0xFFFFFFFF80000000u)) {
          return BadValue(*field, "not a signed 32-bit value widened to 64 bits");
        }
        if (*distrib_wire == 0) {
          return BadValue(*field, "0 means none, which is sent as neither field");
        }
        // Going through the signed 64-bit type restores the sign: 18446744073709551615 becomes -1,
        // and 18446744071562067968 becomes -2147483648.
        event.distrib_id = static_cast<std::int32_t>(static_cast<std::int64_t>(*distrib_wire));
        break;
      case kTypeId: {
        const auto v = ParseUnsigned(value, 255);
        if (!v) {
          return BadValue(*field, "not a decimal from 0 to 255");
        }
        event.type_id = static_cast<std::uint8_t>(*v);
        break;
      }
      case kEventId: {
        const auto v = ParseSigned32(value);
        if (!v) {
          return BadValue(*field, "not a signed 32-bit decimal");
        }
        event.event_id = *v;
        break;
      }
      case kExtInfo: {
        if (value.empty()) {
          return BadValue(*field, "empty, which is sent as no field");
        }
        // This has to run on the raw value, before decoding. Afterwards a byte that was sent
        // unescaped looks the same as one that came from an escape.
        if (const auto fault = RawExtInfoFault(value)) {
          return BadValue(*field, *fault);
        }
        auto text = PercentDecode(value);
        if (!text) {
          return BadValue(*field, "malformed percent-escape");
        }
        // The limit counts decoded bytes: "%D0%96" is six characters in the query but counts as
        // two.
        if (text->size() > kMaxExtInfoBytes) {
          return BadValue(*field, "longer than 2048 bytes");
        }
        if (!IsValidUtf8(*text)) {
          return BadValue(*field, "not valid UTF-8");
        }
        // A NUL cannot be stored as text by every store; no sender makes one.
        if (text->find('\0') != std::string::npos) {
          return BadValue(*field, "contains a NUL character");
        }
        event.ext_info = std::move(*text);
        break;
      }
      // EventFieldOf returns indexes below kCount, so this case is not reached; it completes the
      // switch over the enum.
      case kCount:
        break;
    }
  }

  // distrib_id, type_id, tag and ext_info are left out because they may be absent. When several
  // fields are missing, the first in this list is the one reported.
  for (const Field required :
       {kStand, kBuildId, kRevisionId, kUserId, kUserId2, kChannelId, kEventId}) {
    if (!seen[required]) {
      return Bad("missing field " + std::string(EventFieldName(required)));
    }
  }
  if (seen[kDistribId] != seen[kTypeId]) {
    return Bad("distrib_id and type_id come together");
  }
  return event;
}

std::variant<Event, Refusal> ParseEventTarget(std::string_view target) {
  // Absolute form: "http://authority/path?query". The authority (not used)
  // ends at the first "/", "?" or "#"; an empty path stands for "/".
  constexpr std::string_view kScheme = "http://";
  bool absolute = target.size() >= kScheme.size();
  for (std::size_t i = 0; absolute && i < kScheme.size(); ++i) {
    char c = target[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    absolute = c == kScheme[i];
  }
  if (absolute) {
    target.remove_prefix(kScheme.size());
    // find_first_of gives npos when no delimiter follows; the minimum then makes the whole rest
    // the authority.
    const std::size_t end = std::min(target.find_first_of("/?#"), target.size());
    if (end == 0) {
      return Bad("request target without a host");
    }
    target.remove_prefix(end);
    if (target.empty() || target.front() != '/') {
      return Refusal{404, "not found"};  // the path "/"
    }
  }
  if (target.empty() || target.front() != '/') {
    return Bad("request target is not a path");
  }
  // Without a "?", substr takes the whole target as the path and the query is empty, which is
  // later refused for its missing fields. A "#" is not special here: "/stat.php#x" is simply an
  // unknown path.
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const auto stand = StandOfPath(path);
  if (!stand) {
    return Refusal{404, "not found"};
  }
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  return ParseEventQuery(*stand, query);
}

}  // namespace tarnwick::collector
