#include "tallyport/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace tallyport {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(MetricsTest, CountsRequestsByRouteAndStatus) {
  Metrics m;
  m.ObserveRequest("/users", 201, 3ms);
  m.ObserveRequest("/users", 201, 40ms);
  m.ObserveRequest("/users", 422, 1ms);
  m.ObserveRequest("/private/whoami", 401, 90us);
  m.ObserveRequest("/users/", 301, 20us);  // not the route: counted as other
  m.ObserveRequest("/nope", 404, 20us);
  m.ObserveRequest("/sessions", 999, 5s);  // beyond every bound and every status
  const std::string text = m.Render(nullptr);
  const auto lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text.back(), '\n');

  for (const char* want : {
           "# TYPE tallyport_http_requests_total counter",
           "tallyport_http_requests_total{route=\"/users\",status=\"201\"} 2",
           "tallyport_http_requests_total{route=\"/users\",status=\"422\"} 1",
           "tallyport_http_requests_total{route=\"/private/whoami\",status=\"401\"} 1",
           "tallyport_http_requests_total{route=\"other\",status=\"301\"} 1",
           "tallyport_http_requests_total{route=\"other\",status=\"404\"} 1",
           "tallyport_http_requests_total{route=\"/sessions\",status=\"other\"} 1",
           "# TYPE tallyport_http_request_duration_seconds histogram",
           // Cumulative buckets: 1 ms falls in le="0.001", 3 ms in "0.005",
           // 40 ms in "0.05".
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.0005\"} 0",
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.001\"} 1",
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.0025\"} 1",
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.005\"} 2",
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"0.05\"} 3",
           "tallyport_http_request_duration_seconds_bucket{route=\"/users\",le=\"+Inf\"} 3",
           "tallyport_http_request_duration_seconds_sum{route=\"/users\"} 0.044",
           "tallyport_http_request_duration_seconds_count{route=\"/users\"} 3",
           "tallyport_http_request_duration_seconds_bucket{route=\"/sessions\",le=\"2.5\"} 0",
           "tallyport_http_request_duration_seconds_bucket{route=\"/sessions\",le=\"+Inf\"} 1",
           "tallyport_http_request_duration_seconds_sum{route=\"/sessions\"} 5",
           "tallyport_http_request_duration_seconds_count{route=\"other\"} 2",
       }) {
    EXPECT_TRUE(Has(lines, want)) << "missing: " << want << "\nin:\n" << text;
  }
  // Statuses never seen are not listed; without a pool there are no pool
  // gauges.
  EXPECT_EQ(text.find("status=\"200\""), std::string::npos);
  EXPECT_EQ(text.find("tallyport_db_pool"), std::string::npos);
}

TEST(MetricsTest, BcryptTimeByOperation) {
  Metrics m;
  m.ObserveBcrypt(Metrics::BcryptOp::kHash, 1200us);
  m.ObserveBcrypt(Metrics::BcryptOp::kCompare, 900us);
  m.ObserveBcrypt(Metrics::BcryptOp::kCompare, 250ms);
  const auto lines = Lines(m.Render(nullptr));
  for (const char* want : {
           "tallyport_bcrypt_duration_seconds_bucket{op=\"hash\",le=\"0.001\"} 0",
           "tallyport_bcrypt_duration_seconds_bucket{op=\"hash\",le=\"0.002\"} 1",
           "tallyport_bcrypt_duration_seconds_count{op=\"hash\"} 1",
           "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.001\"} 1",
           "tallyport_bcrypt_duration_seconds_bucket{op=\"compare\",le=\"0.256\"} 2",
           "tallyport_bcrypt_duration_seconds_sum{op=\"compare\"} 0.2509",
           "tallyport_bcrypt_duration_seconds_count{op=\"compare\"} 2",
       }) {
    EXPECT_TRUE(Has(lines, want)) << "missing: " << want;
  }
}

