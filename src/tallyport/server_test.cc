// The service's routes, middleware and replies over real sockets, with an
// in-memory store that can be told to fail.
#include "tallyport/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>

#include "http/server.h"
#include "session/codec.h"
#include "testing/testing.h"

namespace tallyport {
namespace {

using boost::asio::awaitable;
using testing::Conn;
using testing::MakeRequest;
using testing::Reply;

// Users kept in memory; `fail` makes every operation return a database-like
// error, `fail_updates` only the replacing of hashes.
class FakeRepository : public store::UserRepository {
 public:
  awaitable<base::Status> Create(model::User& u) override {
    if (auto st = u.Validate(); !st) co_return st;
    if (auto st = u.BeforeCreate(); !st) co_return st;
    std::lock_guard lock(mu_);
    if (fail) co_return base::Fail("failed to connect to `host=db user=u database=d`: dial error");
    for (const auto& x : users_) {
      if (x.Email == u.Email) {
        co_return base::Fail(
            "ERROR: duplicate key value violates unique constraint \"users_email_key\" (SQLSTATE "
            "23505)");
      }
    }
    u.ID = static_cast<std::int64_t>(users_.size()) + 1;
    users_.push_back(u);
    users_.back().Password.clear();
    co_return base::Status{};
  }
  awaitable<base::Result<model::User>> Find(std::int64_t id) override {
    co_return Lookup([id](const model::User& u) { return u.ID == id; });
  }
  awaitable<base::Result<model::User>> FindByEmail(std::string_view email) override {
    co_return Lookup([email](const model::User& u) { return u.Email == email; });
  }
  awaitable<base::Status> UpdateEncryptedPassword(std::int64_t id, std::string_view verified,
                                                  std::string_view hash) override {
    std::lock_guard lock(mu_);
    if (fail || fail_updates) co_return base::Fail("dial error");
    for (auto& x : users_) {
      if (x.ID == id && x.EncryptedPassword == verified) {
        x.EncryptedPassword = hash;
        co_return base::Status{};
      }
    }
    co_return std::unexpected(store::ErrRecordNotFound);
  }
  // Stores a user whose hash has `cost`.
  model::User Add(std::string email, std::string_view password, int cost) {
    model::User u;
    u.Email = std::move(email);
    u.EncryptedPassword = model::encriptString(password, cost).value();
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
  std::atomic<bool> fail = false;
  std::atomic<bool> fail_updates = false;

 private:
  template <class Pred>
  base::Result<model::User> Lookup(Pred match) {
    std::lock_guard lock(mu_);
    if (fail) return base::Fail("dial error");
    for (const auto& x : users_) {
      if (match(x)) return x;
    }
    return std::unexpected(store::ErrRecordNotFound);
  }

  std::mutex mu_;
  std::vector<model::User> users_;
};

class FakeStore : public store::Store {
 public:
  store::UserRepository& User() override { return repo; }
  FakeRepository repo;
};

// A running server on 127.0.0.1 with its log in a temp file.
class ServerTest : public ::testing::Test {
 protected:
  void StartWithKey(std::string key, session::CookieStore::Clock clock = {}) {
    dir_ = testing::TempDir();
    log_path_ = dir_ + "/log";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    sessions_ = std::make_unique<session::CookieStore>(std::move(key), std::move(clock));
    srv_ = newServer(store_, *sessions_, log_fd_, passwords_);
    http::ServerOptions options;
    options.error_sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      error_lines_ += line;
    };
    io_ = std::make_unique<boost::asio::io_context>(2);
    http_ = std::make_unique<http::Server>(
        *io_, [this](http::ResponseWriter& w, http::Request& r) { return srv_->ServeHTTP(w, r); },
        options);
    ASSERT_TRUE(http_->Listen("127.0.0.1:0").has_value());
    port_ = http_->port();
    boost::asio::co_spawn(
        *io_, [this]() -> awaitable<void> { (void)co_await http_->Serve(); },
        boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
  }
  void SetUp() override { StartWithKey("test-session-key"); }
  // Stops serving. The listener goes before the context that owns its
  // service; the handler outlives the connections the context still holds.
  void TearDown() override {
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    http_.reset();
    io_.reset();
    srv_.reset();
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
  }
  void Restart(std::string key, session::CookieStore::Clock clock = {}) {
    TearDown();
    StartWithKey(std::move(key), std::move(clock));
  }

  Reply Do(std::string_view method, std::string_view target, std::string_view body = "",
           const std::vector<std::string>& headers = {}) {
    auto r = testing::RoundTrip(port_, MakeRequest(method, target, body, headers));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  }
  std::string Log() { return testing::ReadFile(log_path_); }

