// The server: the ingestion listener (http_core.h) on one I/O thread, the
// store on the writer thread. Its routes: GET /livez, /readyz (and /healthz,
// the same), and the event paths (every other path is refused by the event
// rules, with 404). Beside it on the same thread, when asked for, the
// metrics listener: GET /metrics, /livez and /readyz.
#include "collector/server.h"

#include <sys/resource.h>
#include <time.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <systemd/sd-daemon.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "collector/clock.h"
#include "collector/endpoint.h"
#include "collector/listen.h"
#include "collector/log.h"
#include "collector/writer.h"

namespace tarnwick::collector {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ExchangePtr = std::shared_ptr<HttpExchange>;

constexpr auto kDrainTimeout = std::chrono::seconds(30);
// Descriptors kept free beside the connections, of those the process may
// open: for the store to reopen its file or reconnect, and for the report
// page (its store and its own connections). A quarter of what is left when
// the limit is small.
constexpr std::size_t kSpareDescriptors = 48;
// After SIGTERM the store has this long to finish; then its running call is
// cancelled, and what has not committed is answered 503.
constexpr auto kStoreGrace = std::chrono::seconds(5);
// /readyz answers 503 when the store has not answered within this.
constexpr auto kHealthTimeout = std::chrono::milliseconds(800);
// The metrics listener serves a scraper or two and a health probe.
constexpr std::size_t kMetricsConnections = 64;

// An address of --listen: "ADDR:PORT" or "[V6ADDR]:PORT" (no bare port).
std::optional<tcp::endpoint> ParseListen(const std::string& text) {
  const auto parsed = ParseListenAddress(text);
  const auto* address = std::get_if<ListenAddress>(&parsed);
  if (!address || !address->host) {
    return std::nullopt;
  }
  return ToEndpoint(*address->host, address->port);
}

// An answer's status line and body.
struct Reply {
  http::status status;
  std::string reason;
};

// The answer to an event, once the writer has dealt with it.
Reply ReplyToEvent(Writer::Outcome outcome) {
  switch (outcome) {
    case Writer::Outcome::kStored:
      break;
    case Writer::Outcome::kRefused:
      return {http::status::unprocessable_entity, "the store refused this event"};
    case Writer::Outcome::kUnavailable:
      return {http::status::service_unavailable, "store unavailable"};
  }
  return {http::status::ok, ""};
}

void MethodNotAllowed(HttpExchange& exchange) {
  HttpResponse res = TextAnswer(http::status::method_not_allowed, "method not allowed", false);
  res.set(http::field::allow, "GET");
  exchange.Answer(std::move(res));
}

// Only GET without a body is served: answers any other request, and says so
// by returning true.
bool RefuseAllButGet(HttpExchange& exchange) {
  if (exchange.request().method() != http::verb::get) {
    MethodNotAllowed(exchange);
    return true;
  }
  if (exchange.body()) {
    exchange.Answer(
        TextAnswer(http::status::bad_request, "request bodies are not accepted", false));
    return true;
  }
  return false;
}

// The last step of an answer that comes from the writer thread: `reply`
// moves to the I/O thread, where `settle` runs first and says whether it is
// still wanted. `exchange` is a shared_ptr where the connection waits for the
// answer, a weak_ptr where it may end first; either way the connection never
// ends on the writer thread. The caller gives its own reference up: a copy
// (a const one moved is one) would stay with the writer, which could then
// drop the last reference.
template <typename Held, typename Settle>
void AnswerOnIoThread(net::io_context& io,
                      Held&& exchange,
                      Reply reply,
                      bool keep_alive,
                      Settle settle) {
  using Ref = std::remove_reference_t<Held>;
  static_assert(!std::is_lvalue_reference_v<Held> && !std::is_const_v<Ref>,
                "the connection's reference moves to the I/O thread");
  net::post(io, [exchange = std::move(exchange), reply = std::move(reply), keep_alive,
                 settle = std::move(settle)]() mutable {
    if (!settle()) {
      return;
    }
    ExchangePtr self;
    if constexpr (std::is_same_v<Ref, std::weak_ptr<HttpExchange>>) {
      self = exchange.lock();
    } else {
      self = std::move(exchange);
    }
    if (self) {
      self->Answer(TextAnswer(reply.status, std::move(reply.reason), keep_alive));
    }
  });
}

class Server {
 public:
  Server(const ServeOptions& options, Writer& writer, CollectorMetrics& metrics)
      : writer_(writer),
        reload_(options.reload),
        metrics_(metrics),
        signals_(io_, SIGINT, SIGTERM, SIGHUP),
        guard_(net::make_work_guard(io_)),
        drain_timer_(io_),
        grace_timer_(io_),
        listener_(io_,
                  HttpLimits{options.max_connections, options.header_timeout, options.idle_timeout},
                  Routes(),
                  metrics.Listener("ingest")),
        metrics_listener_(
            io_,
            HttpLimits{kMetricsConnections, options.header_timeout, options.idle_timeout},
            MetricsRoutes(),
            metrics.Listener("metrics")) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every address of --listen; false (after one log line) when one
  // fails.
  bool Bind(const std::vector<std::string>& listen, std::vector<std::string>& bound) {
    for (const std::string& text : listen) {
      const auto endpoint = ParseListen(text);
      if (!endpoint) {
        Log("cannot listen on " + text + ": not ADDR:PORT");
        return false;
      }
      boost::system::error_code ec;
      // Each --listen its own: 0.0.0.0:P and [::]:P may both be given.
      std::string address = listener_.Bind(*endpoint, true, ec);
      if (ec) {
        Log("cannot listen on " + text + ": " + ec.message());
        return false;
      }
      bound.push_back(std::move(address));
    }
    return true;
  }

