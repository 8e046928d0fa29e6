// The service's routes, middleware and replies, called directly with an
// in-memory store that fails the calls it is told to; and, over a real
// socket, how those replies are framed.
#include "tallyport/server.h"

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
#include "testing/handler.h"
#include "testing/testing.h"

namespace tallyport {
namespace {

using boost::asio::awaitable;
using testing::MakeRequest;
using testing::Reply;

// What a store answers when its database cannot be reached.
const base::Error kDialError("failed to connect to `host=db user=u database=d`: dial error",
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
    u.ID = static_cast<std::int64_t>(users_.size()) + 1;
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
    u.ID = static_cast<std::int64_t>(users_.size()) + 1;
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
std::shared_ptr<const password::PasswordHasher> CountingHasher(int cost,
                                                               password::PasswordHasher::Op op,
                                                               std::atomic<int>& count) {
  return password::PasswordHasher::Inline(cost,
                                          [op, &count](password::PasswordHasher::Op run,
                                                       std::string_view, std::chrono::nanoseconds) {
                                            if (run == op) ++count;
                                          })
      .value();
}

// The server under test, built as the service builds it: the one place
// that does.
std::unique_ptr<server> NewTestServer(store::Store& store, const session::CookieStore& sessions,
                                      int log_fd,
                                      std::shared_ptr<const password::PasswordHasher> passwords,
                                      ServerOptions options = {}) {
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
  void Build(std::string_view key, session::CookieOptions cookies = {},
             ServerOptions options = {}) {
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
Reply Serve(server& srv, std::string_view method, std::string_view target,
            std::string_view body = "", const std::vector<std::string>& headers = {}) {
  http::Request r = testing::NewRequest(method, target, body, headers);
  return testing::Record(
      [&srv](http::ResponseWriter& w, http::Request& r) { return srv.ServeHTTP(w, r); }, r);
}

// Calls the server's ServeHTTP directly, one request at a time.
class ServerTest : public ::testing::Test, public ServerParts {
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

// Each case runs on a server and store of its own, holding the users of
// `registered`.
TEST_F(ServerTest, RegistrationReplies) {
  struct Case {
    std::vector<std::string> registered;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string ok_pw = R"("password":"secret-pw")";
  const Case cases[] = {
      {{},
       R"({"email":"a@example.com",)" + ok_pw + "}",
       201,
       R"({"id":1,"email":"a@example.com"})"},
      {{"a@example.com"},
       R"({"email":"a@example.com",)" + ok_pw + "}",
       422,
       R"x({"error":"ERROR: duplicate key value violates unique constraint \"users_email_key\" (SQLSTATE 23505)"})x"},
      {{}, "", 400, R"({"error":"EOF"})"},
      {{}, "{", 400, R"({"error":"unexpected EOF"})"},
      {{}, "x", 400, R"({"error":"invalid character 'x' looking for beginning of value"})"},
      {{}, "<", 400, R"({"error":"invalid character '\u003c' looking for beginning of value"})"},
      {{}, "{}", 422, R"({"error":"email: cannot be blank; password: cannot be blank."})"},
      {{}, "null", 422, R"({"error":"email: cannot be blank; password: cannot be blank."})"},
      {{},
       R"({"email":"b@example.com","password":"12345"})",
       422,
       R"({"error":"password: the length must be between 6 and 100."})"},
      {{},
       R"({"email":"b@example","password":"123456"})",
       422,
       R"({"error":"email: must be a valid email address."})"},
      {{},
       R"({"email":"b@example.com","password":")" + std::string(73, 'p') + R"("})",
       422,
       R"({"error":"bcrypt: password length exceeds 72 bytes"})"},
      {{"a@example.com"},
       R"({"EMAIL":"C@Example.com","PASSWORD":"123456","id":99} trailing <junk>)",
       201,
       R"({"id":2,"email":"C@Example.com"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ServerParts parts;
    parts.Build("test-session-key");
    for (const std::string& email : c.registered) parts.store_.repo.Add(email, "secret-pw", 4);
    Reply r = Serve(*parts.srv_, "POST", "/users", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply + "\n");
    // The connection adds the default Content-Type and the Content-Length
    // (RepliesAreFramedOnTheWire).
    EXPECT_FALSE(r.Header("Content-Type").has_value());
    EXPECT_EQ(r.Header("X-Request-Id").value_or("").size(), 36u);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());
  }
}

TEST_F(ServerTest, RegistrationWithDatabaseDownIs422WithItsText) {
  store_.repo.FailCalls({1});
  Reply r = Do("POST", "/users", R"({"email":"a@example.com","password":"secret-pw"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            "{\"error\":\"failed to connect to `host=db user=u database=d`: dial error\"}\n");
}

TEST_F(ServerTest, LoginAndWhoami) {
  std::string cookie = LoginCookie("me@example.com");
  Reply who = Do("GET", "/private/whoami", "", {cookie});
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body, "{\"id\":1,\"email\":\"me@example.com\"}\n");
  EXPECT_FALSE(who.Header("Set-Cookie").has_value());

  Reply login = Do("POST", "/sessions", R"({"email":"me@example.com","password":"secret-pw"})");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "");
  EXPECT_FALSE(login.Header("Content-Type").has_value());
  EXPECT_EQ(login.Count("Set-Cookie"), 1);
  EXPECT_NE(login.Header("Set-Cookie")->find("; Path=/; Expires="), std::string::npos);
}

TEST_F(ServerTest, LoginFailures) {
  LoginCookie("me@example.com");
  const std::string wrong = R"({"error":"incorrect email or password"})"
                            "\n";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"email":"nobody@example.com","password":"secret-pw"})", 401, wrong},
      {R"({"email":"me@example.com","password":"wrong-pw"})", 401, wrong},
      {"{}", 401, wrong},
      {"[", 400, "{\"error\":\"unexpected EOF\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("POST", "/sessions", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());
  }

  store_.repo.FailCalls({1});
  Reply r = Do("POST", "/sessions", R"({"email":"me@example.com","password":"secret-pw"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, wrong);
}

// Login makes exactly one comparison for every request whose body it can
// read: against the stored hash, or for an address it cannot find, whatever
// the reason, against a dummy hash of the configured cost.
TEST_F(ServerTest, LoginComparesOnceWhateverTheAddress) {
  std::mutex mu;
  std::vector<std::string> compared;  // the hash of each comparison
  passwords_ =
      password::PasswordHasher::Inline(5, [&](password::PasswordHasher::Op op,
                                              std::string_view hash, std::chrono::nanoseconds) {
        if (op != password::PasswordHasher::Op::kCompare) return;
        std::lock_guard lock(mu);
        compared.emplace_back(hash);
      }).value();
  Build("test-session-key");
  const model::User me = store_.repo.Add("me@example.com", "secret-pw", 5);

  enum class Against { kNothing, kStored, kDummy };
  struct Case {
    std::string name;
    std::string body;
    std::set<int> failing_calls;
    int status;
    Against against;
  };
  const Case cases[] = {
      {"unknown address",
       R"({"email":"nobody@example.com","password":"secret-pw"})",
       {},
       401,
       Against::kDummy},
      {"zero byte in the address",
       R"({"email":"me@example.com\u0000","password":"secret-pw"})",
       {},
       401,
       Against::kDummy},
      {"no members", "{}", {}, 401, Against::kDummy},
      {"database down",
       R"({"email":"me@example.com","password":"secret-pw"})",
       {1},
       401,
       Against::kDummy},
      {"wrong password",
       R"({"email":"me@example.com","password":"wrong-pw"})",
       {},
       401,
       Against::kStored},
      {"right password",
       R"({"email":"me@example.com","password":"secret-pw"})",
       {},
       200,
       Against::kStored},
      {"unreadable body", "{", {}, 400, Against::kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      compared.clear();
    }
    store_.repo.FailCalls(c.failing_calls);
    Reply r = Do("POST", "/sessions", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    std::lock_guard lock(mu);
    if (c.against == Against::kNothing) {
      EXPECT_TRUE(compared.empty());
      continue;
    }
    ASSERT_EQ(compared.size(), 1u);
    if (c.against == Against::kStored) {
      EXPECT_EQ(compared[0], me.EncryptedPassword);
    } else {
      EXPECT_NE(compared[0], me.EncryptedPassword);
      EXPECT_EQ(password::BcryptCost(compared[0]), 5) << compared[0];
    }
  }
}

// A successful login stores a new hash at the configured cost when the
// stored one has another cost, lower or higher; nothing else changes a hash,
// and a failure to store it leaves the login as it is.
TEST_F(ServerTest, LoginRehashesHashesOfOtherCosts) {
  std::atomic<int> hashed{0};
  passwords_ = CountingHasher(6, password::PasswordHasher::Op::kHash, hashed);
  Build("test-session-key");
  const std::string pw72(72, 'p');
  struct Case {
    std::string name;
    int stored_cost;
    std::string password;  // registered
    std::string login;     // sent at login
    std::set<int> failing_calls;
    int status;
    bool upgraded;
  };
  // A login's calls: 1 finds the user, 2 stores the new hash.
  const Case cases[] = {
      {"lower cost", 4, "secret-pw", "secret-pw", {}, 200, true},
      {"lower cost, wrong password", 4, "secret-pw", "wrong-pw", {}, 401, false},
      {"configured cost", 6, "secret-pw", "secret-pw", {}, 200, false},
      {"higher cost", 7, "secret-pw", "secret-pw", {}, 200, true},
      // Bytes past the 72nd take no part in either hash.
      {"longer than 72 bytes", 4, pw72, pw72 + "-tail", {}, 200, true},
      {"storing fails", 4, "secret-pw", "secret-pw", {2}, 200, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "u" + std::to_string(++n) + "@example.com";
    const model::User u = store_.repo.Add(email, c.password, c.stored_cost);
    hashed = 0;
    store_.repo.FailCalls(c.failing_calls);
    Reply r =
        Do("POST", "/sessions", R"({"email":")" + email + R"(","password":")" + c.login + R"("})");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Count("Set-Cookie"), c.status == 200 ? 1 : 0);
    const std::string now = store_.repo.StoredHash(u.ID);
    if (!c.upgraded) {
      EXPECT_EQ(now, u.EncryptedPassword);
      EXPECT_EQ(hashed.load(), c.status == 200 && c.stored_cost != 6 ? 1 : 0);
      continue;
    }
    EXPECT_EQ(hashed.load(), 1);
    EXPECT_EQ(password::BcryptCost(now), 6) << now;
    EXPECT_TRUE(password::BcryptCompare(now, c.password));
    EXPECT_TRUE(password::BcryptCompare(now, c.login));
    EXPECT_FALSE(password::BcryptCompare(now, "wrong-pw"));
    // A second login finds the hash at the configured cost.
    hashed = 0;
    EXPECT_EQ(
        Do("POST", "/sessions", R"({"email":")" + email + R"(","password":")" + c.login + R"("})")
            .status,
        200);
    EXPECT_EQ(hashed.load(), 0);
    EXPECT_EQ(store_.repo.StoredHash(u.ID), now);
  }
}

// With limits set, every login claims an attempt for its address before
// its password work; the attempt that reaches the limit bans the address,
// whose logins then answer 429 with Retry-After and no password work,
// whether a user has the address or not. A 200 takes back what its claim
// counted; a 400 claims nothing.
TEST_F(ServerTest, LoginThrottleCountsBansAndClears) {
  std::atomic<int> compared{0};
  passwords_ = CountingHasher(4, password::PasswordHasher::Op::kCompare, compared);
  Build("test-session-key");
  FakeThrottle throttle(store_.repo,
                        {3, std::chrono::minutes(10), std::chrono::milliseconds(90'500)});
  srv_->SetLoginThrottle(&throttle);
  store_.repo.Add("me@example.com", "secret-pw", 4);

  const std::string wrong = "{\"error\":\"incorrect email or password\"}\n";
  const std::string banned = "{\"error\":\"too many failed logins\"}\n";
  const std::vector<std::string> lookup = {"Claim"};
  const std::vector<std::string> cleared = {"Claim", "Clear"};
  struct Step {
    std::string body;
    int status;
    std::string reply;
    std::string retry_after;  // "" when absent
    int compares;
    std::vector<std::string> calls;
  };
  auto body = [](std::string_view email, std::string_view password) {
    return "{\"email\":\"" + std::string(email) + "\",\"password\":\"" + std::string(password) +
           "\"}";
  };
  const Step steps[] = {
      {body("me@example.com", "wrong-pw"), 401, wrong, "", 1, lookup},
      {body("me@example.com", "secret-pw"), 200, "", "", 1, cleared},
      {"{\"email\":\"me@example.com\"", 400, "{\"error\":\"unexpected EOF\"}\n", "", 0, {}},
      {body("me@example.com", "wrong-pw"), 401, wrong, "", 1, lookup},
      {body("me@example.com", "wrong-pw"), 401, wrong, "", 1, lookup},
      // The third attempt bans the address as it is claimed; it still
      // compares its own password.
      {body("me@example.com", "wrong-pw"), 401, wrong, "", 1, lookup},
      // Banned, also with the right password: no comparison, nothing counted.
      {body("me@example.com", "secret-pw"), 429, banned, "91", 0, lookup},
      {body("me@example.com", "wrong-pw"), 429, banned, "91", 0, lookup},
      // An address that no user has goes the same way, and a variant of the
      // owner's address is another address.
      {body("nobody@example.com", "x"), 401, wrong, "", 1, lookup},
      {body("nobody@example.com", "x"), 401, wrong, "", 1, lookup},
      {body("nobody@example.com", "x"), 401, wrong, "", 1, lookup},
      {body("nobody@example.com", "x"), 429, banned, "91", 0, lookup},
      {body("Me@example.com", "secret-pw"), 401, wrong, "", 1, lookup},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(std::to_string(i) + ": " + step.body);
    store_.repo.FailCalls({});
    compared = 0;
    Reply r = Do("POST", "/sessions", step.body);
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.body, step.reply);
    EXPECT_EQ(r.Header("Retry-After").value_or(""), step.retry_after);
    EXPECT_EQ(r.Count("Set-Cookie"), step.status == 200 ? 1 : 0);
    EXPECT_EQ(compared.load(), step.compares);
    EXPECT_EQ(store_.repo.Calls(), step.calls);
  }
}

// Without limits the login reads the user exactly as it always has, and
// nothing else, however often it fails.
TEST_F(ServerTest, UnregulatedLoginsOnlyLookUpTheUser) {
  store_.repo.Add("me@example.com", "secret-pw", 4);
  const std::vector<std::string> only = {"FindByEmail"};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    store_.repo.FailCalls({});
    const bool last = i == 11;
    Reply r = Do("POST", "/sessions",
                 last ? R"({"email":"me@example.com","password":"secret-pw"})"
                      : R"({"email":"me@example.com","password":"wrong-pw"})");
    EXPECT_EQ(r.status, last ? 200 : 401);
    EXPECT_EQ(store_.repo.Calls(), only);
  }
}

// A claim that cannot be taken fails its login's lookup with it: 401 after
// the dummy comparison, never 429 and never a comparison with the stored
// hash. A clear that cannot be written leaves the attempt counted and the
// login as it is. The metrics count both.
TEST_F(ServerTest, ThrottleStoreFailures) {
  Metrics metrics;
  srv_->SetMetrics(&metrics);
  FakeThrottle throttle(store_.repo, {2, std::chrono::minutes(10), std::chrono::minutes(1)});
  srv_->SetLoginThrottle(&throttle);
  store_.repo.Add("me@example.com", "secret-pw", 4);
  const std::string right = R"({"email":"me@example.com","password":"secret-pw"})";
  const std::string wrong = R"({"email":"me@example.com","password":"wrong-pw"})";
  struct Case {
    std::string name;
    std::string body;
    std::set<int> failing_calls;
    int status;
    std::vector<std::string> calls;
    std::string metrics;  // failures/refusals/claim errors/clear errors after the case
  };
  const Case cases[] = {
      {"failure counted", wrong, {}, 401, {"Claim"}, "1/0/0/0"},
      // The second claim banned the address; the clear that would lift it
      // fails, and the address stays banned.
      {"clear not written", right, {2}, 200, {"Claim", "Clear"}, "1/0/0/1"},
      {"banned", right, {}, 429, {"Claim"}, "1/1/0/1"},
      {"claim not taken", right, {1}, 401, {"Claim"}, "1/1/1/1"},
  };
  auto value = [&metrics](std::string_view series) {
    const std::string text = metrics.Render(nullptr);
    const auto at = text.find("\n" + std::string(series) + " ");
    if (at == std::string::npos) return std::string("?");
    const auto from = at + series.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.repo.FailCalls(c.failing_calls);
    Reply r = Do("POST", "/sessions", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(store_.repo.Calls(), c.calls);
    EXPECT_EQ(value("tallyport_login_failures_total") + "/" +
                  value("tallyport_login_refusals_total") + "/" +
                  value("tallyport_login_throttle_errors_total{op=\"read\"}") + "/" +
                  value("tallyport_login_throttle_errors_total{op=\"write\"}"),
              c.metrics);
  }
}

TEST_F(ServerTest, GateRefusals) {
  std::string cookie = LoginCookie("gone@example.com");
  const std::string not_auth = "{\"error\":\"not authenticated\"}\n";

  Reply none = Do("GET", "/private/whoami", "", {"Origin: http://x.example"});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, not_auth);
  EXPECT_EQ(none.Header("Access-Control-Allow-Origin").value_or(""), "*");

  store_.repo.FailCalls({1});  // finding the cookie's user
  EXPECT_EQ(Do("GET", "/private/whoami", "", {cookie}).status, 401);
  store_.repo.Remove(1);
  Reply removed = Do("GET", "/private/whoami", "", {cookie});
  EXPECT_EQ(removed.status, 401);
  EXPECT_EQ(removed.body, not_auth);

  // A cookie signed under another key fails verification: 500 with the
  // store's text.
  Build("another-key");
  Reply forged = Do("GET", "/private/whoami", "", {cookie});
  EXPECT_EQ(forged.status, 500);
  EXPECT_NE(forged.body.find("the value is not valid"), std::string::npos) << forged.body;
}

// Pages on other origins: with listed origins, a listed page's requests get
// its origin back with credentials, whatever the status, and its preflights
// to the routes are answered, logged and counted like other requests; with
// the default "*" and from other pages, OPTIONS stays the router's 405.
TEST_F(ServerTest, CrossOriginClients) {
  const std::string kPage = "Origin: http://page.example:8080";
  const std::string kAsk = "Access-Control-Request-Method: POST";
  const std::string kListed =
      "Access-Control-Allow-Origin: http://page.example:8080\n"
      "Access-Control-Allow-Credentials: true\nVary: Origin\n";
  const std::string kPreflight =
      "Access-Control-Allow-Headers: Content-Type\n"
      "Access-Control-Max-Age: 600\n";
  struct Case {
    bool listed;  // the server allows kPage; else it has the default "*"
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string cors;  // the reply's Access-Control-* and Vary headers
    bool routed;       // request identifier and log lines
  };
  const Case cases[] = {
      {true,
       "OPTIONS",
       "/users",
       {kPage, kAsk, "Access-Control-Request-Headers: content-type"},
       204,
       kListed + "Access-Control-Allow-Methods: POST\n" + kPreflight,
       true},
      {true,
       "OPTIONS",
       "/sessions",
       {kPage, kAsk, "Access-Control-Request-Headers: content-type"},
       204,
       kListed + "Access-Control-Allow-Methods: POST\n" + kPreflight,
       true},
      // The preflight carries no cookie and does not meet the gate.
      {true,
       "OPTIONS",
       "/private/whoami",
       {kPage, "Access-Control-Request-Method: GET"},
       204,
       kListed + "Access-Control-Allow-Methods: GET\nAccess-Control-Max-Age: 600\n",
       true},
      {true, "GET", "/private/whoami", {kPage}, 401, kListed, true},
      {true, "POST", "/users", {kPage}, 400, kListed, true},
      // Requests that may change state from pages on other origins are
      // refused; the service's own origin (its Host, here 127.0.0.1 on the
      // default port) is not another origin.
      {true, "POST", "/users", {"Origin: http://other.example", kAsk}, 403, "Vary: Origin\n", true},
      {true, "POST", "/sessions", {"Origin: http://other.example"}, 403, "Vary: Origin\n", true},
      {true, "POST", "/users", {"Origin: null"}, 403, "Vary: Origin\n", true},
      {true, "POST", "/users", {"Origin: http://127.0.0.1:8000"}, 403, "Vary: Origin\n", true},
      {true, "POST", "/users", {"Origin: http://127.0.0.1"}, 400, "Vary: Origin\n", true},
      // Behind a TLS proxy: a Host without a port takes the origin's default.
      {true, "POST", "/users", {"Origin: https://127.0.0.1"}, 400, "Vary: Origin\n", true},
      {true,
       "GET",
       "/private/whoami",
       {"Origin: http://other.example"},
       401,
       "Vary: Origin\n",
       true},
      {true, "POST", "/users", {}, 400, "Vary: Origin\n", true},
      {true, "OPTIONS", "/users", {"Origin: http://other.example", kAsk}, 405, "", false},
      {true, "OPTIONS", "/users", {kPage}, 405, "", false},
      {true, "OPTIONS", "/nowhere", {kPage, kAsk}, 404, "", false},
      {true, "GET", "/users", {kPage}, 405, "", false},
      {false, "OPTIONS", "/users", {kPage, kAsk}, 405, "", false},
      {false, "POST", "/users", {kPage}, 400, "Access-Control-Allow-Origin: *\n", true},
      {false,
       "POST",
       "/sessions",
       {"Origin: http://other.example"},
       400,
       "Access-Control-Allow-Origin: *\n",
       true},
  };
  ServerParts listed;
  listed.Build("test-session-key", {}, {.allowed_origins = {"http://page.example:8080"}});
  Metrics metrics;
  listed.srv_->SetMetrics(&metrics);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + ::testing::PrintToString(c.headers));
    ServerParts& parts = c.listed ? listed : *this;
    const std::size_t logged = parts.Log().size();
    Reply r = Serve(*parts.srv_, c.method, c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    std::string cors;
    for (const auto& [name, value] : r.headers) {
      if (name.starts_with("Access-Control-") || name == "Vary") cors += name + ": " + value + "\n";
    }
    EXPECT_EQ(cors, c.cors);
    EXPECT_EQ(r.Header("X-Request-Id").has_value(), c.routed);
    const std::string log = parts.Log().substr(logged);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.routed ? 2 : 0) << log;
    if (c.status == 204) {
      EXPECT_NE(log.find("msg=\"completed 204 No Content in "), std::string::npos) << log;
    }
  }
  const std::string shown = metrics.Render(nullptr);
  for (const char* want : {
           "\ntallyport_http_requests_total{route=\"/users\",status=\"204\"} 1\n",
           "\ntallyport_http_requests_total{route=\"/users\",status=\"405\"} 3\n",
           "\ntallyport_http_requests_total{route=\"/private/whoami\",status=\"204\"} 1\n",
       }) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\nin:\n" << shown;
  }
}

// With origins listed, a page on another origin cannot log a browser in by
// posting a form (a text/plain body needs no preflight): the login is
// refused before the handler, with no password check and no cookie. A
// host:port Host matches an origin with that port.
TEST_F(ServerTest, ListedOriginsRefuseLoginsFromOtherPages) {
  ServerParts listed;
  listed.Build("test-session-key", {}, {.allowed_origins = {"http://page.example:8080"}});
  listed.store_.repo.Add("me@example.com", "secret-pw", 4);
  const std::string login = R"({"email":"me@example.com","password":"secret-pw"})";
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{"Origin: http://evil.example", "Content-Type: text/plain"}, 403},
      {{"Origin: http://page.example:8080"}, 200},
      {{}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    Reply r = Serve(*listed.srv_, "POST", "/sessions", login, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Count("Set-Cookie"), c.status == 200 ? 1 : 0);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"cross-origin request refused\"}\n");
      EXPECT_TRUE(r.Header("X-Request-Id").has_value());
    }
  }
  // The service's own origin, named by a Host with a port.
  http::Request own =
      testing::NewRequest("POST", "/sessions", login, {"Origin: http://api.example:8000"});
  own.headers.Set("Host", "API.example:8000");
  Reply r = testing::Record(
      [&](http::ResponseWriter& w, http::Request& q) { return listed.srv_->ServeHTTP(w, q); }, own);
  EXPECT_EQ(r.status, 200);
}

