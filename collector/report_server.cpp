#include "collector/report_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "collector/endpoint.h"
#include "collector/listen.h"
#include "collector/log.h"
#include "collector/report.h"
#include "collector/report_page.h"
#include "collector/store.h"
#include "collector/waiting.h"

namespace tarnwick::collector::report {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Room for a crowd: an idle connection costs a descriptor and a small
// buffer, while a listener at its cap must work through what waits in the
// kernel's queue (closing or making room) before a new request is read.
constexpr std::size_t kMaxConnections = 1024;
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(10);

// --report-listen: a bare port is on 127.0.0.1.
tcp::endpoint ParseListen(const std::string& spec) {
  const auto parsed = ParseListenAddress(spec);
  if (const auto* fault = std::get_if<ListenFault>(&parsed)) {
    throw ReportListenerError(*fault == ListenFault::kBrackets
                                  ? "--report-listen: expected [ADDR]:PORT, got \"" + spec + "\""
                                  : "--report-listen: bad port in \"" + spec + "\"");
  }
  const auto& address = std::get<ListenAddress>(parsed);
  const std::string host = address.host.value_or("127.0.0.1");
  const auto endpoint = ToEndpoint(host, address.port);
  if (!endpoint) {
    throw ReportListenerError("--report-listen: \"" + host + "\" is not an IP address");
  }
  return *endpoint;
}

// The shortest token taken: a guessable one would guard nothing.
constexpr std::size_t kMinTokenLength = 16;

std::string ReadToken(const std::string& path) {
  const std::string what = "--report-token-file: " + path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw ReportListenerError(what + ": cannot read it: " + std::strerror(errno));
  }
  std::string token;
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (stated && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && token.size() <= 4096) {
      token.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!stated || !S_ISREG(st.st_mode)) {
    throw ReportListenerError(what + " is not a regular file");
  }
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw ReportListenerError(what + " can be read by others (mode " + mode +
                              "); allow its owner alone (chmod 600)");
  }
  if (token.size() > 4096) {
    throw ReportListenerError(what + " is longer than a token");
  }
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ' ||
                            token.back() == '\t')) {
    token.pop_back();
  }
  if (token.empty()) {
    throw ReportListenerError(what + " holds no token");
  }
  for (unsigned char ch : token) {
    if (ch <= 0x20 || ch == 0x7F) {
      throw ReportListenerError("--report-token-file: the token in " + path +
                                " has a space or control character");
    }
  }
  if (token.size() < kMinTokenLength) {
    throw ReportListenerError("--report-token-file: the token in " + path + " is shorter than " +
                              std::to_string(kMinTokenLength) + " characters");
  }
  return token;
}

class Listener;

// Renders answers; lives on the listener's thread only.
class Pages {
 public:
  Pages(std::string db_url, std::optional<std::string> token)
      : db_url_(std::move(db_url)), token_(std::move(token)) {}

  http::response<http::string_body> Answer(const http::request<http::empty_body>& req) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = Text(req, http::status::method_not_allowed, "only GET and HEAD");
      res.set(http::field::allow, "GET, HEAD");
      return res;
    }
    const std::string_view target(req.target().data(), req.target().size());
    const auto qmark = target.find('?');
    const std::string_view path = target.substr(0, qmark);
    const std::string_view query =
        qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
    const auto parsed = ParsePageQuery(query);
    const PageQuery* q = std::get_if<PageQuery>(&parsed);
    if (token_) {
      bool ok = false;
      const auto auth = req.find(http::field::authorization);
      if (auth != req.end()) {
        const std::string_view value(auth->value().data(), auth->value().size());
        constexpr std::string_view kScheme = "bearer ";
        if (value.size() > kScheme.size() &&
            beast::iequals(beast::string_view(value.data(), kScheme.size()),
                           beast::string_view(kScheme.data(), kScheme.size()))) {
          ok = SameSecret(value.substr(kScheme.size()), *token_);
        }
      }
      if (!ok && q && q->token) {
        ok = SameSecret(*q->token, *token_);
      }
      if (!ok) {
        auto res = Text(req, http::status::unauthorized, "a token is required");
        res.set(http::field::www_authenticate, "Bearer realm=\"tarnwick-report\"");
        return res;
      }
    }
    if (path != "/") {
      return Text(req, http::status::not_found, "not found");
    }
    if (!q) {
      return Text(req, http::status::bad_request, std::get<std::string>(parsed));
    }
    const auto range = ResolveRange(q->range, Today());
    if (const auto* why = std::get_if<std::string>(&range)) {
      std::string reason = *why;
      for (const char* opt : {"--days", "--since", "--until"}) {
        if (reason.rfind(opt, 0) == 0)
          reason = reason.substr(2);
      }
      return Text(req, http::status::bad_request, reason);
    }
    std::string html;
    try {
      if (!store_) {
        store_ = OpenStore(db_url_);
      }
      const Report report = ReadReport(*store_, std::get<Range>(range));
      PageContext ctx;
      ctx.backend = store_->Backend();
      if (q->token && token_) {
        ctx.form_token = q->token;
      }
      html = RenderPage(report, ctx);
      if (failing_) {
        Log("report page: store readable again");
        failing_ = false;
      }
    } catch (const std::exception& e) {
      store_.reset();
      if (!failing_) {
        Log(std::string("report page: store error: ") + e.what());
        failing_ = true;
      }
      return Text(req, http::status::service_unavailable, "the store does not answer");
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set("Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors "
            "'none'");
    Common(res);
    res.body() = std::move(html);
    res.prepare_payload();
    return res;
  }

 private:
  static void Common(http::response<http::string_body>& res) {
    res.set(http::field::server, "tarnwick-collector");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(false);
  }
  static http::response<http::string_body> Text(const http::request<http::empty_body>& req,
                                                http::status status,
                                                std::string line) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    Common(res);
    res.body() = std::move(line) + "\n";
    res.prepare_payload();
    return res;
  }

  std::string db_url_;
  std::optional<std::string> token_;
  std::unique_ptr<Store> store_;
  bool failing_ = false;
};

