// Support for the tests of the service's handlers and middleware: an
// in-memory store and login throttle that fail the calls they are told to,
// a server built on them as the service builds it, and requests handed to
// it directly. Test-only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "http/server.h"
#include "session/codec.h"
#include "tallyport/server.h"
#include "testing/handler.h"
#include "testing/testing.h"

namespace tallyport::handler_test {

using boost::asio::awaitable;
using testing::MakeRequest;
using testing::Reply;

// What a store answers when its database cannot be reached.
inline const base::Error kDialError("failed to connect to `host=db user=u database=d`: dial error",
                                    "08006");

// Users and their failed logins kept in memory. Each operation of the
// contract is one call; calls are counted from 1, and the calls named by
// FailCalls fail with kDialError. Login attempts are claimed without a
// clock: an address is banned for the limits' ban (in whole seconds,
// rounded up) from its max_failures-th claim until a clear brings it below.
class FakeRepository : public store::UserRepository {
 public:
  awaitable<base::Status> Create(model::User& u) override {
    const bool fail = NextCallFails("Create");
    if (auto st = u.Validate(); !st) co_return st;
    if (auto st = u.BeforeCreate(); !st) co_return st;
    if (fail) co_return base::Fail(kDialError);
    std::lock_guard lock(mu_);
    for (const auto& x : users_) {
      if (x.Email == u.Email) {
        co_return base::Fail(
            "ERROR: duplicate key value violates unique constraint \"users_email_key\" (SQLSTATE "
            "23505)",
            "23505");
      }
    }
    u.ID = ++last_id_;
    users_.push_back(u);
    users_.back().Password.clear();
    co_return base::Status{};
  }
  awaitable<base::Result<model::User>> Find(std::int64_t id) override {
    co_return Lookup("Find", [id](const model::User& u) { return u.ID == id; });
  }
  awaitable<base::Result<model::User>> FindByEmail(std::string_view email) override {
    co_return Lookup("FindByEmail", [email](const model::User& u) { return u.Email == email; });
  }
  awaitable<base::Status> UpdateEncryptedPassword(std::int64_t id, std::string_view verified,
                                                  std::string_view hash) override {
    if (NextCallFails("UpdateEncryptedPassword")) co_return base::Fail(kDialError);
    std::lock_guard lock(mu_);
    for (auto& x : users_) {
      if (x.ID == id && x.EncryptedPassword == verified) {
        x.EncryptedPassword = hash;
        co_return base::Status{};
      }
    }
    co_return std::unexpected(store::ErrRecordNotFound);
  }

  awaitable<base::Result<std::int64_t>> RevokeSessions(std::int64_t id) override {
    co_return Raise("RevokeSessions", id, nullptr);
  }
  awaitable<base::Result<std::int64_t>> ChangePassword(std::int64_t id,
                                                       std::string_view hash) override {
    co_return Raise("ChangePassword", id, &hash);
  }
  awaitable<base::Status> Delete(std::int64_t id) override {
    if (NextCallFails("Delete")) co_return base::Fail(kDialError);
    std::lock_guard lock(mu_);
    const auto gone = std::erase_if(users_, [&](const model::User& u) { return u.ID == id; });
    if (gone == 0) co_return std::unexpected(store::ErrRecordNotFound);
    co_return base::Status{};
  }

  // The login throttle's two operations (FakeThrottle), on the same users
  // and call log.
  awaitable<store::LoginLookup> Claim(std::string_view email, const store::LoginLimits& limits) {
    auto user = Lookup("Claim", [email](const model::User& u) { return u.Email == email; });
    if (!user && !user.error().Is(store::ErrRecordNotFound)) {
      co_return store::LoginLookup{user, std::unexpected(user.error())};
    }
    std::lock_guard lock(mu_);
    Failures& f = failures_[std::string(email)];
    store::LoginClaim claim;
    if (f.banned_for > std::chrono::seconds::zero()) {
      claim.banned_for = f.banned_for;
    } else {
      claim = {.admitted = true, .number = ++f.count, .window = 1};
      if (f.count >= limits.max_failures) {
        f.banned_for = std::chrono::ceil<std::chrono::seconds>(limits.ban);
      }
    }
    co_return store::LoginLookup{std::move(user), claim};
  }
  awaitable<base::Status> Clear(std::string_view email, const store::LoginClaim& claim,
                                const store::LoginLimits& limits) {
    if (NextCallFails("Clear")) co_return base::Fail(kDialError);
    std::lock_guard lock(mu_);
    Failures& f = failures_[std::string(email)];
    f.count = std::max<std::int64_t>(f.count - claim.number, 0);
    if (f.count < limits.max_failures) f.banned_for = std::chrono::seconds::zero();
    co_return base::Status{};
  }

  // Makes the calls numbered in `calls` fail, counting from the next call
  // as 1 (FailCalls({1, 2}): the next two calls); FailCalls({}) ends the
  // failures. Starts a new list of Calls.
  void FailCalls(std::set<int> calls) {
    std::lock_guard lock(mu_);
    calls_ = 0;
    called_.clear();
    failing_ = std::move(calls);
  }
  // The operations called since FailCalls, in order.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return called_;
  }

  // Stores a user whose hash has `cost`.
  model::User Add(std::string email, std::string_view password, int cost) {
    model::User u;
    u.Email = std::move(email);
    u.EncryptedPassword = password::encriptString(password, cost).value();
    std::lock_guard lock(mu_);
    u.ID = ++last_id_;
    users_.push_back(u);
    return u;
  }
  std::string StoredHash(std::int64_t id) {
    std::lock_guard lock(mu_);
    for (const auto& x : users_) {
      if (x.ID == id) return x.EncryptedPassword;
    }
    return "";
  }
  void Remove(std::int64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(users_, [&](const model::User& u) { return u.ID == id; });
  }

