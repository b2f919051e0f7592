// Boost.Beast over Asio. Every connection is a session that reads one
// request head at a time through a bounded parser, has it answered by a
// route, and either reads the next one or closes. Nothing a client sends can
// make a session hold more than its fixed buffer, and every wait has a
// deadline.
#include "collector/http_core.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <unordered_set>

#include "collector/endpoint.h"
#include "collector/log.h"
#include "collector/waiting.h"

namespace tarnwick::collector {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The parser's bound covers the request line and the header fields together;
// each is then held to its own limit.
constexpr std::size_t kHeaderLimit = kMaxRequestLine + kMaxHeaderFields;
constexpr std::size_t kBufferLimit = kHeaderLimit + 1024;
constexpr auto kWriteTimeout = std::chrono::seconds(10);

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      n += entry->d_name[0] != '.';
    }
    closedir(dir);
    n -= n > 0;  // the directory's own
  }
  return n;
}

}  // namespace

HttpResponse TextAnswer(HttpStatus status, std::string reason, bool keep_alive) {
  HttpResponse res{status, 11};
  if (!reason.empty()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(reason) + "\n";
  }
  res.keep_alive(keep_alive);
  return res;
}

class Session;

// The open sessions. Sessions hold it, so that one destroyed after the
// listener (its handlers dropped with the I/O context after a forced stop)
// still unregisters safely.
struct Registry {
  std::unordered_set<Session*> sessions;
  metrics::Gauge* open = nullptr;          // the count of `sessions`, for the metrics
  WaitingConnections<Session> waiting;     // sessions waiting for a complete request
  HttpListener::Impl* listener = nullptr;  // null once the listener is gone
};

class HttpListener::Impl {
 public:
  Impl(net::io_context& io, HttpLimits limits, HttpRoutes routes, ListenerMetrics metrics)
      : io_(io),
        limits_(limits),
        routes_(std::move(routes)),
        metrics_(std::move(metrics)),
        retry_timer_(io),
        resume_timer_(io),
        cap_(limits.max_connections) {
    registry_->listener = this;
    registry_->open = metrics_.connections;
  }
  ~Impl() { registry_->listener = nullptr; }

  net::io_context& io() { return io_; }
  const HttpLimits& limits() const { return limits_; }
  const HttpRoutes& routes() const { return routes_; }
  const std::shared_ptr<Registry>& registry() const { return registry_; }
  bool stopping() const { return stopping_; }

  std::string Bind(const tcp::endpoint& endpoint, bool v6_only, beast::error_code& ec) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor->set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec && endpoint.address().is_v6() && v6_only) {
      acceptor->set_option(net::ip::v6_only(true), ec);
    }
    if (!ec) {
      acceptor->bind(endpoint, ec);
    }
    if (!ec) {
      acceptor->listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      return {};
    }
    std::string bound = EndpointText(acceptor->local_endpoint());
    acceptors_.push_back(std::move(acceptor));
    return bound;
  }

  void FitDescriptorLimit(std::size_t spare) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return;
    }
    const std::size_t most = limit.rlim_cur;
    const std::size_t open = OpenDescriptors();
    const std::size_t left = most > open ? most - open : 0;
    const std::size_t fit = std::max<std::size_t>(1, left - std::min(spare, left / 4));
    if (fit < cap_) {
      cap_ = fit;
      Log("connections capped at " + std::to_string(cap_) + ": the process may open " +
          std::to_string(most) + " descriptors, " + std::to_string(open) + " in use");
    }
  }

  void Start() {
    for (auto& acceptor : acceptors_) {
      Accept(*acceptor);
    }
  }

  void Stop(std::function<void()> drained);

  // A session ended (and has left the registry).
  void SessionEnded() {
    Resume();
    CheckDrained();
  }
  // A session waits for its next request: at the cap, it can make room.
  void SessionWaiting() { Resume(); }
  void Answered(unsigned status) {
    if (metrics_.answered) {
      metrics_.Answered(status).Add();
    }
  }

 private:
  void Accept(tcp::acceptor& acceptor);
  void Resume();
  void CapReached() {
    if (metrics_.cap_reached) {
      metrics_.cap_reached->Add();
    }
  }
  void CheckDrained() {
    if (stopping_ && registry_->sessions.empty() && drained_) {
      std::exchange(drained_, nullptr)();
    }
  }

  net::io_context& io_;
  const HttpLimits limits_;
  const HttpRoutes routes_;
  ListenerMetrics metrics_;
  net::steady_timer retry_timer_;
  net::steady_timer resume_timer_;  // while paused: when a session can make room
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::size_t cap_;                     // the most sessions at once
  std::vector<tcp::acceptor*> paused_;  // not accepting while at the cap
  bool stopping_ = false;
  std::function<void()> drained_;
};