// Cookies as a client could present them, made with the service's own key
// unless a case says otherwise.
TEST_F(ServerTest, CookieVariants) {
  LoginCookie("c@example.com");  // user 1
  const std::int64_t now = std::time(nullptr);
  session::Codec good("test-session-key");
  session::Codec other("another-key");
  const session::Values user1{{"user_id", std::int64_t{1}}};
  auto sign = [&](const session::Codec& c, const session::Values& v, std::int64_t t,
                  std::string_view name = "brambleheath") { return c.Sign(name, v, t).value(); };
  const std::string valid = sign(good, user1, now);
  std::string frame = session::Base64UrlDecode(valid).value();
  frame[frame.size() - 1] ^= 1;  // one byte of the tag
  const std::string tampered = session::Base64UrlEncode(frame);

  const std::string ok = "{\"id\":1,\"email\":\"c@example.com\"}\n";
  const std::string p(session::kErrorPrefix);
  struct Case {
    std::string name;
    std::string cookie_line;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"valid", "brambleheath=" + valid, 200, ok},
      {"quoted", "brambleheath=\"" + valid + "\"", 200, ok},
      {"issued exactly 30 days ago", "brambleheath=" + sign(good, user1, now - 2592000 + 1), 200,
       ok},
      {"issued in the future", "brambleheath=" + sign(good, user1, now + 86400), 200, ok},
      {"expired", "brambleheath=" + sign(good, user1, now - 2592001 - 1), 500,
       "{\"error\":\"" + p + "expired timestamp\"}\n"},
      {"tampered", "brambleheath=" + tampered, 500,
       "{\"error\":\"" + p + "the value is not valid\"}\n"},
      {"other key", "brambleheath=" + sign(other, user1, now), 500,
       "{\"error\":\"" + p + "the value is not valid\"}\n"},
      {"other cookie name", "brambleheath=" + sign(good, user1, now, "other"), 500,
       "{\"error\":\"" + p + "the value is not valid\"}\n"},
      {"too long", "brambleheath=" + std::string(4097, 'A'), 500,
       "{\"error\":\"" + p + "the value is too long\"}\n"},
      {"not base64url", "brambleheath=ab+d", 500,
       "{\"error\":\"" + p +
           "base64 decode failed - caused by: illegal base64 data at input byte 2\"}\n"},
      {"backslash counts as absent", "brambleheath=ab\\cd", 401,
       "{\"error\":\"not authenticated\"}\n"},
      {"no user id", "brambleheath=" + sign(good, {{"other", std::int64_t{1}}}, now), 401,
       "{\"error\":\"not authenticated\"}\n"},
      {"user id not an integer", "brambleheath=" + sign(good, {{"user_id", std::string("1")}}, now),
       401, "{\"error\":\"not authenticated\"}\n"},
      {"first well-formed cookie wins", "brambleheath=a\"b; brambleheath=" + valid, 200, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("GET", "/private/whoami", "", {"Cookie: " + c.cookie_line});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());
  }
}

