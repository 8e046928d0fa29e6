// Request router: cleans the request path, picks a route by exact path and
// method, and runs the route's middleware chain; answers unmatched requests
// itself with 301 (unclean path), 405 (path known, method not) or 404. A
// handler for requests whose path is known but whose method is not (a
// browser's preflight) may take some of them over from the 405.
//
// Thread safety: routes and middleware are registered on one thread before
// serving; after that Serve is read-only and may run on many threads at once.
// A Router is neither copyable nor movable (sub-routers point at their
// parent).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"

namespace tallyport::http {

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Installs a middleware; the first installed is the outermost. Middleware of
  // a router wrap those of its sub-routers. Applies to routes registered
  // before and after the call.
  void Use(Middleware middleware);

  // Registers a route for the path (after this router's prefix) restricted to
  // the methods, compared exactly; an empty list allows every method.
  void Handle(std::string path, std::vector<std::string> methods, Handler handler);

  // For a request whose path some route serves but whose method none does,
  // and for which `accepts` is true: runs the handler that `make` gave for
  // the methods served on that path (in registration order, each once)
  // inside this router's own middleware only, not a sub-router's, so that a
  // request that asks which methods it may send does not meet a sub-router's
  // authentication. Every other such request keeps the 405. Call on the root
  // router; paths served by a route for every method are left out.
  void HandleUnservedMethods(std::function<bool(const Request&)> accepts,
                             std::function<Handler(std::vector<std::string> methods)> make);

  // Adds a route matching every path that begins with the prefix characters
  // and returns its sub-router, whose routes' paths are prefix + path. The
  // sub-router lives as long as this router.
  Router& PathPrefix(std::string prefix);

  // Serves a request as the root router: clean, match, run the chain or
  // answer 301/404/405 without running any middleware.
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string path;                  // the full path, or the full prefix of a sub-router
    std::vector<std::string> methods;  // empty: any method
    Handler handler;
    std::unique_ptr<Router> sub;
    Handler chain;  // handler wrapped in every enclosing middleware
  };
  enum class Match { kNone, kPathOnly, kFull };

  Match Find(const Request& r, const Handler** chain) const;
  // Appends, for each path served by this router and its sub-routers, the
  // methods it serves; a path served for every method gets an empty list.
  void CollectMethods(std::vector<std::pair<std::string, std::vector<std::string>>>& out) const;
  // Recomposes every route's chain from the root down.
  void Rebuild();
  void Compose(const std::vector<const Middleware*>& outer);

  Router* parent_ = nullptr;
  std::string prefix_;
  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
  std::function<bool(const Request&)> unserved_accepts_;
  std::function<Handler(std::vector<std::string>)> unserved_make_;
  std::map<std::string, Handler, std::less<>> unserved_;  // by path, wrapped in middleware_
};

}  // namespace tallyport::http
