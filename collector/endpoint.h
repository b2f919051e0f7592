#pragma once
// Listen addresses (listen.h) in Asio's terms.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::collector {

// The endpoint of an IP address and a port; nothing when `host` is not an IP
// address.
std::optional<boost::asio::ip::tcp::endpoint> ToEndpoint(const std::string& host,
                                                         std::uint16_t port);
// "ADDR:PORT", "[V6ADDR]:PORT".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarnwick::collector
