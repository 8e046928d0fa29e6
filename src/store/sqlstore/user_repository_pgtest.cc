// The PostgreSQL user store against the real server named by
// TALLYPORT_TEST_DSN.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "store/sqlstore/pgtest_support.h"
#include "store/sqlstore/store.h"

namespace tallyport::store::sqlstore {
namespace {

namespace asio = boost::asio;

class UserRepositoryTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (pool_) store_ = NewStore(pool_, passwords_);
  }

  // A store over the tables that `statements` make (PgTest::SchemaPool).
  std::unique_ptr<Store> StoreInSchema(const std::vector<std::string>& statements) {
    return NewStore(SchemaPool(statements), passwords_);
  }

  // Starts a lookup for each case at once (by its `id` when `by_id`, else by
  // its `email`), so that they share statements, and returns the results in
  // order.
  template <class Case>
  std::vector<base::Result<model::User>> LookUpTogether(Store& store,
                                                        const std::vector<Case>& cases) {
    std::vector<std::future<base::Result<model::User>>> futures;
    for (const Case& c : cases) {
      futures.push_back(
          asio::co_spawn(io_, c.by_id ? store.User().Find(c.id) : store.User().FindByEmail(c.email),
                         asio::use_future));
    }
    io_.restart();
    io_.run();
    std::vector<base::Result<model::User>> results;
    for (auto& f : futures) results.push_back(f.get());
    return results;
  }

  std::unique_ptr<Store> store_;
};

TEST_F(UserRepositoryTest, CreateThenFindBothWays) {
  model::User u;
  u.Email = Email("Mixed.Case");
  u.Password = "secret-pw";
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
  EXPECT_EQ(by_id->Password, "");
  EXPECT_TRUE(by_id->ComparePassword("secret-pw"));

  auto by_email = Run(store_->User().FindByEmail(u.Email));
  ASSERT_TRUE(by_email.has_value());
  EXPECT_EQ(by_email->ID, u.ID);

  std::string other_case = u.Email;
  other_case[0] = 'm';
  auto miss = Run(store_->User().FindByEmail(other_case));
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().Is(ErrRecordNotFound));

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
  EXPECT_EQ(invalid.EncryptedPassword, "");

  model::User long_pw;
  long_pw.Email = Email("long");
  long_pw.Password = std::string(73, 'x');
  st = Run(store_->User().Create(long_pw));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "bcrypt: password length exceeds 72 bytes");

  model::User first;
  first.Email = Email("dup");
  first.Password = "secret-pw";
  ASSERT_TRUE(Run(store_->User().Create(first)).has_value());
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

