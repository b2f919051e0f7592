#include "collector/alert_service.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "collector/alert_store.h"
#include "collector/clock.h"
#include "collector/log.h"
#include "collector/periodic.h"
#include "collector/secret_file.h"
#include "collector/store.h"
#include "collector/text.h"

namespace tarnwick::collector::alerts {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

constexpr milliseconds kPostDeadline{5000};  // each of connect, handshake, write and read
constexpr std::int64_t kPendingLimit = 100;  // alerts sent per round at most
constexpr std::int64_t kGiveUpUs = 24LL * 3600 * 1000000;

class Service final : public AlertService {
 public:
  Service(std::string db, AlertSetup setup)
      : db_(std::move(db)),
        setup_(std::move(setup)),
        first_retry_(EnvMillis("TARNWICK_COLLECTOR_ALERT_RETRY_MS", milliseconds(10000))),
        // The round under way ends when the service stops (each wait has a
        // deadline of a few seconds): an alert that the webhook has taken is
        // marked delivered before the connection closes, so that a restart
        // does not send it again.
        periodic_("alerts", EnvMillis("TARNWICK_COLLECTOR_ALERT_INTERVAL_MS", milliseconds(30000)),
                  [this](const Periodic::Stopping& stopping) { Round(stopping); },
                  // The store: dropped, and opened again at the next round.
                  [this] { store_.reset(); }) {}

 private:
  void Round(const Periodic::Stopping& stopping) {
    if (!store_) {
      store_ = OpenStore(db_, OpenMode::kExisting);
    }
    Store& store = *store_;
    if (!TryLead(store)) {
      return;
    }
    const std::int64_t now = NowMicros();
    const std::int64_t hour = now / kMicrosPerHour;
    for (const std::int64_t h : {hour - 1, hour}) {
      for (const Alert& alert : Evaluate(setup_.rules, ReadAlertInput(store, setup_.rules, h, &cache_))) {
        if (KeepAlert(store, alert, now)) {
          Log("alert " + std::string(KindName(alert.kind)) + " " + alert.dedupe_key + ": kept");
        }
      }
    }
    if (hour != pruned_hour_) {
      PruneMachineHours(store, hour - MachineHoursKept(setup_.rules), setup_.rules.new_build.hours);
      pruned_hour_ = hour;
    }
    for (const StoredAlert& a : DueAlerts(store, NowMicros(), kPendingLimit)) {
      if (stopping()) {
        return;
      }
      const std::string fault = PostJson(setup_.webhook, a.json, kPostDeadline);
      const std::string what = "alert " + a.kind + " " + a.dedupe_key + ": ";
      const std::int64_t attempts = a.attempts + 1;
      if (fault.empty()) {
        MarkDelivered(store, a.id, NowMicros());
        Log(what + "delivered");
        continue;
      }
      if (NowMicros() - a.created_at_us >= kGiveUpUs) {
        MarkFailed(store, a.id, attempts, std::nullopt);
        Log(what + fault + "; given up after " + std::to_string(attempts) + " attempts");
        continue;
      }
      // 10 s, doubling, at most 60 times the first wait.
      const std::int64_t first = first_retry_.count() * 1000;
      const std::int64_t wait = first << std::min<std::int64_t>(attempts - 1, 6);
      const std::int64_t next = NowMicros() + std::min(wait, first * 60);
      MarkFailed(store, a.id, attempts, next);
      Log(what + fault + "; attempt " + std::to_string(attempts) + ", tried again in " +
          std::to_string(std::min(wait, first * 60) / 1000000) + " s");
      // The webhook fails: the others wait for the next round, so that a
      // round (and the evaluation after it) is never held up by a row of
      // time-outs.
      break;
    }
  }

  std::string db_;
  AlertSetup setup_;
  milliseconds first_retry_;
  std::unique_ptr<Store> store_;  // the thread's own
  alerts::AlertCache cache_;      // the figures of folded hours, read once
  std::int64_t pruned_hour_ = -1;
  Periodic periodic_;  // last: its thread uses the members above
};

// One POST's request and answer, over a plain or a TLS stream.
class Exchange {
 public:
  Exchange(const WebhookUrl& url, const std::string& body, milliseconds deadline)
      : url_(url), deadline_(deadline), req_{http::verb::post, url.target, 11} {
    req_.set(http::field::host, url.host_header);
    req_.set(http::field::content_type, "application/json");
    req_.set(http::field::user_agent, "tarnwick-collector");
    req_.body() = body;
    req_.prepare_payload();
    parser_.body_limit(64 * 1024);
  }

  // "" once answered 2xx; else what went wrong, never naming the URL.
  std::string result = "no answer";

  void Fault(const char* step, beast::error_code ec) {
    result = ec == beast::error::timeout ? std::string(step) + " timed out"
                                         : std::string(step) + " failed: " + ec.message();
  }

  // Resolves the host and connects `tcp` within the deadline, then `next()`.
  template <class Next>
  void Connect(tcp::resolver& resolver, beast::tcp_stream& tcp, Next next) {
    resolver.async_resolve(
        url_.host, url_.port,
        [this, &tcp, next](beast::error_code ec, tcp::resolver::results_type found) {
          if (ec) {
            return Fault("resolving the host", ec);
          }
          tcp.expires_after(deadline_);
          tcp.async_connect(found, [this, next](beast::error_code ec, const tcp::endpoint&) {
            if (ec) {
              return Fault("connecting", ec);
            }
            next();
          });
        });
  }

