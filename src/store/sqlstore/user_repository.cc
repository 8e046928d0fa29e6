#include "store/sqlstore/user_repository.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pg/conn.h"

namespace tallyport::store::sqlstore {
namespace {

constexpr std::string_view kInsertUser =
    "INSERT INTO users (email, encrypted_password) VALUES ($1,$2) RETURNING id";
// Several new users in one statement and one commit. A row whose address is
// taken is skipped here and then inserted on its own, so that it fails with
// the server's own error, as it would have alone.
constexpr std::string_view kInsertUsers =
    "INSERT INTO users (email, encrypted_password) "
    "SELECT email, encrypted_password FROM unnest($1::text[], $2::text[]) "
    "AS new_users(email, encrypted_password) "
    "ON CONFLICT (email) DO NOTHING RETURNING id, email";
constexpr std::string_view kFindUser =
    "SELECT id, email, encrypted_password FROM users WHERE id = $1";
constexpr std::string_view kFindUserByEmail =
    "SELECT id, email, encrypted_password FROM users WHERE email = $1";
constexpr std::string_view kFindUsers =
    "SELECT id, email, encrypted_password FROM users WHERE id = ANY($1::bigint[])";
constexpr std::string_view kFindUsersByEmail =
    "SELECT id, email, encrypted_password FROM users WHERE email = ANY($1::text[])";
// Replaces a hash only while the row still holds the one that was verified.
constexpr std::string_view kUpdateEncryptedPassword =
    "UPDATE users SET encrypted_password = $3 WHERE id = $1 AND encrypted_password = $2 "
    "RETURNING id";
// A FROM item that makes the statement's own transaction commit without
// waiting for its WAL to reach the disk: a login's count is written on every
// attempt, and waiting for a flush each time would halve the login rate. A
// crash of the database server may lose the counts of its last fraction of a
// second (wal_writer_delay, 200 ms by default, three times at most), never
// anything else: the user rows these statements read are not written here.
#define kCountsWithoutFlush "set_config('synchronous_commit', 'off', true) AS no_flush"

// Each address of $1 with its user, if any (looked up as kFindUserByEmail
// does, one address at a time), and a claim for one login attempt on it
// under at most $2 attempts in a window of $3 microseconds and a ban of $4:
//  - an address that is not banned is counted: a fresh window starts with
//    this attempt when none runs (no row, its window has passed, or its ban
//    has), and the attempt that reaches $2 sets the ban. The upsert locks
//    the address's row, so attempts of any number of instances are counted
//    one after another, each seeing the others' counts;
//  - a banned address is left as it is: ON CONFLICT's WHERE skips the row,
//    which RETURNING then leaves out, so the attempt is refused.
// Columns: the address, the user's three columns or NULLs, the attempt's
// number and window (NULL when refused), and the seconds left of the ban
// of a refused attempt, rounded up (the ban as the statement's snapshot
// saw it, or the whole ban when a concurrent attempt set it since).
// Rows are written in key order, so that statements of several instances
// lock them in the same order. The statement also deletes up to 8 stale
// rows (window and ban passed), oldest first, other than its own, skipping
// rows others hold. Every address of $1 must be distinct.
constexpr std::string_view kFindForLogin =
    "WITH a AS (SELECT e AS email, sha256(convert_to(e, 'UTF8')) AS d "
    "FROM unnest($1::text[]) AS e, " kCountsWithoutFlush "), "
    "pruned AS (DELETE FROM login_failures WHERE email_digest = ANY(ARRAY("
    "SELECT email_digest FROM login_failures "
    "WHERE greatest(window_ends, banned_until) < now() AND email_digest NOT IN (SELECT d FROM a) "
    "ORDER BY greatest(window_ends, banned_until) LIMIT 8 FOR UPDATE SKIP LOCKED))), "
    "claimed AS (INSERT INTO login_failures AS f "
    "(email_digest, failures, window_ends, banned_until) "
    "SELECT d, 1, now() + $3::bigint * interval '1 microsecond', "
    "CASE WHEN $2::bigint <= 1 THEN now() + $4::bigint * interval '1 microsecond' END "
    "FROM a ORDER BY d "
    "ON CONFLICT (email_digest) DO UPDATE SET "
    "failures = CASE WHEN f.window_ends <= now() OR f.banned_until <= now() THEN 1 "
    "ELSE f.failures + 1 END, "
    "window_ends = CASE WHEN f.window_ends <= now() OR f.banned_until <= now() "
    "THEN excluded.window_ends ELSE f.window_ends END, "
    "banned_until = CASE WHEN f.window_ends <= now() OR f.banned_until <= now() "
    "THEN excluded.banned_until "
    "WHEN f.failures + 1 >= $2::bigint THEN now() + $4::bigint * interval '1 microsecond' END "
    "WHERE f.banned_until IS NULL OR f.banned_until <= now() "
    "RETURNING email_digest, failures, "
    "(extract(epoch FROM window_ends) * 1000000)::bigint AS window_id) "
    "SELECT a.email, u.id, u.email, u.encrypted_password, c.failures, c.window_id, "
    "CASE WHEN c.email_digest IS NOT NULL THEN 0 "
    "WHEN o.banned_until > now() THEN ceil(extract(epoch FROM o.banned_until - now()))::bigint "
    "ELSE ceil($4::bigint / 1000000.0)::bigint END "
    "FROM a "
    "LEFT JOIN LATERAL (SELECT id, email, encrypted_password FROM users "
    "WHERE email = a.email LIMIT 1) u ON true "
    "LEFT JOIN claimed c ON c.email_digest = a.d "
    "LEFT JOIN login_failures o ON o.email_digest = a.d";
// After successful logins: for each address of $1 whose row is still in
// the window $3 of its claim, takes back the $2 attempts counted up to and
// including the claim's (never below zero), and lifts the ban when fewer
// than $4 remain. The row stays, counting nothing, until its window has
// passed: the next login of the address updates it in place, which costs the
// server far less than a row inserted and deleted per login. Every address
// of $1 must be distinct.
constexpr std::string_view kClearLoginFailures =
    "UPDATE login_failures f SET failures = greatest(f.failures - a.n, 0), "
    "banned_until = CASE WHEN f.failures - a.n < $4::bigint THEN NULL ELSE f.banned_until END "
    "FROM (SELECT sha256(convert_to(e, 'UTF8')) AS d, n, w "
    "FROM unnest($1::text[], $2::bigint[], $3::bigint[]) AS c(e, n, w), " kCountsWithoutFlush
    ") a "
    "WHERE f.email_digest = a.d AND (extract(epoch FROM f.window_ends) * 1000000)::bigint = a.w";
// The most requests one statement serves.
constexpr std::size_t kMaxBatch = 64;
// A unique-index entry holds at most about 2.7 kB, so a longer address may be
// refused by the index (SQLSTATE 54000). Such an address is written on its
// own rather than risk failing a statement shared with others.
constexpr std::size_t kMaxSharedEmailBytes = 2048;

base::Result<std::int64_t> ParseID(const std::optional<std::string>& text) {
  if (!text) return base::Fail("cannot scan NULL into id (int64)");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || end != text->data() + text->size()) {
    return base::Fail("cannot scan \"" + *text + "\" into id (int64)");
  }
  return id;
}

// `values` as a PostgreSQL text array literal: every element quoted, with
// backslashes and double quotes escaped, so no element is ever read as NULL
// or split.
std::string ArrayLiteral(const std::vector<std::string_view>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// True when a shared statement's failure may belong to one member's data
// rather than to all: the statement itself failed, as a whole, and left
// nothing behind, so each member can be run on its own. A lost connection
// says nothing about the data, and may have lost a statement that was
// carried out; its members all get its error.
bool SplitAfter(const base::Error& e) { return !pg::ConnectionFailed(e); }

bool HasZeroByte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

boost::asio::awaitable<base::Result<model::User>> NotFound() {
  co_return std::unexpected(ErrRecordNotFound);
}

// A row of (id, email, encrypted_password) as a user.
base::Result<model::User> RowToUser(const pg::Row& row) {
  if (row.size() != 3) return base::Fail("unexpected number of columns");
  model::User u;
  auto id = ParseID(row[0]);
  if (!id) return std::unexpected(id.error());
  if (!row[1]) return base::Fail("cannot scan NULL into email (string)");
  if (!row[2]) return base::Fail("cannot scan NULL into encrypted_password (string)");
  u.ID = *id;
  u.Email = *row[1];
  u.EncryptedPassword = *row[2];
  return u;
}

// Reads a decimal integer column; false when it is NULL or not one.
bool ScanInt(const std::optional<std::string>& text, std::int64_t& out) {
  if (!text) return false;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  return ec == std::errc() && end == text->data() + text->size();
}

// A login lookup's row: the address, then (id, email, encrypted_password)
// of its user or NULLs, then the claim (the attempt's number and window, or
// NULLs when refused; the seconds of ban left). Sets the lookup's user and
// claim.
void SetLoginRow(const pg::Row& row, base::Result<model::User>& user,
                 base::Result<LoginClaim>& claim) {
  if (row.size() != 7) {
    user = base::Fail("unexpected number of columns");
    claim = base::Fail("unexpected number of columns");
    return;
  }
  user = row[1] ? RowToUser(pg::Row(row.begin() + 1, row.begin() + 4))
                : base::Result<model::User>(std::unexpected(ErrRecordNotFound));
  LoginClaim c;
  std::int64_t seconds = 0;
  c.admitted = row[4].has_value();
  if (!ScanInt(row[6], seconds) ||
      (c.admitted && (!ScanInt(row[4], c.number) || !ScanInt(row[5], c.window)))) {
    claim = base::Fail("cannot scan the login claim");
    return;
  }
  c.banned_for = std::chrono::seconds(seconds);
  claim = c;
}

// Whether two sets of limits are the same.
bool SameLimits(const LoginLimits& a, const LoginLimits& b) {
  return a.max_failures == b.max_failures && a.window == b.window && a.ban == b.ban;
}

}  // namespace

UserRepository::UserRepository(pg::Pool& db,
                               std::shared_ptr<const password::PasswordHasher> passwords)
    : db_(db),
      passwords_(std::move(passwords)),
      inserts_([this](const Batcher<NewUser>::Batch& b) { return InsertBatch(b); }, kMaxBatch,
               // An address can be in a batch once; a second user with it
               // waits for the next round, and then fails as a duplicate.
               [](const NewUser& n) { return std::string_view(n.user->Email); }),
      by_id_([this](const Batcher<Lookup>::Batch& b) { return FindBatch(By::kID, b); }, kMaxBatch),
      by_email_([this](const Batcher<Lookup>::Batch& b) { return FindBatch(By::kEmail, b); },
                kMaxBatch),
      // One statement writes an address's row once: a second attempt for it
      // waits for the next round, and is then counted after the first.
      for_login_([this](const Batcher<Lookup>::Batch& b) { return FindLoginBatch(b); }, kMaxBatch,
                 [](const Lookup& l) { return std::string_view(l.key); }),
      clears_([this](const Batcher<LoginClear>::Batch& b) { return ClearBatch(b); }, kMaxBatch,
              [](const LoginClear& c) { return std::string_view(c.email); }) {}

boost::asio::awaitable<base::Status> UserRepository::Create(model::User& u) {
  if (auto st = u.Validate(); !st) co_return st;
  // As User::BeforeCreate: a record that carries a hash and no password
  // keeps its hash.
  if (!u.Password.empty()) {
    auto hashed = co_await passwords_->Hash(u.Password);
    if (!hashed) co_return std::unexpected(hashed.error());
    u.EncryptedPassword = std::move(*hashed);
  }
  auto n = std::make_shared<NewUser>();
  n->user = &u;
  // Values that the client library refuses, or that the index may, go alone:
  // they get their own error and share no statement.
  if (HasZeroByte(u.Email) || HasZeroByte(u.EncryptedPassword) ||
      u.Email.size() > kMaxSharedEmailBytes) {
    co_await InsertOne(*n);
  } else {
    co_await inserts_.Submit(n);
  }
  if (!n->id) co_return std::unexpected(n->id.error());
  u.ID = *n->id;
  co_return base::Status{};
}

boost::asio::awaitable<void> UserRepository::InsertBatch(const Batcher<NewUser>::Batch& batch) {
  if (batch.size() == 1) {
    co_await InsertOne(*batch.front());
    co_return;
  }
  std::vector<std::string_view> emails, hashes;
  for (const auto& n : batch) {
    emails.push_back(n->user->Email);
    hashes.push_back(n->user->EncryptedPassword);
  }
  const std::optional<std::string> params[] = {ArrayLiteral(emails), ArrayLiteral(hashes)};
  auto res = co_await db_.Query(kInsertUsers, params);
  if (!res && !SplitAfter(res.error())) {
    for (auto& n : batch) n->id = std::unexpected(res.error());
    co_return;
  }
  std::unordered_map<std::string_view, std::int64_t> ids;
  if (res) {
    for (const pg::Row& row : res->rows) {
      if (row.size() != 2 || !row[1]) continue;
      auto id = ParseID(row[0]);
      if (!id) continue;
      ids.emplace(*row[1], *id);
    }
  }
  // Rows that were skipped (an address already taken), or all of them when
  // the statement failed, are written on their own, each getting the answer
  // it would have had alone.
  for (auto& n : batch) {
    auto it = ids.find(n->user->Email);
    if (it != ids.end()) {
      n->id = it->second;
    } else {
      co_await InsertOne(*n);
    }
  }
}

boost::asio::awaitable<void> UserRepository::InsertOne(NewUser& n) {
  const std::optional<std::string> params[] = {n.user->Email, n.user->EncryptedPassword};
  auto res = co_await db_.Query(kInsertUser, params);
  if (!res) {
    n.id = std::unexpected(res.error());
  } else if (res->rows.empty() || res->rows.front().empty()) {
    n.id = base::Fail("no rows in result set");
  } else {
    n.id = ParseID(res->rows.front().front());
  }
}

boost::asio::awaitable<base::Result<model::User>> UserRepository::FindBy(By by, std::string key) {
  auto l = std::make_shared<Lookup>();
  l->key = std::move(key);
  co_await (by == By::kID ? by_id_ : by_email_).Submit(l);
  co_return std::move(l->user);
}

boost::asio::awaitable<void> UserRepository::FindBatch(By by, const Batcher<Lookup>::Batch& batch) {
  if (batch.size() == 1) {
    batch.front()->user = co_await FindOne(by, batch.front()->key);
    co_return;
  }
  std::vector<std::string_view> keys;
  for (const auto& l : batch) keys.push_back(l->key);
  const std::optional<std::string> params[] = {ArrayLiteral(keys)};
  auto res = co_await db_.Query(by == By::kID ? kFindUsers : kFindUsersByEmail, params);
  if (!res) {
    // Whatever in the statement failed (one key, one row), each lookup is
    // run on its own and gets the answer it would have had alone.
    const bool alone = SplitAfter(res.error());
    for (auto& l : batch) {
      if (alone) {
        l->user = co_await FindOne(by, l->key);
      } else {
        l->user = std::unexpected(res.error());
      }
    }
    co_return;
  }
  std::unordered_map<std::string_view, const pg::Row*> rows;
  for (const pg::Row& row : res->rows) {
    if (row.size() != 3) continue;
    const std::optional<std::string>& key = row[by == By::kID ? 0 : 1];
    if (key) rows.emplace(*key, &row);
  }
  for (auto& l : batch) {
    auto it = rows.find(l->key);
    l->user = it == rows.end() ? base::Result<model::User>(std::unexpected(ErrRecordNotFound))
                               : RowToUser(*it->second);
  }
}

boost::asio::awaitable<base::Result<model::User>> UserRepository::FindOne(By by,
                                                                          const std::string& key) {
  const std::optional<std::string> params[] = {key};
  auto res = co_await db_.Query(by == By::kID ? kFindUser : kFindUserByEmail, params);
  if (!res) co_return std::unexpected(res.error());
  if (res->rows.empty()) co_return std::unexpected(ErrRecordNotFound);
  co_return RowToUser(res->rows.front());
}

boost::asio::awaitable<base::Result<model::User>> UserRepository::Find(std::int64_t id) {
  return FindBy(By::kID, std::to_string(id));
}

boost::asio::awaitable<base::Result<model::User>> UserRepository::FindByEmail(
    std::string_view email) {
  // PostgreSQL text holds no zero byte, and the client library refuses to
  // send one: no stored user has such an address.
  if (HasZeroByte(email)) return NotFound();
  return FindBy(By::kEmail, std::string(email));
}

boost::asio::awaitable<base::Status> UserRepository::UpdateEncryptedPassword(
    std::int64_t id, std::string_view verified, std::string_view hash) {
  const std::optional<std::string> params[] = {std::to_string(id), std::string(verified),
                                               std::string(hash)};
  auto res = co_await db_.Query(kUpdateEncryptedPassword, params);
  if (!res) co_return std::unexpected(res.error());
  if (res->rows.empty()) co_return std::unexpected(ErrRecordNotFound);
  co_return base::Status{};
}

boost::asio::awaitable<LoginLookup> UserRepository::FindForLogin(std::string_view email,
                                                                 const LoginLimits& limits) {
  if (HasZeroByte(email)) {
    co_return LoginLookup{.user = std::unexpected(ErrRecordNotFound),
                          .claim = LoginClaim{.admitted = true}};
  }
  auto l = std::make_shared<Lookup>();
  l->key = std::string(email);
  l->limits = limits;
  co_await for_login_.Submit(l);
  co_return LoginLookup{.user = std::move(l->user), .claim = std::move(l->claim)};
}

boost::asio::awaitable<void> UserRepository::FindLoginBatch(const Batcher<Lookup>::Batch& batch) {
  // Requests of one service share their limits; any others go alone.
  const LoginLimits& shared = batch.front()->limits;
  Batcher<Lookup>::Batch together, apart;
  for (const auto& l : batch) (SameLimits(l->limits, shared) ? together : apart).push_back(l);
  co_await RunFindLogins(together);
  for (const auto& l : apart) co_await RunFindLogins(std::span(&l, 1));
}

boost::asio::awaitable<void> UserRepository::RunFindLogins(
    std::span<const std::shared_ptr<Lookup>> lookups) {
  auto st = co_await FindLogins(lookups);
  if (st) co_return;
  const bool alone = lookups.size() > 1 && SplitAfter(st.error());
  for (const auto& l : lookups) {
    if (alone) st = co_await FindLogins(std::span(&l, 1));
    if (st) continue;
    l->user = std::unexpected(st.error());
    l->claim = std::unexpected(st.error());
  }
}

boost::asio::awaitable<base::Status> UserRepository::FindLogins(
    std::span<const std::shared_ptr<Lookup>> lookups) {
  std::vector<std::string_view> keys;
  for (const auto& l : lookups) keys.push_back(l->key);
  const LoginLimits& limits = lookups.front()->limits;
  const std::optional<std::string> params[] = {
      ArrayLiteral(keys), std::to_string(limits.max_failures),
      std::to_string(limits.window.count()), std::to_string(limits.ban.count())};
  auto res = co_await db_.Query(kFindForLogin, params);
  if (!res) co_return std::unexpected(res.error());
  std::unordered_map<std::string_view, const pg::Row*> rows;
  for (const pg::Row& row : res->rows) {
    if (!row.empty() && row[0]) rows.emplace(*row[0], &row);
  }
  for (const auto& l : lookups) {
    auto it = rows.find(l->key);
    if (it == rows.end()) {
      l->user = base::Fail("no rows in result set");
      l->claim = base::Fail("no rows in result set");
    } else {
      SetLoginRow(*it->second, l->user, l->claim);
    }
  }
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> UserRepository::ClearLoginFailures(std::string_view email,
                                                                        const LoginClaim& claim,
                                                                        const LoginLimits& limits) {
  if (!claim.admitted || claim.number == 0) co_return base::Status{};
  auto c = std::make_shared<LoginClear>();
  c->email = std::string(email);
  c->claim = claim;
  c->limits = limits;
  co_await clears_.Submit(c);
  co_return std::move(c->status);
}

boost::asio::awaitable<void> UserRepository::ClearBatch(const Batcher<LoginClear>::Batch& batch) {
  const LoginLimits& shared = batch.front()->limits;
  Batcher<LoginClear>::Batch together, apart;
  for (const auto& c : batch) (SameLimits(c->limits, shared) ? together : apart).push_back(c);
  co_await RunClears(together);
  for (const auto& c : apart) co_await RunClears(std::span(&c, 1));
}

boost::asio::awaitable<void> UserRepository::RunClears(LoginClears clears) {
  std::vector<std::string_view> emails;
  std::vector<std::string> numbers, windows;
  for (const auto& c : clears) {
    emails.push_back(c->email);
    numbers.push_back(std::to_string(c->claim.number));
    windows.push_back(std::to_string(c->claim.window));
  }
  auto list = [](const std::vector<std::string>& values) {
    std::string out = "{";
    for (const std::string& v : values) out += (out.size() > 1 ? "," : "") + v;
    return out + "}";
  };
  const std::optional<std::string> params[] = {ArrayLiteral(emails), list(numbers), list(windows),
                                               std::to_string(clears.front()->limits.max_failures)};
  auto res = co_await db_.Query(kClearLoginFailures, params);
  if (!res && clears.size() > 1 && SplitAfter(res.error())) {
    for (const auto& c : clears) co_await RunClears(std::span(&c, 1));
    co_return;
  }
  for (const auto& c : clears) {
    c->status = res ? base::Status{} : base::Status(std::unexpected(res.error()));
  }
}

}  // namespace tallyport::store::sqlstore
