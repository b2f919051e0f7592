// The small rules that every part of the collector shares: decimals and
// percent-decoding (text.h), and the listen-address grammar (listen.h). Days
// and JSON strings are tested where the report and the export use them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "collector/listen.h"
#include "collector/text.h"

namespace tarnwick::collector {
namespace {

TEST(CollectorRulesTest, UnsignedDecimals) {
  constexpr std::uint64_t kMax = ~0ULL;
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> alone;  // leading zeros refused
    std::optional<std::uint64_t> field;  // leading zeros taken
  } cases[] = {
      {"0", kMax, 0, 0},
      {"42", 42, 42, 42},
      {"43", 42, std::nullopt, std::nullopt},
      {"007", kMax, std::nullopt, 7},
      {"00", kMax, std::nullopt, 0},
      {"18446744073709551615", kMax, kMax, kMax},
      {"18446744073709551616", kMax, std::nullopt, std::nullopt},
      {"000000000000000000001", kMax, std::nullopt, std::nullopt},  // 21 digits
      {"", kMax, std::nullopt, std::nullopt},
      {"+1", kMax, std::nullopt, std::nullopt},
      {"-1", kMax, std::nullopt, std::nullopt},
      {" 1", kMax, std::nullopt, std::nullopt},
      {"1x", kMax, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseUnsigned(c.text, c.max), c.alone) << c.text;
    EXPECT_EQ(ParseUnsigned(c.text, c.max, LeadingZeros::kTaken), c.field) << c.text;
  }
}

TEST(CollectorRulesTest, PercentDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> itself;  // "+" is itself
    std::optional<std::string> space;   // "+" is a space
  } cases[] = {
      {"a%2Bb+c", "a+b+c", "a+b c"},
      {"%e2%80%a8%C3%BC", "\xE2\x80\xA8\xC3\xBC", "\xE2\x80\xA8\xC3\xBC"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"", "", ""},
      {"%", std::nullopt, std::nullopt},
      {"a%2", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%+1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.text), c.itself) << c.text;
    EXPECT_EQ(PercentDecode(c.text, Plus::kSpace), c.space) << c.text;
  }
}

TEST(CollectorRulesTest, ListenAddresses) {
  struct Case {
    const char* text;
    std::optional<std::string> host;  // "-": a fault, as `fault` says
    std::uint16_t port;
    ListenFault fault;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, {}},
      {"[::1]:0", "::1", 0, {}},
      {"::1:65535", "::1", 65535, {}},  // without brackets, the port follows the last ":"
      {"8080", std::nullopt, 8080, {}},
      {":80", "", 80, {}},            // an empty host: not an IP address, said later
      {"nohost:1", "nohost", 1, {}},  // likewise
      {"[::1]80", "-", 0, ListenFault::kBrackets},
      {"[::1]", "-", 0, ListenFault::kBrackets},
      {"127.0.0.1:65536", "-", 0, ListenFault::kPort},
      {"127.0.0.1:080", "-", 0, ListenFault::kPort},
      {"127.0.0.1:", "-", 0, ListenFault::kPort},
      {"127.0.0.1:+80", "-", 0, ListenFault::kPort},
      {"[::1]:8o", "-", 0, ListenFault::kPort},
      {"", "-", 0, ListenFault::kPort},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseListenAddress(c.text);
    if (c.host == "-") {
      ASSERT_TRUE(std::holds_alternative<ListenFault>(parsed)) << c.text;
      EXPECT_EQ(std::get<ListenFault>(parsed), c.fault) << c.text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ListenAddress>(parsed)) << c.text;
    EXPECT_EQ(std::get<ListenAddress>(parsed).host, c.host) << c.text;
    EXPECT_EQ(std::get<ListenAddress>(parsed).port, c.port) << c.text;
  }
  EXPECT_EQ(HostPortText("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(HostPortText("fe80::1%eth0", 443), "[fe80::1%eth0]:443");
}

}  // namespace
}  // namespace tarnwick::collector