  // Writes the request on `stream` (whose lowest layer is `tcp`) and reads
  // the answer, each within the deadline, then `done()`.
  template <class Stream, class Done>
  void Send(Stream& stream, beast::tcp_stream& tcp, Done done) {
    tcp.expires_after(deadline_);
    http::async_write(stream, req_, [this, &stream, &tcp, done](beast::error_code ec, std::size_t) {
      if (ec) {
        return Fault("sending", ec);
      }
      tcp.expires_after(deadline_);
      http::async_read(stream, buffer_, parser_, [this, done](beast::error_code ec, std::size_t) {
        // A TLS peer that ends a body sent until the close without closing
        // TLS first: its status is in, and all that is wanted.
        if (ec && !(ec == ssl::error::stream_truncated && parser_.is_header_done())) {
          return Fault("reading the answer", ec);
        }
        const unsigned status = parser_.get().result_int();
        result = status / 100 == 2 ? "" : "HTTP " + std::to_string(status);
        done();
      });
    });
  }

 private:
  const WebhookUrl& url_;
  milliseconds deadline_;
  http::request<http::string_body> req_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

std::string ReadRulesFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "cannot read it";
  }
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return "";
}

}  // namespace

std::variant<WebhookUrl, std::string> ParseWebhookUrl(std::string_view url) {
  WebhookUrl out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::string("not an http:// or https:// URL");
  }
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (target.front() == '?') {
    return std::string("the URL has no path before its query");
  }
  if (const std::size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  if (authority.find('@') != std::string_view::npos) {
    return std::string("user information in the URL is not supported");
  }
  out.host_header = std::string(authority);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::string("the URL's host has no closing \"]\"");
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) {
        return std::string("the URL's host is followed by something other than a port");
      }
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    return std::string("the URL has no host");
  }
  if (!port.empty() && !ParseUnsigned(port, 65535)) {
    return std::string("the URL's port is not a number from 1 to 65535");
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.target = std::string(target.empty() ? "/" : target);
  return out;
}

AlertRules LoadAlertRules(const std::string& rules_file) {
  std::string text;
  if (std::string fault = ReadRulesFile(rules_file, text); !fault.empty()) {
    throw AlertSetupError("--alert-rules: " + rules_file + ": " + fault);
  }
  auto parsed = ParseAlertRules(text);
  if (const auto* fault = std::get_if<std::string>(&parsed)) {
    throw AlertSetupError("--alert-rules: " + rules_file + ": " + *fault);
  }
  return std::get<AlertRules>(parsed);
}

AlertSetup LoadAlertSetup(const std::string& webhook_file, const std::string& rules_file) {
  AlertSetup setup;
  std::string url;
  try {
    url = ReadSecretFile("--alert-webhook-file", webhook_file, "URL");
  } catch (const SecretFileError& e) {
    throw AlertSetupError(e.what());
  }
  auto parsed = ParseWebhookUrl(url);
  if (const auto* fault = std::get_if<std::string>(&parsed)) {
    throw AlertSetupError("--alert-webhook-file: the URL in " + webhook_file + " is refused: " +
                          *fault);
  }
  setup.webhook = std::get<WebhookUrl>(std::move(parsed));
  if (!rules_file.empty()) {
    setup.rules = LoadAlertRules(rules_file);
  }
  return setup;
}

std::string PostJson(const WebhookUrl& url, const std::string& body, milliseconds deadline) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  Exchange x(url, body, deadline);
  if (!url.tls) {
    beast::tcp_stream stream(ioc);
    x.Connect(resolver, stream, [&] {
      x.Send(stream, stream, [&] {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
    ioc.run();
    return x.result;
  }

  // The peer is verified against the system's CAs (SSL_CERT_FILE and
  // SSL_CERT_DIR replace them), and its certificate must be for the URL's
  // host; there is no way to turn this off.
  std::optional<ssl::context> ctx;
  try {
    ctx.emplace(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
  } catch (const std::exception& e) {
    return std::string("setting up TLS failed: ") + e.what();
  }
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return "setting up TLS failed: TLS 1.2 is not available";
  }
  ssl::stream<beast::tcp_stream> stream(ioc, *ctx);
  beast::tcp_stream& tcp = stream.next_layer();
  // Why the peer's certificate was refused, for the log: OpenSSL's own
  // error says no more than that verification failed.
  std::string refused;
  stream.set_verify_callback([&refused, host = ssl::host_name_verification(url.host)](
                                 bool preverified, ssl::verify_context& vc) {
    if (!preverified) {
      if (refused.empty()) {
        refused = X509_verify_cert_error_string(X509_STORE_CTX_get_error(vc.native_handle()));
      }
      return false;
    }
    if (!host(preverified, vc)) {
      refused = "the certificate is not for the URL's host";
      return false;
    }
    return true;
  });
  // The host's name for servers with several (never an address: SNI names
  // hosts only).
  beast::error_code not_address;
  asio::ip::make_address(url.host, not_address);
  if (not_address && SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) != 1) {
    return "setting up TLS failed: the host name cannot be sent";
  }
  x.Connect(resolver, tcp, [&] {
    tcp.expires_after(deadline);
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
      if (ec) {
        if (!refused.empty() && ec != beast::error::timeout) {
          x.result = "TLS handshake failed: " + refused;
          return;
        }
        return x.Fault("TLS handshake", ec);
      }
      x.Send(stream, tcp, [&] {
        // The answer is in: how the connection ends changes nothing, but
        // it ends within the deadline.
        tcp.expires_after(deadline);
        stream.async_shutdown([](beast::error_code) {});
      });
    });
  });
  ioc.run();
  return x.result;
}

std::unique_ptr<AlertService> AlertService::Start(const std::string& db, AlertSetup setup) {
  return std::make_unique<Service>(db, std::move(setup));
}

}  // namespace tarnwick::collector::alerts
