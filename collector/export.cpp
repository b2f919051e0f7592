/*
 * Writes a stored event as one line of JSON and reads such a line back. ExportJsonLine appends the
 * fields in a fixed order. ParseExportJsonLine gives the line to FlatObject, which handles the
 * JSON syntax and passes each name and value to a callback; the callback checks the value against
 * its field and fills the event. A seen array, shared by the callback and the final loop, catches
 * repeated and missing fields. The two directions must change together, since the reader refuses
 * unknown names and missing fields alike.
 */
#include "collector/export.h"

#include "collector/day.h"
#include "collector/json.h"
#include "collector/text.h"

namespace tarnwick::collector {

namespace {

// The value is appended as it stands, so the caller must pass finished JSON text, with quotes and
// escapes in place. A length above 1 means that something follows the opening "{", and so a comma
// is needed.
template <typename T>
void AppendField(std::string& out, const char* name, const T& value) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += name;
  out += "\":";
  out += value;
}

}  // namespace

std::string ExportJsonLine(const ReceivedEvent& r) {
  const Event& e = r.event;
  // Many JSON readers hold numbers as doubles, which are exact only up to 2^53. In quotes, a value
  // such as 18446744073709551615 keeps its digits.
  const auto quoted = [](std::uint64_t v) {
    std::string text(1, '"');
    text += std::to_string(v);
    text += '"';
    return text;
  };
  std::string out = "{";
  AppendField(out, "stand", std::to_string(e.stand));
  AppendField(out, "build_id", std::to_string(e.build_id));
  AppendField(out, "revision_id", std::to_string(e.revision_id));
  AppendField(out, "user_id", quoted(e.user_id));
  AppendField(out, "user_id2", quoted(e.user_id2));
  AppendField(out, "channel_id", std::to_string(e.channel_id));
  // An absent optional is written as null rather than left out, because the reader requires each
  // field name to be present.
  AppendField(out, "distrib_id", e.distrib_id ? std::to_string(*e.distrib_id) : "null");
  AppendField(out, "type_id", e.type_id ? std::to_string(*e.type_id) : "null");
  AppendField(out, "event_id", std::to_string(e.event_id));
  AppendField(out, "tag", e.tag ? quoted(*e.tag) : "null");
  std::string ext = "null";
  if (e.ext_info) {
    ext.clear();
    AppendJsonString(ext, *e.ext_info);
  }
  AppendField(out, "ext_info", ext);
  std::string received = "\"";
  received += UtcTimestamp(r.received_at_us);
  received += '"';
  AppendField(out, "received_at", received);
  out += "}";
  return out;
}

}  // namespace tarnwick::collector

// --- Reading a line back ------------------------------------------------------------------------

namespace tarnwick::collector {
namespace {

// One value of a flat JSON object: a string (decoded), a number (its text)
// or null.
struct JsonValue {
  enum Kind { kString, kNumber, kNull } kind = kNull;
  std::string text;
};

// A one-pass reader with a single cursor, i_, that moves forward over the text. The helpers leave
// the cursor where they stopped, which is the position Fail reports. Nested objects, arrays,
// booleans and fractions are not taken. The object holds a view, so the text must outlive it, and
// Read is meant for one call because nothing resets the cursor.
class FlatObject {
 public:
  explicit FlatObject(std::string_view s) : s_(s) {}

  // Each member in turn; false with `why` set at the first fault.
  template <typename Member>
  bool Read(Member member, std::string& why) {
    Blank();
    if (!Take('{')) {
      return Fail("not a JSON object", why);
    }
    Blank();
    if (Take('}')) {
      return End(why);
    }
    // After a comma the loop asks for a name again, so a trailing comma as in {"a":1,} fails
    // there. An empty object has already returned above.
    for (;;) {
      Blank();
      std::string name;
      if (!String(name)) {
        return Fail("expected a field name in quotes", why);
      }
      Blank();
      if (!Take(':')) {
        return Fail("expected \":\" after \"" + name + "\"", why);
      }
      Blank();
      JsonValue value;
      if (!Value(value)) {
        return Fail("\"" + name + "\" has no value of a known form", why);
      }
      // The callback sets `why` itself; its reason is passed on without a byte position.
      if (!member(name, value, why)) {
        return false;
      }
      Blank();
      if (Take('}')) {
        return End(why);
      }
      if (!Take(',')) {
        return Fail("expected \",\" or \"}\"", why);
      }
    }
  }

