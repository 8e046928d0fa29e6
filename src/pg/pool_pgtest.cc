// Runs against the server that scripts/with-test-db starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "pg/conn.h"
#include "pg/pool.h"
#include "testing/run_sync.h"

namespace tallyport::pg {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::Optional;

using Params = std::vector<std::optional<std::string>>;

// The value of `key` in a keyword/value string without quoting.
constexpr auto kDeadline = std::chrono::milliseconds(300);

// Finds the first " key=" after padding the front with a space, so a key at the very start also
// matches and "port" cannot match inside "sslport=". Example: dsn "host=h port=5432", key "port":
// the match is at 7, begin = 7+4+1 = 12, and find(' ') is npos, so substr runs to the end and
// returns "5432". Returns an empty string when the key is absent.
std::string Setting(const std::string& dsn, const std::string& key) {
  std::size_t at = (" " + dsn).find(" " + key + "=");
  if (at == std::string::npos) return "";
  std::size_t begin = at + key.size() + 1;
  return dsn.substr(begin, dsn.find(' ', begin) - begin);
}

// Each test owns one io_context that backs both the pools' executors and the coroutines it spawns;
// the server's address and control script come from the environment.
class PoolPgTest : public ::testing::Test {
 protected:
  // Both variables must be set or every test stops here.
  void SetUp() override {
    const char* dsn = std::getenv("TALLYPORT_TEST_DSN");
    const char* ctl = std::getenv("TALLYPORT_TEST_PGCTL");
    ASSERT_TRUE(dsn != nullptr && ctl != nullptr) << "run this under scripts/with-test-db";
    dsn_ = dsn;
    ctl_ = ctl;
    port_ = Setting(dsn_, "port");
    password_ = Setting(dsn_, "password");
    // An empty password would defeat the no-password-in-errors check, because find("") always
    // returns 0.
    ASSERT_FALSE(password_.empty());
  }

  // Uses EXPECT, not ASSERT, because gtest's ASSERT only works in void functions; callers assert
  // on the pointer, which is null when Open failed.
  std::shared_ptr<Pool> OpenPool(const std::string& conninfo, int max_conns) {
    auto pool = Pool::Open(io_.get_executor(), conninfo, PoolOptions{.max_conns = max_conns});
    EXPECT_TRUE(pool.has_value()) << pool.error().Text();
    return pool ? *pool : nullptr;
  }

  template <class T>
  T Await(asio::awaitable<T> op) {
    // The whole statement or ping runs to completion on io_ before the test continues, so results
    // can be checked straight after.
    return testing::RunSync(io_, std::move(op));
  }

  // Runs the io_context on `threads` threads until it is out of work.
  void RunIo(int threads = 1) {
    // A run() that ran out of work leaves the context stopped, and without restart() a later run()
    // would return at once.
    io_.restart();
    std::vector<std::jthread> extra;
    // The calling thread counts as the first runner, so threads=2 adds one jthread; the jthreads
    // join when `extra` goes out of scope, after run() has returned.
    for (int i = 1; i < threads; ++i) extra.emplace_back([this] { io_.run(); });
    io_.run();
  }

  base::Result<QueryResult> Query(Pool& pool, std::string_view sql, const Params& params = {}) {
    return Await(pool.Query(sql, params));
  }

  void Ctl(const std::string& action) {
    // A nonzero exit from the control script fails the test, naming the action.
    ASSERT_EQ(std::system((ctl_ + " " + action).c_str()), 0) << action;
  }

  // Sleeps on the io_context until `done` holds.
  static asio::awaitable<void> Until(std::function<bool()> done) {
    // The check runs between handlers every millisecond, so the thread stays free for the pool's
    // own work while the test waits.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done()) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  std::string Prefix() const {
    // The opening every connection error has for the script's DSN; the dbname case writes out its
    // own because the target names another database.
    return "failed to connect to `host=127.0.0.1 user=postgres database=tallyport_test`: ";
  }