class Session;
using Waiting = WaitingConnections<Session>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Pages& pages, std::atomic<std::size_t>& open, Waiting& waiting)
      : stream_(std::move(socket)), pages_(pages), open_(open), waiting_(waiting) {
    ++open_;
  }
  ~Session() {
    waiting_.Leave(place_);
    if (counted_) {
      --open_;
    }
  }

  // The listener is at its cap and this session has waited longest for its
  // request: it closes now, and no longer counts.
  void Evict() {
    waiting_.Leave(place_);
    --open_;
    counted_ = false;
    Close();
  }

  // Bytes wait in the socket, not yet read.
  bool Unread() {
    beast::error_code ec;
    return stream_.socket().available(ec) > 0 && !ec;
  }

  void Run() {
    waiting_.Enter(this, place_);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    waiting_.Leave(place_);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted) {
      return Close();
    }
    if (ec) {
      const auto status = ec == http::error::header_limit
                              ? http::status::request_header_fields_too_large
                              : http::status::bad_request;
      response_ = http::response<http::string_body>{status, 11};
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "bad request\n";
      response_.keep_alive(false);
      response_.prepare_payload();
      return Write();
    }
    const auto& req = parser_->get();
    response_ = pages_.Answer(req);
    if (req.method() == http::verb::head) {
      const auto length = response_.body().size();
      response_.body().clear();
      response_.content_length(length);
    }
    Write();
  }

  void Write() {
    stream_.expires_after(kRequestTimeout);
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kHeaderLimit + 1024};
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
  Pages& pages_;
  std::atomic<std::size_t>& open_;
  Waiting& waiting_;
  Waiting::Place place_;
  bool counted_ = true;  // in open_
};

class Listener final : public ReportListener {
 public:
  Listener(const tcp::endpoint& endpoint, std::string db_url, std::optional<std::string> token)
      : pages_(std::move(db_url), std::move(token)), acceptor_(ioc_), retry_(ioc_) {
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec)
      acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
      acceptor_.bind(endpoint, ec);
    if (!ec)
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      throw ReportListenerError("report page: cannot listen on " + EndpointText(endpoint) + ": " +
                                ec.message());
    }
    address_ = EndpointText(acceptor_.local_endpoint());
    Accept();
    thread_ = std::thread([this] {
      // The page yields the CPU to ingestion.
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
      ioc_.run();
    });
  }
  ~Listener() override { Stop(); }

  std::string Address() const override { return address_; }

  void Stop() override {
    if (!thread_.joinable())
      return;
    asio::post(ioc_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      ioc_.stop();
    });
    thread_.join();
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open())
        return;
      if (ec) {
        // Out of descriptors, or a transient network error: try again
        // shortly rather than spinning.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](boost::system::error_code wait_ec) {
          if (!wait_ec && acceptor_.is_open())
            Accept();
        });
        return;
      }
      // At the cap, the connection that has waited longest for its request
      // makes room; only when every one is being answered is the new one
      // closed.
      if (open_ >= kMaxConnections) {
        if (Session* longest = waiting_.LongestIdle())
          longest->Evict();
      }
      if (open_ >= kMaxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket), pages_, open_, waiting_)->Run();
      }
      Accept();
    });
  }

  // Sessions still queued in ioc_ refer to pages_, open_ and waiting_: all
  // outlive it.
  Pages pages_;
  std::atomic<std::size_t> open_{0};
  Waiting waiting_;
  std::string address_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ReportListener> ReportListener::Start(const ReportListenerOptions& options) {
  const tcp::endpoint endpoint = ParseListen(options.listen);
  std::optional<std::string> token;
  if (options.token_file) {
    token = ReadToken(*options.token_file);
  }
  if (!endpoint.address().is_loopback() && !token) {
    throw ReportListenerError("report page: refusing to listen on " + EndpointText(endpoint) +
                              ", not a loopback address, without --report-token-file");
  }
  return std::make_unique<Listener>(endpoint, options.db_url, std::move(token));
}

}  // namespace tarnwick::collector::report