// Users created at the same moment go out in one statement: each still gets
// its own id or the server's own error, and the addresses arrive intact.
TEST_F(UserRepositoryTest, ConcurrentCreatesShareAStatement) {
  model::User existing;
  existing.Email = Email("taken");
  existing.Password = "secret-pw";
  ASSERT_TRUE(Run(store_->User().Create(existing)).has_value());

  const std::string dup_text =
      "ERROR: duplicate key value violates unique constraint \"users_email_key\" (SQLSTATE "
      "23505)";
  // A quoted local part, one character between each pair of double quotes.
  std::string quoted = "\"";
  for (char c : std::to_string(::getpid()) + "q(") quoted += std::string(1, c) + "\"";
  quoted += "@example.com";
  // A valid address too long for the unique index: random letters, which
  // the server cannot compress below the index's limit.
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::string too_long;
  for (int i = 0; i < 4000; ++i) too_long += static_cast<char>('a' + rng() % 26);
  too_long += "@example.com";
  struct Case {
    std::string email;
    std::string error;  // empty when the user is created
  };
  const std::vector<Case> cases = {
      {Email("plain"), ""},
      {Email("braces{a}"), ""},  // array-literal syntax in the address
      {quoted, ""},              // double quotes
      {Email("NULL"), ""},
      {existing.Email, dup_text},  // already stored
      {too_long,
       "ERROR: index row size 4024 exceeds btree version 4 maximum 2704 for index "
       "\"users_email_key\" (SQLSTATE 54000)"},
      {Email("twice"), ""},  // the first of two at once
      {Email("twice"), dup_text},
      {Email("last"), ""},
  };
  std::vector<model::User> users(cases.size());
  std::vector<std::future<base::Status>> results;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    users[i].Email = cases[i].email;
    users[i].Password = "secret-pw";
    ASSERT_TRUE(users[i].Validate().has_value()) << cases[i].email;
    results.push_back(asio::co_spawn(io_, store_->User().Create(users[i]), asio::use_future));
  }
  io_.restart();
  io_.run();

  std::set<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].email.substr(0, 40));
    auto st = results[i].get();
    if (!cases[i].error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), cases[i].error);
      EXPECT_EQ(users[i].ID, 0);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_TRUE(ids.insert(users[i].ID).second) << "id given twice: " << users[i].ID;
    auto stored = Run(store_->User().Find(users[i].ID));
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    EXPECT_EQ(stored->Email, cases[i].email);
    EXPECT_EQ(stored->EncryptedPassword, users[i].EncryptedPassword);
  }
  EXPECT_EQ(ids.size(), 6u);
  // The first user is written at once, alone; the others queue meanwhile and
  // go out in one statement, whose rows share its transaction id.
  std::string list;
  for (std::int64_t id : ids) {
    if (id == users[0].ID) continue;
    list += (list.empty() ? "" : ",") + std::to_string(id);
  }
  auto xmins = Run(
      pool_->Query("SELECT count(DISTINCT xmin::text) FROM users WHERE id IN (" + list + ")", {}));
  ASSERT_TRUE(xmins.has_value()) << xmins.error().Text();
  EXPECT_EQ(xmins->rows.at(0).at(0), "1");
}

// Creates from several I/O threads at once: each address is stored once, and
// every other attempt at it gets the duplicate error.
TEST_F(UserRepositoryTest, CreatesFromSeveralThreads) {
  constexpr int kAddresses = 24, kCopies = 2;
  std::vector<model::User> users(kAddresses * kCopies);
  std::vector<std::future<base::Status>> results;
  for (std::size_t i = 0; i < users.size(); ++i) {
    users[i].Email = Email("threads" + std::to_string(i % kAddresses));
    users[i].Password = "secret-pw";
    results.push_back(asio::co_spawn(io_, store_->User().Create(users[i]), asio::use_future));
  }
  io_.restart();
  std::thread other([this] { io_.run(); });
  io_.run();
  other.join();

  std::map<std::string, int> created;
  for (std::size_t i = 0; i < users.size(); ++i) {
    auto st = results[i].get();
    if (st.has_value()) {
      ++created[users[i].Email];
      auto stored = Run(store_->User().Find(users[i].ID));
      ASSERT_TRUE(stored.has_value()) << stored.error().Text();
      EXPECT_EQ(stored->Email, users[i].Email);
    } else {
      EXPECT_EQ(st.error().Text(),
                "ERROR: duplicate key value violates unique constraint \"users_email_key\" "
                "(SQLSTATE 23505)");
    }
  }
  EXPECT_EQ(created.size(), static_cast<std::size_t>(kAddresses));
  for (const auto& [email, n] : created) EXPECT_EQ(n, 1) << email;
}