  // Registers and logs in; returns the "Cookie" header line.
  std::string LoginCookie(const std::string& email, const std::string& password = "secret-pw") {
    std::string body = R"({"email":")" + email + R"(","password":")" + password + R"("})";
    EXPECT_EQ(Do("POST", "/users", body).status, 201);
    Reply r = Do("POST", "/sessions", body);
    EXPECT_EQ(r.status, 200);
    std::string set = r.Header("Set-Cookie").value_or("");
    return "Cookie: " + set.substr(0, set.find(';'));
  }

  std::unique_ptr<boost::asio::io_context> io_;
  FakeStore store_;
  // Rebuilt by tests that count bcrypt runs or need another cost, before
  // Restart.
  std::shared_ptr<const model::PasswordHasher> passwords_ =
      model::PasswordHasher::Inline(model::kDefaultCost).value();
  std::unique_ptr<session::CookieStore> sessions_;
  std::unique_ptr<server> srv_;
  std::unique_ptr<http::Server> http_;
  std::vector<std::thread> threads_;
  int port_ = 0;
  std::string dir_, log_path_;
  int log_fd_ = -1;
  std::mutex mu_;
  std::string error_lines_;
};

TEST_F(ServerTest, RegistrationReplies) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::string ok_pw = R"("password":"secret-pw")";
  const Case cases[] = {
      {R"({"email":"a@example.com",)" + ok_pw + "}", 201, R"({"id":1,"email":"a@example.com"})"},
      {R"({"email":"a@example.com",)" + ok_pw + "}", 422,
       R"x({"error":"ERROR: duplicate key value violates unique constraint \"users_email_key\" (SQLSTATE 23505)"})x"},
      {"", 400, R"({"error":"EOF"})"},
      {"{", 400, R"({"error":"unexpected EOF"})"},
      {"x", 400, R"({"error":"invalid character 'x' looking for beginning of value"})"},
      {"<", 400, R"({"error":"invalid character '\u003c' looking for beginning of value"})"},
      {"{}", 422, R"({"error":"email: cannot be blank; password: cannot be blank."})"},
      {"null", 422, R"({"error":"email: cannot be blank; password: cannot be blank."})"},
      {R"({"email":"b@example.com","password":"12345"})", 422,
       R"({"error":"password: the length must be between 6 and 100."})"},
      {R"({"email":"b@example","password":"123456"})", 422,
       R"({"error":"email: must be a valid email address."})"},
      {R"({"email":"b@example.com","password":")" + std::string(73, 'p') + R"("})", 422,
       R"({"error":"bcrypt: password length exceeds 72 bytes"})"},
      {R"({"EMAIL":"C@Example.com","PASSWORD":"123456","id":99} trailing <junk>)", 201,
       R"({"id":2,"email":"C@Example.com"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("POST", "/users", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply + "\n");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(c.reply.size() + 1));
    EXPECT_EQ(r.Header("X-Request-Id").value_or("").size(), 36u);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());
  }
}

TEST_F(ServerTest, RegistrationWithDatabaseDownIs422WithItsText) {
  store_.repo.fail = true;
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
  EXPECT_EQ(login.Header("Content-Length").value_or(""), "0");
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

  store_.repo.fail = true;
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
      model::PasswordHasher::Inline(5, [&](model::PasswordHasher::Op op, std::string_view hash,
                                           std::chrono::nanoseconds) {
        if (op != model::PasswordHasher::Op::kCompare) return;
        std::lock_guard lock(mu);
        compared.emplace_back(hash);
      }).value();
  Restart("test-session-key");
  const model::User me = store_.repo.Add("me@example.com", "secret-pw", 5);

  enum class Against { kNothing, kStored, kDummy };
  struct Case {
    std::string name;
    std::string body;
    bool db_down;
    int status;
    Against against;
  };
  const Case cases[] = {
      {"unknown address", R"({"email":"nobody@example.com","password":"secret-pw"})", false, 401,
       Against::kDummy},
      {"zero byte in the address", R"({"email":"me@example.com\u0000","password":"secret-pw"})",
       false, 401, Against::kDummy},
      {"no members", "{}", false, 401, Against::kDummy},
      {"database down", R"({"email":"me@example.com","password":"secret-pw"})", true, 401,
       Against::kDummy},
      {"wrong password", R"({"email":"me@example.com","password":"wrong-pw"})", false, 401,
       Against::kStored},
      {"right password", R"({"email":"me@example.com","password":"secret-pw"})", false, 200,
       Against::kStored},
      {"unreadable body", "{", false, 400, Against::kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      compared.clear();
    }
    store_.repo.fail = c.db_down;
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
      EXPECT_EQ(model::BcryptCost(compared[0]), 5) << compared[0];
    }
  }
}

