// Whoami throughput with and without 1,000 slow clients. Starts the service
// binary against the database of scripts/with-test-db, registers and logs in
// one user, opens 1,000 connections that each send the start of a request
// head, then runs two whoami clients in alternating quarter-second phases:
// alone, and while the slow clients trickle one byte each every 100 ms (ten
// clients a millisecond). The clients offer half of what the service served
// them flat out, so that the slow clients' fair share of the cores does not
// show as a loss; slow clients that starve others, or cost far more than the
// bytes they send, do. Alternating phases let other load on the machine
// touch both alike. Prints the figures; exits non-zero only when a whoami
// fails.
//
// usage: scripts/with-test-db slow_clients BINARY   (see bench/slow-clients)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using tallyport::testing::Conn;
using tallyport::testing::MakeRequest;

constexpr int kSlow = 1000;
constexpr int kClients = 2;
constexpr auto kPhase = 250ms;
constexpr int kPhases = 16;

int Fail(const std::string& why) {
  std::fprintf(stderr, "slow_clients: %s\n", why.c_str());
  return 1;
}

std::string Credentials() {
  return R"({"email":"slow-bench-)" + std::to_string(::getpid()) +
         R"(@example.com","password":"bench-pw"})";
}

}  // namespace

int main(int argc, char** argv) {
  namespace testing = tallyport::testing;
  if (argc != 2) return Fail("usage: slow_clients BINARY (under scripts/with-test-db)");
  const std::string dsn = testing::Env("TALLYPORT_TEST_DSN");
  if (dsn.empty()) return Fail("run under scripts/with-test-db");
  if (testing::RaiseOpenFileLimit() < kSlow + 200) {
    rlimit limit{kSlow + 200, kSlow + 200};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail("cannot open enough files");
  }

  const std::string dir = testing::TempDir();
  const int port = testing::FreePort();
  const std::string config = dir + "/bench.toml";
  testing::WriteFile(config, "bind_addr = \"127.0.0.1:" + std::to_string(port) +
                                 "\"\ndatabase_url = " + testing::TomlString(dsn) +
                                 "\nsession_key = \"slow-clients-bench\"\n");
  testing::Service service;
  if (!service.Start(argv[1], {"-config_path", config}, dir + "/stderr") ||
      !service.WaitListening(port)) {
    return Fail("the service did not start: " + testing::ReadFile(dir + "/stderr"));
  }
  auto created = testing::RoundTrip(port, MakeRequest("POST", "/users", Credentials()));
  auto login = testing::RoundTrip(port, MakeRequest("POST", "/sessions", Credentials()));
  if (!created || created->status != 201 || !login || !login->Header("Set-Cookie")) {
    return Fail("no user to ask for");
  }
  const std::string user_json = created->body;
  const std::string set_cookie = *login->Header("Set-Cookie");
  const std::string whoami = MakeRequest("GET", "/private/whoami", "",
                                         {"Cookie: " + set_cookie.substr(0, set_cookie.find(';'))});

  const std::string head(200, 'a');
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Conn>(port));
    if (!slow.back()->ok()) return Fail("cannot open the slow connections");
    slow.back()->Send("GET /nothing HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  std::size_t sent = 0;  // bytes of `head` each slow client has sent

  // Runs the clients, each sending a request every `interval` at most (0: as
  // fast as replies come), with the slow clients trickling in every odd
  // phase; returns the requests served {alone, with slow clients}.
  std::atomic<int> failures{0};
  auto run = [&](std::chrono::microseconds interval, int phases) {
    std::atomic<bool> done{false}, trickling{false};
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
      threads.emplace_back([&] {
        Conn conn(port);
        for (auto next = steady_clock::now(); !done; next += interval) {
          // A client that fell behind skips the requests it missed.
          next = std::max(next, steady_clock::now());
          std::this_thread::sleep_until(next);
          conn.Send(whoami);
          auto r = conn.Read();
          if (!r || r->status != 200 || r->body != user_json) {
            ++failures;
            return;
          }
          ++served;
        }
      });
    }
    threads.emplace_back([&] {
      while (!done && sent < head.size()) {
        if (!trickling) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        auto tick = steady_clock::now();
        for (std::size_t i = 0; i < slow.size(); ++i) {
          slow[i]->Send(std::string_view(head).substr(sent, 1));
          if (i % 10 == 9) std::this_thread::sleep_until(tick += 1ms);
        }
        ++sent;
      }
    });
    std::pair<int, int> counts{0, 0};
    for (int i = 0; i < phases; ++i) {
      trickling = i % 2 == 1;
      const int before = served;
      std::this_thread::sleep_for(kPhase);
      (i % 2 == 1 ? counts.second : counts.first) += served - before;
    }
    done = true;
    for (auto& t : threads) t.join();
    return counts;
  };

  std::printf("%-8s %12s %12s %14s %14s %8s\n", "run", "flat out/s", "offered/s", "alone in 2 s",
              "slow in 2 s", "ratio");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const int capacity = run(0us, 1).first * 4;  // per second
    const auto interval = std::chrono::microseconds(2 * kClients * 1000000 / std::max(capacity, 1));
    const int offered = static_cast<int>(kClients * 1000000 / std::max<long>(interval.count(), 1));
    const auto [alone, with_slow] = run(interval, kPhases);
    std::printf("%-8d %12d %12d %14d %14d %8.2f\n", attempt, capacity, offered, alone, with_slow,
                static_cast<double>(with_slow) / std::max(alone, 1));
  }
  std::printf("phases of %lld ms, %d of each kind per run; %d slow clients; failures: %d\n",
              static_cast<long long>(kPhase.count()), kPhases / 2, kSlow, failures.load());
  service.Kill(SIGTERM);
  service.Wait();
  return failures == 0 ? 0 : 1;
}