// Lookups made at the same moment share a statement; each gets its own row,
// or ErrRecordNotFound.
TEST_F(UserRepositoryTest, ConcurrentLookupsShareAStatement) {
  std::vector<model::User> stored(3);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    stored[i].Email = Email("lookup{" + std::to_string(i) + "}");
    stored[i].Password = "secret-pw";
    ASSERT_TRUE(Run(store_->User().Create(stored[i])).has_value());
  }
  auto counting = std::make_shared<CountingPool>(pool_);
  auto store = NewStore(counting, passwords_);

  struct Case {
    bool by_id;
    std::int64_t id;
    std::string email;
    int want;  // index into `stored`, or -1 for not found
  };
  std::string other_case = stored[1].Email;
  other_case[0] = 'L';
  const std::vector<Case> cases = {
      {true, stored[0].ID, "", 0},
      {true, stored[2].ID, "", 2},
      {true, stored[0].ID, "", 0},  // the same key twice in one batch
      {true, -7, "", -1},
      {false, 0, stored[1].Email, 1},
      {false, 0, stored[2].Email, 2},
      {false, 0, other_case, -1},
      {false, 0, Email("missing"), -1},
  };
  auto results = LookUpTogether(*store, cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = results[i];
    if (cases[i].want < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrRecordNotFound)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const model::User& want = stored[static_cast<std::size_t>(cases[i].want)];
    EXPECT_EQ(got->ID, want.ID);
    EXPECT_EQ(got->Email, want.Email);
    EXPECT_EQ(got->EncryptedPassword, want.EncryptedPassword);
  }
  // By identifier and by address: the first of each alone, the rest in one.
  EXPECT_EQ(counting->statements.load(), 4);
}

// No stored address holds a zero byte (PostgreSQL text cannot), and the
// client library refuses to send one: such an address, which JSON can carry
// as \u0000, is not found, without a statement, and does not disturb the
// lookups it arrives with.
TEST_F(UserRepositoryTest, AddressWithZeroByteIsNotFound) {
  model::User u;
  u.Email = Email("zero");
  u.Password = "secret-pw";
  ASSERT_TRUE(Run(store_->User().Create(u)).has_value());
  auto counting = std::make_shared<CountingPool>(pool_);
  auto store = NewStore(counting, passwords_);

  auto alone = Run(store->User().FindByEmail(u.Email + std::string(1, '\0')));
  ASSERT_FALSE(alone.has_value());
  EXPECT_TRUE(alone.error().Is(ErrRecordNotFound)) << alone.error().Text();
  EXPECT_EQ(counting->statements.load(), 0);

  const std::vector<std::pair<std::string, bool>> cases = {
      {Email("first"), false},
      {u.Email, true},
      {std::string(1, '\0'), false},
      {u.Email + std::string(1, '\0') + "x", false},
      {u.Email, true},
  };
  std::vector<std::future<base::Result<model::User>>> results;
  for (const auto& [email, found] : cases) {
    results.push_back(asio::co_spawn(io_, store->User().FindByEmail(email), asio::use_future));
  }
  io_.restart();
  io_.run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = results[i].get();
    if (!cases[i].second) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrRecordNotFound)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->ID, u.ID);
  }
}

// A shared lookup that the server fails, for whatever reason, is run again
// key by key: each lookup gets the answer it would have had alone. Here one
// row cannot be read (its view raises), which fails every statement that
// reaches it.
TEST_F(UserRepositoryTest, FailedSharedLookupIsRunKeyByKey) {
  std::vector<std::string> schema = UnreadableRowsSchema();
  schema.push_back(
      "INSERT INTO S.stored VALUES (1, 'one@example.com', 'hash-1'), "
      "(2, 'unreadable@example.com', 'hash-2'), (3, 'three@example.com', 'hash-3')");
  auto store = StoreInSchema(schema);
  struct Case {
    bool by_id;
    std::int64_t id;
    std::string email;
    std::string want;  // the hash found, "-" for not found, or the error text
  };
  const std::string unreadable =
      "ERROR: row unreadable@example.com cannot be read (SQLSTATE P0001)";
  const std::vector<Case> cases = {
      {false, 0, "one@example.com", "hash-1"},  // runs alone; the others queue
      {false, 0, "unreadable@example.com", unreadable},
      {false, 0, "three@example.com", "hash-3"},
      {false, 0, "missing@example.com", "-"},
      {true, 1, "", "hash-1"},  // by identifier likewise
      {true, 2, "", unreadable},
      {true, 3, "", "hash-3"},
      {true, 4, "", "-"},
  };
  auto results = LookUpTogether(*store, cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = results[i];
    if (got.has_value()) {
      EXPECT_EQ(got->EncryptedPassword, cases[i].want);
    } else if (got.error().Is(ErrRecordNotFound)) {
      EXPECT_EQ("-", cases[i].want);
    } else {
      EXPECT_EQ(got.error().Text(), cases[i].want);
    }
  }
}