class Session : public HttpExchange, public std::enable_shared_from_this<Session> {
 public:
  Session(HttpListener::Impl& listener, tcp::socket socket)
      : listener_(listener), registry_(listener.registry()), stream_(std::move(socket)) {
    registry_->sessions.insert(this);
    Counted();
  }
  ~Session() override {
    registry_->waiting.Leave(waiting_);
    registry_->sessions.erase(this);
    Counted();
    if (registry_->listener) {
      registry_->listener->SessionEnded();
    }
  }
  void Start() { ReadRequest(); }
  // The listener stops: an idle connection closes now, a busy one after its
  // answer.
  void Shutdown() {
    if (!busy_) {
      Close();
    }
  }
  // The listener is at its cap and this session has waited longest for a
  // complete request: it closes now, and no longer counts.
  void Evict() {
    registry_->waiting.Leave(waiting_);
    registry_->sessions.erase(this);
    Counted();
    Close();
  }
  // Bytes wait in the socket, not yet read.
  bool Unread() {
    beast::error_code ec;
    return stream_.socket().available(ec) > 0 && !ec;
  }

  const HttpRequest& request() const override { return parser_->get(); }
  bool body() const override { return body_; }
  net::io_context& io() override { return listener_.io(); }
  void Answer(HttpResponse response) override;

 private:
  void ReadRequest();
  void ReadHead(bool begun);
  void SkipEmptyLines();
  void OnHeader(beast::error_code ec, std::size_t bytes);
  void Handle(std::size_t header_bytes);
  void Refuse(HttpStatus status, std::string reason) {
    Answer(TextAnswer(status, std::move(reason), false));
  }
  void OnWritten(beast::error_code ec, bool keep_alive);
  // The registry's count of sessions, told to the metrics.
  void Counted() {
    if (registry_->open) {
      registry_->open->Set(static_cast<std::int64_t>(registry_->sessions.size()));
    }
  }
  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  HttpListener::Impl& listener_;
  std::shared_ptr<Registry> registry_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<http::request_parser<http::empty_body>> parser_;
  HttpResponse response_;
  WaitingConnections<Session>::Place waiting_;
  bool first_request_ = true;
  bool busy_ = false;  // a request is being answered
  bool body_ = false;  // the request announced a body
  unsigned version_ = 11;
  bool head_ = false;  // the request is a HEAD: its answer carries no body
};

void HttpListener::Impl::Accept(tcp::acceptor& acceptor) {
  if (registry_->sessions.size() >= cap_ && !registry_->waiting.LongestIdle()) {
    // At the cap, and every session is answering a request or reading
    // one: new connections wait in the kernel's queue until one ends or
    // waits idle for its next request.
    paused_.push_back(&acceptor);
    if (const auto next = registry_->waiting.NextIdle()) {
      resume_timer_.expires_at(std::max(*next, std::chrono::steady_clock::now() + kIdleGrace / 4));
      resume_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) {
          Resume();
        }
      });
    }
    return;
  }
  acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
    if (stopping_) {
      return;
    }
    if (ec) {
      // Out of descriptors or a transient network error: try again shortly
      // rather than spinning.
      retry_timer_.expires_after(std::chrono::milliseconds(100));
      retry_timer_.async_wait([this, &acceptor](beast::error_code) {
        if (!stopping_) {
          Accept(acceptor);
        }
      });
      return;
    }
    // At the cap, the session that has waited longest without a complete
    // request (and has nothing unread) makes room, so that no crowd of idle
    // or slow connections keeps a request out.
    if (registry_->sessions.size() >= cap_) {
      CapReached();
      if (Session* longest = registry_->waiting.LongestIdle()) {
        longest->Evict();
      }
    }
    std::make_shared<Session>(*this, std::move(socket))->Start();
    Accept(acceptor);
  });
}

