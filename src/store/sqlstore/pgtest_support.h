// Support for the PostgreSQL store's tests against the real server named by
// TALLYPORT_TEST_DSN: a fixture with a pool, an io_context to run
// statements on, schemas of a test's own, and a pool that counts statements.
// Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "password/hasher.h"
#include "pg/pool.h"
#include "testing/run_sync.h"

namespace tallyport::store::sqlstore {

// The real pool, counting the statements that go through it.
class CountingPool final : public pg::Pool {
 public:
  explicit CountingPool(std::shared_ptr<pg::Pool> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<base::Status> Ping() override { return inner_->Ping(); }
  boost::asio::awaitable<base::Result<pg::QueryResult>> Query(
      std::string_view sql, std::span<const std::optional<std::string>> params) override {
    ++statements;
    return inner_->Query(sql, params);
  }
  void Close() override { inner_->Close(); }
  Stats GetStats() const override { return inner_->GetStats(); }
  int MaxConns() const override { return inner_->MaxConns(); }

  std::atomic<int> statements{0};

 private:
  std::shared_ptr<pg::Pool> inner_;
};

// A test with a pool on the test database, closed when it ends.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("TALLYPORT_TEST_DSN");
    ASSERT_NE(dsn, nullptr) << "run under scripts/with-test-db";
    dsn_ = dsn;
    auto pool = pg::Pool::Open(io_.get_executor(), dsn_);
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    pool_ = *pool;
    unique_ = std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (schema_pool_) {
      schema_pool_->Close();
      Exec("DROP SCHEMA " + schema_ + " CASCADE");
    }
    if (pool_) pool_->Close();
  }

  void Exec(const std::string& sql) {
    auto r = Run(pool_->Query(sql, {}));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Text();
  }

  // A pool whose tables are the ones that `statements` make in a schema of
  // the test's own (written as "S."), dropped when the test ends.
  std::shared_ptr<pg::Pool> SchemaPool(const std::vector<std::string>& statements) {
    schema_ = "t" + std::to_string(::getpid());
    Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    Exec("CREATE SCHEMA " + schema_);
    for (std::string sql : statements) {
      for (std::size_t at; (at = sql.find("S.")) != std::string::npos;) {
        sql.replace(at, 2, schema_ + ".");
      }
      Exec(sql);
    }
    auto pool = pg::Pool::Open(io_.get_executor(), dsn_ + " options=-csearch_path=" + schema_);
    EXPECT_TRUE(pool.has_value());
    schema_pool_ = *pool;
    return schema_pool_;
  }

  // Runs an awaitable to completion on the test's io_context.
  template <class T>
  T Run(boost::asio::awaitable<T> a) {
    return testing::RunSync(io_, std::move(a));
  }

  std::string Email(const std::string& local) { return local + "-" + unique_ + "@example.com"; }

  boost::asio::io_context io_;
  // Hashes on the calling thread: the tests run the context on theirs.
  const std::shared_ptr<const password::PasswordHasher> passwords_ =
      password::PasswordHasher::Inline(password::kDefaultCost).value();
  std::string dsn_, unique_;
  std::shared_ptr<pg::Pool> pool_;
  std::string schema_;
  std::shared_ptr<pg::Pool> schema_pool_;
};

// A users table, S.users, that reads like the real one, except that a row
// whose address starts with "unreadable" fails every statement reaching it.
inline std::vector<std::string> UnreadableRowsSchema() {
  return {
      "CREATE TABLE S.stored (id bigint PRIMARY KEY, email text NOT NULL, "
      "encrypted_password text NOT NULL)",
      "CREATE FUNCTION S.readable(email text, hash text) RETURNS text LANGUAGE plpgsql STABLE "
      "AS $$ BEGIN IF email LIKE 'unreadable%' THEN RAISE EXCEPTION 'row % cannot be read', "
      "email; END IF; RETURN hash; END $$",
      "CREATE VIEW S.users AS SELECT id, email, S.readable(email, encrypted_password) "
      "AS encrypted_password FROM S.stored",
  };
}

}  // namespace tallyport::store::sqlstore