// A statement for several users that the server fails, for whatever reason,
// is run again row by row: only the row at fault gets the error, the
// server's own, and the others are stored.
TEST_F(UserRepositoryTest, FailedSharedInsertIsRunRowByRow) {
  auto store = StoreInSchema({
      "CREATE FUNCTION S.acceptable(email text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE "
      "AS $$ BEGIN IF email LIKE 'refused%' THEN RAISE EXCEPTION 'address refused'; END IF; "
      "RETURN true; END $$",
      "CREATE TABLE S.users (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
      "email text NOT NULL CHECK (S.acceptable(email)), encrypted_password text NOT NULL)",
      "CREATE UNIQUE INDEX users_email_key ON S.users (email)",
  });
  // The first is written at once; the others queue and share a statement.
  const std::vector<std::string> emails = {"first@example.com", "second@example.com",
                                           "refused@example.com", "third@example.com"};
  std::vector<model::User> users(emails.size());
  std::vector<std::future<base::Status>> results;
  for (std::size_t i = 0; i < emails.size(); ++i) {
    users[i].Email = emails[i];
    users[i].Password = "secret-pw";
    results.push_back(asio::co_spawn(io_, store->User().Create(users[i]), asio::use_future));
  }
  io_.restart();
  io_.run();
  for (std::size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(emails[i]);
    auto st = results[i].get();
    if (i == 2) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), "ERROR: address refused (SQLSTATE P0001)");
      EXPECT_EQ(users[i].ID, 0);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    auto stored = Run(store->User().Find(users[i].ID));
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    EXPECT_EQ(stored->Email, emails[i]);
  }
  auto count = Run(schema_pool_->Query("SELECT count(*) FROM users", {}));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->rows.at(0).at(0), "3");
}

// The new hash replaces the stored one only while the row still holds the
// hash that was verified.
TEST_F(UserRepositoryTest, UpdateEncryptedPasswordReplacesOnlyTheVerifiedHash) {
  model::User u;
  u.Email = Email("upgrade");
  u.Password = "secret-pw";
  ASSERT_TRUE(Run(store_->User().Create(u)).has_value());
  const std::string verified = u.EncryptedPassword;
  auto hash = password::encriptString("secret-pw", 5);
  ASSERT_TRUE(hash.has_value());
  auto stored = [&] { return Run(store_->User().Find(u.ID)).value().EncryptedPassword; };

  auto st = Run(store_->User().UpdateEncryptedPassword(u.ID, verified, *hash));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(stored(), *hash);

  // The hash has changed since `verified` was read: nothing is replaced.
  st = Run(store_->User().UpdateEncryptedPassword(u.ID, verified, "$2a$06$other"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrRecordNotFound)) << st.error().Text();
  EXPECT_EQ(stored(), *hash);

  st = Run(store_->User().UpdateEncryptedPassword(-1, *hash, verified));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrRecordNotFound)) << st.error().Text();
  EXPECT_EQ(stored(), *hash);
}

