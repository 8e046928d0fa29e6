/*
 * Keeps a tree of routers whose routes carry full paths, and serves requests by walking that tree
 * in registration order. Each registration call recomposes the whole tree from the root. Every
 * leaf route then holds its handler already wrapped in the middleware from the root down to its
 * own router, and the root keeps one prebuilt chain per path for unserved methods. Serve cleans
 * the path, asks Find for the first route matching both path and method, and runs that stored
 * chain.
 */
#include "http/router.h"

#include <algorithm>
#include <utility>

#include "http/url.h"

namespace tallyport::http {

void Router::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  Rebuild();
}

void Router::Handle(std::string path, std::vector<std::string> methods, Handler handler) {
  Route route;
  route.path = prefix_ + path;
  route.methods = std::move(methods);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  Rebuild();
}

void Router::HandleUnservedMethods(std::function<bool(const Request&)> accepts,
                                   std::function<Handler(std::vector<std::string> methods)> make) {
  unserved_accepts_ = std::move(accepts);
  unserved_make_ = std::move(make);
  Rebuild();
}

Router& Router::PathPrefix(std::string prefix) {
  Route route;
  route.path = prefix_ + prefix;
  // Held by unique_ptr so the reference returned below stays valid when routes_ later grows and
  // moves its elements.
  route.sub = std::make_unique<Router>();
  route.sub->parent_ = this;
  route.sub->prefix_ = route.path;
  Router& sub = *route.sub;
  routes_.push_back(std::move(route));
  return sub;
}

void Router::Rebuild() {
  // A route's chain depends on the middleware of every enclosing router, so a change anywhere in
  // the tree must redo all chains, starting from the root.
  Router* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  root->Compose({});
}

void Router::Compose(const std::vector<const Middleware*>& outer) {
  std::vector<const Middleware*> all = outer;
  for (const Middleware& m : middleware_) all.push_back(&m);
  for (Route& route : routes_) {
    if (route.sub) {
      route.sub->Compose(all);
      continue;
    }
    Handler chain = route.handler;
    // Wrapping from the innermost middleware outward makes the first entry of `all` the outermost:
    // with all = [root, gate] the chain becomes root(gate(handler)), traced as root>gate>whoami.
    for (auto it = all.rbegin(); it != all.rend(); ++it) chain = (**it)(std::move(chain));
    route.chain = std::move(chain);
  }
  if (parent_ != nullptr || !unserved_make_) return;
  std::vector<std::pair<std::string, std::vector<std::string>>> served;
  CollectMethods(served);
  unserved_.clear();
  for (auto& [path, methods] : served) {
    if (methods.empty()) continue;
    Handler chain = unserved_make_(std::move(methods));
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it)
      chain = (*it)(std::move(chain));
    unserved_.emplace(path, std::move(chain));
  }
}

void Router::CollectMethods(
    std::vector<std::pair<std::string, std::vector<std::string>>>& out) const {
  for (const Route& route : routes_) {
    if (route.sub) {
      route.sub->CollectMethods(out);
      continue;
    }
    // Routes sharing a path merge into one entry: GET, then POST and GET, gives [GET, POST]. Once
    // any route on the path allows every method, the entry's list stays empty.
    auto it = std::find_if(out.begin(), out.end(),
                           [&route](const auto& entry) { return entry.first == route.path; });
    if (it == out.end()) {
      out.emplace_back(route.path, route.methods);
      continue;
    }
    if (it->second.empty()) continue;
    if (route.methods.empty()) {
      it->second.clear();
      continue;
    }
    for (const std::string& m : route.methods) {
      if (std::find(it->second.begin(), it->second.end(), m) == it->second.end()) {
        it->second.push_back(m);
      }
    }
  }
}

Router::Match Router::Find(const Request& r, const Handler** chain) const {
  bool path_matched = false;
  for (const Route& route : routes_) {
    if (route.sub) {
      // A sub-router is tried for any path that starts with its prefix, even /privatewhoami; its
      // own exact match decides. A path-only match found there still lets later routes give a full
      // match.
      if (!r.path.starts_with(route.path)) continue;
      Match m = route.sub->Find(r, chain);
      if (m == Match::kFull) return m;
      if (m == Match::kPathOnly) path_matched = true;
      continue;
    }
    if (r.path != route.path) continue;
    if (route.methods.empty() ||
        std::find(route.methods.begin(), route.methods.end(), r.method) != route.methods.end()) {
      *chain = &route.chain;
      return Match::kFull;
    }
    path_matched = true;
  }
  return path_matched ? Match::kPathOnly : Match::kNone;
}

boost::asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  // Nearly every path is already clean: only the others are rebuilt.
  if (!IsCleanPath(r.path)) {
    const std::string cleaned = CleanPath(r.path);
    std::string location = r.absolute_prefix + EscapePath(cleaned);
    // has_query keeps even a bare question mark: /private/./whoami? redirects to /private/whoami?
    // with it.
    if (r.has_query) {
      location.push_back('?');
      location.append(r.raw_query);
    }
    w.Header().Set("Location", std::move(location));
    w.WriteHeader(301);
    co_return;
  }
  const Handler* chain = nullptr;
  switch (Find(r, &chain)) {
    case Match::kFull:
      co_await (*chain)(w, r);
      co_return;
    case Match::kPathOnly:
      if (unserved_accepts_ && unserved_accepts_(r)) {
        if (auto it = unserved_.find(r.path); it != unserved_.end()) {
          co_await it->second(w, r);
          co_return;
        }
      }
      // No middleware runs for a 405 or a 404, so headers a middleware would set, such as CORS
      // headers, never reach these replies.
      w.WriteHeader(405);
      co_return;
    case Match::kNone:
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      co_return;
  }
}

}  // namespace tallyport::http