  // Shared by Pool::Open, Await and RunIo, so everything runs on these threads.
  asio::io_context io_;
  std::string dsn_;
  std::string ctl_;
  std::string port_;
  std::string password_;
};

// Ping opens a connection and returns it to the idle set; the queries after it must reuse it, so
// opened_total stays 1.
TEST_F(PoolPgTest, PingsAndQueriesOnOneConnection) {
  auto pool = OpenPool(dsn_, 4);
  ASSERT_TRUE(pool);
  base::Status ping = Await(pool->Ping());
  ASSERT_TRUE(ping.has_value()) << ping.error().Text();
  Pool::Stats stats = pool->GetStats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(stats.in_use, 0);
  EXPECT_EQ(stats.opened_total, 1u);

  // The connection the ping opened serves the next statement.
  auto got = Query(*pool, "SELECT $1::int + 1, $2::text, NULL::text, 'a b'", {"41", std::nullopt});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(got->rows, ElementsAre(ElementsAre(Optional(std::string("42")), std::nullopt,
                                                 std::nullopt, Optional(std::string("a b")))));
  // A query that matches no rows succeeds with an empty row list, not an error.
  got = Query(*pool, "SELECT 1 WHERE false");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->rows.empty());
  EXPECT_EQ(pool->GetStats().opened_total, 1u);
}

