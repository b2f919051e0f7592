#pragma once
// The alert thread of `serve` (--alert-webhook-file): the rules evaluated
// from the rollups, new alerts kept in the store (alert_store.h), then
// POSTed to the webhook, each until it is delivered. On a store connection
// and a thread of its own, so that ingestion never waits for it.
//
// Every interval (30 s; TARNWICK_COLLECTOR_ALERT_INTERVAL_MS for tests), the
// process that leads (alert_store.h, TryLead):
//   - evaluates the rules for the previous hour and the current one, and
//     keeps each alert whose dedupe key the store does not hold yet;
//   - POSTs the pending alerts that are due, until one fails: a 2xx answer
//     delivers it; any other answer, or none within the deadlines (5 s each
//     for connecting, the TLS handshake, sending and reading), has it tried
//     again after 10 s, doubling up to 10 min (TARNWICK_COLLECTOR_ALERT_RETRY_MS
//     sets the first wait, the longest is 60 times it), until a day after it
//     was kept, when it is given up;
//   - once an hour, prunes the hours of machines (MachineHoursKept).
// The state is the store's: a restart resumes the pending alerts and never
// sends a delivered one again. The webhook's URL is a secret: no log line or
// error names it; the lines name the alert's kind and dedupe key.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "collector/alert_rules.h"

namespace tarnwick::collector::alerts {

struct AlertSetupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A webhook URL: "http://HOST[:PORT][/PATH]" or "https://...". Over https
// the server's certificate must be trusted by the system (OpenSSL's default
// paths; SSL_CERT_FILE names another file) and name the host.
struct WebhookUrl {
  bool tls = false;
  std::string host;    // without brackets
  std::string port;    // "80" (http) or "443" (https) when absent
  std::string target;  // "/" when absent
  std::string host_header;
};
// The URL, or the reason it is refused (which never quotes it).
std::variant<WebhookUrl, std::string> ParseWebhookUrl(std::string_view url);

struct AlertSetup {
  WebhookUrl webhook;
  AlertRules rules;
};
// The webhook file (the URL; its permissions checked as the report token
// file's are) and the optional rules file. Throws AlertSetupError naming the
// file (and for the rules, the line).
AlertSetup LoadAlertSetup(const std::string& webhook_file, const std::string& rules_file);
// The rules file alone. Throws AlertSetupError.
AlertRules LoadAlertRules(const std::string& rules_file);

// One POST of `body` (application/json): "" when answered 2xx, else what
// happened ("HTTP 503", "timed out", "connection refused"), never the URL.
// Over https, the peer's certificate must be trusted by the system's CAs
// (SSL_CERT_FILE and SSL_CERT_DIR replace them) and be for the URL's host,
// and the protocol TLS 1.2 or later; the deadline holds for the handshake and
// the closing exchange too.
std::string PostJson(const WebhookUrl& url,
                     const std::string& body,
                     std::chrono::milliseconds deadline);

class AlertService {
 public:
  virtual ~AlertService() = default;
  // Starts the thread on a store connection of its own (store URL `db`).
  static std::unique_ptr<AlertService> Start(const std::string& db, AlertSetup setup);
};

}  // namespace tarnwick::collector::alerts
