// Micro-benchmarks of the work every request does outside the network and
// the database: JSON in and out, the email grammar, the new-password policy,
// the session cookie, the request-log line, router dispatch, and bcrypt at
// the service's cost.
// scripts/bench reads BM_BcryptHash's rate as the single-core bcrypt ceiling.
// BM_EksBlowfish compares bcrypt's key schedule computed 1 to 4 lanes at a
// time in one thread with Botan's, one at a time.
#include <benchmark/benchmark.h>
#include <botan/blowfish.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/cors.h"
#include "http/message.h"
#include "http/router.h"
#include "http/url.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/logger.h"
#include "model/password_policy.h"
#include "model/user.h"
#include "model/validation.h"
#include "password/bcrypt.h"
#include "password/eks_blowfish.h"
#include "session/codec.h"

namespace tallyport {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLoginBody =
    R"({"email":"ada.lovelace@example.com","password":"correct horse battery"})";
constexpr std::int64_t kNow = 1'800'000'000;

void BM_JsonReadLogin(benchmark::State& state) {
  for (auto _ : state) {
    std::string email;
    std::string password;
    const json::StringField fields[] = {{"email", &email}, {"password", &password}};
    auto st = json::DecodeRecord(kLoginBody, false, "request", fields);
    if (!st) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(email.data());
    benchmark::DoNotOptimize(password.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLoginBody.size()));
}
BENCHMARK(BM_JsonReadLogin);

void BM_JsonWriteUser(benchmark::State& state) {
  model::User u;
  u.ID = 123456;
  u.Email = "ada.lovelace@example.com";
  for (auto _ : state) {
    std::string body;
    u.AppendJson(body);
    body.push_back('\n');
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_JsonWriteUser);

// The error reply's body, built as the server builds it (a std::map first).
void BM_JsonWriteErrorMap(benchmark::State& state) {
  for (auto _ : state) {
    std::map<std::string, std::string> data{{"error", "incorrect email or password"}};
    std::string body;
    json::AppendStringMap(body, {data.begin(), data.end()});
    body.push_back('\n');
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_JsonWriteErrorMap);

void BM_IsEmailTypical(benchmark::State& state) {
  const std::string address = "ada.lovelace@example.com";
  if (!model::IsEmail(address)) state.SkipWithError("not an address");
  for (auto _ : state) benchmark::DoNotOptimize(model::IsEmail(address));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(address.size()));
}
BENCHMARK(BM_IsEmailTypical);

// A 4 KiB address: a long dot-atom local part ("abcdefg.abcdefg...") on a
// short domain.
void BM_IsEmail4KiB(benchmark::State& state) {
  const std::string domain = "@example.com";
  std::string address;
  while (address.size() + 8 + domain.size() <= 4096) address += "abcdefg.";
  address.resize(4096 - domain.size(), 'x');
  address += domain;
  if (address.size() != 4096 || !model::IsEmail(address)) state.SkipWithError("not an address");
  for (auto _ : state) benchmark::DoNotOptimize(model::IsEmail(address));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(address.size()));
}
BENCHMARK(BM_IsEmail4KiB);

// The common-password lookup alone: a hit, a miss of typical length, and a
// miss in another case.
void CommonPassword(benchmark::State& state, std::string password, bool common) {
  if (model::IsCommonPassword(password) != common) state.SkipWithError("unexpected answer");
  for (auto _ : state) benchmark::DoNotOptimize(model::IsCommonPassword(password));
}
BENCHMARK_CAPTURE(CommonPassword, hit, "baseball1", true);
BENCHMARK_CAPTURE(CommonPassword, miss, "tallow-83-quince", false);
BENCHMARK_CAPTURE(CommonPassword, upper_case_hit, "BASEBALL1", true);

// The whole check of a new password that passes, with every rule on
// (length, list, address): what registration adds per request.
void BM_ValidateNewPassword(benchmark::State& state) {
  const model::PasswordPolicy policy{.min_length = 8, .reject_common = true};
  for (auto _ : state) {
    model::ValidationErrors errors;
    model::ValidateNewPassword(errors, "password", "tallow-83-quince", "ada.lovelace@example.com",
                               policy);
    benchmark::DoNotOptimize(errors.empty());
  }
}
BENCHMARK(BM_ValidateNewPassword);

constexpr std::string_view kCookieName = "brambleheath";

void BM_CookieSign(benchmark::State& state) {
  session::Codec codec("0123456789abcdef0123456789abcdef");
  const session::Values values{{"user_id", std::int64_t{123456}}};
  for (auto _ : state) {
    auto v = codec.Sign(kCookieName, values, kNow);
    if (!v) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(v->data());
  }
}
BENCHMARK(BM_CookieSign);

void BM_CookieVerify(benchmark::State& state) {
  session::Codec codec("0123456789abcdef0123456789abcdef");
  const session::Values values{{"user_id", std::int64_t{123456}}};
  auto cookie = codec.Sign(kCookieName, values, kNow);
  if (!cookie) {
    state.SkipWithError("sign failed");
    return;
  }
  for (auto _ : state) {
    auto got = codec.Verify(kCookieName, *cookie, kNow + 60);
    if (!got) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(got->size());
  }
}
BENCHMARK(BM_CookieVerify);

// The request log's "completed" line with its two fields.
void BM_LogFormatEntry(benchmark::State& state) {
  const log::Field fields[] = {{"remote_addr", "127.0.0.1:50312"},
                               {"request_id", "6f1c2a9e-3b7d-4c55-9a21-0d8e4f6b7c10"}};
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  std::string out;
  for (auto _ : state) {
    out.clear();
    log::FormatEntry(out, t, log::Level::kInfo, "completed 200 OK in 1.52ms", fields);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LogFormatEntry);

// The service's route table with handlers that only set a status.
class ServiceRoutes {
 public:
  ServiceRoutes() {
    router_.Use(http::AllowOrigins({"*"}));
    router_.Handle("/users", {"POST"}, Reply(201));
    router_.Handle("/sessions", {"POST"}, Reply(200));
    http::Router& priv = router_.PathPrefix("/private");
    priv.Handle("/whoami", {"GET"}, Reply(200));
  }
  const http::Router& router() const { return router_; }

 private:
  static http::Handler Reply(int code) {
    return [code](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      w.WriteHeader(code);
      co_return;
    };
  }
  http::Router router_;
};

// The benchmark loop inside one coroutine: each iteration is one
// Router::Serve with a fresh ResponseWriter and the request reused, with no
// scheduling in between. The status goes out through a pointer, not through
// benchmark::DoNotOptimize: with g++ 12 -O2, DoNotOptimize on it inside this
// coroutine left the caller reading the initial 0.
asio::awaitable<void> DispatchLoop(benchmark::State* state, const http::Router* router,
                                   http::Request* req, int* last_status) {
  for (auto _ : *state) {
    http::ResponseWriter w;
    co_await router->Serve(w, *req);
    *last_status = w.status();
  }
}

void RouterDispatch(benchmark::State& state, std::string method, std::string target, int expected) {
  static const ServiceRoutes routes;
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.remote_addr = "127.0.0.1:50312";
  if (!http::ParseRequestTarget(req.target, req)) {
    state.SkipWithError("bad target");
    return;
  }
  req.headers.Add("Host", "127.0.0.1:8000");
  req.headers.Add("User-Agent", "bench");
  asio::io_context io;
  int last_status = 0;
  std::exception_ptr failure;
  asio::co_spawn(io, DispatchLoop(&state, &routes.router(), &req, &last_status),
                 [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    std::string what = "dispatch threw";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what += std::string(": ") + e.what();
    } catch (...) {
    }
    state.SkipWithError(what.c_str());
    return;
  }
  if (last_status != expected) {
    state.SkipWithError(("status " + std::to_string(last_status)).c_str());
  }
}
BENCHMARK_CAPTURE(RouterDispatch, users, "POST", "/users", 201);
BENCHMARK_CAPTURE(RouterDispatch, sessions, "POST", "/sessions", 200);
BENCHMARK_CAPTURE(RouterDispatch, whoami, "GET", "/private/whoami", 200);
BENCHMARK_CAPTURE(RouterDispatch, not_found, "GET", "/nothing", 404);

// One bcrypt hash at the service's cost with a fresh salt: register's CPU
// work, and the single-core ceiling of registrations per second.
void BM_BcryptHash(benchmark::State& state) {
  for (auto _ : state) {
    auto h = password::encriptString("correct horse battery", password::kDefaultCost);
    if (!h) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(h->data());
  }
  state.counters["hashes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BcryptHash)->Unit(benchmark::kMicrosecond);

// One comparison against a stored hash: login's CPU work.
void BM_BcryptCompare(benchmark::State& state) {
  auto h = password::encriptString("correct horse battery", password::kDefaultCost);
  if (!h) {
    state.SkipWithError("hash failed");
    return;
  }
  for (auto _ : state) {
    bool ok = password::BcryptCompare(*h, "correct horse battery");
    if (!ok) state.SkipWithError("compare failed");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["compares_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BcryptCompare)->Unit(benchmark::kMicrosecond);

constexpr std::string_view kLanePasswords[password::kMaxLanes] = {
    "correct horse battery", "Tr0ub4dor&3", "hunter2hunter2", "ada.lovelace-1815"};

template <std::size_t N>
void HashLanes(benchmark::State& state, int cost) {
  std::array<password::EksLane, N> lanes;
  for (std::size_t i = 0; i < N; ++i) {
    lanes[i].password = kLanePasswords[i];
    lanes[i].salt.fill(static_cast<std::uint8_t>(0x5a + i));
  }
  std::array<password::EksDigest, N> digests;
  for (auto _ : state) {
    auto st = password::EksBlowfishHash<N>(cost, std::span<const password::EksLane, N>(lanes),
                                           std::span<password::EksDigest, N>(digests));
    if (!st) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(digests.data());
  }
}

// N passwords hashed together in one thread (arguments: lanes, cost);
// hashes_per_s counts each lane's hash.
void BM_EksBlowfish(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  const auto cost = static_cast<int>(state.range(1));
  switch (lanes) {
    case 1:
      HashLanes<1>(state, cost);
      break;
    case 2:
      HashLanes<2>(state, cost);
      break;
    case 3:
      HashLanes<3>(state, cost);
      break;
    case 4:
      HashLanes<4>(state, cost);
      break;
    default:
      state.SkipWithError("lanes must be 1 to 4");
  }
  state.counters["hashes_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * lanes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EksBlowfish)
    ->ArgNames({"lanes", "cost"})
    ->ArgsProduct({{1, 2, 3, 4}, {4, 10}})
    ->Unit(benchmark::kMillisecond);

// The same work with Botan's Blowfish, one password at a time.
void BM_EksBlowfishBotan(benchmark::State& state) {
  const auto cost = static_cast<std::size_t>(state.range(0));
  const std::string key = std::string(kLanePasswords[0]) + '\0';
  std::array<std::uint8_t, password::kSaltBytes> salt;
  salt.fill(0x5a);
  std::array<std::uint8_t, password::kEksDigestBytes> text;
  for (auto _ : state) {
    constexpr std::string_view kMagic = "OrpheanBeholderScryDoubt";
    std::copy(kMagic.begin(), kMagic.end(), text.begin());
    Botan::Blowfish blowfish;
    blowfish.salted_set_key(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                            salt.data(), salt.size(), cost);
    for (int i = 0; i < 64; ++i) blowfish.encrypt_n(text.data(), text.data(), text.size() / 8);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["hashes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EksBlowfishBotan)->ArgName("cost")->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallyport

BENCHMARK_MAIN();
