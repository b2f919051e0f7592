// The server: Boost.Beast over Asio on one I/O thread, the store on the
// writer thread. Every connection is a session that reads one request head at
// a time through a bounded parser, answers it, and either reads the next one
// or closes. Nothing a client sends can make a session hold more than its
// fixed buffer, and every wait has a deadline.
#include "collector/server.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "collector/endpoint.h"
#include "collector/listen.h"
#include "collector/log.h"
#include "collector/waiting.h"
#include "collector/writer.h"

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
constexpr auto kDrainTimeout = std::chrono::seconds(30);
// Descriptors kept free beside the connections, of those the process may
// open: for the store to reopen its file or reconnect, and for the report
// page (its store and its own connections). A quarter of what is left when
// the limit is small.
constexpr std::size_t kSpareDescriptors = 48;
// After SIGTERM the store has this long to finish; then its running call is
// cancelled, and what has not committed is answered 503.
constexpr auto kStoreGrace = std::chrono::seconds(5);
// /healthz answers 503 when the store has not answered within this.
constexpr auto kHealthTimeout = std::chrono::milliseconds(800);

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An address of --listen: "ADDR:PORT" or "[V6ADDR]:PORT" (no bare port).
std::optional<tcp::endpoint> ParseListen(const std::string& text) {
  const auto parsed = ParseListenAddress(text);
  const auto* address = std::get_if<ListenAddress>(&parsed);
  if (!address || !address->host) {
    return std::nullopt;
  }
  return ToEndpoint(*address->host, address->port);
}

class Server;
class Session;

// The open sessions. Sessions hold it, so that one destroyed after the
// server (its handlers dropped with the I/O context after a forced stop)
// still unregisters safely.
struct Registry {
  std::unordered_set<Session*> sessions;
  WaitingConnections<Session> waiting;  // sessions waiting for a complete request
  Server* server = nullptr;             // null once the server is gone
};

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket);
  ~Session();
  void Start() { ReadRequest(); }
  // The server stops: an idle connection closes now, a busy one after its
  // answer.
  void Shutdown();
  // The server is at its cap and this session has waited longest for a
  // complete request: it closes now, and no longer counts.
  void Evict();
  // Bytes wait in the socket, not yet read.
  bool Unread() {
    beast::error_code ec;
    return stream_.socket().available(ec) > 0 && !ec;
  }

 private:
  void ReadRequest();
  void ReadHead(bool begun);
  void SkipEmptyLines();
  void OnHeader(beast::error_code ec, std::size_t bytes);
  void Handle(std::size_t header_bytes);
  void Answer(http::status status, std::string reason, bool keep_alive);
  // Only GET without a body is served: answers any other request, and says
  // so by returning true.
  bool RefuseAllButGet(const http::request<http::empty_body>& req, bool body);
  // The last step of an answer that comes from the writer thread: `reply`
  // moves to the I/O thread, where `settle` runs first and says whether it is
  // still wanted. `session` is a shared_ptr where the session waits for the
  // answer, a weak_ptr where it may end first; either way the session never
  // ends on the writer thread.
  template <typename Held, typename Settle>
  static void AnswerOnIoThread(net::io_context& io,
                               Held session,
                               Reply reply,
                               bool keep_alive,
                               Settle settle);
  void OnWritten(beast::error_code ec, bool keep_alive);
  void Close();

  Server& server_;
  std::shared_ptr<Registry> registry_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
  WaitingConnections<Session>::Place waiting_;
  bool first_request_ = true;
  bool busy_ = false;  // a request is being answered
  unsigned version_ = 11;
  bool head_ = false;  // the request is a HEAD: its answer carries no body
};

class Server {
 public:
  Server(const ServeOptions& options, Writer& writer)
      : options_(options),
        writer_(writer),
        signals_(io_, SIGINT, SIGTERM),
        guard_(net::make_work_guard(io_)),
        drain_timer_(io_),
        grace_timer_(io_),
        retry_timer_(io_),
        resume_timer_(io_),
        cap_(options.max_connections) {
    registry_->server = this;
  }
  ~Server() { registry_->server = nullptr; }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  net::io_context& io() { return io_; }
  Writer& writer() { return writer_; }
  const ServeOptions& options() const { return options_; }
  bool stopping() const { return stopping_; }

