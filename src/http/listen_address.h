// Listening addresses: "host:port" as the server reads it, split, resolved
// and shown as its errors name it.
//
// Thread safety: the functions touch only their arguments (and resolve names
// through `io`), safe from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyport::http {

// Where a listening socket is bound.
struct BindTarget {
  std::optional<boost::asio::ip::tcp::endpoint> endpoint;  // unset: every interface
  std::uint16_t port = 0;
  std::string shown;  // as errors name it: ":8000", "127.0.0.1:80"
};

// Splits and resolves a listen address: an empty host listens on every
// interface; the host may be a name or an address literal (IPv6 in
// brackets); the port a number or a service name; "" means ":http". Errors:
// "listen tcp: address ADDR: PROBLEM" ("missing port in address", "too many
// colons in address", "invalid port", "unknown port", "no such host", ...).
base::Result<BindTarget> ResolveBindAddress(boost::asio::io_context& io,
                                            std::string_view bind_addr);

// An endpoint as errors and logs show it: "127.0.0.1:80", "[::1]:80" (an
// IPv4-mapped address as IPv4).
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// Where a client on this host reaches a server listening on `listen_addr`
// ("host:port", as Server::Listen reads it): the host's address, or the
// loopback address when the host is empty or unspecified ("0.0.0.0", "::").
// Errors as Listen's: "listen tcp: address ADDR: PROBLEM".
base::Result<boost::asio::ip::tcp::endpoint> LocalEndpoint(boost::asio::io_context& io,
                                                           std::string_view listen_addr);

}  // namespace tallyport::http
