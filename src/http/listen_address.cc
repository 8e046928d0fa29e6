/*
 * Parses a "host:port" listen address into a bind target, and formats endpoints for messages.
 * ResolveBindAddress splits the text, turns the port into a number, then resolves a non-empty
 * host, prefixing each problem with "listen tcp: address ...". LocalEndpoint reuses it and swaps
 * an unset or unspecified host for loopback, so that a client on this host can connect.
 */
#include "http/listen_address.h"

#include <netdb.h>

#include <boost/asio/error.hpp>

#include "base/system_error.h"

namespace tallyport::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string FormatAddress(const asio::ip::address& addr) {
  if (addr.is_v6()) {
    const asio::ip::address_v6 v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    return "[" + v6.to_string() + "]";
  }
  return addr.to_string();
}

// Splits "host:port" or "[host]:port"; on failure returns false with the
// problem in `problem`.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port, std::string& problem) {
  // The last colon separates the port, since an unbracketed host may not contain colons. In
  // "[::1]" the last colon is inside the brackets, so end+1 (5) differs from colon (3) and the
  // port is reported missing.
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    problem = "missing port in address";
    return false;
  }
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (s.starts_with('[')) {
    std::size_t end = s.find(']');
    if (end == std::string_view::npos) {
      problem = "missing ']' in address";
      return false;
    }
    // Only a colon directly after ']' is accepted: "[::1]:80" gives host "::1" and port "80",
    // while "[::1]x:80" is reported as missing its port.
    if (end + 1 != colon) {
      problem = end + 1 < s.size() && s[end + 1] == ':' ? "too many colons in address"
                                                        : "missing port in address";
      return false;
    }
    host.assign(s.substr(1, end - 1));
    open_from = 1;
    close_from = end + 1;
  } else {
    host.assign(s.substr(0, colon));
    if (host.find(':') != std::string::npos) {
      problem = "too many colons in address";
      return false;
    }
  }
  // The search starts past the opening bracket (or at 0 without one), so any further '[' is
  // rejected. Likewise, any ']' after the closing one is rejected.
  if (s.find('[', open_from) != std::string_view::npos) {
    problem = "unexpected '[' in address";
    return false;
  }
  if (s.find(']', close_from) != std::string_view::npos) {
    problem = "unexpected ']' in address";
    return false;
  }
  port.assign(s.substr(colon + 1));
  return true;
}

// A port number or service name; on failure returns nullopt with the problem.
std::optional<std::uint16_t> LookupPort(const std::string& port, std::string& problem) {
  // An empty port, as in "host:", becomes 0.
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      // The loop stops at the first value above 65535, so a long digit string cannot overflow.
      // Leading zeros are accepted: "08080" is 8080.
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) break;
    }
    if (value > 65535) {
      problem = "invalid port";
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  // Looks the name up in the system's TCP service database, using a local buffer. The port comes
  // back in network byte order, hence ntohs.
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    problem = "unknown port";
    return std::nullopt;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// A host's address: an address literal as written, or a name resolved,
// preferring IPv4 as a name usually means "this host". Errors: "no such
// host", or the resolver's text.
base::Result<asio::ip::address> ResolveHost(asio::io_context& io, const std::string& host,
                                            std::uint16_t port) {
  error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  // An address literal is returned without any lookup.
  if (!ec) return literal;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    // A lookup that succeeds but yields no results also counts as "no such host".
    const bool not_found = !ec || ec == asio::error::host_not_found ||
                           ec == asio::error::host_not_found_try_again ||
                           ec == asio::error::no_data;
    return base::Fail(not_found ? std::string("no such host")
                                : base::SystemMessageText(ec.message()));
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  }
  // The first IPv4 result wins; only when there is none is the first result, an IPv6 one, used.
  return results.begin()->endpoint().address();
}

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& ep) {
  return FormatAddress(ep.address()) + ":" + std::to_string(ep.port());
}

base::Result<BindTarget> ResolveBindAddress(asio::io_context& io, std::string_view bind_addr) {
  // An empty address means ":http": every interface, on the http service's port.
  const std::string written = bind_addr.empty() ? std::string(":http") : std::string(bind_addr);
  const std::string failed = "listen tcp: address " + written + ": ";
  std::string host;
  std::string port_text;
  std::string problem;
  if (!SplitHostPort(written, host, port_text, problem)) return base::Fail(failed + problem);
  std::optional<std::uint16_t> port = LookupPort(port_text, problem);
  if (!port) return base::Fail(failed + problem);
  // With no host, the endpoint stays unset and the target is shown as ":port".
  BindTarget target{std::nullopt, *port, ":" + std::to_string(*port)};
  if (host.empty()) return target;
  base::Result<asio::ip::address> addr = ResolveHost(io, host, *port);
  if (!addr) return base::Fail(failed + addr.error().Text());
  target.endpoint = tcp::endpoint(*addr, *port);
  // A host name is shown by the address it resolved to.
  target.shown = FormatAddress(*addr) + ":" + std::to_string(*port);
  return target;
}

base::Result<tcp::endpoint> LocalEndpoint(asio::io_context& io, std::string_view listen_addr) {
  base::Result<BindTarget> target = ResolveBindAddress(io, listen_addr);
  if (!target) return std::unexpected(target.error());
  if (!target->endpoint) return tcp::endpoint(asio::ip::address_v4::loopback(), target->port);
  const asio::ip::address addr = target->endpoint->address();
  if (!addr.is_unspecified()) return *target->endpoint;
  if (addr.is_v6()) return tcp::endpoint(asio::ip::address_v6::loopback(), target->port);
  return tcp::endpoint(asio::ip::address_v4::loopback(), target->port);
}

}  // namespace tallyport::http
