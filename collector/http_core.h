#pragma once
// What every HTTP listener of the collector shares: the sessions, one per
// connection, that read one request head at a time through a bounded
// parser; the limits and time-outs; the cap on connections (at the cap, the
// connection that has waited longest for a complete request makes room);
// and the stop. A listener is this core with a route table on top: the
// ingestion listener (server.cpp) and the report page (report_server.cpp)
// differ only in their routes. A listener runs on the one thread that runs
// its I/O context; several listeners may each have their own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "collector/collector_metrics.h"

namespace tarnwick::collector {

using HttpRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpStatus = boost::beast::http::status;

// Limits of one request, in bytes: 414 over the first, 431 over the second.
inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHeaderFields = 8192;

struct HttpLimits {
  std::size_t max_connections = 4096;
  // From the first byte of a request (for the first one, from the
  // connection's start) to its end of headers.
  std::chrono::milliseconds header_timeout{10000};
  // A kept-alive connection with no request.
  std::chrono::milliseconds idle_timeout{15000};
};

// A request being answered, as a route sees it. A route answers it once,
// now or later (from another thread, through a post to io()); holding the
// exchange holds its connection open.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual const HttpRequest& request() const = 0;
  // The request announces a body (chunked, or a Content-Length above 0). No
  // listener reads bodies: the connection closes after its answer.
  virtual bool body() const = 0;
  virtual boost::asio::io_context& io() = 0;
  // On the listener's thread. The answer takes the request's version; to a
  // HEAD it goes without its body. The connection stays open for the next
  // request when the answer says keep-alive, the request had no body, and the
  // listener is not stopping.
  virtual void Answer(HttpResponse response) = 0;

  std::string_view target() const { return {request().target().data(), request().target().size()}; }
  // The target up to its query.
  std::string_view path() const { return target().substr(0, target().find('?')); }
  // What the client asks for the connection, a request with a body aside.
  bool keep_alive() const { return request().keep_alive() && !body(); }
};

using HttpHandler = std::function<void(const std::shared_ptr<HttpExchange>&)>;

// A listener's routes, tried in this order for each request.
struct HttpRoutes {
  // Runs first when set; true when it has answered (a method or token check).
  std::function<bool(const std::shared_ptr<HttpExchange>&)> guard;
  // By exact path (the target before any "?").
  std::vector<std::pair<std::string, HttpHandler>> paths;
  // Every other request; without one, 404.
  HttpHandler fallback;
  // Applied to every answer of the listener, those of the core included.
  std::function<void(HttpResponse&)> decorate;
};

// A one-line text answer: `reason` and a line end, as text/plain (no body
// when `reason` is empty).
HttpResponse TextAnswer(HttpStatus status, std::string reason, bool keep_alive);

class HttpListener {
 public:
  // `metrics`: where the listener counts its connections and answers (none
  // when its pointers are null).
  HttpListener(boost::asio::io_context& io,
               HttpLimits limits,
               HttpRoutes routes,
               ListenerMetrics metrics = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds one more address. An IPv6 one takes IPv6 alone when `v6_only`
  // (so that addresses of both families can be bound side by side), else
  // IPv4 too where the system lets it. Returns the bound address, with the
  // real port where 0 was asked for; sets `ec` on failure.
  std::string Bind(const boost::asio::ip::tcp::endpoint& endpoint,
                   bool v6_only,
                   boost::system::error_code& ec);
  // Lowers the cap to what the descriptor limit leaves beside those open now
  // and a spare (at most `spare`, a quarter of what is left when the limit
  // is small); says so in one log line.
  void FitDescriptorLimit(std::size_t spare);
  // Starts accepting on every bound address. On the I/O context's thread,
  // or before it runs.
  void Start();
  // Stops accepting: idle connections close now, busy ones after their
  // answer. `drained` runs on the I/O thread once no connection is left.
  void Stop(std::function<void()> drained = nullptr);
  bool stopping() const;

  class Impl;  // http_core.cpp's own

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::collector
