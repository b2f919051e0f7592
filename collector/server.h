#pragma once
// The HTTP/1.1 side of `serve`: listeners, one session per connection, and
// the answers. Events go to the writer (writer.h); a 200 goes out only after
// the commit that holds the event.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "collector/store.h"

namespace boost::asio {
class io_context;
}

namespace tarnwick::collector {

// What a further listener started with the server (such as a report page)
// is given: the I/O context the server runs (one thread), a way to run work
// on the writer thread, which owns the store, and the ready line's list of
// addresses to add its own to.
struct ServeContext {
  boost::asio::io_context& io;
  // `task` runs on the writer thread, between two batches; it must not keep
  // the store. Post results back to `io`.
  std::function<void(std::function<void(Store&)> task)> run_on_store;
  std::vector<std::string>& ready_addresses;
};

struct ServeOptions {
  std::vector<std::string> listen;  // "ADDR:PORT", "[V6ADDR]:PORT"; port 0 picks one
  std::string db;                   // store URL
  int retain_days = 0;              // 0: keep every raw event
  bool migrate = true;              // false: a store of an older schema is refused
  std::size_t max_connections = 4096;
  std::chrono::milliseconds header_timeout{
      10000};  // from the first byte of a request to its end of headers
  std::chrono::milliseconds idle_timeout{15000};  // a kept-alive connection with no request
  // Started once the store is open and the listeners are bound, before the
  // ready line. A std::exception thrown here is a start failure (exit 1).
  std::vector<std::function<void(ServeContext&)>> extensions;
};

// Limits of one request, in bytes.
inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHeaderFields = 8192;

// Runs until SIGTERM or SIGINT; returns the exit status (0 after a clean
// stop, 1 when the store cannot be opened or an address cannot be bound).
int Serve(const ServeOptions& options);

}  // namespace tarnwick::collector