// The account's own operations, on a store that reads session generations:
// a revocation and a password change each raise the generation by one, the
// change replacing the hash in the same statement; every finder, alone or
// sharing a statement, reads the row's generation, and a store without
// generations reads what it always has. A deletion takes the row and its
// address's login counts, and leaves the address free to register again.
TEST_F(UserRepositoryTest, SessionGenerationsAndDeletion) {
  auto store = NewStore(pool_, passwords_, /*session_generations=*/true);
  model::User u;
  u.Email = Email("account");
  u.Password = "secret-pw";
  ASSERT_TRUE(Run(store->User().Create(u)).has_value());
  auto generation = [&](Store& s) {
    auto found = Run(s.User().Find(u.ID));
    return found ? found->SessionGeneration : -1;
  };
  EXPECT_EQ(generation(*store), 0);
  EXPECT_EQ(Run(store->User().RevokeSessions(u.ID)), 1);
  EXPECT_EQ(Run(store->User().RevokeSessions(u.ID)), 2);
  const std::string new_hash = password::encriptString("new-secret", 4).value();
  EXPECT_EQ(Run(store->User().ChangePassword(u.ID, new_hash)), 3);
  EXPECT_EQ(generation(*store), 3);
  EXPECT_EQ(generation(*store_), 0);  // the store without generations
  struct Case {
    bool by_id;
    std::int64_t id;
    std::string email;
  };
  const std::vector<Case> cases = {{true, u.ID, ""}, {false, 0, u.Email}, {false, 0, u.Email}};
  for (const auto& found : LookUpTogether(*store, cases)) {
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_EQ(found->SessionGeneration, 3);
    EXPECT_EQ(found->EncryptedPassword, new_hash);
  }

  model::User other;
  other.Email = Email("neighbour");
  other.Password = "secret-pw";
  ASSERT_TRUE(Run(store->User().Create(other)).has_value());
  for (const auto* who : {&u, &other}) {
    Exec("INSERT INTO login_failures VALUES (sha256(convert_to('" + who->Email +
         "', 'UTF8')), 2, now() + interval '1 hour', NULL)");
  }
  auto counts = [&](const model::User& who) {
    auto r = Run(pool_->Query(
        "SELECT count(*) FROM login_failures WHERE email_digest = sha256(convert_to($1, 'UTF8'))",
        std::vector<std::optional<std::string>>{who.Email}));
    return r && !r->rows.empty() ? r->rows.front().front().value_or("?") : "error";
  };
  ASSERT_TRUE(Run(store->User().Delete(u.ID)).has_value());
  EXPECT_TRUE(Run(store->User().Find(u.ID)).error().Is(ErrRecordNotFound));
  EXPECT_EQ(counts(u), "0");
  EXPECT_EQ(counts(other), "1");
  EXPECT_EQ(generation(*store), -1);
  EXPECT_TRUE(Run(store->User().Find(other.ID)).has_value());

  // A user that is gone: each operation says so.
  EXPECT_TRUE(Run(store->User().Delete(u.ID)).error().Is(ErrRecordNotFound));
  EXPECT_TRUE(Run(store->User().RevokeSessions(u.ID)).error().Is(ErrRecordNotFound));
  EXPECT_TRUE(Run(store->User().ChangePassword(u.ID, new_hash)).error().Is(ErrRecordNotFound));

  model::User again;
  again.Email = u.Email;
  again.Password = "another-pw";
  ASSERT_TRUE(Run(store->User().Create(again)).has_value());
  EXPECT_NE(again.ID, u.ID);
  EXPECT_EQ(Run(store->User().Find(again.ID))->SessionGeneration, 0);
  Exec("DELETE FROM login_failures WHERE email_digest = sha256(convert_to('" + other.Email +
       "', 'UTF8'))");
}

TEST_F(UserRepositoryTest, UnreachableServerIsNotRecordNotFound) {
  auto pool = pg::Pool::Open(io_.get_executor(),
                             "host=127.0.0.1 port=1 user=postgres password=pw-not-shown "
                             "dbname=corvane_dev sslmode=disable");
  ASSERT_TRUE(pool.has_value());
  auto dead = NewStore(*pool, passwords_);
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
  EXPECT_EQ(st.error().Text().find("pw-not-shown"), std::string::npos);
  auto found = Run(dead->User().Find(1));
  ASSERT_FALSE(found.has_value());
  EXPECT_FALSE(found.error().Is(ErrRecordNotFound));
  (*pool)->Close();
}

}  // namespace
}  // namespace tallyport::store::sqlstore