  // Binds --metrics-listen; false (after one log line) when it fails.
  bool BindMetrics(const std::string& text, std::string& bound) {
    const auto endpoint = ParseListen(text);
    if (!endpoint) {
      Log("cannot listen on " + text + " (--metrics-listen): not ADDR:PORT");
      return false;
    }
    boost::system::error_code ec;
    bound = metrics_listener_.Bind(*endpoint, true, ec);
    if (ec) {
      Log("cannot listen on " + text + " (--metrics-listen): " + ec.message());
      return false;
    }
    return true;
  }

  // Lowers the connection cap to what the descriptor limit leaves, beside
  // those open now (the store, the listeners, the log) and a spare.
  void FitDescriptorLimit() { listener_.FitDescriptorLimit(kSpareDescriptors); }

  void Run() {
    listener_.Start();
    metrics_listener_.Start();
    WaitForSignal();
    io_.run();
  }

  int signal() const { return signal_; }

 private:
  HttpRoutes Routes() {
    HttpRoutes routes;
    routes.paths.emplace_back("/livez", [](const ExchangePtr& e) { AnswerLive(e); });
    routes.paths.emplace_back("/readyz", [this](const ExchangePtr& e) { AnswerHealth(e); });
    routes.paths.emplace_back("/healthz", [this](const ExchangePtr& e) { AnswerHealth(e); });
    // The event paths, and the 404 of any other, are the event rules' to say
    // (they also take a target in absolute form).
    routes.fallback = [this](const ExchangePtr& e) { AnswerEvent(e); };
    return routes;
  }

  HttpRoutes MetricsRoutes() {
    HttpRoutes routes;
    routes.paths.emplace_back("/metrics", [this](const ExchangePtr& e) { AnswerMetrics(e); });
    routes.paths.emplace_back("/livez", [](const ExchangePtr& e) { AnswerLive(e); });
    routes.paths.emplace_back("/readyz", [this](const ExchangePtr& e) { AnswerHealth(e); });
    return routes;
  }

  void AnswerMetrics(const ExchangePtr& exchange) {
    if (RefuseAllButGet(*exchange)) {
      return;
    }
    exchange->Answer(MetricsAnswer(metrics_, exchange->keep_alive()));
  }

