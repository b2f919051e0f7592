/*
 * Checks the exact text of statistics URLs by running the builder and sender against a recording
 * backend, so identifiers are fixed strings and a send ends in a list instead of going out. The
 * backend pointer and the parameters are module state that outlives a test, so the fixture sets
 * both before each test and resets them afterwards. The percent encoder depends on its arguments
 * alone and is tested without the fixture.
 */
#include "stat/mini_stat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

// EXPECT_LT does not stop the loop, so a non-ASCII unit fails the test but is still appended, cut
// to one byte.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    EXPECT_LT(c, 0x80) << "non-ASCII in URL";
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Records what the module asks for and sends.
class FakeBackend : public TStatBackend {
 public:
  std::u16string UserId() override {
    calls.push_back("user_id");
    return u"123";
  }
  std::u16string UserId2() override {
    calls.push_back("user_id2");
    return u"456";
  }
  bool Send(const std::u16string& url, const std::string& body) override {
    calls.push_back("send");
    urls.push_back(Narrow(url));
    bodies.push_back(body);
    return false;
  }
  // Shared by all three overrides, which is what lets a test check the order between identifier
  // requests and sends.
  std::vector<std::string> calls;
  std::vector<std::string> urls;
  std::vector<std::string> bodies;
};

class MiniStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetStatBackend(&fake_);
    SetStatParams(0, 0, false);
  }
  void TearDown() override {
    // Has to happen before fake_ is destroyed with the fixture, or the module would keep a pointer
    // to a dead object.
    SetStatBackend(previous_);
    SetStatParams(0, 0, false);
  }
  std::string Url(int32_t event_id, uint64_t tag = 0, const std::u16string& ext = u"") {
    return Narrow(BuildStatEventUrl(event_id, tag, ext));
  }

  FakeBackend fake_;
  TStatBackend* previous_ = nullptr;
};

// The part that follows the stand field in each URL built here. channel_id stays 0 even in the
// cases that set a distribution id.
constexpr char kCommon[] = "&build_id=1442&revision_id=44844&user_id=123&user_id2=456&channel_id=0";

TEST_F(MiniStatTest, SendStatEventHandsTheUrlWithAnEmptyBodyToTheSender) {
  SendStatEvent(849, 0, u"");
  ASSERT_EQ(fake_.urls.size(), 1u);
  EXPECT_EQ(fake_.urls[0],
            "http://127.0.0.1:38490/stat.php?stand=0&build_id=1442&revision_id=44844"
            "&user_id=123&user_id2=456&channel_id=0&event_id=849");
  EXPECT_EQ(fake_.bodies[0], "");
  // The identifiers are asked for in order, all before anything is sent.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"user_id", "user_id2", "send"}));
}

TEST_F(MiniStatTest, StandFlagChoosesTheBaseUrl) {
  EXPECT_EQ(Narrow(StatBaseUrl(false)), "http://127.0.0.1:38490/stat.php?stand=0");
  EXPECT_EQ(Narrow(StatBaseUrl(true)), "http://127.0.0.1:38510/qzstat/stat.php?stand=1");

  SetStatParams(0, 0, true);
  SendStatEvent(851, 2, u"");
  ASSERT_EQ(fake_.urls.size(), 1u);
  EXPECT_EQ(fake_.urls[0], std::string("http://127.0.0.1:38510/qzstat/stat.php?stand=1") + kCommon +
                               "&event_id=851&tag=2");
}

