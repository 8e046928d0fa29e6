// The service's endpoints: the path and method of each route, and the prefix
// under which a route needs a logged-in user. The server attaches a handler
// to each; the metrics name their route series after these paths; the HTTP
// fuzz target rebuilds the same table with stand-in handlers.
//
// Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace tallyport {

struct RouteSpec {
  std::string_view path;
  std::string_view method;
};

// Routes under this prefix pass the authentication gate first.
inline constexpr std::string_view kPrivatePrefix = "/private";

inline constexpr RouteSpec kUsersRoute{"/users", "POST"};
inline constexpr RouteSpec kSessionsRoute{"/sessions", "POST"};
inline constexpr RouteSpec kWhoamiRoute{"/private/whoami", "GET"};
// Only when the service is configured with logout (session_logout).
inline constexpr RouteSpec kLogoutRoute{"/sessions", "DELETE"};

// Only when the service is configured with account management
// (account_management): the account's own operations, behind the gate.
inline constexpr RouteSpec kPasswordRoute{"/private/password", "PUT"};
inline constexpr RouteSpec kRevokeSessionsRoute{"/private/sessions", "DELETE"};
inline constexpr RouteSpec kUserDeleteRoute{"/private/user", "DELETE"};

// Every route the service can have.
inline constexpr RouteSpec kRoutes[] = {kUsersRoute,     kSessionsRoute, kWhoamiRoute,
                                        kLogoutRoute,    kPasswordRoute, kRevokeSessionsRoute,
                                        kUserDeleteRoute};

}  // namespace tallyport