 private:
  bool End(std::string& why) {
    Blank();
    return i_ == s_.size() || Fail("text after the object", why);
  }
  bool Fail(const std::string& what, std::string& why) {
    // Positions count from 1, so a fault at the very start is reported at byte 1.
    why = what + " at byte " + std::to_string(i_ + 1);
    return false;
  }
  void Blank() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) {
      ++i_;
    }
  }
  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Hex4(std::uint32_t& out) {
    // The cursor never passes the end of the text, so the subtraction cannot wrap, and the four
    // reads below stay in range.
    if (s_.size() - i_ < 4) {
      return false;
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  // The range decides the length, and each continuation byte carries six bits: U+20AC becomes E2
  // 82 AC. The caller has already refused lone surrogates, so none is encoded here.
  static void Utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // A JSON string, its escapes decoded; a lone surrogate or a raw control
  // character is refused.
  bool String(std::string& out) {
    if (!Take('"')) {
      return false;
    }
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') {
        return true;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
      // refused as control characters. They are copied unchanged; whether they form valid UTF-8 is
      // checked later, for ext_info.
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ == s_.size()) {
        return false;
      }
      switch (const char e = s_[i_++]; e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          // A low surrogate is valid only as the second half of a pair, so one that comes first is
          // refused.
          if (!Hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) {
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          Utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  // A string, null, or an integer (the only numbers export writes).
  bool Value(JsonValue& v) {
    if (i_ < s_.size() && s_[i_] == '"') {
      v.kind = JsonValue::kString;
      return String(v.text);
    }
    // Only the four letters are compared; in "nullx" the "x" fails afterwards, where Read expects
    // "," or "}".
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      v.kind = JsonValue::kNull;
      return true;
    }
    // This takes the longest run of digits after an optional "-" and does not judge the number: a
    // lone "-" or "007" gets through and is left to the field's own check. For "1.5" it stops
    // after the "1", and Read then refuses the ".".
    const std::size_t start = i_;
    Take('-');
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      ++i_;
    }
    v.kind = JsonValue::kNumber;
    v.text = std::string(s_.substr(start, i_ - start));
    return i_ > start;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<std::int64_t> Signed(std::string_view text, std::int64_t min, std::int64_t max) {
  const bool negative = text.starts_with('-');
  // The limit is 2^63, the magnitude of the smallest 64-bit value, which is one more than the
  // largest positive one.
  const auto magnitude = ParseUnsigned(negative ? text.substr(1) : text, 1ULL << 63);
  if (!magnitude || (negative && *magnitude == 0)) {
    return std::nullopt;
  }
  // In 128 bits both 2^63 and its negation fit, so the comparison with min and max is exact and
  // the cast below cannot change the value. "-0" was refused above.
  const __int128 v = negative ? -static_cast<__int128>(*magnitude) : *magnitude;
  if (v < min || v > max) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ", as UtcTimestamp writes it.
std::optional<std::int64_t> ParseTimestamp(std::string_view t) {
  // The length is tested first, which keeps the indexes and the substr calls below in range. The
  // dashes of the date are left to ParseDay.
  if (t.size() != 27 || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.' ||
      t[26] != 'Z') {
    return std::nullopt;
  }
  const auto day = ParseDay(t.substr(0, 10));
  const auto field = [&](std::size_t at, std::size_t width, std::uint64_t max) {
    return ParseUnsigned(t.substr(at, width), max, LeadingZeros::kTaken);
  };
  // Seconds stop at 59, so a leap second written as 60 is refused.
  const auto h = field(11, 2, 23), m = field(14, 2, 59), s = field(17, 2, 59),
             f = field(20, 6, 999999);
  if (!day || !h || !m || !s || !f) {
    return std::nullopt;
  }
  // Whole minutes are summed first and then scaled: 01:00 on day 1 is (1 * 24 + 1) * 60 = 1500
  // minutes, or 90000000000 microseconds.
  return ((*day * 24 + static_cast<std::int64_t>(*h)) * 60 + static_cast<std::int64_t>(*m)) *
             60000000 +
         static_cast<std::int64_t>(*s) * 1000000 + static_cast<std::int64_t>(*f);
}

}  // namespace

std::optional<ReceivedEvent> ParseExportJsonLine(std::string_view line, std::string& why) {
  // The event's fields in ExportJsonLine's order, then the time it was received.
  using namespace event_field;
  // received_at takes the index after the last event field. kFields is both the size of `seen` and
  // the mark of an unknown name.
  constexpr std::size_t kReceivedAt = kCount, kFields = kCount + 1;
  const auto name_of = [](std::size_t f) {
    return f == kReceivedAt ? std::string_view("received_at")
                            : EventFieldName(static_cast<Field>(f));
  };
  bool seen[kFields] = {};
  ReceivedEvent r;
  Event& e = r.event;
  // Called by FlatObject::Read for each member; returning false ends the reading. A refused value
  // may already have been written to the event, which does no harm because the whole event is then
  // dropped.
  const auto member = [&](const std::string& name, const JsonValue& v, std::string& out) {
    const auto field = EventFieldOf(name);
    const std::size_t f = field ? *field : name == name_of(kReceivedAt) ? kReceivedAt : kFields;
    if (f == kFields) {
      out = "unknown field \"" + name + "\"";
      return false;
    }
    if (seen[f]) {
      out = "\"" + name + "\" given twice";
      return false;
    }
    seen[f] = true;
    const bool null = v.kind == JsonValue::kNull;
    // At most one of the two views is filled, so each case sees just the kind it expects. A stand
    // written as "1" in quotes leaves `number` empty and matches neither allowed value.
    const std::string_view number =
        v.kind == JsonValue::kNumber ? std::string_view(v.text) : std::string_view();
    const std::string_view string =
        v.kind == JsonValue::kString ? std::string_view(v.text) : std::string_view();
    const auto u32 = [&](std::uint32_t& to) {
      const auto n = ParseUnsigned(number, 0xFFFFFFFFu);
      to = static_cast<std::uint32_t>(n.value_or(0));
      return n.has_value();
    };
    // An unsigned 64-bit value in quotes (ids, the tag).
    const auto quoted = [&]() { return ParseUnsigned(string, ~0ULL); };
    bool ok = false;
    switch (f) {
      case kStand:
        ok = number == "0" || number == "1";
        e.stand = number == "1";
        break;
      case kBuildId:
        ok = u32(e.build_id);
        break;
      case kRevisionId:
        ok = u32(e.revision_id);
        break;
      case kChannelId:
        ok = u32(e.channel_id);
        break;
      case kUserId:
      case kUserId2: {
        const auto n = quoted();
        ok = n.has_value();
        (f == kUserId ? e.user_id : e.user_id2) = n.value_or(0);
        break;
      }
      case kDistribId:
        // Null leaves the optional empty and is accepted by the test below. A value already
        // present can only come from this member, since a repeated name was refused above.
        if (const auto n = Signed(number, -2147483648LL, 2147483647LL)) {
          e.distrib_id = static_cast<std::int32_t>(*n);
        }
        ok = e.distrib_id.has_value() || null;
        break;
      case kTypeId:
        if (const auto n = Signed(number, 0, 255)) {
          e.type_id = static_cast<std::uint8_t>(*n);
        }
        ok = e.type_id.has_value() || null;
        break;
      case kEventId: {
        const auto n = Signed(number, -2147483648LL, 2147483647LL);
        e.event_id = static_cast<std::int32_t>(n.value_or(0));
        ok = n.has_value();
        break;
      }
      case kTag:
        e.tag = quoted();
        ok = e.tag.has_value() || null;
        break;
      case kExtInfo:
        if (v.kind == JsonValue::kString) {
          e.ext_info = v.text;
        }
        // As the event parser takes it: no sender makes a NUL, which not
        // every store can hold as text.
        ok = null || (e.ext_info && e.ext_info->size() <= kMaxExtInfoBytes &&
                      IsValidUtf8(*e.ext_info) && e.ext_info->find('\0') == std::string::npos);
        break;
      case kReceivedAt: {
        const auto t = ParseTimestamp(string);
        r.received_at_us = t.value_or(0);
        ok = t.has_value();
        break;
      }
      case kFields:
        break;
    }
    if (!ok) {
      out = "\"" + name + "\" has a value out of its form or bounds";
    }
    return ok;
  };
  if (!FlatObject(line).Read(member, why)) {
    return std::nullopt;
  }
  // Runs after the whole object was read, since fields may come in any order. The first missing
  // one in export order is named.
  for (std::size_t f = 0; f < kFields; ++f) {
    if (!seen[f]) {
      why = "\"" + std::string(name_of(f)) + "\" is missing";
      return std::nullopt;
    }
  }
  return r;
}

}  // namespace tarnwick::collector