TEST_F(MiniStatTest, DistributionFieldsFollowTheChannelOnlyWhenDistribIdIsSet) {
  struct Case {
    int32_t distrib_id;
    uint8_t type_id;
    std::string tail;
  };
  // A zero distrib_id drops type_id too, even when that is 5. Negative ids are widened with their
  // sign and printed unsigned: INT32_MIN becomes 2^64 - 2^31, which is 18446744071562067968.
  const Case cases[] = {
      {0, 5, ""},
      {7, 3, "&distrib_id=7&type_id=3"},
      {-1, 255, "&distrib_id=18446744073709551615&type_id=255"},
      {INT32_MIN, 0, "&distrib_id=18446744071562067968&type_id=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distrib_id);
    SetStatParams(c.distrib_id, c.type_id, false);
    EXPECT_EQ(Narrow(BuildStatQuery()), kCommon + c.tail);
    // The parentheses make kCommon + c.tail a std::string first; without them two character
    // pointers would be added, which does not compile.
    EXPECT_EQ(Url(849),
              "http://127.0.0.1:38490/stat.php?stand=0" + (kCommon + c.tail) + "&event_id=849");
  }
}

TEST_F(MiniStatTest, EventTagAndExtInfoFields) {
  struct Case {
    int32_t event_id;
    uint64_t tag;
    std::u16string ext;
    std::string tail;
  };
  // A zero tag and an empty ext are left out completely. The event id prints as signed, the tag as
  // unsigned 64-bit. The ext text is turned into UTF-8 before escaping, so U+00FC becomes the
  // bytes C3 BC and then %C3%BC.
  const Case cases[] = {
      {849, 0, u"", "&event_id=849"},
      {851, 2, u"", "&event_id=851&tag=2"},
      {851, 4294967295u, u"", "&event_id=851&tag=4294967295"},
      {851, UINT64_MAX, u"", "&event_id=851&tag=18446744073709551615"},
      {-5, 0, u"", "&event_id=-5"},
      {INT32_MIN, 0, u"", "&event_id=-2147483648"},
      {1, 0, u"a b&c=d", "&event_id=1&ext_info=a%20b%26c%3Dd"},
      {1, 3, u"\u00FC", "&event_id=1&tag=3&ext_info=%C3%BC"},
      {1, 0, u"\t\n%+/", "&event_id=1&ext_info=%09%0A%25%2B%2F"},
      // Three- and four-byte forms; an unpaired surrogate becomes U+FFFD.
      {1, 0, u"\u20AC\U0001F600", "&event_id=1&ext_info=%E2%82%AC%F0%9F%98%80"},
      {1, 0, std::u16string(1, u'\xD800') + u"x", "&event_id=1&ext_info=%EF%BF%BDx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(Url(c.event_id, c.tag, c.ext),
              "http://127.0.0.1:38490/stat.php?stand=0" + (kCommon + c.tail));
  }
}

TEST(PercentEncode, EscapesReservedControlAndHighBytesOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 5 keeps the leading zero byte, which would otherwise end the string at
  // once. The last row holds the punctuation that passes unescaped, with 0x7F among it.
  const Case cases[] = {
      {"", ""},
      {" !#$%&'()*+,/:;<=>?@[]",
       "%20%21%23%24%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5D"},
      {std::string("\x00\x01\x09\x0A\x1F", 5), "%00%01%09%0A%1F"},
      {"\x80\xC3\xBC\xFF", "%80%C3%BC%FF"},
      {"azAZ09-._~\"\\^`{|}\x7F", "azAZ09-._~\"\\^`{|}\x7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEncode(c.in), c.out);
  }

  // Every byte: escaped exactly for the 22 reserved characters, controls,
  // space and bytes above 0x7F; the output grows by 2 per escape.
  const std::string reserved = " !#$%&'()*+,/:;<=>?@[]";
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const bool escaped =
        b <= 0x20 || b >= 0x80 || reserved.find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(UrlEncode(in).size(), escaped ? 3u : 1u) << b;
  }
}

TEST(PercentEncode, UsesTheGivenSet) {
  TByteSet set{};
  // One bit per byte value: 'a' is 97, so this sets bit 1 of byte 12. The space is escaped
  // although its bit is clear, while '&' passes, so the set governs printable characters but not
  // the space.
  set['a' >> 3] |= 1 << ('a' & 7);
  EXPECT_EQ(PercentEncode("abc &", set), "%61bc%20&");
}

}  // namespace
}  // namespace tarnwick
