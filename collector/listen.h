#pragma once
// The grammar of a listen address, for every listener: "ADDR:PORT",
// "[ADDR]:PORT" (an IPv6 address in brackets) or "PORT" alone, whose address
// each caller chooses. The port is a decimal from 0 to 65535 without a
// leading zero; 0 has the system pick one. Whether ADDR is an IP address is
// for the network library to say (endpoint.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::collector {

struct ListenAddress {
  std::optional<std::string> host;  // without brackets; none for "PORT" alone
  std::uint16_t port = 0;
};

enum class ListenFault {
  kBrackets,  // "[" without a following "]:"
  kPort,      // not a port number
};

std::variant<ListenAddress, ListenFault> ParseListenAddress(std::string_view text);

// "HOST:PORT", with an IPv6 address (any host with a ":") in brackets.
std::string HostPortText(std::string_view host, std::uint16_t port);

}  // namespace tarnwick::collector
