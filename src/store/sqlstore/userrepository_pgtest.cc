// The PostgreSQL user store against the real server named by
// TALLYPORT_TEST_DSN.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <thread>

#include "store/sqlstore/store.h"

namespace tallyport::store::sqlstore {
namespace {

namespace asio = boost::asio;

// Each test opens its own pool on io_. TearDown only closes that pool, so created rows stay in the
// database; unique_ keeps addresses distinct across runs and tests, so the unique email constraint
// is not hit.
class UserRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("TALLYPORT_TEST_DSN");
    // A fatal failure in SetUp skips the test body, so the tests never run without a database.
    ASSERT_NE(dsn, nullptr) << "run under scripts/with-test-db";
    dsn_ = dsn;
    auto pool = pg::Pool::Open(io_.get_executor(), dsn_);
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    pool_ = *pool;
    store_ = NewStore(pool_);
    // Example: process 4242 running CreateRefusals gives "4242-CreateRefusals", and Email("dup")
    // then starts with "dup-4242-CreateRefusals@".
    unique_ = std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // pool_ stays null when SetUp stopped before assigning it, hence the check.
    if (pool_) pool_->Close();
  }

  // Runs an awaitable to completion on the test's io_context.
  template <class T>
  T Run(asio::awaitable<T> a) {
    // co_spawn only queues the coroutine. restart() is needed because run() has returned after the
    // previous Run, and run() returns once this coroutine's work is done, so get() does not block.
    // get() rethrows any exception the coroutine threw.
    auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

  std::string Email(const std::string& local) { return local + "-" + unique_ + "@example.com"; }

  asio::io_context io_;
  std::string dsn_, unique_;
  std::shared_ptr<pg::Pool> pool_;
  std::unique_ptr<Store> store_;
};

TEST_F(UserRepositoryTest, CreateThenFindBothWays) {
  model::User u;
  u.Email = Email("Mixed.Case");
  u.Password = "secret-pw";
  // Create fills the caller's record with the new ID and the hash; 60 bytes is a bcrypt hash
  // string's length, and the plain password is left in place.
  auto st = Run(store_->User().Create(u));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_GT(u.ID, 0);
  EXPECT_EQ(u.EncryptedPassword.size(), 60u);
  EXPECT_EQ(u.Password, "secret-pw");

  auto by_id = Run(store_->User().Find(u.ID));
  ASSERT_TRUE(by_id.has_value()) << by_id.error().Text();
  EXPECT_EQ(by_id->ID, u.ID);
  EXPECT_EQ(by_id->Email, u.Email);
  EXPECT_EQ(by_id->EncryptedPassword, u.EncryptedPassword);
  // A record read back carries only the hash, never the plain password.
  EXPECT_EQ(by_id->Password, "");
  EXPECT_TRUE(by_id->ComparePassword("secret-pw"));

  auto by_email = Run(store_->User().FindByEmail(u.Email));
  ASSERT_TRUE(by_email.has_value());
  EXPECT_EQ(by_email->ID, u.ID);

  std::string other_case = u.Email;
  // The address begins with 'M'. Lowering it shows that FindByEmail matches exactly, case
  // included.
  other_case[0] = 'm';
  auto miss = Run(store_->User().FindByEmail(other_case));
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().Is(ErrRecordNotFound));

  // An id with no row must give ErrRecordNotFound, not a database error.
  auto no_id = Run(store_->User().Find(-1));
  ASSERT_FALSE(no_id.has_value());
  EXPECT_TRUE(no_id.error().Is(ErrRecordNotFound));
}

TEST_F(UserRepositoryTest, CreateRefusals) {
  model::User invalid;
  invalid.Email = "no-at-sign";
  invalid.Password = "secret-pw";
  auto st = Run(store_->User().Create(invalid));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "email: must be a valid email address.");
  // Validation fails before hashing, so a refused record gets no hash.
  EXPECT_EQ(invalid.EncryptedPassword, "");

  model::User long_pw;
  long_pw.Email = Email("long");
  // 73 bytes is one past bcrypt's 72-byte limit.
  long_pw.Password = std::string(73, 'x');
  st = Run(store_->User().Create(long_pw));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "bcrypt: password length exceeds 72 bytes");

  model::User first;
  first.Email = Email("dup");
  first.Password = "secret-pw";
  ASSERT_TRUE(Run(store_->User().Create(first)).has_value());
  // The copy keeps the same address. Clearing its ID and hash leaves the unique constraint as the
  // only thing that can refuse it, and the ID must stay 0 after that failure.
  model::User second = first;
  second.ID = 0;
  second.EncryptedPassword.clear();
  st = Run(store_->User().Create(second));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "ERROR: duplicate key value violates unique constraint \"users_email_key\" (SQLSTATE "
            "23505)");
  EXPECT_EQ(second.ID, 0);
}

TEST_F(UserRepositoryTest, UnreachableServerIsNotRecordNotFound) {
  // Nothing listens on port 1 of the loopback address, yet Open succeeds, so the connection error
  // only shows when a statement runs.
  auto pool = pg::Pool::Open(io_.get_executor(),
                             "host=127.0.0.1 port=1 user=postgres password=pw-not-shown "
                             "dbname=corvane_dev sslmode=disable");
  ASSERT_TRUE(pool.has_value());
  auto dead = NewStore(*pool);
  model::User u;
  u.Email = Email("dead");
  u.Password = "secret-pw";
  auto st = Run(dead->User().Create(u));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind(
                "failed to connect to `host=127.0.0.1 user=postgres database=corvane_dev`: "
                "dial error",
                0),
            0u)
      << st.error().Text();
  // The error names the host, user and database, but never the password from the connection
  // string.
  EXPECT_EQ(st.error().Text().find("pw-not-shown"), std::string::npos);
  auto found = Run(dead->User().Find(1));
  ASSERT_FALSE(found.has_value());
  // A failure to connect must not look like a missing row.
  EXPECT_FALSE(found.error().Is(ErrRecordNotFound));
  (*pool)->Close();
}

}  // namespace
}  // namespace tallyport::store::sqlstore
