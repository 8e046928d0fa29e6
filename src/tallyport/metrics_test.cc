/*
 * Tests what Metrics renders in its text exposition. Each test feeds observations into a fresh
 * Metrics, calls Render, and compares the text with literals. Family cuts one family's HELP and
 * TYPE lines and chosen samples out of the rendered text, so a case can pin those lines exactly
 * while ignoring the other families. RenderedFamilies drives a table of such cases.
 * FamiliesInOrder checks the order of the TYPE lines with and without a listener. ListenerGauges
 * reads the bounds of an http::Server that is built but never run.
 */
#include "tallyport/metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tallyport {
namespace {

using namespace std::chrono_literals;

// The lines of `text` that belong to the family `name` (its HELP and TYPE
// lines and its samples, _bucket, _sum and _count included), in the order
// rendered; of the samples only those whose labels hold `only`.
std::string Family(const std::string& text, std::string_view name, std::string_view only = "") {
  // A family that matches nothing gives "", so a case that wants only HELP and TYPE (as "no
  // requests") proves no sample lines were rendered.
  std::string out;
  std::istringstream in(text);
  // getline drops each '\n'; the line is appended again with one, so the result compares directly
  // against literals that end every line with a newline.
  for (std::string line; std::getline(in, line);) {
    std::string_view rest = line;
    // "# HELP " and "# TYPE " are both 7 bytes long, so one remove_prefix(7) serves both kinds of
    // line.
    const bool comment = rest.starts_with("# HELP ") || rest.starts_with("# TYPE ");
    if (comment) rest.remove_prefix(7);
    // Only a prefix is checked here: "tallyport_http_connections" is also a prefix of
    // "tallyport_http_connections_refused_total", which the check below rejects.
    if (!rest.starts_with(name)) continue;
    rest.remove_prefix(name.size());
    // The suffixes are stripped from samples only, because HELP and TYPE lines name the bare
    // family. For "..._sum{route=...", just "_sum" matches and is removed, leaving "{route=...".
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (!comment && rest.starts_with(suffix)) rest.remove_prefix(suffix.size());
    }
    // After the name and any suffix, the next byte must be a space (the text of HELP or TYPE, or
    // an unlabelled sample's value) or '{' (labels). For name "tallyport_http_connections", the
    // line "tallyport_http_connections_refused_total 0" leaves "_refused_total 0" and is skipped.
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '{')) continue;
    // The filter searches the whole line, so `only` can match the metric suffix as well as labels,
    // as the "_count{" and "_sum{" cases do. HELP and TYPE lines are kept whatever `only` holds.
    if (!comment && !only.empty() && line.find(only) == std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

// A public listener with bounds of its own, never started.
struct Listener {
  // These bounds differ from any the listener would otherwise have, so ListenerGauges can see that
  // they are read: 7 connections, and 3 << 20 = 3145728 bytes.
  static http::ServerOptions Options() {
    http::ServerOptions options;
    options.max_connections = 7;
    options.request_memory = 3 << 20;
    return options;
  }
  boost::asio::io_context io;
  // io is declared before server, so it is built before, and destroyed after, the server that is
  // given it. It is never run, so no connection is ever accepted.
  http::Server server{io, nullptr, Options()};
};

// What one family renders after `feed` ran on a fresh Metrics, exactly.
TEST(MetricsTest, RenderedFamilies) {
  const std::string requests_help =
      "# HELP tallyport_http_requests_total HTTP requests answered, by route and status.\n"
      "# TYPE tallyport_http_requests_total counter\n";
  const std::string durations_help =
      "# HELP tallyport_http_request_duration_seconds Time from a request's arrival at the "
      "handler to its reply, by route.\n"
      "# TYPE tallyport_http_request_duration_seconds histogram\n";
  const std::string rejections_help =
      "# HELP tallyport_http_rejections_total Requests the HTTP layer answered itself with 400, "
      "408, 413, 431 or 503, by reason.\n"
      "# TYPE tallyport_http_rejections_total counter\n";
  const std::string bcrypt_help =
      "# HELP tallyport_bcrypt_duration_seconds Time of one bcrypt run on a password thread, by "
      "operation.\n"
      "# TYPE tallyport_bcrypt_duration_seconds histogram\n";
  const std::string throttle_errors_help =
      "# HELP tallyport_login_throttle_errors_total Login-attempt claims (op=\"read\", the login "
      "answered 401) and clears after a right password (op=\"write\", the attempt stayed "
      "counted) that failed in the database.\n"
      "# TYPE tallyport_login_throttle_errors_total counter\n";
  // Traced per route: /users gets 3 ms + 40 ms + 1 ms, a sum of 0.044 and a count of 3. "/users/"
  // and "/nope" both land on route "other", 20 us each, a sum of 4e-05 and a count of 2.
  // /private/whoami has 90 us, a sum of 9e-05. /sessions has 5 s with status 999.
  const auto mixed_requests = [](Metrics& m) {
    m.ObserveRequest("/users", 201, 3ms);
    m.ObserveRequest("/users", 201, 40ms);
    m.ObserveRequest("/users", 422, 1ms);
    m.ObserveRequest("/private/whoami", 401, 90us);
    m.ObserveRequest("/users/", 301, 20us);  // not the route: counted as other
    m.ObserveRequest("/nope", 404, 20us);
    m.ObserveRequest("/sessions", 999, 5s);  // beyond every bound and every status
  };
  // Feeds nothing, to check what a fresh Metrics renders before any observation.
  const auto nothing = [](Metrics&) {};

  // One table row. `family` is the name handed to Family, and `want` must equal its result byte
  // for byte, HELP and TYPE lines included.
  struct Case {
    std::string name;
    std::function<void(Metrics&)> feed;
    std::string family;
    std::string only;  // sample lines holding this text, "" for all
    std::string want;
  };
  // Each row runs on a Metrics of its own (see the loop below), so counts never carry from one row
  // to the next.
  const Case cases[] = {
      // Statuses never seen are not listed; routes in a fixed order.
      {"requests by route and status", mixed_requests, "tallyport_http_requests_total", "",
       requests_help + "tallyport_http_requests_total{route=\"/users\",status=\"201\"} 2\n"
                       "tallyport_http_requests_total{route=\"/users\",status=\"422\"} 1\n"
                       "tallyport_http_requests_total{route=\"/sessions\",status=\"other\"} 1\n"
                       "tallyport_http_requests_total{route=\"/private/whoami\",status=\"401\"} 1\n"
                       "tallyport_http_requests_total{route=\"other\",status=\"301\"} 1\n"
                       "tallyport_http_requests_total{route=\"other\",status=\"404\"} 1\n"},
      {"no requests", nothing, "tallyport_http_requests_total", "", requests_help},
      // Cumulative buckets: 1 ms falls in le="0.001", 3 ms in "0.005", 40 ms
      // in "0.05"; the sum in seconds, shortest form.
      {"durations of one route", mixed_requests, "tallyport_http_request_duration_seconds",
       "route=\"/users\"",
       durations_help +
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.0001\"} 0\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.00025\"} 0\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.0005\"} 0\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.001\"} 1\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.0025\"} 1\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.005\"} 2\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.01\"} 2\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.025\"} 2\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.05\"} 3\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.1\"} 3\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.25\"} 3\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.5\"} 3\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"1\"} 3\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"2.5\"} 3\n"
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"+Inf\"} 3\n"
           "tallyport_http_request_duration_seconds_sum{route=\"/users\"} 0.044\n"
           "tallyport_http_request_duration_seconds_count{route=\"/users\"} 3\n"},
      {"a duration past the last bound", mixed_requests, "tallyport_http_request_duration_seconds",
       "route=\"/sessions\",le=\"2.5\"",
       durations_help +
           "tallyport_http_request_duration_seconds_bucket{route=\"/sessions\",le=\"2.5\"} 0\n"},
      {"durations' counts", mixed_requests, "tallyport_http_request_duration_seconds", "_count{",
       durations_help +
           "tallyport_http_request_duration_seconds_count{route=\"/users\"} 3\n"
           "tallyport_http_request_duration_seconds_count{route=\"/sessions\"} 1\n"
           "tallyport_http_request_duration_seconds_count{route=\"/private/whoami\"} 1\n"
           "tallyport_http_request_duration_seconds_count{route=\"other\"} 2\n"},
      {"durations' sums", mixed_requests, "tallyport_http_request_duration_seconds", "_sum{",
       durations_help +
           "tallyport_http_request_duration_seconds_sum{route=\"/users\"} 0.044\n"
           "tallyport_http_request_duration_seconds_sum{route=\"/sessions\"} 5\n"
           "tallyport_http_request_duration_seconds_sum{route=\"/private/whoami\"} 9e-05\n"
           "tallyport_http_request_duration_seconds_sum{route=\"other\"} 4e-05\n"},
      // Every reason is listed, also before its first rejection.
      {"no rejections", nothing, "tallyport_http_rejections_total", "",
       rejections_help + "tallyport_http_rejections_total{reason=\"head_too_large\"} 0\n"
                         "tallyport_http_rejections_total{reason=\"body_too_large\"} 0\n"
                         "tallyport_http_rejections_total{reason=\"malformed\"} 0\n"
                         "tallyport_http_rejections_total{reason=\"head_timeout\"} 0\n"
                         "tallyport_http_rejections_total{reason=\"memory_budget\"} 0\n"},
      {"rejections by reason",
       [](Metrics& m) {
         // kOverBudget renders as reason "memory_budget". The two kMalformed calls give 2, and the
         // reasons never observed stay at 0.
         m.ObserveRejection(http::Rejection::kHeadTooLarge);
         m.ObserveRejection(http::Rejection::kMalformed);
         m.ObserveRejection(http::Rejection::kMalformed);
         m.ObserveRejection(http::Rejection::kOverBudget);
       },
       "tallyport_http_rejections_total", "",
       rejections_help + "tallyport_http_rejections_total{reason=\"head_too_large\"} 1\n"
                         "tallyport_http_rejections_total{reason=\"body_too_large\"} 0\n"
                         "tallyport_http_rejections_total{reason=\"malformed\"} 2\n"
                         "tallyport_http_rejections_total{reason=\"head_timeout\"} 0\n"
                         "tallyport_http_rejections_total{reason=\"memory_budget\"} 1\n"},
      {"bcrypt time by operation",
       [](Metrics& m) {
         // At le="0.001": the hash took 1200 us, more than 1 ms, so it counts 0. The 900 us
         // compare counts 1, and the 250 ms compare lies beyond this bound.
         m.ObserveBcrypt(Metrics::BcryptOp::kHash, 1200us);
         m.ObserveBcrypt(Metrics::BcryptOp::kCompare, 900us);
         m.ObserveBcrypt(Metrics::BcryptOp::kCompare, 250ms);
       },
       "tallyport_bcrypt_duration_seconds", "le=\"0.001\"",
       bcrypt_help + "tallyport_bcrypt_duration_seconds_bucket{op=\"hash\",le=\"0.001\"} 0\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.001\"} 1\n"},
      {"bcrypt's upper buckets, sums and counts",
       [](Metrics& m) {
         // The bounds double from 0.0005 to 4.096. 900 us first fits at 0.001, and 250 ms first
         // fits at 0.256, where the cumulative count becomes 2. The sum is 0.0009 + 0.25 = 0.2509.
         m.ObserveBcrypt(Metrics::BcryptOp::kCompare, 900us);
         m.ObserveBcrypt(Metrics::BcryptOp::kCompare, 250ms);
       },
       "tallyport_bcrypt_duration_seconds", "op=\"compare\"",
       bcrypt_help + "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.0005\"} 0\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.001\"} 1\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.002\"} 1\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.004\"} 1\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.008\"} 1\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.016\"} 1\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.032\"} 1\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.064\"} 1\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.128\"} 1\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.256\"} 2\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.512\"} 2\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"1.024\"} 2\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"2.048\"} 2\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"4.096\"} 2\n"
                     "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"+Inf\"} 2\n"
                     "tallyport_bcrypt_duration_seconds_sum{op=\"compare\"} 0.2509\n"
                     "tallyport_bcrypt_duration_seconds_count{op=\"compare\"} 2\n"},
      // The throttle's series are listed before their first count.
      {"no login failures", nothing, "tallyport_login_failures_total", "",
       "# HELP tallyport_login_failures_total Failed logins (401) whose attempt the login "
       "throttle counted against their address.\n"
       "# TYPE tallyport_login_failures_total counter\n"
       "tallyport_login_failures_total 0\n"},
      {"login failures",
       [](Metrics& m) {
         // Two calls, so the unlabelled sample reads 2.
         m.ObserveLoginFailure();
         m.ObserveLoginFailure();
       },
       "tallyport_login_failures_total", "",
       "# HELP tallyport_login_failures_total Failed logins (401) whose attempt the login "
       "throttle counted against their address.\n"
       "# TYPE tallyport_login_failures_total counter\n"
       "tallyport_login_failures_total 2\n"},
      {"login refusals", [](Metrics& m) { m.ObserveLoginRefusal(); },
       "tallyport_login_refusals_total", "",
       "# HELP tallyport_login_refusals_total Logins refused with 429 because their address was "
       "banned.\n"
       "# TYPE tallyport_login_refusals_total counter\n"
       "tallyport_login_refusals_total 1\n"},
      {"no throttle errors", nothing, "tallyport_login_throttle_errors_total", "",
       throttle_errors_help + "tallyport_login_throttle_errors_total{op=\"read\"} 0\n"
                              "tallyport_login_throttle_errors_total{op=\"write\"} 0\n"},
      {"throttle errors by operation",
       [](Metrics& m) { m.ObserveThrottleError(Metrics::ThrottleOp::kWrite); },
       "tallyport_login_throttle_errors_total", "",
       throttle_errors_help + "tallyport_login_throttle_errors_total{op=\"read\"} 0\n"
                              "tallyport_login_throttle_errors_total{op=\"write\"} 1\n"},
  };
  // SCOPED_TRACE attaches the row's name to any failed expectation, because all rows share this
  // one EXPECT_EQ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m;
    c.feed(m);
    // Render is given nullptr as its first argument and no listener, so the listener's gauges are
    // absent here.
    EXPECT_EQ(Family(m.Render(nullptr), c.family, c.only), c.want);
  }
}

