/*
 * Serves the report page over HTTP from one background thread. Start settles the address and token
 * and builds a Listener, which binds, starts accepting and then runs its io_context on that
 * thread. A request meets Guard before its path's handler; Page turns the query string into a
 * Selection, reads the report and the alerts from the store, and renders them. The token, the
 * store handle and the failing flag have no lock: once the thread runs they belong to it, so
 * SetTokenFile and Stop post their work there.
 */
#include "collector/report_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "collector/alert_store.h"
#include "collector/day.h"
#include "collector/endpoint.h"
#include "collector/http_core.h"
#include "collector/listen.h"
#include "collector/log.h"
#include "collector/report.h"
#include "collector/report_page.h"
#include "collector/server.h"
#include "collector/secret_file.h"
#include "collector/report_store.h"
#include "collector/store.h"

namespace tarnwick::collector::report {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ExchangePtr = std::shared_ptr<HttpExchange>;

// --report-listen: a bare port is on 127.0.0.1.
tcp::endpoint ParseListen(const std::string& text) {
  const auto parsed = ParseListenAddress(text);
  if (const auto* fault = std::get_if<ListenFault>(&parsed)) {
    throw ReportListenerError(*fault == ListenFault::kBrackets
                                  ? "--report-listen: expected [ADDR]:PORT, got \"" + text + "\""
                                  : "--report-listen: bad port in \"" + text + "\"");
  }
  const auto& address = std::get<ListenAddress>(parsed);
  // With no host given the address is loopback, which TokenFor accepts without a token.
  const std::string host = address.host.value_or("127.0.0.1");
  // The host must be a literal IP address; a name such as "localhost" is reported as an error.
  const auto endpoint = ToEndpoint(host, address.port);
  if (!endpoint) {
    throw ReportListenerError("--report-listen: \"" + host + "\" is not an IP address");
  }
  return *endpoint;
}

// The shortest token taken: a guessable one would guard nothing.
constexpr std::size_t kMinTokenLength = 16;

// Turns a SecretFileError into ReportListenerError, so callers meet one error type for a bad token
// file. Length is counted in bytes: 15 are refused, 16 accepted.
std::string ReadToken(const std::string& path) {
  std::string token;
  try {
    token = ReadSecretFile("--report-token-file", path, "token");
  } catch (const SecretFileError& e) {
    throw ReportListenerError(e.what());
  }
  if (token.size() < kMinTokenLength) {
    throw ReportListenerError("--report-token-file: the token in " + path + " is shorter than " +
                              std::to_string(kMinTokenLength) + " characters");
  }
  return token;
}

// The alerts kept whose window meets the range's days.
std::vector<PageAlert> PageAlerts(Store& store, const Range& range) {
  std::vector<PageAlert> shown;
  // Days become hours since the epoch. The upper bound is the start of the day after until, so the
  // last day is covered whole: for the single day 20000, at 24 hours a day, the bounds are 480000
  // and 480024.
  for (const auto& a : alerts::AlertsMeeting(store, range.since * alerts::kHoursPerDay,
                                             (range.until + 1) * alerts::kHoursPerDay)) {
    const std::string start = UtcTimestamp(a.window_start * alerts::kMicrosPerHour);
    // Joins the date (characters 0 to 9) and the hour and minute (11 to 15), dropping the
    // separator between them: "2026-01-01T05:00:00" becomes "2026-01-01 05:00".
    shown.push_back({a.kind, start.substr(0, 10) + " " + start.substr(11, 5), a.text, a.state});
  }
  return shown;
}

// The report page's routes: GET (or HEAD) / answers the page, /metrics the
// metrics when there are some, everything else 404, each behind the token
// when there is one. Lives on the listener's thread only.
class Pages {
 public:
  Pages(std::string db_url, std::optional<std::string> token, CollectorMetrics* metrics)
      : db_url_(std::move(db_url)), token_(std::move(token)), metrics_(metrics) {}

  // Must run on the listener's thread once that is started, since Guard reads token_ there without
  // a lock. An empty optional turns the token check off.
  void SetToken(std::optional<std::string> token) { token_ = std::move(token); }

  // The handlers capture this, so the Pages object must stay at its address and outlive whatever
  // holds the routes.
  HttpRoutes Routes() {
    HttpRoutes routes;
    routes.guard = [this](const ExchangePtr& e) { return Guard(*e); };
    routes.paths.emplace_back("/", [this](const ExchangePtr& e) { e->Answer(Page(*e)); });
    if (metrics_) {
      routes.paths.emplace_back(
          "/metrics", [this](const ExchangePtr& e) { e->Answer(MetricsAnswer(*metrics_, false)); });
    }
    routes.fallback = [](const ExchangePtr& e) {
      e->Answer(TextAnswer(http::status::not_found, "not found", false));
    };
    // The token may travel in the page's URL and links: no-store keeps answers out of caches, and
    // no-referrer keeps the URL from being passed on when a link is followed.
    routes.decorate = [](HttpResponse& res) {
      res.set(http::field::server, "tarnwick-collector");
      res.set(http::field::cache_control, "no-store");
      res.set("X-Content-Type-Options", "nosniff");
      res.set("Referrer-Policy", "no-referrer");
    };
    return routes;
  }

