// The HTTP sender on WinINet. The library is loaded at run time from the
// system folder, so that it stays out of the import table and is never
// picked up from the program's own folder.
#include <windows.h>
#include <wininet.h>

#include <string>

#include "stat/http.h"
#include "support/wide.h"
#include "winapi/optional_apis.h"

namespace tarnwick {
namespace {

constexpr char kUserAgent[] = "transport";
constexpr DWORD kTimeoutMs = 60000;
constexpr DWORD kRequestFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
static_assert(kRequestFlags == 0x84000100);
constexpr wchar_t kGetHeaders[] = L"Accept-Encoding: gzip";
constexpr wchar_t kPostHeaders[] =
    L"Accept-Encoding: gzip\r\nContent-Type: application/x-www-form-urlencoded";

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(URL_COMPONENTSW) == 60);
#endif

// The WinINet functions the sender calls, resolved once per process.
class WinInet {
 public:
  WinInet() {
    // By full path from the system folder, by the optional API table's rules;
    // nothing when the system folder is unknown.
    module_ = static_cast<HMODULE>(LoadSystemLibrary(u"wininet.dll"));
    if (module_ == nullptr) {
      return;
    }
    ok_ = Resolve(crack_url, "InternetCrackUrlW") && Resolve(open, "InternetOpenA") &&
          Resolve(set_option, "InternetSetOptionW") && Resolve(connect, "InternetConnectW") &&
          Resolve(open_request, "HttpOpenRequestW") && Resolve(send_request, "HttpSendRequestW") &&
          Resolve(query_info, "HttpQueryInfoW") && Resolve(close_handle, "InternetCloseHandle");
  }
  // The library stays loaded until the process ends, like the other system
  // libraries: it may leave threads of its own running after a request, and
  // unloading it under them would pull their code away.
  WinInet(const WinInet&) = delete;
  WinInet& operator=(const WinInet&) = delete;

  bool ok() const { return ok_; }

  decltype(&::InternetCrackUrlW) crack_url = nullptr;
  decltype(&::InternetOpenA) open = nullptr;
  decltype(&::InternetSetOptionW) set_option = nullptr;
  decltype(&::InternetConnectW) connect = nullptr;
  decltype(&::HttpOpenRequestW) open_request = nullptr;
  decltype(&::HttpSendRequestW) send_request = nullptr;
  decltype(&::HttpQueryInfoW) query_info = nullptr;
  decltype(&::InternetCloseHandle) close_handle = nullptr;

 private:
  template <typename F>
  bool Resolve(F& f, const char* name) {
    f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
    return f != nullptr;
  }

  HMODULE module_ = nullptr;
  bool ok_ = false;
};

// One internet handle, closed once when it goes out of scope.
class InternetHandle {
 public:
  InternetHandle(const WinInet& api, HINTERNET handle) : api_(api), handle_(handle) {}
  ~InternetHandle() {
    if (handle_ != nullptr) {
      api_.close_handle(handle_);
    }
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  const WinInet& api_;
  HINTERNET handle_;
};

void SetTimeouts(const WinInet& api, HINTERNET handle) {
  DWORD value = kTimeoutMs;
  api.set_option(handle, INTERNET_OPTION_CONNECT_TIMEOUT, &value, sizeof(value));
  value = kTimeoutMs;
  api.set_option(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, sizeof(value));
}

}  // namespace

bool SendHttpRequest(const std::u16string& url, const std::string& body) {
  const bool post = !body.empty();
  const wchar_t* headers = post ? kPostHeaders : kGetHeaders;
  const DWORD headers_length =
      static_cast<DWORD>((post ? sizeof(kPostHeaders) : sizeof(kGetHeaders)) / sizeof(wchar_t) - 1);

  static const WinInet api;
  if (!api.ok()) {
    return false;
  }

  // Asking for the scheme, host and path by length only (null pointers)
  // makes the library point into `url`; without the extra-info part the
  // query stays with the path, which is what the request needs.
  INTERNET_PORT port = INTERNET_DEFAULT_HTTP_PORT;
  std::u16string host;
  std::u16string path;
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = 32;
  parts.dwHostNameLength = 256;
  parts.dwUrlPathLength = 2048;
  if (api.crack_url(W(url), 0, 0, &parts)) {
    port = parts.nPort;
    if (parts.lpszHostName != nullptr) {
      host = U(parts.lpszHostName, parts.dwHostNameLength);
    }
    if (parts.lpszUrlPath != nullptr) {
      path = U(parts.lpszUrlPath, parts.dwUrlPathLength);
    }
  }

  const InternetHandle root(
      api, api.open(kUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!root) {
    return false;
  }
  SetTimeouts(api, root.get());

  const InternetHandle connection(api, api.connect(root.get(), W(host), port, nullptr, nullptr,
                                                   INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) {
    return false;
  }
  const InternetHandle request(
      api, api.open_request(connection.get(), post ? L"POST" : L"GET", W(path), nullptr,
                            nullptr, nullptr, kRequestFlags, 0));
  if (!request) {
    return false;
  }
  // Time-outs set on the root do not reach the request everywhere (Wine
  // keeps its own defaults there); setting them again is harmless.
  SetTimeouts(api, request.get());

  void* data = post ? const_cast<char*>(body.data()) : nullptr;
  const DWORD data_length = post ? static_cast<DWORD>(body.size()) : 0;
  if (!api.send_request(request.get(), headers, headers_length, data, data_length)) {
    return false;
  }

  DWORD status = 0;
  DWORD status_size = sizeof(status);
  DWORD index = 0;
  if (!api.query_info(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                      &status_size, &index)) {
    return false;
  }
  return status == 200;
}

}  // namespace tarnwick