// A successful login stores a new hash at the configured cost when the
// stored one has a lower cost; nothing else changes a hash, and a failure to
// store it leaves the login as it is.
TEST_F(ServerTest, LoginUpgradesLowerCostHashes) {
  std::atomic<int> hashed{0};
  passwords_ = model::PasswordHasher::Inline(6, [&](model::PasswordHasher::Op op, std::string_view,
                                                    std::chrono::nanoseconds) {
                 if (op == model::PasswordHasher::Op::kHash) ++hashed;
               }).value();
  Restart("test-session-key");
  const std::string pw72(72, 'p');
  struct Case {
    std::string name;
    int stored_cost;
    std::string password;  // registered
    std::string login;     // sent at login
    bool update_fails;
    int status;
    bool upgraded;
  };
  const Case cases[] = {
      {"lower cost", 4, "secret-pw", "secret-pw", false, 200, true},
      {"lower cost, wrong password", 4, "secret-pw", "wrong-pw", false, 401, false},
      {"configured cost", 6, "secret-pw", "secret-pw", false, 200, false},
      {"higher cost", 7, "secret-pw", "secret-pw", false, 200, false},
      // Bytes past the 72nd take no part in either hash.
      {"longer than 72 bytes", 4, pw72, pw72 + "-tail", false, 200, true},
      {"storing fails", 4, "secret-pw", "secret-pw", true, 200, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "u" + std::to_string(++n) + "@example.com";
    const model::User u = store_.repo.Add(email, c.password, c.stored_cost);
    hashed = 0;
    store_.repo.fail_updates = c.update_fails;
    Reply r =
        Do("POST", "/sessions", R"({"email":")" + email + R"(","password":")" + c.login + R"("})");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Count("Set-Cookie"), c.status == 200 ? 1 : 0);
    const std::string now = store_.repo.StoredHash(u.ID);
    if (!c.upgraded) {
      EXPECT_EQ(now, u.EncryptedPassword);
      EXPECT_EQ(hashed.load(), c.status == 200 && c.stored_cost < 6 ? 1 : 0);
      continue;
    }
    EXPECT_EQ(hashed.load(), 1);
    EXPECT_EQ(model::BcryptCost(now), 6) << now;
    EXPECT_TRUE(model::BcryptCompare(now, c.password));
    EXPECT_TRUE(model::BcryptCompare(now, c.login));
    EXPECT_FALSE(model::BcryptCompare(now, "wrong-pw"));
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

TEST_F(ServerTest, GateRefusals) {
  std::string cookie = LoginCookie("gone@example.com");
  const std::string not_auth = "{\"error\":\"not authenticated\"}\n";

  Reply none = Do("GET", "/private/whoami", "", {"Origin: http://x.example"});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, not_auth);
  EXPECT_EQ(none.Header("Content-Length").value_or(""), "30");
  EXPECT_EQ(none.Header("Access-Control-Allow-Origin").value_or(""), "*");

  store_.repo.fail = true;
  EXPECT_EQ(Do("GET", "/private/whoami", "", {cookie}).status, 401);
  store_.repo.fail = false;
  store_.repo.Remove(1);
  Reply removed = Do("GET", "/private/whoami", "", {cookie});
  EXPECT_EQ(removed.status, 401);
  EXPECT_EQ(removed.body, not_auth);

  // A cookie signed under another key fails verification: 500 with the
  // store's text, and login with good credentials is refused the same way.
  Restart("another-key");
  Reply forged = Do("GET", "/private/whoami", "", {cookie});
  EXPECT_EQ(forged.status, 500);
  EXPECT_NE(forged.body.find("the value is not valid"), std::string::npos) << forged.body;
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

  // Good credentials with a bad cookie: 500, and no new cookie.
  Reply login = Do("POST", "/sessions", R"({"email":"c@example.com","password":"secret-pw"})",
                   {"Cookie: brambleheath=" + tampered});
  EXPECT_EQ(login.status, 500);
  EXPECT_FALSE(login.Header("Set-Cookie").has_value());
  // Wrong credentials with the same cookie: the password is checked first.
  EXPECT_EQ(Do("POST", "/sessions", R"({"email":"c@example.com","password":"bad-pw!"})",
               {"Cookie: brambleheath=" + tampered})
                .status,
            401);
}

TEST_F(ServerTest, EmptySessionKeyRefusesSessions) {
  Restart("");
  std::string body = R"({"email":"k@example.com","password":"secret-pw"})";
  EXPECT_EQ(Do("POST", "/users", body).status, 201);
  Reply login = Do("POST", "/sessions", body);
  EXPECT_EQ(login.status, 500);
  EXPECT_NE(login.body.find("hash key is not set"), std::string::npos) << login.body;
  EXPECT_FALSE(login.Header("Set-Cookie").has_value());
  EXPECT_EQ(Do("GET", "/private/whoami").status, 401);
  EXPECT_EQ(Do("GET", "/private/whoami", "", {"Cookie: brambleheath=abcd"}).status, 500);
}

TEST_F(ServerTest, RequestLogLines) {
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