  // Binds every listener; false (after one log line) when one fails.
  bool Bind(std::vector<std::string>& bound) {
    for (const std::string& text : options_.listen) {
      const auto endpoint = ParseListen(text);
      if (!endpoint) {
        Log("cannot listen on " + text + ": not ADDR:PORT");
        return false;
      }
      auto acceptor = std::make_unique<tcp::acceptor>(io_);
      beast::error_code ec;
      acceptor->open(endpoint->protocol(), ec);
      if (!ec) {
        acceptor->set_option(net::socket_base::reuse_address(true), ec);
      }
      if (!ec && endpoint->address().is_v6()) {
        acceptor->set_option(net::ip::v6_only(true), ec);
      }
      if (!ec) {
        acceptor->bind(*endpoint, ec);
      }
      if (!ec) {
        acceptor->listen(net::socket_base::max_listen_connections, ec);
      }
      if (ec) {
        Log("cannot listen on " + text + ": " + ec.message());
        return false;
      }
      bound.push_back(EndpointText(acceptor->local_endpoint()));
      acceptors_.push_back(std::move(acceptor));
    }
    return true;
  }

  void Run() {
    for (auto& acceptor : acceptors_) {
      Accept(*acceptor);
    }
    signals_.async_wait([this](beast::error_code ec, int signal) {
      if (!ec) {
        signal_ = signal;
        Stop();
      }
    });
    io_.run();
  }

  int signal() const { return signal_; }

  const std::shared_ptr<Registry>& registry() const { return registry_; }
  // A session ended (and has left the registry).
  void SessionEnded() {
    Resume();
    CheckDrained();
  }
  // A session waits for its next request: at the cap, it can make room.
  void SessionWaiting() { Resume(); }

  // Lowers the connection cap to what the descriptor limit leaves, beside
  // those open now (the store, the listeners, the log) and a spare.
  void FitDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return;
    }
    const std::size_t most = limit.rlim_cur;
    const std::size_t open = OpenDescriptors();
    const std::size_t left = most > open ? most - open : 0;
    const std::size_t fit = std::max<std::size_t>(1, left - std::min(kSpareDescriptors, left / 4));
    if (fit < cap_) {
      cap_ = fit;
      Log("connections capped at " + std::to_string(cap_) + ": the process may open " +
          std::to_string(most) + " descriptors, " + std::to_string(open) + " in use");
    }
  }

 private:
  static std::size_t OpenDescriptors() {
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

  void Accept(tcp::acceptor& acceptor) {
    if (registry_->sessions.size() >= cap_ && !registry_->waiting.LongestIdle()) {
      // At the cap, and every session is answering a request or reading
      // one: new connections wait in the kernel's queue until one ends or
      // waits idle for its next request.
      paused_.push_back(&acceptor);
      if (const auto next = registry_->waiting.NextIdle()) {
        resume_timer_.expires_at(
            std::max(*next, std::chrono::steady_clock::now() + kIdleGrace / 4));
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
        if (Session* longest = registry_->waiting.LongestIdle()) {
          longest->Evict();
        }
      }
      std::make_shared<Session>(*this, std::move(socket))->Start();
      Accept(acceptor);
    });
  }

  void Resume() {
    if (!stopping_ && !paused_.empty() &&
        (registry_->sessions.size() < cap_ || registry_->waiting.LongestIdle())) {
      const auto paused = std::move(paused_);
      paused_.clear();
      for (tcp::acceptor* acceptor : paused) {
        Accept(*acceptor);
      }
    }
  }

  void Stop() {
    if (stopping_) {
      return;
    }
    stopping_ = true;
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
    drain_timer_.expires_after(kDrainTimeout);
    drain_timer_.async_wait([this](beast::error_code ec) {
      if (!ec) {
        io_.stop();
      }
    });
    grace_timer_.expires_after(kStoreGrace);
    grace_timer_.async_wait([this](beast::error_code ec) {
      if (!ec) {
        writer_.Cancel();
      }
    });
    CheckDrained();
  }

  void CheckDrained() {
    if (stopping_ && registry_->sessions.empty()) {
      // Every request has its answer; listeners of extensions end with the
      // loop.
      guard_.reset();
      io_.stop();
    }
  }

  const ServeOptions& options_;
  Writer& writer_;
  net::io_context io_{1};
  net::signal_set signals_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  net::steady_timer drain_timer_;
  net::steady_timer grace_timer_;
  net::steady_timer retry_timer_;
  net::steady_timer resume_timer_;  // while paused: when a session can make room
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::size_t cap_;                     // the most sessions at once
  std::vector<tcp::acceptor*> paused_;  // not accepting while at the cap
  bool stopping_ = false;
  int signal_ = 0;
};