  // The process answers: nothing else is asked.
  static void AnswerLive(const ExchangePtr& exchange) {
    if (RefuseAllButGet(*exchange)) {
      return;
    }
    exchange->Answer(TextAnswer(http::status::ok, "ok", exchange->keep_alive()));
  }

  // Ready: the store answers and takes writes.
  void AnswerHealth(const ExchangePtr& exchange) {
    if (RefuseAllButGet(*exchange)) {
      return;
    }
    const bool keep_alive = exchange->keep_alive();
    // Whichever comes first answers: the store's ping, or the time-out (the
    // store hangs, or a long write is ahead of the ping). The ping's answer
    // holds the connection weakly, so that pings stuck behind a hanging store
    // keep no connections.
    auto answered = std::make_shared<bool>(false);
    auto timer = std::make_shared<net::steady_timer>(io_, kHealthTimeout);
    timer->async_wait([exchange, answered, keep_alive](boost::system::error_code ec) {
      if (!ec && !*answered) {
        *answered = true;
        exchange->Answer(
            TextAnswer(http::status::service_unavailable, "store not answering", keep_alive));
      }
    });
    writer_.SubmitPing([weak = std::weak_ptr<HttpExchange>(exchange), &io = io_, answered, timer,
                        keep_alive](bool ok) mutable {
      Reply reply = ok ? Reply{http::status::ok, "ok"}
                       : Reply{http::status::service_unavailable, "store unavailable"};
      // The timer moves on to the I/O thread, and ends there.
      AnswerOnIoThread(io, std::move(weak), std::move(reply), keep_alive,
                       [answered = std::move(answered), timer = std::move(timer)] {
                         timer->cancel();
                         return !std::exchange(*answered, true);
                       });
    });
  }

  void AnswerEvent(const ExchangePtr& exchange) {
    const bool keep_alive = exchange->keep_alive();
    auto parsed = ParseEventTarget(exchange->target());
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
      if (refusal->status == 404) {
        exchange->Answer(TextAnswer(http::status::not_found, refusal->reason, keep_alive));
      } else if (exchange->request().method() != http::verb::get) {
        MethodNotAllowed(*exchange);
      } else {
        exchange->Answer(
            TextAnswer(static_cast<http::status>(refusal->status), refusal->reason, keep_alive));
      }
      return;
    }
    if (RefuseAllButGet(*exchange)) {
      return;
    }
    writer_.SubmitEvent(ReceivedEvent{std::move(std::get<Event>(parsed)), NowMicros()},
                        // A copy of its own (`exchange` is const): it moves on.
                        [held = ExchangePtr(exchange), &io = io_,
                         keep_alive](Writer::Outcome outcome) mutable {
                          AnswerOnIoThread(io, std::move(held), ReplyToEvent(outcome),
                                           keep_alive, [] { return true; });
                        });
  }

  // Every signal the process takes is handled here, on the I/O thread.
  void WaitForSignal() {
    signals_.async_wait([this](boost::system::error_code ec, int signal) {
      if (ec) {
        return;
      }
      if (signal == SIGHUP) {
        Reload();
        WaitForSignal();
        return;
      }
      signal_ = signal;
      Stop();
    });
  }