 private:
  struct Failures {
    std::int64_t count = 0;
    std::chrono::seconds banned_for{0};
  };

  bool NextCallFails(std::string op) {
    std::lock_guard lock(mu_);
    called_.push_back(std::move(op));
    return failing_.contains(++calls_);
  }

  // Raises user `id`'s session generation, replacing its hash with `*hash`
  // when given.
  base::Result<std::int64_t> Raise(std::string op, std::int64_t id, const std::string_view* hash) {
    if (NextCallFails(std::move(op))) return base::Fail(kDialError);
    std::lock_guard lock(mu_);
    for (auto& x : users_) {
      if (x.ID != id) continue;
      if (hash != nullptr) x.EncryptedPassword = *hash;
      return ++x.SessionGeneration;
    }
    return std::unexpected(store::ErrRecordNotFound);
  }

  template <class Pred>
  base::Result<model::User> Lookup(std::string op, Pred match) {
    if (NextCallFails(std::move(op))) return base::Fail(kDialError);
    std::lock_guard lock(mu_);
    for (const auto& x : users_) {
      if (match(x)) return x;
    }
    return std::unexpected(store::ErrRecordNotFound);
  }

  std::mutex mu_;
  std::vector<model::User> users_;
  std::int64_t last_id_ = 0;
  int calls_ = 0;
  std::vector<std::string> called_;
  std::set<int> failing_;
  std::map<std::string, Failures> failures_;
};

class FakeStore : public store::Store {
 public:
  store::UserRepository& User() override { return repo; }
  FakeRepository repo;
};

// A login throttle under `limits` over a fake repository's users and calls.
class FakeThrottle : public store::LoginThrottle {
 public:
  FakeThrottle(FakeRepository& repo, store::LoginLimits limits) : repo_(repo), limits_(limits) {}
  const store::LoginLimits& limits() const override { return limits_; }
  awaitable<store::LoginLookup> Claim(std::string_view email) override {
    return repo_.Claim(email, limits_);
  }
  awaitable<base::Status> Clear(std::string_view email, const store::LoginClaim& claim) override {
    return repo_.Clear(email, claim, limits_);
  }

 private:
  FakeRepository& repo_;
  const store::LoginLimits limits_;
};

// An inline hasher at `cost` that counts its runs of kind `op` in `count`,
// which must outlive it.
inline std::shared_ptr<const password::PasswordHasher> CountingHasher(
    int cost, password::PasswordHasher::Op op, std::atomic<int>& count) {
  return password::PasswordHasher::Inline(cost,
                                          [op, &count](password::PasswordHasher::Op run,
                                                       std::string_view, std::chrono::nanoseconds) {
                                            if (run == op) ++count;
                                          })
      .value();
}

// The server under test, built as the service builds it: the one place
// that does.
inline std::unique_ptr<server> NewTestServer(
    store::Store& store, const session::CookieStore& sessions, int log_fd,
    std::shared_ptr<const password::PasswordHasher> passwords, RouteOptions options = {}) {
  return newServer(store, sessions, log_fd, passwords, options);
}

// The parts of a server under test: a fake store, a session store on a
// key, and a request log in a temp file.
class ServerParts {
 public:
  ServerParts() {
    log_path_ = testing::TempDir() + "/log";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  }
  ~ServerParts() { ::close(log_fd_); }

  // (Re)builds the server with a session store on `key`.
  void Build(std::string_view key, session::CookieOptions cookies = {}, RouteOptions options = {}) {
    srv_.reset();
    sessions_ = std::make_unique<session::CookieStore>(key, std::move(cookies));
    srv_ = NewTestServer(store_, *sessions_, log_fd_, passwords_, options);
  }
  std::string Log() const { return testing::ReadFile(log_path_); }

  FakeStore store_;
  // Rebuilt by tests that count bcrypt runs or need another cost, before
  // Build.
  std::shared_ptr<const password::PasswordHasher> passwords_ =
      password::PasswordHasher::Inline(password::kDefaultCost).value();
  std::unique_ptr<session::CookieStore> sessions_;
  std::unique_ptr<server> srv_;

 private:
  std::string log_path_;
  int log_fd_ = -1;
};

// One request handed to `srv`'s ServeHTTP as a connection would hand it.
inline Reply Serve(server& srv, std::string_view method, std::string_view target,
                   std::string_view body = "", const std::vector<std::string>& headers = {}) {
  http::Request r = testing::NewRequest(method, target, body, headers);
  return testing::Record(
      [&srv](http::ResponseWriter& w, http::Request& r) { return srv.ServeHTTP(w, r); }, r);
}

// Calls the server's ServeHTTP directly, one request at a time. Each
// room's tests name their suite after their resource (using XTest =
// HandlerTest).
class HandlerTest : public ::testing::Test, public ServerParts {
 protected:
  void SetUp() override { Build("test-session-key"); }

  Reply Do(std::string_view method, std::string_view target, std::string_view body = "",
           const std::vector<std::string>& headers = {}) {
    return Serve(*srv_, method, target, body, headers);
  }

  // Registers and logs in; returns the "Cookie" header line.
  std::string LoginCookie(const std::string& email, const std::string& password = "secret-pw") {
    std::string body = R"({"email":")" + email + R"(","password":")" + password + R"("})";
    EXPECT_EQ(Do("POST", "/users", body).status, 201);
    Reply r = Do("POST", "/sessions", body);
    EXPECT_EQ(r.status, 200);
    std::string set = r.Header("Set-Cookie").value_or("");
    return "Cookie: " + set.substr(0, set.find(';'));
  }
};

}  // namespace tallyport::handler_test
