/*
 * Turns the counters in Metrics into Prometheus text exposition. Each Observe method maps its
 * event to a fixed array index (route, status, op or rejection reason) and increments a relaxed
 * atomic. Histograms count each duration in the first bucket whose bound it does not exceed.
 * Render appends the families in a fixed order and reads the listener's and the pool's figures at
 * that moment, skipping either when its pointer is null. The name tables below are indexed by enum
 * value, so their entries must follow the order of those enums.
 */
#include "tallyport/metrics.h"

#include <cmath>
#include <cstdio>

#include "tallyport/routes.h"

namespace tallyport {
namespace {

using Bounds = std::array<double, 14>;

// Seconds. Requests span a 404 (tens of microseconds) to a login queued
// behind others (hundreds of milliseconds); bcrypt spans cost 4 (about a
// millisecond) to the costs operators raise it to.
constexpr Bounds kRequestBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                   0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
// Each step doubles the last, from half a millisecond to about four seconds. Both tables hold 14
// bounds, which is the kBuckets that Histogram::Observe and AppendHistogram take as
// std::array<double, kBuckets>, so the two sizes must change together.
constexpr Bounds kBcryptBounds = {0.0005, 0.001, 0.002, 0.004, 0.008, 0.016, 0.032,
                                  0.064,  0.128, 0.256, 0.512, 1.024, 2.048, 4.096};

// Indexed by Metrics::Route: kUsers, kSessions, kWhoami, then kOther. Each route's label is its
// own path, and every path RouteOf does not match is labelled "other".
constexpr std::string_view kRouteNames[] = {kUsersRoute.path, kSessionsRoute.path,
                                            kWhoamiRoute.path, "other"};
// Indexed by Metrics::BcryptOp: kHash, then kCompare.
constexpr std::string_view kBcryptOpNames[] = {"hash", "compare"};
// By Metrics::ThrottleOp.
constexpr std::string_view kThrottleOpNames[] = {"read", "write"};
// By Metrics::AccountOp.
constexpr std::string_view kAccountOpNames[] = {"password_change", "revoke_sessions", "delete"};
// By http::Rejection.
constexpr std::string_view kRejectionNames[] = {"head_too_large", "body_too_large", "malformed",
                                                "head_timeout", "memory_budget"};

// A number as Prometheus reads it: the shortest decimal that round-trips.
std::string FormatNumber(double v) {
  // Infinities get Prometheus's spellings, because printf's "inf" would not be read as +Inf.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Tries 1 to 17 significant digits and stops at the first that strtod reads back as the same
  // double; 17 always suffices for a double. Example: 0.025 prints as "0.03" at precision 1, which
  // does not round-trip, and as "0.025" at precision 2, which does.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// Converts nanoseconds to decimal seconds, e.g. 1500000 becomes "0.0015".
std::string Seconds(std::uint64_t nanos) { return FormatNumber(static_cast<double>(nanos) / 1e9); }

void AppendHelp(std::string& out, std::string_view name, std::string_view type,
                std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels come preformatted as k="v" pairs and are wrapped in braces only when there are any.
// Unlabelled samples print as "name value".
void AppendSample(std::string& out, std::string_view name, std::string_view labels,
                  std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

}  // namespace

// Only exact matches count, so a path with an extra trailing slash, for instance, is counted as
// kOther.
Metrics::Route Metrics::RouteOf(std::string_view path) {
  if (path == kUsersRoute.path) return Route::kUsers;
  if (path == kSessionsRoute.path) return Route::kSessions;
  if (path == kWhoamiRoute.path) return Route::kWhoami;
  return Route::kOther;
}

// Walks past every bound the duration exceeds, so a value equal to a bound stays in that bound's
// bucket, matching Prometheus's "le". Example: 3 ms against kRequestBounds passes 0.0001 through
// 0.0025 and stops at index 5 (0.005). Anything over the last bound lands at index 14, the extra
// +Inf slot. counts holds per-bucket figures, which AppendHistogram turns into cumulative ones.
void Metrics::Histogram::Observe(std::chrono::nanoseconds elapsed, const Bounds& bounds) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  std::size_t i = 0;
  while (i < bounds.size() && seconds > bounds[i]) ++i;
  counts[i].fetch_add(1, std::memory_order_relaxed);
  // A negative elapsed time falls into bucket 0 and adds 0 to the sum, so the unsigned sum never
  // wraps.
  sum_nanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                      std::memory_order_relaxed);
}

void Metrics::ObserveRequest(std::string_view path, int status, std::chrono::nanoseconds elapsed) {
  const auto route = static_cast<std::size_t>(RouteOf(path));
  // Each status from 100 to 599 has its own slot at status - 100, e.g. 404 goes to index 304. Any
  // other value is pooled per route in odd_status_. The duration is recorded in either case.
  if (status >= kMinStatus && status <= kMaxStatus) {
    requests_[route][static_cast<std::size_t>(status - kMinStatus)].fetch_add(
        1, std::memory_order_relaxed);
  } else {
    odd_status_[route].fetch_add(1, std::memory_order_relaxed);
  }
  durations_[route].Observe(elapsed, kRequestBounds);
}

void Metrics::ObserveBcrypt(BcryptOp op, std::chrono::nanoseconds elapsed) {
  bcrypt_[static_cast<std::size_t>(op)].Observe(elapsed, kBcryptBounds);
}

void Metrics::ObserveRejection(http::Rejection why) {
  const auto i = static_cast<std::size_t>(why);
  // A value past the five known reasons is dropped instead of indexing out of range.
  if (i < rejections_.size()) rejections_[i].fetch_add(1, std::memory_order_relaxed);
}

// Prometheus buckets are cumulative, so each "le" sample is the running total of counts up to that
// bucket. Example: counts {2, 0, 1, 0...} give le="0.0001" 2, le="0.00025" 2, le="0.0005" 3, and
// so on up to +Inf 3.
void Metrics::AppendHistogram(std::string& out, std::string_view name, std::string_view labels,
                              const Histogram& h, const Bounds& bounds) {
  const std::string bucket = std::string(name) + "_bucket";
  // Any route or op label comes before le, joined by a comma. With no labels, le stands alone.
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += h.counts[i].load(std::memory_order_relaxed);
    const std::string le = i < bounds.size() ? FormatNumber(bounds[i]) : std::string("+Inf");
    AppendSample(out, bucket, prefix + "le=\"" + le + "\"", std::to_string(cumulative));
  }
  AppendSample(out, std::string(name) + "_sum", labels,
               Seconds(h.sum_nanos.load(std::memory_order_relaxed)));
  // _count is the running total after the +Inf bucket, so it always equals that bucket's sample.
  // _sum is a separate atomic loaded at another moment, so it can disagree with _count by a
  // concurrent observation.
  AppendSample(out, std::string(name) + "_count", labels, std::to_string(cumulative));
}

std::string Metrics::Render(const pg::Pool* pool, const http::Server* listener) const {
  std::string out;
  // Reserving space up front spares most of the string's regrowth while dozens of families are
  // appended.
  out.reserve(8192);
  AppendRequests(out);
  AppendRejections(out);
  if (listener != nullptr) AppendListener(out, *listener);
  AppendBcrypt(out);
  AppendLogins(out);
  // Account counters accumulate whether or not they are shown; ShowAccountOps only decides whether
  // they are rendered.
  if (show_account_ops_) AppendAccountOps(out);
  if (pool != nullptr) AppendPool(out, *pool);
  return out;
}

// Only route and status pairs that have occurred get a sample, which keeps the output from listing
// 500 zeros per route. The pooled odd statuses use the label status="other".
void Metrics::AppendRequests(std::string& out) const {
  AppendHelp(out, "tallyport_http_requests_total", "counter",
             "HTTP requests answered, by route and status.");
  for (std::size_t r = 0; r < kRoutes; ++r) {
    const std::string route = "route=\"" + std::string(kRouteNames[r]) + "\"";
    for (std::size_t s = 0; s < kStatuses; ++s) {
      const std::uint64_t n = requests_[r][s].load(std::memory_order_relaxed);
      if (n == 0) continue;
      AppendSample(out, "tallyport_http_requests_total",
                   route + ",status=\"" + std::to_string(kMinStatus + static_cast<int>(s)) + "\"",
                   std::to_string(n));
    }
    const std::uint64_t odd = odd_status_[r].load(std::memory_order_relaxed);
    if (odd != 0) {
      AppendSample(out, "tallyport_http_requests_total", route + ",status=\"other\"",
                   std::to_string(odd));
    }
  }

  AppendHelp(out, "tallyport_http_request_duration_seconds", "histogram",
             "Time from a request's arrival at the handler to its reply, by route.");
  // Every route's duration histogram is written, even when it is empty, so each series exists from
  // the first scrape.
  for (std::size_t r = 0; r < kRoutes; ++r) {
    AppendHistogram(out, "tallyport_http_request_duration_seconds",
                    "route=\"" + std::string(kRouteNames[r]) + "\"", durations_[r], kRequestBounds);
  }
}

// Every reason gets a sample, including zero ones. Names come from kRejectionNames by index, so
// that table must follow http::Rejection's order.
void Metrics::AppendRejections(std::string& out) const {
  AppendHelp(out, "tallyport_http_rejections_total", "counter",
             "Requests the HTTP layer answered itself with 400, 408, 413, 431 or 503, by reason.");
  for (std::size_t i = 0; i < rejections_.size(); ++i) {
    AppendSample(out, "tallyport_http_rejections_total",
                 "reason=\"" + std::string(kRejectionNames[i]) + "\"",
                 std::to_string(rejections_[i].load(std::memory_order_relaxed)));
  }
}

void Metrics::AppendListener(std::string& out, const http::Server& listener) {
  // Each value is taken from one Stats snapshot, so all the gauges in this group come from the
  // same read.
  const http::Server::Stats stats = listener.GetStats();
  AppendHelp(out, "tallyport_http_connections", "gauge", "Client connections open now.");
  AppendSample(out, "tallyport_http_connections", "", std::to_string(stats.open_connections));
  AppendHelp(out, "tallyport_http_max_connections", "gauge",
             "Most client connections open at once (http_max_conns, or what the open-file "
             "limit leaves).");
  AppendSample(out, "tallyport_http_max_connections", "", std::to_string(stats.max_connections));
  AppendHelp(out, "tallyport_http_connections_refused_total", "counter",
             "Client connections closed at once on accept because the most were open.");
  AppendSample(out, "tallyport_http_connections_refused_total", "",
               std::to_string(stats.refused_connections));
  AppendHelp(out, "tallyport_http_request_memory_bytes", "gauge",
             "Memory the requests being read hold now, as counted against the budget.");
  AppendSample(out, "tallyport_http_request_memory_bytes", "",
               std::to_string(stats.request_memory));
  AppendHelp(out, "tallyport_http_request_memory_limit_bytes", "gauge",
             "The budget of the requests being read (http_max_request_memory_mib).");
  AppendSample(out, "tallyport_http_request_memory_limit_bytes", "",
               std::to_string(stats.request_memory_limit));
}

void Metrics::AppendBcrypt(std::string& out) const {
  AppendHelp(out, "tallyport_bcrypt_duration_seconds", "histogram",
             "Time of one bcrypt run on a password thread, by operation.");
  // One histogram per BcryptOp, labelled from kBcryptOpNames by the same index.
  for (std::size_t i = 0; i < bcrypt_.size(); ++i) {
    AppendHistogram(out, "tallyport_bcrypt_duration_seconds",
                    "op=\"" + std::string(kBcryptOpNames[i]) + "\"", bcrypt_[i], kBcryptBounds);
  }
}

void Metrics::AppendLogins(std::string& out) const {
  AppendHelp(out, "tallyport_login_failures_total", "counter",
             "Failed logins (401) whose attempt the login throttle counted against their address.");
  // The failure and refusal counters are unlabelled single samples.
  AppendSample(out, "tallyport_login_failures_total", "",
               std::to_string(login_failures_.load(std::memory_order_relaxed)));
  AppendHelp(out, "tallyport_login_refusals_total", "counter",
             "Logins refused with 429 because their address was banned.");
  AppendSample(out, "tallyport_login_refusals_total", "",
               std::to_string(login_refusals_.load(std::memory_order_relaxed)));
  AppendHelp(out, "tallyport_login_throttle_errors_total", "counter",
             "Login-attempt claims (op=\"read\", the login answered 401) and clears after a "
             "right password (op=\"write\", the attempt stayed counted) that failed in the "
             "database.");
  // Labelled read and write, by ThrottleOp index.
  for (std::size_t i = 0; i < throttle_errors_.size(); ++i) {
    AppendSample(out, "tallyport_login_throttle_errors_total",
                 "op=\"" + std::string(kThrottleOpNames[i]) + "\"",
                 std::to_string(throttle_errors_[i].load(std::memory_order_relaxed)));
  }
}

void Metrics::AppendAccountOps(std::string& out) const {
  AppendHelp(out, "tallyport_account_operations_total", "counter",
             "Password changes, sign-outs everywhere and account deletions that succeeded.");
  // Labelled from kAccountOpNames, in AccountOp order: password_change, revoke_sessions, delete.
  for (std::size_t i = 0; i < account_ops_.size(); ++i) {
    AppendSample(out, "tallyport_account_operations_total",
                 "op=\"" + std::string(kAccountOpNames[i]) + "\"",
                 std::to_string(account_ops_[i].load(std::memory_order_relaxed)));
  }
}

void Metrics::AppendPool(std::string& out, const pg::Pool& pool) {
  // Every pool figure here except max connections comes from this single snapshot.
  const pg::Pool::Stats stats = pool.GetStats();
  AppendHelp(out, "tallyport_db_pool_connections", "gauge",
             "Database connections open now, by state.");
  AppendSample(out, "tallyport_db_pool_connections", "state=\"in_use\"",
               std::to_string(stats.in_use));
  AppendSample(out, "tallyport_db_pool_connections", "state=\"idle\"", std::to_string(stats.idle));
  // The connecting state is derived as whatever is open but neither in use nor idle, e.g. open 5,
  // in_use 2 and idle 2 give 1.
  AppendSample(out, "tallyport_db_pool_connections", "state=\"connecting\"",
               std::to_string(stats.open - stats.in_use - stats.idle));
  AppendHelp(out, "tallyport_db_pool_max_connections", "gauge",
             "Most database connections the pool opens.");
  // The limit is read from the pool itself, not from the stats snapshot.
  AppendSample(out, "tallyport_db_pool_max_connections", "", std::to_string(pool.MaxConns()));
  AppendHelp(out, "tallyport_db_pool_waiting", "gauge",
             "Callers queued for a database connection now.");
  AppendSample(out, "tallyport_db_pool_waiting", "", std::to_string(stats.waiting));
  AppendHelp(out, "tallyport_db_pool_waits_total", "counter",
             "Acquisitions that queued for a database connection.");
  AppendSample(out, "tallyport_db_pool_waits_total", "", std::to_string(stats.waited_total));
  AppendHelp(out, "tallyport_db_pool_wait_seconds_total", "counter",
             "Time spent queued for a database connection.");
  AppendSample(out, "tallyport_db_pool_wait_seconds_total", "", Seconds(stats.wait_nanos));
  AppendHelp(out, "tallyport_db_pool_opened_total", "counter",
             "Database connections opened since start.");
  AppendSample(out, "tallyport_db_pool_opened_total", "", std::to_string(stats.opened_total));
}

}  // namespace tallyport
