// The WinINet sender against a loopback listener of the test's own.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "stat/http.h"

namespace tarnwick {
namespace {

// Winsock must be started before the first socket call and stays up for the whole run. SetUp runs
// before the first test and TearDown after the last.
class WinsockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { WSACleanup(); }
};
// Registers during static initialization, ahead of the test run. GoogleTest takes ownership of the
// environment and deletes it; the variable exists so that the call has somewhere to stand.
const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

// One request as it arrived: request line, header lines in order, body.
struct ReceivedRequest {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names without regard to case, as HTTP does, and gives one entry per matching line in
  // order of arrival. Tests compare the whole vector, so a header sent twice fails just as a
  // missing one does.
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
      if (_stricmp(key.c_str(), name.c_str()) == 0) {
        values.push_back(value);
      }
    }
    return values;
  }
};

// Also works on a request whose body is still arriving: Serve calls it as soon as the head is
// complete, to learn the content length.
ReceivedRequest Parse(const std::string& raw) {
  ReceivedRequest r;
  const size_t end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  size_t pos = 0;
  bool first = true;
  // The head was cut before the blank line, so its last line has no line break. There eol becomes
  // head.size(), pos moves two past it and the loop ends.
  while (pos <= head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) {
      eol = head.size();
    }
    const std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      r.request_line = line;
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    // " x" loses one blank. A value of blanks alone gives npos, which erases it whole.
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

// Listens on 127.0.0.1 at a free port, takes one connection, reads one
// request (head and Content-Length body) and answers with `response`.
class LoopbackServer {
 public:
  // The thread starts last, when the socket is listening and port_ is set. A client may thus
  // connect as soon as the constructor returns: the system queues the connection even if accept
  // has not been reached.
  explicit LoopbackServer(std::string response) : response_(std::move(response)) {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname reads the choice back.
    addr.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int size = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  // The listener is closed before the join. In the other order a test that sent no request would
  // wait forever on a thread still in accept.
  ~LoopbackServer() {
    closesocket(listener_);  // ends a pending accept
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
  }
  // Joining first means raw_ is read after the serving thread has finished with it, so no lock is
  // needed. The call blocks until a request was answered, and may be repeated, since the thread is
  // then no longer joinable.
  ReceivedRequest Received() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return Parse(raw_);
  }

 private:
  void Serve() {
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      return;
    }
    // In milliseconds. A client that announces more than it sends makes recv fail after 10 s, and
    // the test then fails on its content instead of hanging.
    DWORD timeout = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
    char buffer[4096];
    // The total size to wait for, npos while the end of the head has not been seen. With the blank
    // line at offset 200 and a Content-Length of 5 it becomes 200 + 4 + 5 = 209.
    size_t need = std::string::npos;
    while (need == std::string::npos || raw_.size() < need) {
      const int n = recv(s, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        break;
      }
      raw_.append(buffer, n);
      // The search starts at the front again, so a blank line split over two reads is still found.
      const size_t end = raw_.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        const auto length = Parse(raw_).Values("Content-Length");
        need = end + 4 + (length.empty() ? 0 : std::stoul(length[0]));
      }
    }
    send(s, response_.data(), static_cast<int>(response_.size()), 0);
    // Ends the sending side after the response, which tells the client that no more data follows,
    // as "Connection: close" announces.
    shutdown(s, SD_SEND);
    closesocket(s);
  }

  std::string response_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string raw_;
};

// Widens char by char, which is right for ASCII alone; the URLs built here contain nothing else.
std::u16string U16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(SendHttpRequest, GetCarriesPathQueryAgentAndOneHeaderOfItsOwn) {
  LoopbackServer server(kOk);
  EXPECT_TRUE(
      SendHttpRequest(U16(server.Url("/qzstat/stat.php?stand=1&build_id=1442&a=b%20c")), ""));
  const ReceivedRequest r = server.Received();
  EXPECT_EQ(r.request_line, "GET /qzstat/stat.php?stand=1&build_id=1442&a=b%20c HTTP/1.1");
  EXPECT_EQ(r.Values("User-Agent"), std::vector<std::string>{"transport"});
  EXPECT_EQ(r.Values("Accept-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(r.Values("Host"),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  // No-cache request: the stack adds the pragma for the flag (some stacks
  // also a Cache-Control line).
  EXPECT_EQ(r.Values("Pragma"), std::vector<std::string>{"no-cache"});
  // Passes when there is no such line, so both kinds of stack are accepted.
  for (const auto& value : r.Values("Cache-Control")) {
    EXPECT_EQ(value, "no-cache");
  }
  EXPECT_TRUE(r.Values("Content-Type").empty());
  EXPECT_TRUE(r.body.empty());
  // Every other line is one the stack adds by itself.
  for (const auto& [name, value] : r.headers) {
    EXPECT_TRUE(name == "User-Agent" || name == "Accept-Encoding" || name == "Host" ||
                name == "Pragma" || name == "Cache-Control" || name == "Connection" ||
                name == "Content-Length")
        << name << ": " << value;
    if (name == "Content-Length") {
      EXPECT_EQ(value, "0");
    }
  }
}

TEST(SendHttpRequest, PostSendsTheBodyWithContentTypeAndLength) {
  LoopbackServer server(kOk);
  // A non-empty body turns the request into a POST; the empty one of the test above gave a GET.
  EXPECT_TRUE(SendHttpRequest(U16(server.Url("/form")), "a=b&c"));
  const ReceivedRequest r = server.Received();
  EXPECT_EQ(r.request_line, "POST /form HTTP/1.1");
  EXPECT_EQ(r.Values("Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(r.Values("Content-Length"), std::vector<std::string>{"5"});
  EXPECT_EQ(r.Values("Accept-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(r.Values("User-Agent"), std::vector<std::string>{"transport"});
  EXPECT_EQ(r.body, "a=b&c");
}

// 204 is in the 2xx range and still counts as a failure. A body in a 200 response does not change
// the result.
TEST(SendHttpRequest, OnlyStatus200CountsAsSuccess) {
  struct Case {
    const char* response;
    bool expected;
  };
  const Case cases[] = {
      {kOk, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", true},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1 500 Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // A server answers one connection, so each case needs its own.
    LoopbackServer server(c.response);
    EXPECT_EQ(SendHttpRequest(U16(server.Url("/stat.php?stand=0")), ""), c.expected);
  }
}

TEST(SendHttpRequest, FailsPromptlyWhenNothingListens) {
  // A port that was free a moment ago and is closed now.
  uint16_t port;
  {
    // Bound to get a port number but not put into listening, then closed, so a connection to it is
    // refused.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int size = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size);
    port = ntohs(addr.sin_port);
    closesocket(s);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      SendHttpRequest(U16("http://127.0.0.1:" + std::to_string(port) + "/stat.php?stand=0"), ""));
  // Far below the 60 s connect time-out: a refusal is not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(SendHttpRequest, FailsForAUrlThatCannotBeSplit) {
  EXPECT_FALSE(SendHttpRequest(u"not a url", ""));
}

}  // namespace
}  // namespace tarnwick