TEST_F(PoolPgTest, ConnectionFailuresNameTargetAndReason) {
  // Binding port 0 makes the kernel pick a free port; closing it leaves a port with no listener,
  // so dialing it is refused.
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed_port = std::to_string(probe.local_endpoint().port());
  probe.close();

  struct Case {
    std::string extra;  // appended settings override the test server's
    std::string want;
  };
  const Case cases[] = {
      {"port=" + closed_port, Prefix() + "dial error (dial tcp 127.0.0.1:" + closed_port +
                                  ": connect: connection refused)"},
      {"password=wrong-" + password_,
       Prefix() + "server error (FATAL: password authentication failed for user \"postgres\" "
                  "(SQLSTATE 28P01))"},
      {"dbname=nosuch",
       "failed to connect to `host=127.0.0.1 user=postgres database=nosuch`: server error (FATAL: "
       "database \"nosuch\" does not exist (SQLSTATE 3D000))"},
      {"sslmode=require",
       Prefix() + "tls error (server does not support SSL, but SSL was required)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // Open itself succeeds for every case: the failure only shows once Ping dials.
    auto pool = OpenPool(dsn_ + " " + c.extra, 2);
    ASSERT_TRUE(pool);
    base::Status st = Await(pool->Ping());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
    // The wrong-password case puts the real password inside the setting, so this check fails if
    // the error repeats the conninfo.
    EXPECT_EQ(st.error().Text().find(password_), std::string::npos);
    EXPECT_TRUE(ConnectionFailed(st.error()));
    // A failed dial leaves nothing open.
    EXPECT_EQ(pool->GetStats().open, 0);
  }
}

TEST_F(PoolPgTest, TriesHostsInOrder) {
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed_port = std::to_string(probe.local_endpoint().port());
  probe.close();
  // libpq opens a new socket for the second host; each wait must watch the
  // socket of the moment.
  auto pool = OpenPool(dsn_ + " host=127.0.0.1,127.0.0.1 port=" + closed_port + "," + port_, 1);
  ASSERT_TRUE(pool);
  base::Status st = Await(pool->Ping());
  EXPECT_TRUE(st.has_value()) << st.error().Text();
}

// With max_conns 1 every statement uses the same connection; opened_total of 1 at the end shows
// that no error dropped it.
TEST_F(PoolPgTest, StatementErrorsKeepTheConnection) {
  auto pool = OpenPool(dsn_, 1);
  ASSERT_TRUE(pool);
  // A fresh UUID keeps the first insert from colliding with rows left in the users table by
  // earlier runs.
  auto id = base::NewUUIDv4();
  ASSERT_TRUE(id.has_value());
  const std::string email = "dup-" + *id + "@example.com";
  constexpr std::string_view kInsert =
      "INSERT INTO users (email, encrypted_password) VALUES ($1,$2) RETURNING id";
  auto first = Query(*pool, kInsert, {email, "hash"});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_EQ(first->rows.size(), 1u);
  ASSERT_EQ(first->rows[0].size(), 1u);
  EXPECT_TRUE(first->rows[0][0].has_value());

  // The same email violates the unique constraint; ConnectionFailed is false, so the pool keeps
  // the connection.
  auto again = Query(*pool, kInsert, {email, "hash"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(),
            "ERROR: duplicate key value violates unique constraint \"users_email_key\" "
            "(SQLSTATE 23505)");
  EXPECT_EQ(SqlState(again.error()), "23505");
  EXPECT_FALSE(ConnectionFailed(again.error()));

  auto bad = Query(*pool, "SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)");
  EXPECT_EQ(SqlState(bad.error()), "42601");

  // Refused by the client before sending: the statement's fault, no code.
  auto zero = Query(*pool, "SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(SqlState(zero.error()), "");
  EXPECT_FALSE(ConnectionFailed(zero.error()));

  // A NULL email breaks a NOT NULL constraint (23502); only the ending of the text is checked.
  auto null_email = Query(*pool, kInsert, {std::nullopt, "hash"});
  ASSERT_FALSE(null_email.has_value());
  EXPECT_THAT(null_email.error().Text(), ::testing::EndsWith("(SQLSTATE 23502)"));

  // After four failed statements the same connection still answers and returns the id the first
  // insert created.
  auto found = Query(*pool, "SELECT id FROM users WHERE email = $1", {email});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->rows, first->rows);
  EXPECT_EQ(pool->GetStats().opened_total, 1u);
}

TEST_F(PoolPgTest, PreparesEachStatementOncePerConnection) {
  auto pool = OpenPool(dsn_, 1);
  ASSERT_TRUE(pool);
  constexpr std::string_view kFind = "SELECT id FROM users WHERE id = $1";
  // Three runs with different parameters must reuse one prepared statement, not prepare a new one
  // each time.
  for (int i = 0; i < 3; ++i) {
    auto got = Query(*pool, kFind, {std::to_string(i)});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
  }
  // This catalog query is prepared too, so it lists itself; ORDER BY puts "SELECT id" before
  // "SELECT statement" because 'i' sorts before 's'.
  auto prepared = Query(*pool, "SELECT statement FROM pg_prepared_statements ORDER BY statement");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  EXPECT_THAT(
      prepared->rows,
      ElementsAre(ElementsAre(Optional(std::string("SELECT id FROM users WHERE id = $1"))),
                  ElementsAre(Optional(std::string(
                      "SELECT statement FROM pg_prepared_statements ORDER BY statement")))));
  EXPECT_EQ(pool->GetStats().opened_total, 1u);
}

TEST_F(PoolPgTest, UnpreparedStatementsLeaveNothingOnTheServer) {
  auto opened =
      Pool::Open(io_.get_executor(), dsn_, PoolOptions{.max_conns = 1, .prepared = false});
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::shared_ptr<Pool> pool = *opened;
  for (int i = 0; i < 3; ++i) {
    // Example: i = 0 binds "0" and gets "1"; $2 comes back NULL.
    auto got = Query(*pool, "SELECT $1::int + 1, $2::text", {std::to_string(i), std::nullopt});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_THAT(got->rows, ElementsAre(ElementsAre(Optional(std::to_string(i + 1)), std::nullopt)));
  }
  // An error raised while the statement runs on the unprepared path is reported with its SQLSTATE
  // and keeps the connection.
  auto failed = Query(*pool, "SELECT 1/$1::int", {"0"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "ERROR: division by zero (SQLSTATE 22012)");
  // The count query also runs unprepared, so it does not count itself.
  auto prepared = Query(*pool, "SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  EXPECT_THAT(prepared->rows, ElementsAre(ElementsAre(Optional(std::string("0")))));
  EXPECT_EQ(pool->GetStats().opened_total, 1u);
}

TEST_F(PoolPgTest, ConcurrentLoadStaysWithinTheBound) {
  auto pool = OpenPool(dsn_, 4);
  ASSERT_TRUE(pool);
  constexpr int kQueries = 200;
  // Each slot starts as a failure, so a query that never ran shows up as "not run".
  std::vector<base::Result<QueryResult>> results(kQueries, base::Fail("not run"));
  // Atomic because two threads run the coroutines.
  std::atomic<int> max_open = 0;
  for (int i = 0; i < kQueries; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          const Params params = {std::to_string(i)};
          results[i] = co_await pool->Query("SELECT $1::int, pg_sleep(0.001)", params);
          int open = pool->GetStats().open;
          int seen = max_open.load();
          // Raises max_open only upward: when compare_exchange_weak fails it reloads `seen`, and
          // the loop ends once `seen` >= `open`. Example: seen 3, open 4 stores 4; seen 4, open 2
          // does nothing.
          while (open > seen && !max_open.compare_exchange_weak(seen, open)) {
          }
        },
        asio::detached);
  }
  // Returns once all 200 coroutines have finished and the context has no work left.
  RunIo(2);
  for (int i = 0; i < kQueries; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value()) << results[i].error().Text();
    ASSERT_EQ(results[i]->rows.size(), 1u);
    // Each result must carry its own i, which shows that no caller got another caller's rows.
    EXPECT_EQ(results[i]->rows[0][0], std::to_string(i));
  }
  Pool::Stats stats = pool->GetStats();
  EXPECT_LE(stats.opened_total, 4u);
  EXPECT_LE(max_open.load(), 4);
  // No connection was dropped under load: every one opened is still open and idle, and no one
  // waits.
  EXPECT_EQ(stats.open, static_cast<int>(stats.opened_total));
  EXPECT_EQ(stats.idle, stats.open);
  EXPECT_EQ(stats.in_use, 0);
  EXPECT_EQ(stats.waiting, 0);
}

TEST_F(PoolPgTest, WaitersAreServedInArrivalOrder) {
  auto pool = OpenPool(dsn_, 1);
  ASSERT_TRUE(pool);
  // Each caller notes when the server ran its statement: on the one
  // connection that is the order in which callers were served.
  std::mutex mu;
  // Guarded by mu because two threads append to it.
  std::vector<std::pair<std::int64_t, int>> served;  // (server time in µs, caller)
  bool holder_ok = false;
  // The holder takes the only connection first, so every later caller must queue behind it.
  auto driver = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool->Query("SELECT pg_sleep(0.2)", {});
          holder_ok = r.has_value();
        },
        asio::detached);
    // Without this wait a caller could reach the pool before the holder and break the known order.
    co_await Until([&] { return pool->GetStats().in_use == 1; });
    // Queue the callers one by one so that their order of arrival is known.
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            // The server's clock in microseconds at the moment it ran this caller's statement.
            auto r = co_await pool->Query(
                "SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint", {});
            std::lock_guard lock(mu);
            if (r.has_value() && r->rows.size() == 1 && r->rows[0][0]) {
              served.emplace_back(std::stoll(*r->rows[0][0]), i);
            }
          },
          asio::detached);
      // The next caller is spawned only after this one is counted as waiting, so caller i arrives
      // i-th.
      co_await Until([&] { return pool->GetStats().waiting == i + 1; });
    }
  };
  asio::co_spawn(io_, driver, asio::detached);
  RunIo(2);
  EXPECT_TRUE(holder_ok);
  // Pairs sort by server time first, which puts the callers in the order they were served.
  std::sort(served.begin(), served.end());
  std::vector<int> order;
  for (const auto& [at, caller] : served) order.push_back(caller);
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4, 5));
  Pool::Stats stats = pool->GetStats();
  EXPECT_EQ(stats.opened_total, 1u);
  // Six callers queued, the first of them for most of the holder's 200 ms.
  EXPECT_EQ(stats.waited_total, 6u);
  // 100 ms is a lower bound for the first waiter's share of the holder's 200 ms sleep.
  EXPECT_GE(stats.wait_nanos, 100'000'000u);
}