// A login that carries a cookie the service cannot read goes on as if it
// carried none: the client gets a fresh cookie instead of being locked out
// until the old one expires.
TEST_F(ServerTest, LoginReplacesAnUnreadableCookie) {
  LoginCookie("other@example.com");  // user 1
  LoginCookie("r@example.com");      // user 2
  const std::int64_t now = std::time(nullptr);
  const session::Codec key("test-session-key");
  const session::Values user1{{"user_id", std::int64_t{1}}};
  std::string frame = session::Base64UrlDecode(key.Sign(kSessionName, user1, now).value()).value();
  frame[0] ^= 1;  // one byte of the issue time
  const std::string body = R"({"email":"r@example.com","password":"secret-pw"})";
  struct Case {
    std::string name;
    std::string cookie_line;
  };
  const Case cases[] = {
      {"other key",
       "brambleheath=" + session::Codec("retired-key").Sign(kSessionName, user1, now).value()},
      {"tampered", "brambleheath=" + session::Base64UrlEncode(frame)},
      {"expired", "brambleheath=" + key.Sign(kSessionName, user1, now - 2592001 - 1).value()},
      {"not base64url", "brambleheath=ab+d"},
      {"too long", "brambleheath=" + std::string(4097, 'A')},
      {"another user's valid cookie", "brambleheath=" + key.Sign(kSessionName, user1, now).value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply login = Do("POST", "/sessions", body, {"Cookie: " + c.cookie_line});
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.body, "");
    ASSERT_EQ(login.Count("Set-Cookie"), 1);
    const std::string set = *login.Header("Set-Cookie");
    const std::string value = set.substr(13, set.find(';') - 13);
    auto values = key.Verify(kSessionName, value, now);
    ASSERT_TRUE(values.has_value()) << values.error().Text();
    EXPECT_EQ(*values, (session::Values{{"user_id", std::int64_t{2}}}));

    // Wrong credentials with the same cookie: refused before the cookie is read.
    Reply wrong = Do("POST", "/sessions", R"({"email":"r@example.com","password":"bad-pw!"})",
                     {"Cookie: " + c.cookie_line});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "{\"error\":\"incorrect email or password\"}\n");
    EXPECT_FALSE(wrong.Header("Set-Cookie").has_value());
  }
}