 private:
  // Answers (and returns true) a request no path is for: one with a body,
  // another method than GET or HEAD, one without the token.
  bool Guard(HttpExchange& exchange) {
    const HttpRequest& req = exchange.request();
    // The body and method checks come before the token, so such requests get their 400 or 405
    // whether or not they carry one.
    if (exchange.body()) {
      exchange.Answer(
          TextAnswer(http::status::bad_request, "request bodies are not accepted", false));
      return true;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = TextAnswer(http::status::method_not_allowed, "only GET and HEAD", false);
      res.set(http::field::allow, "GET, HEAD");
      exchange.Answer(std::move(res));
      return true;
    }
    if (!token_) {
      return false;
    }
    bool ok = false;
    const auto auth = req.find(http::field::authorization);
    if (auth != req.end()) {
      const std::string_view value(auth->value().data(), auth->value().size());
      constexpr std::string_view kScheme = "bearer ";
      // The scheme is matched without regard to case and includes its trailing space: "Bearer abc"
      // leaves "abc" to compare. The strict size test means a header with nothing after the scheme
      // never reaches the comparison.
      if (value.size() > kScheme.size() &&
          beast::iequals(beast::string_view(value.data(), kScheme.size()),
                         beast::string_view(kScheme.data(), kScheme.size()))) {
        ok = SameSecret(value.substr(kScheme.size()), *token_);
      }
    }
    // A browser opening a link cannot set the header, so the token may also come as a query
    // parameter. It is tried after a wrong header too. A query that does not parse holds no token,
    // and so ends in 401 here rather than in Page's 400.
    if (!ok) {
      const auto parsed = ParsePageQuery(Query(exchange));
      const PageQuery* q = std::get_if<PageQuery>(&parsed);
      ok = q && q->token && SameSecret(*q->token, *token_);
    }
    if (!ok) {
      auto res = TextAnswer(http::status::unauthorized, "a token is required", false);
      res.set(http::field::www_authenticate, "Bearer realm=\"tarnwick-report\"");
      exchange.Answer(std::move(res));
    }
    // True means the 401 has been sent and the path's handler must not answer again.
    return !ok;
  }

  // A reason of the command line's options, said of the query's
  // parameters: "--days: ..." is "days: ...".
  static std::string ParameterReason(const std::string& reason) {
    return reason.rfind("--", 0) == 0 ? reason.substr(2) : reason;
  }

  static std::string_view Query(const HttpExchange& exchange) {
    const std::string_view target = exchange.target();
    // "/?days=7" gives "days=7"; a target without a question mark gives an empty query.
    const auto qmark = target.find('?');
    return qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
  }