TEST_F(PoolPgTest, StatementThatKillsItsConnection) {
  auto pool = OpenPool(dsn_, 1);
  ASSERT_TRUE(pool);
  // The statement ends its own backend, so the connection dies while the statement runs.
  auto got = Query(*pool, "SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
  EXPECT_TRUE(ConnectionFailed(got.error()));
  // It ran, so it is not run again; the dead connection is gone.
  EXPECT_EQ(pool->GetStats().open, 0);
  EXPECT_EQ(pool->GetStats().opened_total, 1u);
  // The next statement needs a new connection, so opened_total becomes 2.
  auto next = Query(*pool, "SELECT 1");
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(pool->GetStats().opened_total, 2u);
}

TEST_F(PoolPgTest, SurvivesServerRestartAndOutage) {
  auto pool = OpenPool(dsn_, 2);
  ASSERT_TRUE(pool);
  // Two idle connections that the restart will cut.
  for (int i = 0; i < 2; ++i) {
    // Two overlapping 50 ms sleeps with max_conns 2 force two connections; when both finish, both
    // are idle.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool->Query("SELECT pg_sleep(0.05)", {});
          EXPECT_TRUE(r.has_value()) << r.error().Text();
        },
        asio::detached);
  }
  RunIo();
  ASSERT_EQ(pool->GetStats().idle, 2);

  // The restart cuts both idle connections; the query after it must still succeed, so the pool has
  // to replace a dead connection rather than fail.
  Ctl("restart");
  auto after_restart = Query(*pool, "SELECT 1");
  ASSERT_TRUE(after_restart.has_value()) << after_restart.error().Text();
  base::Status ping = Await(pool->Ping());
  ASSERT_TRUE(ping.has_value()) << ping.error().Text();
  // Two originals plus at least one new connection.
  EXPECT_GE(pool->GetStats().opened_total, 3u);  // at least one replacement
  EXPECT_LE(pool->GetStats().open, 2);

  Ctl("stop");
  auto down = Query(*pool, "SELECT 1");
  // The server is started again before the assertions, so a failed check cannot leave it down for
  // the tests after this one.
  Ctl("start");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Text(), Prefix() + "dial error (dial tcp 127.0.0.1:" + port_ +
                                     ": connect: connection refused)");
  EXPECT_LE(pool->GetStats().open, 1);  // the failed attempt keeps no slot

  // Once the server is up again the pool dials afresh.
  auto back = Query(*pool, "SELECT 1");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
}