Session::Session(Server& server, tcp::socket socket)
    : server_(server), registry_(server.registry()), stream_(std::move(socket)) {
  registry_->sessions.insert(this);
}

Session::~Session() {
  registry_->waiting.Leave(waiting_);
  registry_->sessions.erase(this);
  if (registry_->server) {
    registry_->server->SessionEnded();
  }
}

void Session::Shutdown() {
  if (!busy_) {
    Close();
  }
}

void Session::Evict() {
  registry_->waiting.Leave(waiting_);
  registry_->sessions.erase(this);
  Close();
}

void Session::Close() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

void Session::ReadRequest() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  registry_->waiting.Enter(this, waiting_);
  if (registry_->server) {
    registry_->server->SessionWaiting();
  }
  const bool begun = buffer_.size() > 0;  // pipelined: the next request is here
  if (first_request_) {
    // The first request has the header time-out from the connection's start.
    stream_.expires_after(server_.options().header_timeout);
  } else {
    // A kept-alive connection may be idle until the next request's first
    // byte; from that byte on the request has the header time-out.
    stream_.expires_after(begun ? server_.options().header_timeout
                                : server_.options().idle_timeout);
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
            self->stream_.expires_after(self->server_.options().header_timeout);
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
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    // Too long: the request line, when the parser has not taken it yet (or
    // took one over its own limit), else the header fields.
    const auto& req = parser_->get();
    busy_ = true;
    if (req.target().empty() || req.target().size() > kMaxRequestLine) {
      Answer(http::status::uri_too_long, "request line too long", false);
    } else {
      Answer(http::status::request_header_fields_too_large, "header fields too large", false);
    }
    return;
  }
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == net::error::operation_aborted || ec == net::error::connection_reset ||
      ec == net::error::eof || server_.stopping()) {
    Close();  // the client left or was too slow; nothing to answer
    return;
  }
  if (ec) {
    busy_ = true;
    Answer(http::status::bad_request, "malformed request", false);
    return;
  }
  busy_ = true;
  Handle(bytes);
}

void Session::Handle(std::size_t header_bytes) {
  const auto& req = parser_->get();
  version_ = req.version();
  head_ = req.method() == http::verb::head;
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view method(req.method_string().data(), req.method_string().size());
  const std::size_t line = method.size() + 1 + target.size() + 1 + 8 + 2;
  if (target.size() > kMaxRequestLine) {
    Answer(http::status::uri_too_long, "request line too long", false);
    return;
  }
  if (header_bytes > line + kMaxHeaderFields) {
    Answer(http::status::request_header_fields_too_large, "header fields too large", false);
    return;
  }
  // HTTP/1.1 asks for exactly one Host field; HTTP/1.0 for at most one.
  const std::size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
    Answer(http::status::bad_request, hosts ? "more than one Host field" : "no Host field", false);
    return;
  }
  // No request has a body here; one that announces a body, or any transfer
  // coding (whose end the parser would not know unless it is chunked), is
  // answered and the connection closed, unread.
  if (req.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
    Answer(http::status::bad_request, "transfer codings are not accepted", false);
    return;
  }
  const bool body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  const bool keep_alive = req.keep_alive() && !body;

  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/healthz") {
    if (RefuseAllButGet(req, body)) {
      return;
    }
    // Whichever comes first answers: the store's ping, or the time-out (the
    // store hangs, or a long write is ahead of the ping). The ping's answer
    // holds the session weakly, so that pings stuck behind a hanging store
    // keep no connections.
    auto answered = std::make_shared<bool>(false);
    auto timer = std::make_shared<net::steady_timer>(server_.io(), kHealthTimeout);
    timer->async_wait([self = shared_from_this(), answered, keep_alive](beast::error_code ec) {
      if (!ec && !*answered) {
        *answered = true;
        self->Answer(http::status::service_unavailable, "store not answering", keep_alive);
      }
    });
    server_.writer().SubmitPing([weak = weak_from_this(), &io = server_.io(), answered, timer,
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
    return;
  }

  auto parsed = ParseEventTarget(target);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) {
    if (refusal->status == 404) {
      Answer(http::status::not_found, refusal->reason, keep_alive);
    } else if (req.method() != http::verb::get) {
      Answer(http::status::method_not_allowed, "method not allowed", false);
    } else {
      Answer(static_cast<http::status>(refusal->status), refusal->reason, keep_alive);
    }
    return;
  }
  if (RefuseAllButGet(req, body)) {
    return;
  }
  server_.writer().SubmitEvent(
      ReceivedEvent{std::move(std::get<Event>(parsed)), NowUs()},
      [self = shared_from_this(), &io = server_.io(), keep_alive](Writer::Outcome outcome) mutable {
        AnswerOnIoThread(io, std::move(self), ReplyToEvent(outcome), keep_alive,
                         [] { return true; });
      });
}

