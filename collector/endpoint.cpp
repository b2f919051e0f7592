/*
 * Converts between text and Asio TCP endpoints; ToEndpoint uses the error-code overload of
 * make_address, so a host that is not an IP address gives nothing rather than an exception.
 */
#include "collector/endpoint.h"

#include "collector/listen.h"

namespace tarnwick::collector {

std::optional<boost::asio::ip::tcp::endpoint> ToEndpoint(const std::string& host,
                                                         std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) {
    return std::nullopt;
  }
  return boost::asio::ip::tcp::endpoint(address, port);
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  return HostPortText(endpoint.address().to_string(), endpoint.port());
}

}  // namespace tarnwick::collector