// A statement past its deadline fails with a connection failure, its
// connection is dropped, and the server stops running it.
TEST_F(PoolPgTest, StatementPastItsDeadlineIsCancelledAndDropped) {
  // A name unique to this process lets pg_stat_activity pick out only this test's backend.
  const std::string app = "deadline" + std::to_string(::getpid());
  auto opened = Pool::Open(io_.get_executor(), dsn_ + " application_name=" + app,
                           PoolOptions{.max_conns = 1, .statement_timeout = kDeadline});
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::shared_ptr<Pool> pool = *opened;

  const auto start = std::chrono::steady_clock::now();
  // The statement sleeps 30 s, far past the 300 ms deadline.
  auto slow = Query(*pool, "SELECT pg_sleep(30)");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Text(), "timeout: no result from server within 300ms");
  EXPECT_EQ(SqlState(slow.error()), kStatementTimedOut);
  EXPECT_TRUE(ConnectionFailed(slow.error()));
  EXPECT_GE(took, kDeadline);
  // The 2 s upper bound allows for sending the cancel and for scheduling.
  EXPECT_LT(took, kDeadline + std::chrono::seconds(2));
  // A timed-out connection is dropped, not returned to the idle set.
  EXPECT_EQ(pool->GetStats().open, 0);

  // Closing the connection alone would leave the backend asleep for its 30
  // seconds; the cancel request ends the statement.
  auto watch = OpenPool(dsn_, 1);
  ASSERT_TRUE(watch);
  std::string sleeping = "1";
  // Polls up to 100 times, 20 ms apart (about 2 s), until no active backend has the name; the
  // watch pool's own query runs under another name and is not counted.
  for (int i = 0; i < 100 && sleeping != "0"; ++i) {
    auto got = Query(*watch,
                     "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND "
                     "state = 'active'",
                     {app});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // count(*) arrives as text; value_or("") keeps the loop going if the value is NULL.
    sleeping = got->rows.at(0).at(0).value_or("");
    if (sleeping != "0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sleeping, "0") << "the statement still runs on the server";

  // The next statement gets a new connection; quick ones meet no deadline.
  auto next = Query(*pool, "SELECT pg_sleep(0.01), 7");
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_THAT(next->rows,
              ElementsAre(ElementsAre(Optional(std::string("")), Optional(std::string("7")))));
  EXPECT_EQ(pool->GetStats().opened_total, 2u);
}

// A bounded ping answers by its bound while every connection is busy, and
// leaves the queue as it found it.
TEST_F(PoolPgTest, BoundedPingGivesUpWaitingForAConnection) {
  auto pool = OpenPool(dsn_, 1);
  ASSERT_TRUE(pool);
  // With a free connection the bounded ping succeeds well inside its bound.
  base::Status idle = Await(pool->PingWithin(kDeadline));
  EXPECT_TRUE(idle.has_value()) << idle.error().Text();

  bool holder_ok = false;
  // Empty means the driver never got as far as the ping; set, it holds the ping's result.
  std::optional<base::Status> ping;
  std::chrono::steady_clock::duration took{};
  Pool::Stats after{};
  auto driver = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool->Query("SELECT pg_sleep(1)", {});
          holder_ok = r.has_value();
        },
        asio::detached);
    // The ping must start only once the holder has the only connection.
    co_await Until([&] { return pool->GetStats().in_use == 1; });
    const auto start = std::chrono::steady_clock::now();
    // The holder sleeps 1 s, so the ping can only give up at its 300 ms bound.
    ping = co_await pool->PingWithin(kDeadline);
    took = std::chrono::steady_clock::now() - start;
    after = pool->GetStats();
  };
  asio::co_spawn(io_, driver, asio::detached);
  RunIo(2);
  ASSERT_TRUE(ping.has_value());
  ASSERT_FALSE(ping->has_value());
  EXPECT_EQ(ping->error().Text(), "timeout: no connection free within 300ms");
  EXPECT_GE(took, kDeadline);
  // 900 ms is under the holder's 1 s, so the ping did not just wait for the holder to finish.
  EXPECT_LT(took, std::chrono::milliseconds(900));
  // After giving up, the ping is no longer counted as waiting, while the holder still has its
  // connection.
  EXPECT_EQ(after.waiting, 0);
  EXPECT_EQ(after.in_use, 1);
  EXPECT_TRUE(holder_ok);
  // Once the holder finishes its connection is idle again and nothing new was opened.
  Pool::Stats stats = pool->GetStats();
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(stats.opened_total, 1u);
}

