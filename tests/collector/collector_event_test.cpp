// The event rules: request targets that make an event, and the shapes that
// are refused with their status. Includes the launcher's own URLs, built by
// its statistics module, parsed back field by field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/event.h"
#include "collector/export.h"
#include "collector/schema.h"
#include "stat/mini_stat.h"

namespace tarnwick::collector {
namespace {

// Checks an event on its whole way through the collector: request targets go into
// ParseEventTarget, which yields an Event or a Refusal, stored events go out as JSON lines and
// come back, and a batch of them is folded into rollup counts. Expected events start from Base(),
// which has to agree field by field with the query string here; that string stops before event_id
// so that each case can append its own fields. The launcher test swaps the statistics module's
// global backend and parameters, so it sets them before building a URL and resets them at its end.
constexpr char kBase0[] =
    "/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=123&user_id2=456&channel_id=0";

// The event that the query string above gives once "&event_id=849" is added. distrib_id, type_id,
// tag and ext_info are left unset, so a case that expects one of them must assign it, and a parser
// that invents one fails the comparison.
Event Base(int stand = 0) {
  Event e;
  e.stand = stand;
  e.build_id = 1442;
  e.revision_id = 44844;
  e.user_id = 123;
  e.user_id2 = 456;
  e.channel_id = 0;
  e.event_id = 849;
  return e;
}

// The whole event is compared, not just the field a case is about, so a value that leaks into a
// neighbouring field is caught as well.
struct Valid {
  std::string target;
  Event expected;
};

// Each block changes one Event step by step and stores a copy per case, so a later case keeps what
// earlier ones in its block set. In the block with distrib_id, for example, the INT32_MAX case
// still has the type_id of 0 from the case before it. Mind this when inserting or reordering
// cases.
std::vector<Valid> ValidCases() {
  std::vector<Valid> cases;
  const std::string b = kBase0;
  // The example of the event format, exactly.
  cases.push_back(
      {"/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=123&user_id2=456"
       "&channel_id=0&event_id=849",
       Base()});
  {
    // The path and the stand field go together: /stat.php takes stand=0 and /qzstat/stat.php takes
    // stand=1. The crossed pairs are among the refusals further down.
    Event e = Base(1);
    cases.push_back(
        {"/qzstat/stat.php?stand=1&build_id=1442&revision_id=44844&user_id=123"
         "&user_id2=456&channel_id=0&event_id=849",
         e});
  }
  {
    Event e = Base();
    e.event_id = 851;
    e.tag = 2;
    cases.push_back({b + "&event_id=851&tag=2", e});
    // The 32-bit maximum, then the 64-bit one: a parser that kept the tag in 32 bits would pass
    // the first and fail the second.
    e.tag = 4294967295u;
    cases.push_back({b + "&event_id=851&tag=4294967295", e});
    e.tag = 18446744073709551615u;
    cases.push_back({b + "&event_id=851&tag=18446744073709551615", e});
  }
  {
    Event e = Base();
    e.distrib_id = 7;
    e.type_id = 3;
    cases.push_back({b + "&distrib_id=7&type_id=3&event_id=849", e});
    // distrib_id is a signed 32-bit value that travels sign-extended to 64 bits and printed as
    // unsigned. So -1 is sent as 2^64 - 1 = 18446744073709551615, and INT32_MIN as 2^64 - 2^31 =
    // 18446744071562067968. Positive values look the same either way.
    e.distrib_id = -1;
    e.type_id = 255;
    cases.push_back({b + "&distrib_id=18446744073709551615&type_id=255&event_id=849", e});
    e.distrib_id = INT32_MIN;
    e.type_id = 0;
    cases.push_back({b + "&distrib_id=18446744071562067968&type_id=0&event_id=849", e});
    e.distrib_id = INT32_MAX;
    cases.push_back({b + "&distrib_id=2147483647&type_id=0&event_id=849", e});
  }
  {
    Event e = Base();
    // Unlike distrib_id, a negative event_id is sent with a plain minus sign.
    e.event_id = -5;
    cases.push_back({b + "&event_id=-5", e});
    e.event_id = INT32_MIN;
    cases.push_back({b + "&event_id=-2147483648", e});
  }
  {
    Event e = Base();
    // The query is split at "&" and "=" before escapes are decoded. Decoding first would turn
    // %26c%3Dd into a separate field named c.
    e.ext_info = "a b&c=d";
    cases.push_back({b + "&event_id=849&ext_info=a%20b%26c%3Dd", e});
    e.ext_info = "\xC3\xBC";  // U+00FC
    cases.push_back({b + "&event_id=849&ext_info=%C3%BC", e});
    // The same two bytes as in the case before, since hex case means nothing in a C++ literal;
    // what differs is the lower-case %c3%bc in the target.
    e.ext_info = "\xc3\xbc";
    cases.push_back({b + "&event_id=849&ext_info=%c3%bc", e});  // either case of hex
    // What the launcher's encoder leaves unescaped.
    e.ext_info =
        "-._~\"\\^`{|}\x7F"
        "Az09";
    // The literal is broken after \x7F because a C++ hex escape takes in every hex digit that
    // follows it, and the "A" would become part of the byte's value.
    cases.push_back({b + "&event_id=849&ext_info=-._~\"\\^`{|}\x7F"
                         "Az09",
                     e});
    e.ext_info = "+A";  // escapes of bytes it would not escape decode the same
    cases.push_back({b + "&event_id=849&ext_info=%2B%41", e});
    // 2048 bytes is the longest text accepted. The limit applies to decoded bytes: the refusals
    // include 1024 plain characters and 1025 escapes, 2049 bytes in all.
    e.ext_info = std::string(2048, 'x');
    cases.push_back({b + "&event_id=849&ext_info=" + std::string(2048, 'x'), e});
    e.ext_info = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
    cases.push_back({b + "&event_id=849&ext_info=%F0%9F%98%80", e});
  }
  {
    // Any order; extreme values of every number.
    Event e = Base(1);
    // Each required number sits at an end of its range, and stand comes last in the query, so its
    // check against the path can't rely on having read it first.
    e.build_id = 4294967295u;
    e.revision_id = 0;
    e.user_id = 18446744073709551615u;
    e.user_id2 = 0;
    e.channel_id = 4294967295u;
    e.event_id = INT32_MAX;
    cases.push_back(
        {"/qzstat/stat.php?event_id=2147483647&user_id2=0&channel_id=4294967295"
         "&user_id=18446744073709551615&revision_id=0&build_id=4294967295&stand=1",
         e});
    // The absolute form of the request target.
    cases.push_back(
        {"http://stats.example:8080/qzstat/stat.php?event_id=2147483647&user_id2=0"
         "&channel_id=4294967295&user_id=18446744073709551615&revision_id=0"
         "&build_id=4294967295&stand=1",
         e});
    // The scheme matches in any case, and the colons inside a bracketed IPv6 host are not taken
    // for a port. The path stays case-sensitive: /STAT.PHP is a 404.
    cases.push_back(
        {"HTTP://[::1]/qzstat/stat.php?event_id=2147483647&user_id2=0"
         "&channel_id=4294967295&user_id=18446744073709551615&revision_id=0"
         "&build_id=4294967295&stand=1",
         e});
  }
  return cases;
}

TEST(CollectorEventTest, ValidTargetsGiveTheirEvent) {
  for (const Valid& c : ValidCases()) {
    const auto parsed = ParseEventTarget(c.target);
    const auto* refusal = std::get_if<Refusal>(&parsed);
    // ASSERT rather than EXPECT, because std::get<Event> on the next line throws if the variant
    // holds a Refusal. The message may dereference refusal, since it is only evaluated when the
    // pointer is not null.
    ASSERT_EQ(refusal, nullptr) << c.target << ": " << refusal->reason;
    EXPECT_EQ(std::get<Event>(parsed), c.expected) << c.target;
  }
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// reason_part is searched for as a substring, so the wording around it can change without touching
// the table.
struct Invalid {
  std::string target;
  int status;
  std::string reason_part;  // a piece of the reason that names the fault
};

TEST(CollectorEventTest, InvalidTargetsAreRefused) {
  const std::string b = kBase0;
  // A path that is not one of the two gives 404 before any field is looked at:
  // "/stat.php/?stand=0" also lacks fields, yet is "not found". Other faults give 400. Numbers
  // have one spelling, so leading zeros, "-0", "+5" and escaped digits such as %31 are refused.
  // For distrib_id the valid wire values form two ranges, 1 to 2147483647 and 18446744071562067968
  // upwards; the cases lie one step outside each.
  const std::vector<Invalid> cases = {
      {"/stat.php", 400, "missing field stand"},
      {"/stat.php?", 400, "missing field stand"},
      {b, 400, "missing field event_id"},
      {"/stat.php?stand=0&revision_id=44844&user_id=123&user_id2=456&channel_id=0&event_id=1", 400,
       "missing field build_id"},
      {b + "&event_id=849&event_id=849", 400, "event_id: given twice"},
      {b + "&event_id=849&stand=0", 400, "stand: given twice"},
      {b + "&event_id=849&tag=1&tag=1", 400, "tag: given twice"},
      {b + "&event_id=0849", 400, "event_id"},
      {b + "&event_id=-0", 400, "event_id"},
      {b + "&event_id=+5", 400, "event_id"},
      {b + "&event_id=2147483648", 400, "event_id"},
      {b + "&event_id=-2147483649", 400, "event_id"},
      {b + "&event_id=", 400, "event_id"},
      {"/stat.php?stand=0&build_id=01442&revision_id=44844&user_id=123&user_id2=456&channel_id=0"
       "&event_id=849",
       400, "build_id"},
      {"/stat.php?stand=0&build_id=4294967296&revision_id=44844&user_id=123&user_id2=456"
       "&channel_id=0&event_id=849",
       400, "build_id"},
      {"/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=18446744073709551616"
       "&user_id2=456&channel_id=0&event_id=849",
       400, "user_id"},
      {"/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=123&user_id2=99999999999999999999"
       "&channel_id=0&event_id=849",
       400, "user_id2"},
      {"/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=123&user_id2="
       "000000000000000000001"
       "&channel_id=0&event_id=849",
       400, "user_id2"},
      {"/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=12a&user_id2=456&channel_id=0"
       "&event_id=849",
       400, "user_id"},
      {"/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=-1&user_id2=456&channel_id=0"
       "&event_id=849",
       400, "user_id"},
      {"/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=%31&user_id2=456&channel_id=0"
       "&event_id=849",
       400, "user_id"},
      {b + "&event_id=849&tag=18446744073709551616", 400, "tag"},
      {b + "&event_id=849&tag=00", 400, "tag"},
      {b + "&distrib_id=7&event_id=849", 400, "distrib_id and type_id"},
      {b + "&type_id=3&event_id=849", 400, "distrib_id and type_id"},
      {b + "&distrib_id=7&type_id=256&event_id=849", 400, "type_id"},
      {b + "&distrib_id=2147483648&type_id=1&event_id=849", 400, "distrib_id"},
      {b + "&distrib_id=18446744071562067967&type_id=1&event_id=849", 400, "distrib_id"},
      {"/stat.php?stand=1&build_id=1442&revision_id=44844&user_id=123&user_id2=456&channel_id=0"
       "&event_id=849",
       400, "stand does not match the path"},
      {"/qzstat/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=123&user_id2=456"
       "&channel_id=0&event_id=849",
       400, "stand does not match the path"},
      {b + "&event_id=849&ext_info=%", 400, "percent-escape"},
      {b + "&event_id=849&ext_info=%4", 400, "percent-escape"},
      {b + "&event_id=849&ext_info=%G0", 400, "percent-escape"},
      {b + "&event_id=849&ext_info=%C3", 400, "UTF-8"},           // truncated sequence
      {b + "&event_id=849&ext_info=%C0%AF", 400, "UTF-8"},        // overlong
      {b + "&event_id=849&ext_info=%ED%A0%80", 400, "UTF-8"},     // surrogate
      {b + "&event_id=849&ext_info=%F4%90%80%80", 400, "UTF-8"},  // above U+10FFFF
      {b + "&event_id=849&ext_info=%FF", 400, "UTF-8"},
      {b + "&event_id=849&ext_info=" + std::string(2049, 'x'), 400, "2048"},
      // 2049 bytes once decoded, from escapes.
      {b + "&event_id=849&ext_info=" + std::string(1024, 'x') + Repeat("%41", 1025), 400, "2048"},
      {b + "&event_id=849&ext_info=a%00b", 400, "NUL"},
      {b + "&event_id=849&color=red", 400, "unknown field"},
      {b + "&event_id=849&", 400, "empty field"},
      {b + "&&event_id=849", 400, "empty field"},
      {b + "&event_id", 400, "without a value"},
      // Values that the launcher leaves out rather than send.
      {b + "&event_id=851&tag=0", 400, "tag: 0"},
      {b + "&distrib_id=0&type_id=5&event_id=849", 400, "distrib_id: 0"},
      {b + "&distrib_id=0&type_id=0&event_id=849", 400, "distrib_id: 0"},
      {b + "&event_id=849&ext_info=", 400, "ext_info: empty"},
      // Raw bytes in ext_info that the launcher percent-encodes.
      {b + "&event_id=849&ext_info=a#b", 400, "\"#\" (byte 0x23) is not percent-encoded"},
      {b + "&event_id=849&ext_info=a=b", 400, "\"=\" (byte 0x3D)"},
      {b + "&event_id=849&ext_info=a+b", 400, "\"+\" (byte 0x2B)"},
      {b + "&event_id=849&ext_info=a?b", 400, "\"?\" (byte 0x3F)"},
      {b + "&event_id=849&ext_info=%C3\xBC", 400, "byte 0xBC is not percent-encoded"},
      {b + "&event_id=849&ext_info=\xC3\xBC", 400, "byte 0xC3"},
      {b + "&event_id=849&ext_info=a\tb", 400, "byte 0x09"},
      {b + "&event_id=849&ext_info=a b", 400, "byte 0x20"},
      // Absolute form: the host ends at the first "/", "?" or "#".
      {"http://evil?a=/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=123"
       "&user_id2=456&channel_id=0&event_id=849",
       404, "not found"},
      {"http://evil#/stat.php?stand=0&build_id=1442&revision_id=44844&user_id=123"
       "&user_id2=456&channel_id=0&event_id=849",
       404, "not found"},
      {"http://evil", 404, "not found"},
      {"http:///stat.php?stand=0", 400, "without a host"},
      {"/stat.php#x?stand=0&build_id=1442&revision_id=44844&user_id=123&user_id2=456"
       "&channel_id=0&event_id=849",
       404, "not found"},
      {"/stat.php/?stand=0", 404, "not found"},
      {"/STAT.PHP?stand=0", 404, "not found"},
      {"/qzstat/stat.php2", 404, "not found"},
      {"/", 404, "not found"},
      {"*", 400, "not a path"},
      {"", 400, "not a path"},
  };
  for (const Invalid& c : cases) {
    const auto parsed = ParseEventTarget(c.target);
    const auto* refusal = std::get_if<Refusal>(&parsed);
    // The lines below dereference refusal, so the test must stop here if the target was accepted.
    // Targets are cut to 200 characters in messages because some run past 2048.
    ASSERT_NE(refusal, nullptr) << c.target.substr(0, 200);
    EXPECT_EQ(refusal->status, c.status) << c.target.substr(0, 200);
    EXPECT_NE(refusal->reason.find(c.reason_part), std::string::npos)
        << c.target.substr(0, 200) << ": " << refusal->reason;
    // A reason has to stay on one line.
    EXPECT_EQ(refusal->reason.find('\n'), std::string::npos);
  }
}

// The launcher's statistics module builds the URL; the collector reads back
// exactly what it was given.
class LauncherBackend : public TStatBackend {
 public:
  // The ids that the statistics module puts into the URL, as decimal text. The largest 64-bit
  // value shows that no step on the way narrows it or passes it through a floating-point number.
  std::u16string UserId() override { return u"18446744073709551615"; }
  std::u16string UserId2() override { return u"1"; }
  // Reports failure without sending, so this backend makes no network request.
  bool Send(const std::u16string&, const std::string&) override { return false; }
};

TEST(CollectorEventTest, LauncherUrlsParseBack) {
  LauncherBackend backend;
  // SetStatBackend returns the backend it replaces. It is kept so that the last line of the test
  // can put it back, as the new one is a local variable here.
  TStatBackend* previous = SetStatBackend(&backend);
  // Every ASCII character (but NUL, which no store keeps) and some beyond.
  std::u16string ext = u"a b&c=d \u00fc\t%+/\U0001F600\u20AC";
  for (char16_t c = 1; c < 0x80; ++c) {
    ext += c;
  }
  for (const bool stand : {false, true}) {
    // A negative distribution makes the launcher's sign-extended form and the parser's reading of
    // it meet; both sides must agree on that encoding.
    SetStatParams(-1, 200, stand);
    const std::u16string url = BuildStatEventUrl(851, 18446744073709551615u, ext);
    // Copying each char16_t into a char loses nothing as long as the URL is pure ASCII, which
    // holds because the encoder escapes everything beyond it. The parser would refuse raw high
    // bytes anyway.
    std::string target(url.begin(), url.end());
    target = target.substr(target.find('/', 7));  // the origin form, as sent
    const auto parsed = ParseEventTarget(target);
    ASSERT_TRUE(std::holds_alternative<Event>(parsed))
        << target << ": " << std::get<Refusal>(parsed).reason;
    const Event& e = std::get<Event>(parsed);
    EXPECT_EQ(e.stand, stand ? 1 : 0);
    // The test passes in no build, revision or channel. These values come from the statistics
    // module itself, so a change there must be followed here.
    EXPECT_EQ(e.build_id, 1442u);
    EXPECT_EQ(e.revision_id, 44844u);
    EXPECT_EQ(e.user_id, 18446744073709551615u);
    EXPECT_EQ(e.user_id2, 1u);
    EXPECT_EQ(e.channel_id, 0u);
    EXPECT_EQ(e.distrib_id, -1);
    EXPECT_EQ(e.type_id, 200);
    EXPECT_EQ(e.event_id, 851);
    EXPECT_EQ(e.tag, 18446744073709551615u);
    EXPECT_EQ(e.ext_info, Utf16ToUtf8(ext));
  }
  // What the launcher itself sends: no distribution, no text, a tag of 0
  // left out.
  SetStatParams(0, 5, false);
  for (const std::uint64_t tag : {std::uint64_t{0}, std::uint64_t{740}}) {
    const std::u16string url = BuildStatEventUrl(851, tag, u"");
    const std::string target(url.begin(), url.end());  // the absolute form
    const auto parsed = ParseEventTarget(target);
    ASSERT_TRUE(std::holds_alternative<Event>(parsed))
        << target << ": " << std::get<Refusal>(parsed).reason;
    const Event& e = std::get<Event>(parsed);
    EXPECT_EQ(e.distrib_id, std::nullopt);
    // Type 5 was set above but is not sent: with a distribution of 0 the launcher drops both
    // fields, and the parser refuses either one without the other.
    EXPECT_EQ(e.type_id, std::nullopt);
    EXPECT_EQ(e.tag, tag ? std::optional<std::uint64_t>(tag) : std::nullopt);
    EXPECT_EQ(e.ext_info, std::nullopt);
  }
  // The parameters are global to the module, so they are reset for whatever test runs next.
  SetStatParams(0, 0, false);
  SetStatBackend(previous);
}

TEST(CollectorEventTest, ExportLineFormat) {
  ReceivedEvent r;
  r.event = Base(1);
  // 64-bit fields (user_id, user_id2, tag) are written as JSON strings, because many readers keep
  // numbers as doubles, which are exact only up to 2^53. The 32-bit fields stay plain numbers, and
  // an absent field is written as null rather than left out.
  r.event.user_id = 18446744073709551615u;
  r.event.distrib_id = -1;
  r.event.type_id = 3;
  r.event.ext_info = "q\"\\\n\x01 \xC3\xBC";
  r.received_at_us = 1700000000123456;  // 2023-11-14T22:13:20.123456Z
  EXPECT_EQ(ExportJsonLine(r),
            "{\"stand\":1,\"build_id\":1442,\"revision_id\":44844,"
            "\"user_id\":\"18446744073709551615\",\"user_id2\":\"456\",\"channel_id\":0,"
            "\"distrib_id\":-1,\"type_id\":3,\"event_id\":849,\"tag\":null,"
            "\"ext_info\":\"q\\\"\\\\\\u000a\\u0001 \xC3\xBC\","
            "\"received_at\":\"2023-11-14T22:13:20.123456Z\"}");
  r.event = Base();
  r.event.tag = 5;
  // The epoch itself still gets all six fraction digits, so timestamps have a fixed width.
  r.received_at_us = 0;
  EXPECT_EQ(ExportJsonLine(r),
            "{\"stand\":0,\"build_id\":1442,\"revision_id\":44844,\"user_id\":\"123\","
            "\"user_id2\":\"456\",\"channel_id\":0,\"distrib_id\":null,\"type_id\":null,"
            "\"event_id\":849,\"tag\":\"5\",\"ext_info\":null,"
            "\"received_at\":\"1970-01-01T00:00:00.000000Z\"}");
}

// Printed raw, ESC [31m would recolour the terminal, and U+202E shows the text after it right to
// left, so that "abc", U+202E and "fdp.exe" would look like "abcexe.pdf".
TEST(CollectorEventTest, ExportEscapesWhatATerminalActsOn) {
  // Every control and bidirectional character as \uXXXX; other text as it is.
  struct Case {
    const char* ext_info;
    const char* json;
  } cases[] = {
      {"\x1b[31m", "\\u001b[31m"},
      {"a\x7f", "a\\u007f"},
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\\u0080\\u009b\\u009f\xC2\xA0"},  // C1; NBSP is text
      {"\xD8\x9C", "\\u061c"},
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u200e\\u200f"},
      {"abc\xE2\x80\xAE"
       "fdp.exe",
       "abc\\u202efdp.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xE2\x80\x8D\xE2\x81\xA0\xF0\x9F\x98\x80", "\xE2\x80\x8D\xE2\x81\xA0\xF0\x9F\x98\x80"},
      {"\xFF"
       "a\xC2",
       "\\ufffda\\ufffd"},  // not UTF-8: never a raw byte
  };
  for (const auto& c : cases) {
    ReceivedEvent r;
    r.event = Base();
    r.event.ext_info = c.ext_info;
    const std::string line = ExportJsonLine(r);
    // Both quotes are part of the wanted text, so extra characters before or after the escaped
    // value fail the search.
    const std::string want = std::string("\"ext_info\":\"") + c.json + "\"";
    EXPECT_NE(line.find(want), std::string::npos) << line;
  }
}

// import reads export's lines back: every value at its bounds, every escape
// export writes, and JSON's other forms of the same text.
TEST(CollectorEventTest, ExportLinesReadBackAsTheirEvents) {
  std::vector<ReceivedEvent> events;
  // The texts are all valid UTF-8, since export replaces bad bytes with U+FFFD and such a text
  // could not come back equal. The empty string must return as an empty string, distinct from the
  // null of an absent field.
  for (const char* text : {"q\"\\\n\x01 \xC3\xBC", "\x1b[31m\xC2\x9B\xE2\x80\xAE\xE2\x80\xA8",
                           "\xF0\x9F\x98\x80", ""}) {
    ReceivedEvent r{Base(1), 253402300799999999};  // 9999-12-31T23:59:59.999999Z
    r.event.ext_info = text;
    events.push_back(r);
  }
  ReceivedEvent bounds{Base(), 0};
  bounds.event.build_id = bounds.event.revision_id = bounds.event.channel_id = 4294967295u;
  bounds.event.user_id = bounds.event.user_id2 = 18446744073709551615u;
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would not give
  // an int constant.
  bounds.event.distrib_id = -2147483647 - 1;
  bounds.event.type_id = 255;
  bounds.event.event_id = -2147483647 - 1;
  // A request with tag=0 is refused, but an export line can carry "0", and it must not be read
  // back as null.
  bounds.event.tag = 0;
  events.push_back(bounds);
  for (const ReceivedEvent& r : events) {
    std::string why;
    const auto back = ParseExportJsonLine(ExportJsonLine(r), why);
    ASSERT_TRUE(back) << ExportJsonLine(r) << ": " << why;
    EXPECT_EQ(back->event, r.event);
    EXPECT_EQ(back->received_at_us, r.received_at_us);
  }
  std::string why;
  std::string line = ExportJsonLine(events[0]);
  const auto at = line.find("\"ext_info\"");
  line.replace(at, line.find(",\"received_at\"") - at, " \"ext_info\" : \"\\ud83d\\ude00\\/\\t\" ");
  const auto other = ParseExportJsonLine(line, why);
  ASSERT_TRUE(other) << why;
  EXPECT_EQ(other->event.ext_info, "\xF0\x9F\x98\x80/\t");
}

TEST(CollectorEventTest, RollupGroupsByDayAndCountsMachinesOnce) {
  std::vector<ReceivedEvent> events;
  const std::int64_t day = 86400LL * 1000000;
  const std::int64_t t = 1700000000000000;  // 2023-11-14
  for (const auto& [at, machine, tag] :
       std::vector<std::tuple<std::int64_t, std::uint64_t, std::optional<std::uint64_t>>>{
           {t, 1, std::nullopt},
           {t + 1, 1, std::nullopt},
           {t + 2, 2, std::nullopt},
           {t + day, 1, std::nullopt},
           {t, 1, 7},
           {t, 18446744073709551615u, 18446744073709551615u}}) {
    ReceivedEvent r{Base(), at};
    // The machine is identified by user_id2. user_id stays 123 in every event, so grouping by it
    // would count one machine where two are expected.
    r.event.user_id2 = machine;
    r.event.tag = tag;
    events.push_back(r);
  }
  const Rollup rollup = MakeRollup(events);
  // The last element is the tag, with 0 for an event that has none.
  const RollupKey k14{"2023-11-14", 0, 1442, 44844, 849, 0};
  const RollupKey k15{"2023-11-15", 0, 1442, 44844, 849, 0};
  const RollupKey k14tag{"2023-11-14", 0, 1442, 44844, 849, 7};
  // Keys hold the tag as a signed 64-bit number, so 2^64 - 1 keeps its bits and reads as -1. The
  // machine ids below are converted the same way.
  const RollupKey k14max{"2023-11-14", 0, 1442, 44844, 849, -1};
  EXPECT_EQ(rollup.counts,
            (std::map<RollupKey, std::int64_t>{{k14, 3}, {k15, 1}, {k14tag, 1}, {k14max, 1}}));
  // Three events fall under k14 but only two machines do: machine 1 sent two of them and is held
  // once, because this is a set of key and machine pairs.
  EXPECT_EQ(rollup.machines, (std::set<std::pair<RollupKey, std::int64_t>>{
                                 {k14, 1}, {k14, 2}, {k15, 1}, {k14tag, 1}, {k14max, -1}}));
  // The same groups by hour (hours since the epoch): 22:00 on the 14th, and
  // the same hour a day later.
  EXPECT_EQ(rollup.hourly,
            (std::map<HourKey, std::int64_t>{{{472222, 0, 1442, 44844, 849, 0}, 3},
                                             {{472222, 0, 1442, 44844, 849, 7}, 1},
                                             {{472222, 0, 1442, 44844, 849, -1}, 1},
                                             {{472246, 0, 1442, 44844, 849, 0}, 1}}));
  // Hours round down: the last microsecond before a boundary belongs to the earlier hour, and the
  // boundary itself starts the next.
  EXPECT_EQ(UtcHour(472223LL * 3600000000 - 1), 472222);
  EXPECT_EQ(UtcHour(472223LL * 3600000000), 472223);
}

}  // namespace
}  // namespace tarnwick::collector