TEST_F(ServerTest, EmptySessionKeyRefusesSessions) {
  Build("");
  std::string body = R"({"email":"k@example.com","password":"secret-pw"})";
  EXPECT_EQ(Do("POST", "/users", body).status, 201);
  Reply login = Do("POST", "/sessions", body);
  EXPECT_EQ(login.status, 500);
  EXPECT_NE(login.body.find("hash key is not set"), std::string::npos) << login.body;
  EXPECT_FALSE(login.Header("Set-Cookie").has_value());
  EXPECT_EQ(Do("GET", "/private/whoami").status, 401);
  EXPECT_EQ(Do("GET", "/private/whoami", "", {"Cookie: brambleheath=abcd"}).status, 500);
  // A cookie sent along changes nothing: without a key there is no session.
  Reply with_cookie = Do("POST", "/sessions", body, {"Cookie: brambleheath=abcd"});
  EXPECT_EQ(with_cookie.status, 500);
  EXPECT_EQ(with_cookie.body, "{\"error\":\"tpcookie: hash key is not set\"}\n");
  EXPECT_FALSE(with_cookie.Header("Set-Cookie").has_value());
}

// DELETE /sessions exists only when logout is configured; it expires the
// cookie, with the login cookie's attributes, whatever the request carries.
TEST_F(ServerTest, Logout) {
  const std::string cookie = LoginCookie("l@example.com");
  Reply off = Do("DELETE", "/sessions", "", {cookie});
  EXPECT_EQ(off.status, 405);
  EXPECT_EQ(off.body, "");
  EXPECT_TRUE(off.headers.empty());

  const std::string expire =
      "brambleheath=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  struct Case {
    std::string name;
    std::string key;
    session::CookieAttributes attributes;
    std::vector<std::string> headers;
    std::string set_cookie;
  };
  const Case cases[] = {
      {"with the session cookie", "test-session-key", {}, {cookie}, expire},
      {"without a cookie", "test-session-key", {}, {}, expire},
      {"with a stale cookie", "another-key", {}, {cookie}, expire},
      {"with a malformed cookie", "test-session-key", {}, {"Cookie: brambleheath=ab+d"}, expire},
      {"without a key", "", {}, {cookie}, expire},
      {"with attributes",
       "test-session-key",
       {.http_only = true, .secure = true, .same_site = session::SameSite::kLax},
       {cookie},
       expire + "; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.key, {.attributes = c.attributes}, {.session_logout = true});
    Reply r = Do("DELETE", "/sessions", "", c.headers);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    ASSERT_EQ(r.Count("Set-Cookie"), 1);
    EXPECT_EQ(*r.Header("Set-Cookie"), c.set_cookie);
    EXPECT_EQ(r.Header("X-Request-Id").value_or("").size(), 36u);
  }

  // The other routes are as before: login still answers on POST, and GET
  // is still no method of /sessions.
  Build("test-session-key", {}, {.session_logout = true});
  EXPECT_EQ(Do("POST", "/sessions", R"({"email":"l@example.com","password":"secret-pw"})").status,
            200);
  EXPECT_EQ(Do("GET", "/sessions").status, 405);
}