bool Session::RefuseAllButGet(const http::request<http::empty_body>& req, bool body) {
  if (req.method() != http::verb::get) {
    Answer(http::status::method_not_allowed, "method not allowed", false);
    return true;
  }
  if (body) {
    Answer(http::status::bad_request, "request bodies are not accepted", false);
    return true;
  }
  return false;
}

template <typename Held, typename Settle>
void Session::AnswerOnIoThread(net::io_context& io,
                               Held session,
                               Reply reply,
                               bool keep_alive,
                               Settle settle) {
  net::post(io, [session = std::move(session), reply = std::move(reply), keep_alive,
                 settle = std::move(settle)]() mutable {
    if (!settle()) {
      return;
    }
    std::shared_ptr<Session> self;
    if constexpr (std::is_same_v<Held, std::weak_ptr<Session>>) {
      self = session.lock();
    } else {
      self = std::move(session);
    }
    if (self) {
      self->Answer(reply.status, std::move(reply.reason), keep_alive);
    }
  });
}

void Session::Answer(http::status status, std::string reason, bool keep_alive) {
  keep_alive = keep_alive && !server_.stopping();
  response_ = {};
  response_.version(version_);
  response_.result(status);
  if (status == http::status::method_not_allowed) {
    response_.set(http::field::allow, "GET");
  }
  if (!reason.empty() && !head_) {
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.body() = std::move(reason) + "\n";
  }
  response_.keep_alive(keep_alive);
  response_.prepare_payload();
  stream_.expires_after(kWriteTimeout);
  http::async_write(stream_, response_,
                    [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                      self->OnWritten(ec, keep_alive);
                    });
}

void Session::OnWritten(beast::error_code ec, bool keep_alive) {
  busy_ = false;
  if (ec || !keep_alive || server_.stopping()) {
    if (!ec) {
      // Let the client read the answer before the close: no reset.
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    return;  // the last reference goes, and the socket closes
  }
  ReadRequest();
}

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
  Writer::Options writer_options;
  writer_options.retain_days = effective.retain_days;
  writer_options.log = [](const std::string& line) { Log(line); };
  Writer writer(*store, writer_options);
  Server server(effective, writer);
  std::vector<std::string> bound;
  if (!server.Bind(bound)) {
    return discard();
  }
  writer.Start();
  ServeContext context{
      server.io(),
      [&writer](std::function<void(Store&)> task) { writer.SubmitTask(std::move(task)); }, bound};
  for (const auto& extension : effective.extensions) {
    try {
      extension(context);
    } catch (const std::exception& e) {
      Log(e.what());
      writer.Stop();
      return discard();
    }
  }
  server.FitDescriptorLimit();
  std::string addresses;
  for (const std::string& b : bound) {
    if (!addresses.empty()) {
      addresses += ' ';
    }
    addresses += b;
  }
  Log("ready on " + addresses + " (store " + store->Backend() + ", schema " +
      std::to_string(store->SchemaVersion()) + ")");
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
