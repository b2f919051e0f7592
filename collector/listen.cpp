/*
 * Splits listen address text into host and port and joins the two again, with brackets keeping the
 * colons of an IPv6 host apart from the one before the port.
 */
#include "collector/listen.h"

#include "collector/text.h"

namespace tarnwick::collector {

std::variant<ListenAddress, ListenFault> ParseListenAddress(std::string_view text) {
  ListenAddress out;
  // Stays the whole text when there is no colon, and the host stays unset; ":80" instead gives an
  // empty host and port 80.
  std::string_view port = text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      return ListenFault::kBrackets;
    }
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  const auto number = ParseUnsigned(port, 65535);
  if (!number) {
    return ListenFault::kPort;
  }
  out.port = static_cast<std::uint16_t>(*number);
  return out;
}

std::string HostPortText(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace tarnwick::collector
