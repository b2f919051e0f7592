#include "collector/alert_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "collector/alert_store.h"
#include "collector/log.h"
#include "collector/secret_file.h"
#include "collector/store.h"
#include "collector/text.h"

namespace tarnwick::collector::alerts {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// A number of milliseconds from the environment, for tests; `fallback` when
// unset or not a number from 1.
milliseconds EnvMs(const char* name, milliseconds fallback) {
  const char* text = std::getenv(name);
  if (!text) {
    return fallback;
  }
  const auto n = ParseUnsigned(text, 86'400'000);
  return n && *n > 0 ? milliseconds(*n) : fallback;
}

constexpr milliseconds kPostDeadline{5000};  // each of connect, write and read
constexpr std::int64_t kPendingLimit = 100;  // alerts sent per round at most
constexpr std::int64_t kGiveUpUs = 24LL * 3600 * 1000000;

class Service final : public AlertService {
 public:
  Service(std::string db, AlertSetup setup) : db_(std::move(db)), setup_(std::move(setup)) {
    interval_ = EnvMs("TARNWICK_COLLECTOR_ALERT_INTERVAL_MS", milliseconds(30000));
    first_retry_ = EnvMs("TARNWICK_COLLECTOR_ALERT_RETRY_MS", milliseconds(10000));
    thread_ = std::thread([this] { Run(); });
  }
  ~Service() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // The round under way ends (each wait has a deadline of a few seconds):
    // an alert that the webhook has taken is marked delivered before the
    // connection closes, so that a restart does not send it again.
    thread_.join();
  }

 private:
  void Run() {
    while (!Stopping()) {
      try {
        Round();
        failing_ = false;
      } catch (const std::exception& e) {
        // The store: once per spell of failures, then quiet until it answers.
        if (!failing_ && !Stopping()) {
          Log(std::string("alerts: ") + e.what());
        }
        failing_ = true;
        store_.reset();
      }
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, interval_, [this] { return stop_; });
    }
  }

  bool Stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  void Round() {
    if (!store_) {
      store_ = OpenStore(db_, OpenMode::kExisting);
    }
    Store& store = *store_;
    if (!TryLead(store)) {
      return;
    }
    const std::int64_t now = NowUs();
    const std::int64_t hour = now / kMicrosPerHour;
    for (const std::int64_t h : {hour - 1, hour}) {
      for (const Alert& alert : Evaluate(setup_.rules, ReadAlertInput(store, setup_.rules, h))) {
        if (KeepAlert(store, alert, now)) {
          Log("alert " + std::string(KindName(alert.kind)) + " " + alert.dedupe_key + ": kept");
        }
      }
    }
    if (hour != pruned_hour_) {
      PruneMachineHours(store, hour - MachineHoursKept(setup_.rules), setup_.rules.new_build.hours);
      pruned_hour_ = hour;
    }
    for (const StoredAlert& a : DueAlerts(store, NowUs(), kPendingLimit)) {
      if (Stopping()) {
        return;
      }
      const std::string fault = PostJson(setup_.webhook, a.json, kPostDeadline);
      const std::string what = "alert " + a.kind + " " + a.dedupe_key + ": ";
      const std::int64_t attempts = a.attempts + 1;
      if (fault.empty()) {
        MarkDelivered(store, a.id, NowUs());
        Log(what + "delivered");
        continue;
      }
      if (NowUs() - a.created_at_us >= kGiveUpUs) {
        MarkFailed(store, a.id, attempts, std::nullopt);
        Log(what + fault + "; given up after " + std::to_string(attempts) + " attempts");
        continue;
      }
      // 10 s, doubling, at most 60 times the first wait.
      const std::int64_t first = first_retry_.count() * 1000;
      const std::int64_t wait = first << std::min<std::int64_t>(attempts - 1, 6);
      const std::int64_t next = NowUs() + std::min(wait, first * 60);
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
  milliseconds interval_, first_retry_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::unique_ptr<Store> store_;  // the thread's own
  bool failing_ = false;
  std::int64_t pruned_hour_ = -1;
  std::thread thread_;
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
  // https: the system's trusted certificates (or OpenSSL's SSL_CERT_FILE),
  // the host's name checked against the certificate, and sent in SNI.
  std::optional<asio::ssl::context> tls_context;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  std::optional<beast::tcp_stream> plain;
  if (url.tls) {
    tls_context.emplace(asio::ssl::context::tls_client);
    tls_context->set_default_verify_paths();
    tls_context->set_verify_mode(asio::ssl::verify_peer);
    tls.emplace(ioc, *tls_context);
    tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
    if (!SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str())) {
      return "setting up TLS failed";
    }
  } else {
    plain.emplace(ioc);
  }
  beast::tcp_stream& lowest = tls ? beast::get_lowest_layer(*tls) : *plain;
  http::request<http::string_body> req{http::verb::post, url.target, 11};
  req.set(http::field::host, url.host_header);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::user_agent, "tarnwick-collector");
  req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  std::string result = "no answer";
  const auto fault = [&](const char* step, beast::error_code ec) {
    result = ec == beast::error::timeout ? std::string(step) + " timed out"
                                         : std::string(step) + " failed: " + ec.message();
  };
  // The request, then its answer, over the connected stream.
  const auto exchange = [&](auto& stream) {
    lowest.expires_after(deadline);
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        return fault("sending", ec);
      }
      lowest.expires_after(deadline);
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
        if (ec) {
          return fault("reading the answer", ec);
        }
        const unsigned status = parser.get().result_int();
        result = status / 100 == 2 ? "" : "HTTP " + std::to_string(status);
        beast::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
  };
  resolver.async_resolve(
      url.host, url.port, [&](beast::error_code ec, tcp::resolver::results_type found) {
        if (ec) {
          return fault("resolving the host", ec);
        }
        lowest.expires_after(deadline);
        lowest.async_connect(found, [&](beast::error_code ec, const tcp::endpoint&) {
          if (ec) {
            return fault("connecting", ec);
          }
          if (!tls) {
            return exchange(*plain);
          }
          lowest.expires_after(deadline);
          tls->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) {
            if (ec) {
              return fault("the TLS handshake", ec);
            }
            exchange(*tls);
          });
        });
      });
  ioc.run();
  return result;
}

std::unique_ptr<AlertService> AlertService::Start(const std::string& db, AlertSetup setup) {
  return std::make_unique<Service>(db, std::move(setup));
}

}  // namespace tarnwick::collector::alerts