TEST(MetricsTest, RejectionsByReason) {
  Metrics m;
  const auto before = Lines(m.Render(nullptr));
  m.ObserveRejection(http::Rejection::kHeadTooLarge);
  m.ObserveRejection(http::Rejection::kMalformed);
  m.ObserveRejection(http::Rejection::kMalformed);
  m.ObserveRejection(http::Rejection::kOverBudget);
  const auto lines = Lines(m.Render(nullptr));
  // Every reason is listed, also before its first rejection.
  for (const char* want : {
           "tallyport_http_rejections_total{reason=\"head_too_large\"} 0",
           "tallyport_http_rejections_total{reason=\"body_too_large\"} 0",
           "tallyport_http_rejections_total{reason=\"malformed\"} 0",
           "tallyport_http_rejections_total{reason=\"head_timeout\"} 0",
           "tallyport_http_rejections_total{reason=\"memory_budget\"} 0",
       }) {
    EXPECT_TRUE(Has(before, want)) << "missing: " << want;
  }
  for (const char* want : {
           "# TYPE tallyport_http_rejections_total counter",
           "tallyport_http_rejections_total{reason=\"head_too_large\"} 1",
           "tallyport_http_rejections_total{reason=\"body_too_large\"} 0",
           "tallyport_http_rejections_total{reason=\"malformed\"} 2",
           "tallyport_http_rejections_total{reason=\"head_timeout\"} 0",
           "tallyport_http_rejections_total{reason=\"memory_budget\"} 1",
       }) {
    EXPECT_TRUE(Has(lines, want)) << "missing: " << want;
  }
}

// The listener's bounds and what it holds, read when rendering; none
// without a listener.
TEST(MetricsTest, ListenerGauges) {
  boost::asio::io_context io;
  http::ServerOptions options;
  options.max_connections = 7;
  options.request_memory = 3 << 20;
  http::Server listener(io, nullptr, options);
  Metrics m;
  const auto lines = Lines(m.Render(nullptr, &listener));
  for (const char* want : {
           "# TYPE tallyport_http_connections gauge",
           "tallyport_http_connections 0",
           "# TYPE tallyport_http_max_connections gauge",
           "tallyport_http_max_connections 7",
           "# TYPE tallyport_http_connections_refused_total counter",
           "tallyport_http_connections_refused_total 0",
           "# TYPE tallyport_http_request_memory_bytes gauge",
           "tallyport_http_request_memory_bytes 0",
           "# TYPE tallyport_http_request_memory_limit_bytes gauge",
           "tallyport_http_request_memory_limit_bytes 3145728",
       }) {
    EXPECT_TRUE(Has(lines, want)) << "missing: " << want;
  }
  EXPECT_EQ(m.Render(nullptr).find("tallyport_http_connections"), std::string::npos);
}

TEST(MetricsTest, LoginThrottleCounts) {
  Metrics m;
  const auto before = Lines(m.Render(nullptr));
  m.ObserveLoginFailure();
  m.ObserveLoginFailure();
  m.ObserveLoginRefusal();
  m.ObserveThrottleError(Metrics::ThrottleOp::kWrite);
  const auto lines = Lines(m.Render(nullptr));
  // Every series is listed, also before its first count.
  for (const char* want : {
           "tallyport_login_failures_total 0",
           "tallyport_login_refusals_total 0",
           "tallyport_login_throttle_errors_total{op=\"read\"} 0",
           "tallyport_login_throttle_errors_total{op=\"write\"} 0",
       }) {
    EXPECT_TRUE(Has(before, want)) << "missing: " << want;
  }
  for (const char* want : {
           "# TYPE tallyport_login_failures_total counter",
           "tallyport_login_failures_total 2",
           "# TYPE tallyport_login_refusals_total counter",
           "tallyport_login_refusals_total 1",
           "# TYPE tallyport_login_throttle_errors_total counter",
           "tallyport_login_throttle_errors_total{op=\"read\"} 0",
           "tallyport_login_throttle_errors_total{op=\"write\"} 1",
       }) {
    EXPECT_TRUE(Has(lines, want)) << "missing: " << want;
  }
}

}  // namespace
}  // namespace tallyport