void HttpListener::Impl::Resume() {
  if (!stopping_ && !paused_.empty() &&
      (registry_->sessions.size() < cap_ || registry_->waiting.LongestIdle())) {
    const auto paused = std::move(paused_);
    paused_.clear();
    for (tcp::acceptor* acceptor : paused) {
      Accept(*acceptor);
    }
  }
}

void HttpListener::Impl::Stop(std::function<void()> drained) {
  if (stopping_) {
    return;
  }
  stopping_ = true;
  drained_ = std::move(drained);
  for (auto& acceptor : acceptors_) {
    beast::error_code ec;
    acceptor->close(ec);
  }
  retry_timer_.cancel();
  resume_timer_.cancel();
  // Sessions may unregister while being shut down; go over a copy.
  const std::vector<Session*> sessions(registry_->sessions.begin(), registry_->sessions.end());
  for (Session* s : sessions) {
    s->Shutdown();
  }
  CheckDrained();
}

void Session::ReadRequest() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  registry_->waiting.Enter(this, waiting_);
  if (registry_->listener) {
    registry_->listener->SessionWaiting();
  }
  const bool begun = buffer_.size() > 0;  // pipelined: the next request is here
  const HttpLimits& limits = listener_.limits();
  if (first_request_) {
    // The first request has the header time-out from the connection's start.
    stream_.expires_after(limits.header_timeout);
  } else {
    // A kept-alive connection may be idle until the next request's first
    // byte; from that byte on the request has the header time-out.
    stream_.expires_after(begun ? limits.header_timeout : limits.idle_timeout);
  }
  ReadHead(begun);
}

// `begun`: a byte of the request has come (so its time-out runs).
void Session::ReadHead(bool begun) {
  SkipEmptyLines();
  const auto* data = static_cast<const char*>(buffer_.data().data());
  if (buffer_.size() == 0 || (buffer_.size() == 1 && data[0] == '\r')) {
    stream_.async_read_some(
        buffer_.prepare(buffer_.max_size() - buffer_.size()),
        [self = shared_from_this(), begun](beast::error_code ec, std::size_t bytes) {
          self->buffer_.commit(bytes);
          if (ec) {
            self->OnHeader(ec, 0);
            return;
          }
          if (!begun && !self->first_request_) {
            self->stream_.expires_after(self->listener_.limits().header_timeout);
          }
          self->ReadHead(true);
        });
    return;
  }
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                            self->OnHeader(ec, bytes);
                          });
}

// Empty lines before a request (CR LF, or a bare LF) are skipped, as HTTP/1.1
// asks of a server. They count as the request's first bytes: they start its
// time-out but do not extend it.
void Session::SkipEmptyLines() {
  const auto* data = static_cast<const char*>(buffer_.data().data());
  const std::size_t size = buffer_.size();
  std::size_t n = 0;
  while (n < size) {
    if (data[n] == '\n') {
      ++n;
    } else if (data[n] == '\r' && n + 1 < size && data[n + 1] == '\n') {
      n += 2;
    } else {
      break;
    }
  }
  buffer_.consume(n);
}

