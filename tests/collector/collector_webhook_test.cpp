// The webhook URL (collector/alert_service.h, ParseWebhookUrl): http and
// https, their default ports, and the URLs refused without quoting them.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "collector/alert_service.h"

namespace tarnwick::collector::alerts {
namespace {

TEST(WebhookUrlTest, HttpAndHttps) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
  };
  const Case cases[] = {
      {"https://hooks.example.internal/services/T0/B0/tok", true, "hooks.example.internal", "443",
       "/services/T0/B0/tok", "hooks.example.internal"},
      {"https://hooks.example.internal:8443", true, "hooks.example.internal", "8443", "/",
       "hooks.example.internal:8443"},
      {"https://[::1]/hook?tok#frag", true, "::1", "443", "/hook?tok", "[::1]"},
      {"http://127.0.0.1/hook", false, "127.0.0.1", "80", "/hook", "127.0.0.1"},
      {"http://[::1]:8080/", false, "::1", "8080", "/", "[::1]:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = ParseWebhookUrl(c.url);
    ASSERT_TRUE(std::holds_alternative<WebhookUrl>(parsed)) << std::get<std::string>(parsed);
    const WebhookUrl& u = std::get<WebhookUrl>(parsed);
    EXPECT_EQ(u.tls, c.tls);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.target, c.target);
    EXPECT_EQ(u.host_header, c.host_header);
  }
}

TEST(WebhookUrlTest, RefusedWithoutQuotingTheUrl) {
  const char* refused[] = {
      "ftp://tok.example/", "HTTPS://tok.example/", "https://", "https:///tok",
      "https://user:tok@example/", "https://tok.example:99999/", "https://[::1/tok",
      "https://tok.example?x",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    const auto parsed = ParseWebhookUrl(url);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed).find("tok"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick::collector::alerts