// The families in the order rendered; the listener's gauges only with a
// listener, the pool's only with a pool.
TEST(MetricsTest, FamiliesInOrder) {
  // Needed only for the second Render, which is given the listener's server.
  Listener listener;
  // Keeps only the TYPE lines, without their "# TYPE " prefix, so the comparison covers family
  // order and kind but not HELP text or samples.
  const auto types = [](const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("# TYPE ")) out += line.substr(7) + "\n";
    }
    return out;
  };
  // The families rendered ahead of the listener's gauges. after_listener holds the ones rendered
  // after them; without a listener the two lists are simply joined.
  const std::string before_listener =
      "tallyport_http_requests_total counter\n"
      "tallyport_http_request_duration_seconds histogram\n"
      "tallyport_http_rejections_total counter\n";
  const std::string after_listener =
      "tallyport_bcrypt_duration_seconds histogram\n"
      "tallyport_login_failures_total counter\n"
      "tallyport_login_refusals_total counter\n"
      "tallyport_login_throttle_errors_total counter\n";
  Metrics m;
  const std::string text = m.Render(nullptr);
  // The rendered text ends its last line with '\n'.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(types(text), before_listener + after_listener);
  // With the listener, its five families come between the rejections and the bcrypt histogram, in
  // this order.
  EXPECT_EQ(types(m.Render(nullptr, &listener.server)),
            before_listener +
                "tallyport_http_connections gauge\n"
                "tallyport_http_max_connections gauge\n"
                "tallyport_http_connections_refused_total "
                "counter\n"
                "tallyport_http_request_memory_bytes gauge\n"
                "tallyport_http_request_memory_limit_bytes "
                "gauge\n" +
                after_listener);
}