void Session::OnHeader(beast::error_code ec, std::size_t bytes) {
  registry_->waiting.Leave(waiting_);
  first_request_ = false;
  body_ = false;
  head_ = false;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    // Too long: the request line, when the parser has not taken it yet (or
    // took one over its own limit), else the header fields.
    const auto& req = parser_->get();
    busy_ = true;
    if (req.target().empty() || req.target().size() > kMaxRequestLine) {
      Refuse(http::status::uri_too_long, "request line too long");
    } else {
      Refuse(http::status::request_header_fields_too_large, "header fields too large");
    }
    return;
  }
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == net::error::operation_aborted || ec == net::error::connection_reset ||
      ec == net::error::eof || listener_.stopping()) {
    Close();  // the client left or was too slow; nothing to answer
    return;
  }
  busy_ = true;
  if (ec) {
    Refuse(http::status::bad_request, "malformed request");
    return;
  }
  Handle(bytes);
}

void Session::Handle(std::size_t header_bytes) {
  const auto& req = parser_->get();
  version_ = req.version();
  head_ = req.method() == http::verb::head;
  const std::string_view method(req.method_string().data(), req.method_string().size());
  const std::size_t line = method.size() + 1 + target().size() + 1 + 8 + 2;
  if (target().size() > kMaxRequestLine) {
    Refuse(http::status::uri_too_long, "request line too long");
    return;
  }
  if (header_bytes > line + kMaxHeaderFields) {
    Refuse(http::status::request_header_fields_too_large, "header fields too large");
    return;
  }
  // HTTP/1.1 asks for exactly one Host field; HTTP/1.0 for at most one.
  const std::size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
    Refuse(http::status::bad_request, hosts ? "more than one Host field" : "no Host field");
    return;
  }
  // No request has a body here; one that announces a body, or any transfer
  // coding (whose end the parser would not know unless it is chunked), is
  // answered and the connection closed, unread.
  if (req.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
    Refuse(http::status::bad_request, "transfer codings are not accepted");
    return;
  }
  body_ = parser_->chunked() || parser_->content_length().value_or(0) > 0;

  const HttpRoutes& routes = listener_.routes();
  const std::shared_ptr<HttpExchange> self = shared_from_this();
  if (routes.guard && routes.guard(self)) {
    return;
  }
  const std::string_view path = this->path();
  for (const auto& [route, handler] : routes.paths) {
    if (route == path) {
      handler(self);
      return;
    }
  }
  if (routes.fallback) {
    routes.fallback(self);
  } else {
    Refuse(http::status::not_found, "not found");
  }
}

void Session::Answer(HttpResponse response) {
  const bool keep_alive = response.keep_alive() && !body_ && !listener_.stopping();
  response_ = std::move(response);
  response_.version(version_);
  if (const auto& decorate = listener_.routes().decorate) {
    decorate(response_);
  }
  response_.keep_alive(keep_alive);
  response_.prepare_payload();
  listener_.Answered(response_.result_int());
  if (head_) {
    // The answer's fields as to a GET, without its body.
    response_.body().clear();
  }
  stream_.expires_after(kWriteTimeout);
  http::async_write(stream_, response_,
                    [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                      self->OnWritten(ec, keep_alive);
                    });
}

void Session::OnWritten(beast::error_code ec, bool keep_alive) {
  busy_ = false;
  if (ec || !keep_alive || listener_.stopping()) {
    if (!ec) {
      // Let the client read the answer before the close: no reset.
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    return;  // the last reference goes, and the socket closes
  }
  ReadRequest();
}

HttpListener::HttpListener(net::io_context& io,
                           HttpLimits limits,
                           HttpRoutes routes,
                           ListenerMetrics metrics)
    : impl_(std::make_unique<Impl>(io, limits, std::move(routes), std::move(metrics))) {}
HttpListener::~HttpListener() = default;
std::string HttpListener::Bind(const tcp::endpoint& endpoint,
                               bool v6_only,
                               boost::system::error_code& ec) {
  return impl_->Bind(endpoint, v6_only, ec);
}
void HttpListener::FitDescriptorLimit(std::size_t spare) {
  impl_->FitDescriptorLimit(spare);
}
void HttpListener::Start() {
  impl_->Start();
}
void HttpListener::Stop(std::function<void()> drained) {
  impl_->Stop(std::move(drained));
}
bool HttpListener::stopping() const {
  return impl_->stopping();
}

}  // namespace tarnwick::collector