// The service's replies over a real connection with two I/O threads: what
// the connection adds to each (Content-Type, Content-Length) and how the
// request log names the peer.
class ServerOverSocketTest : public ::testing::Test, public ServerParts {
 protected:
  void SetUp() override {
    Build("test-session-key");
    http_ = std::make_unique<http::Server>(
        io_, [this](http::ResponseWriter& w, http::Request& r) { return srv_->ServeHTTP(w, r); },
        http::ServerOptions{});
    ASSERT_TRUE(http_->Listen("127.0.0.1:0").has_value());
    boost::asio::co_spawn(
        io_, [this]() -> awaitable<void> { (void)co_await http_->Serve(); }, boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The listener goes before the context that owns its service; the handler
  // outlives the connections the context still holds.
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    http_.reset();
  }

  Reply Do(std::string_view method, std::string_view target, std::string_view body = "",
           const std::vector<std::string>& headers = {}) {
    auto r = testing::RoundTrip(http_->port(), MakeRequest(method, target, body, headers));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  }

  boost::asio::io_context io_{2};
  std::unique_ptr<http::Server> http_;
  std::vector<std::thread> threads_;
};

TEST_F(ServerOverSocketTest, RepliesAreFramedOnTheWire) {
  store_.repo.Add("me@example.com", "secret-pw", password::kDefaultCost);
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string name;
    std::string method, target, body;
    std::vector<std::string> headers;
    int status;
    std::string reply;
    std::optional<std::string> content_type;
  };
  const Case cases[] = {
      {"registered",
       "POST",
       "/users",
       R"({"email":"a@example.com","password":"secret-pw"})",
       {},
       201,
       "{\"id\":2,\"email\":\"a@example.com\"}\n",
       text},
      {"refused registration",
       "POST",
       "/users",
       "{}",
       {},
       422,
       "{\"error\":\"email: cannot be blank; password: cannot be blank.\"}\n",
       text},
      {"unreadable body", "POST", "/users", "", {}, 400, "{\"error\":\"EOF\"}\n", text},
      {"login",
       "POST",
       "/sessions",
       R"({"email":"me@example.com","password":"secret-pw"})",
       {},
       200,
       "",
       std::nullopt},
      {"gate",
       "GET",
       "/private/whoami",
       "",
       {"Origin: http://x.example"},
       401,
       "{\"error\":\"not authenticated\"}\n",
       text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(c.reply.size()));
    EXPECT_EQ(r.Header("X-Request-Id").value_or("").size(), 36u);
  }
}

TEST_F(ServerOverSocketTest, RequestLogLines) {
  Reply r = Do("POST", "/users?x=\"1\"", "{}");
  ASSERT_EQ(r.status, 422);
  std::string id = r.Header("X-Request-Id").value_or("");
  Do("GET", "/nothing");  // router replies are not logged
  Do("GET", "/users");

  std::string log = Log();
  const std::regex line(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="([^"\\]|\\.)*" remote_addr="127\.0\.0\.1:\d+" request_id=[0-9a-f-]{36}\n)re");
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < log.size();) {
    std::size_t e = log.find('\n', p);
    lines.push_back(log.substr(p, e - p + 1));
    p = e + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_NE(l.find("request_id=" + id + "\n"), std::string::npos) << l;
  }
  EXPECT_NE(lines[0].find(R"(msg="started POST /users?x=\"1\"")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"(msg="completed 422 Unprocessable Entity in )"), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace tallyport