TEST_F(PoolPgTest, CloseDropsIdleAndReturnedConnections) {
  auto pool = OpenPool(dsn_, 2);
  ASSERT_TRUE(pool);
  bool long_ok = false;
  Pool::Stats at_close;
  auto driver = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Any ping failure ends the driver early; long_ok then stays false and the test fails.
    base::Status ping = co_await pool->Ping();  // leaves one idle connection
    if (!ping) co_return;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool->Query("SELECT pg_sleep(0.1)", {});
          long_ok = r.has_value();
        },
        asio::detached);
    co_await Until([&] { return pool->GetStats().in_use == 1; });
    // Close runs while the query holds a connection; at that moment only that connection is still
    // open and none is idle.
    pool->Close();
    at_close = pool->GetStats();
  };
  asio::co_spawn(io_, driver, asio::detached);
  RunIo();
  // The statement already running completes after Close.
  EXPECT_TRUE(long_ok);
  EXPECT_EQ(at_close.open, 1);  // the one in use
  EXPECT_EQ(at_close.idle, 0);
  Pool::Stats stats = pool->GetStats();
  // Its connection is dropped on return instead of being kept idle.
  EXPECT_EQ(stats.open, 0);
  EXPECT_EQ(stats.idle, 0);

  // A closed pool refuses new statements rather than reopening.
  auto refused = Query(*pool, "SELECT 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "closed pool");
}

}  // namespace
}  // namespace tallyport::pg