// The listener's bounds and what it holds, read when rendering.
TEST(MetricsTest, ListenerGauges) {
  // The server is never started, so the open connections, the refused connections and the request
  // memory read 0. The two limits come from Listener::Options.
  Listener listener;
  Metrics m;
  const std::string text = m.Render(nullptr, &listener.server);
  // Each family is cut out separately and the results are joined, so this literal follows the
  // test's own order. The byte check in Family keeps "tallyport_http_connections" from also taking
  // in the _refused_total lines.
  EXPECT_EQ(Family(text, "tallyport_http_connections") +
                Family(text, "tallyport_http_max_connections") +
                Family(text, "tallyport_http_connections_refused_total") +
                Family(text, "tallyport_http_request_memory_bytes") +
                Family(text, "tallyport_http_request_memory_limit_bytes"),
            "# HELP tallyport_http_connections Client connections open now.\n"
            "# TYPE tallyport_http_connections gauge\n"
            "tallyport_http_connections 0\n"
            "# HELP tallyport_http_max_connections Most client connections open at once "
            "(http_max_conns, or what the open-file limit leaves).\n"
            "# TYPE tallyport_http_max_connections gauge\n"
            "tallyport_http_max_connections 7\n"
            "# HELP tallyport_http_connections_refused_total Client connections closed at once "
            "on accept because the most were open.\n"
            "# TYPE tallyport_http_connections_refused_total counter\n"
            "tallyport_http_connections_refused_total 0\n"
            "# HELP tallyport_http_request_memory_bytes Memory the requests being read hold now, "
            "as counted against the budget.\n"
            "# TYPE tallyport_http_request_memory_bytes gauge\n"
            "tallyport_http_request_memory_bytes 0\n"
            "# HELP tallyport_http_request_memory_limit_bytes The budget of the requests being "
            "read (http_max_request_memory_mib).\n"
            "# TYPE tallyport_http_request_memory_limit_bytes gauge\n"
            "tallyport_http_request_memory_limit_bytes 3145728\n");
}

}  // namespace
}  // namespace tallyport