  // systemd's reload protocol: RELOADING with the monotonic time of the
  // reload's start (Type=notify-reload needs it; older systemd ignores it),
  // then READY once done.
  void Reload() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                      static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
    if (reload_) {
      if (const std::optional<ServeReload> next = reload_()) {
        writer_.SetRetainDays(next->retain_days);
      }
    }
    sd_notify(0, "READY=1");
  }

  void Stop() {
    sd_notify(0, "STOPPING=1");  // to systemd, when it started us (else nothing)
    // Every request of both listeners answered, the loop ends; what runs
    // beside the server stops on its own.
    auto listening = std::make_shared<int>(2);
    const auto drained = [this, listening] {
      if (--*listening == 0) {
        guard_.reset();
        io_.stop();
      }
    };
    metrics_listener_.Stop(drained);
    listener_.Stop(drained);
    drain_timer_.expires_after(kDrainTimeout);
    drain_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) {
        io_.stop();
      }
    });
    grace_timer_.expires_after(kStoreGrace);
    grace_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) {
        writer_.Cancel();
      }
    });
  }

  Writer& writer_;
  std::function<std::optional<ServeReload>()> reload_;
  CollectorMetrics& metrics_;
  net::io_context io_{1};
  net::signal_set signals_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  net::steady_timer drain_timer_;
  net::steady_timer grace_timer_;
  // Goes before io_: sessions still queued there after a forced stop outlive
  // it safely.
  HttpListener listener_;
  HttpListener metrics_listener_;  // bound only with --metrics-listen
  int signal_ = 0;
};

// Lets the server keep many connections: the soft descriptor limit raised
// to the hard one.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

HttpResponse MetricsAnswer(const CollectorMetrics& counts, bool keep_alive) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type,
          boost::beast::string_view(metrics::kContentType.data(), metrics::kContentType.size()));
  res.body() = counts.Render();
  res.keep_alive(keep_alive);
  return res;
}

int Serve(const ServeOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  ServeOptions effective = options;

  // Only a serve that starts creates a store: one that fails to start
  // leaves no file where there was none.
  const std::string file = SqlitePath(effective.db);
  std::error_code exists_error;
  const bool fresh = !file.empty() && !std::filesystem::exists(file, exists_error);
  std::unique_ptr<Store> store;
  const auto discard = [&] {
    store.reset();
    if (fresh) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::remove(file + suffix, ignored);
      }
    }
    return 1;
  };
  try {
    store = OpenStore(effective.db, effective.migrate ? OpenMode::kCreate : OpenMode::kNoMigrate);
  } catch (const std::exception& e) {
    Log(std::string("cannot open the store: ") + e.what());
    return discard();
  }
  std::unique_ptr<CollectorMetrics> own_metrics;
  if (!effective.metrics) {
    own_metrics = std::make_unique<CollectorMetrics>();
    effective.metrics = own_metrics.get();
  }
  effective.metrics->schema_version.Set(store->SchemaVersion());
  Writer::Options writer_options;
  writer_options.retain_days = effective.retain_days;
  writer_options.retain_machine_days = effective.retain_machine_days;
  writer_options.log = [](const std::string& line) { Log(line); };
  writer_options.metrics = effective.metrics;
  Writer writer(*store, writer_options);
  Server server(effective, writer, *effective.metrics);
  std::vector<std::string> bound;
  std::string metrics_bound;
  if (!server.Bind(effective.listen, bound) ||
      (!effective.metrics_listen.empty() &&
       !server.BindMetrics(effective.metrics_listen, metrics_bound))) {
    return discard();
  }
  writer.Start();
  if (effective.start_beside) {
    try {
      effective.start_beside();
    } catch (const std::exception& e) {
      Log(e.what());
      writer.Stop();
      return discard();
    }
  }
  server.FitDescriptorLimit();
  if (!metrics_bound.empty()) {
    Log("metrics on http://" + metrics_bound + "/metrics");
  }
  std::string addresses;
  for (const std::string& b : bound) {
    if (!addresses.empty()) {
      addresses += ' ';
    }
    addresses += b;
  }
  Log("ready on " + addresses + " (store " + store->Backend() + ", schema " +
      std::to_string(store->SchemaVersion()) + ")");
  sd_notify(0, "READY=1");
  server.Run();
  // Every request has its answer (or the drain time is up): nothing queued
  // now may wait for a store that hangs.
  writer.Cancel();
  writer.Stop();
  Log(std::string("stopped on ") + (server.signal() == SIGINT ? "SIGINT" : "SIGTERM") + ", " +
      std::to_string(writer.stored()) + " events stored");
  return 0;
}

}  // namespace tarnwick::collector