  HttpResponse Page(const HttpExchange& exchange) {
    // Parsed afresh, because Guard keeps nothing of its own parse and skips it when the header
    // suffices or no token is set.
    const auto parsed = ParsePageQuery(Query(exchange));
    const PageQuery* q = std::get_if<PageQuery>(&parsed);
    if (!q) {
      return TextAnswer(http::status::bad_request, std::get<std::string>(parsed), false);
    }
    // The day and the hour from one reading of the clock.
    const std::int64_t hour = NowHour();
    const auto range = ResolveRange(q->range, hour / 24);
    if (const auto* why = std::get_if<std::string>(&range)) {
      return TextAnswer(http::status::bad_request, ParameterReason(*why), false);
    }
    const auto filter = ResolveFilter(q->filter);
    if (const auto* why = std::get_if<std::string>(&filter)) {
      return TextAnswer(http::status::bad_request, ParameterReason(*why), false);
    }
    Selection selection(std::get<Range>(range));
    selection.filter = std::get<Filter>(filter);
    // last_hour is set only for ranges that WantsHours accepts; otherwise the selection keeps its
    // default.
    if (WantsHours(q->range)) {
      selection.last_hour = hour;
    }
    std::string html;
    try {
      // The store is opened by the first request that needs it, so the listener can start while
      // the database is down. After an error the handle is dropped below, and the next request
      // opens a new one.
      if (!store_) {
        store_ = OpenStore(db_url_);
      }
      const Report report = ReadReport(*store_, selection);
      PageContext ctx;
      ctx.backend = store_->Backend();
      ctx.query = *q;
      // The token is kept apart from the query and handed on as form_token, only when it came in
      // the query and a token is in force. A reader who used the header thus gets links without
      // it.
      ctx.query.token.reset();
      if (q->token && token_) {
        ctx.form_token = q->token;
      }
      // Alerts are chosen by the range of days alone; the build, stand and other filters do not
      // narrow them.
      html = RenderPage(report, ctx, PageAlerts(*store_, std::get<Range>(range)));
      if (failing_) {
        Log("report page: store readable again");
        failing_ = false;
      }
    } catch (const std::exception& e) {
      store_.reset();
      // Only changes of state are logged: ten failed requests in a row write one line, and the
      // next success writes one more. The error's text goes to the log, while the client gets a
      // fixed sentence.
      if (!failing_) {
        Log(std::string("report page: store error: ") + e.what());
        failing_ = true;
      }
      return TextAnswer(http::status::service_unavailable, "the store does not answer", false);
    }
    // 11 is Beast's notation for HTTP/1.1.
    HttpResponse res{http::status::ok, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    // The policy blocks scripts and outside resources, allows the page's inline styles, lets the
    // form submit to this origin only and forbids framing. A page that gains a script or an
    // external image needs a change here as well.
    res.set("Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors "
            "'none'");
    res.body() = std::move(html);
    res.keep_alive(false);
    return res;
  }

  std::string db_url_;
  std::optional<std::string> token_;
  std::unique_ptr<Store> store_;
  bool failing_ = false;
  CollectorMetrics* metrics_;
};

// Room for a crowd: an idle connection costs a descriptor and a small
// buffer. Each answer closes its connection; a request's header fields have
// 10 s, as at the ingestion listener.
HttpLimits PageLimits() {
  HttpLimits limits;
  limits.max_connections = 1024;
  limits.header_timeout = std::chrono::seconds(10);
  limits.idle_timeout = std::chrono::seconds(10);
  return limits;
}

// The token of `token_file`, if any; refused (ReportListenerError) where
// `endpoint` is not loopback and there is none.
std::optional<std::string> TokenFor(const tcp::endpoint& endpoint,
                                    const std::optional<std::string>& token_file) {
  std::optional<std::string> token;
  if (token_file) {
    token = ReadToken(*token_file);
  }
  if (!endpoint.address().is_loopback() && !token) {
    throw ReportListenerError("report page: refusing to listen on " + EndpointText(endpoint) +
                              ", not a loopback address, without --report-token-file");
  }
  return token;
}

class Listener final : public ReportListener {
 public:
  Listener(const tcp::endpoint& endpoint,
           std::string db_url,
           std::optional<std::string> token,
           CollectorMetrics* metrics)
      : endpoint_(endpoint),
        pages_(std::move(db_url), std::move(token), metrics),
        http_(ioc_,
              PageLimits(),
              pages_.Routes(),
              metrics ? metrics->Listener("report") : ListenerMetrics{}) {
    boost::system::error_code ec;
    // Binding happens in the constructor, before the thread exists, so a port already in use
    // reaches the caller of Start as an exception and leaves no thread to join.
    address_ = http_.Bind(endpoint, false, ec);  // [::]:PORT takes IPv4 too
    if (ec) {
      throw ReportListenerError("report page: cannot listen on " + EndpointText(endpoint) + ": " +
                                ec.message());
    }
    http_.Start();
    // Started last, when all the members it uses are ready. On Linux, setpriority with a thread id
    // changes that thread alone, so it has to be called from inside the new thread. Its result is
    // ignored: on failure the page runs at normal priority.
    thread_ = std::thread([this] {
      // The page yields the CPU to ingestion.
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
      ioc_.run();
    });
  }
  ~Listener() override { Stop(); }

  // address_ is written only in the constructor, so it can be read from other threads without a
  // lock.
  std::string Address() const override { return address_; }

  // TokenFor runs in the caller's thread, as the lambda is built. An unreadable file, a short
  // token or a missing one off loopback therefore throws to the caller before anything is posted,
  // and the old token stays in force.
  void SetTokenFile(const std::optional<std::string>& token_file) override {
    // The pages live on the listener's thread: the new token goes there.
    asio::post(ioc_, [this, token = TokenFor(endpoint_, token_file)]() mutable {
      pages_.SetToken(std::move(token));
    });
  }

  void Stop() override {
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (!thread_.joinable())
      return;
    // The listener is stopped on its own thread, then the loop, so that run() returns and join can
    // finish. Calling Stop from that thread would make it join itself.
    asio::post(ioc_, [this] {
      http_.Stop();
      ioc_.stop();
    });
    thread_.join();
  }

 private:
  // Kept so that SetTokenFile can apply the loopback rule again.
  tcp::endpoint endpoint_;
  // Sessions still queued in ioc_ when it stops end with it, after http_:
  // the core is made for that.
  Pages pages_;
  // The 1 tells Asio that a single thread runs this context. It is declared after pages_, and so
  // destroyed before it, because queued handlers may still point to the pages, and before http_,
  // which is built on it.
  asio::io_context ioc_{1};
  HttpListener http_;
  std::string address_;
  std::thread thread_;
};

}  // namespace

// The address and token are checked before the Listener is built, so a bad option fails before a
// socket is bound. options.metrics is kept as a plain pointer and must outlive the returned
// listener.
std::unique_ptr<ReportListener> ReportListener::Start(const ReportListenerOptions& options) {
  const tcp::endpoint endpoint = ParseListen(options.listen);
  std::optional<std::string> token = TokenFor(endpoint, options.token_file);
  return std::make_unique<Listener>(endpoint, options.db_url, std::move(token), options.metrics);
}

}  // namespace tarnwick::collector::report
