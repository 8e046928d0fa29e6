#include "store/sqlstore/login_throttle.h"

#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pg/conn.h"
#include "store/sqlstore/rows.h"

namespace tallyport::store::sqlstore {
namespace {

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
// saw it, or the whole ban when a concurrent attempt set it since); with
// session generations, the user's generation last. FindForLogin completes
// this head with the user's lookup and the joins.
// Rows are written in key order, so that statements of several instances
// lock them in the same order. The statement also deletes up to 8 stale
// rows (window and ban passed), oldest first, other than its own, skipping
// rows others hold. Every address of $1 must be distinct.
constexpr std::string_view kFindForLogin =
    "WITH a AS (SELECT e AS email, sha256(convert_to(e, 'UTF8')) AS d "
    "FROM unnest($1::text[]) AS e, " kCountsWithoutFlush
    "), "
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
    "ELSE ceil($4::bigint / 1000000.0)::bigint END";
// The rest of kFindForLogin: the user's columns (kLoginUser, or
// kLoginUserWithGeneration to read the session generation too, added to
// the select list by the caller), then the joins.
constexpr std::string_view kLoginUser = "SELECT id, email, encrypted_password";
constexpr std::string_view kLoginUserWithGeneration =
    "SELECT id, email, encrypted_password, session_generation";
constexpr std::string_view kFindForLoginJoins =
    " FROM users WHERE email = a.email LIMIT 1) u ON true "
    "LEFT JOIN claimed c ON c.email_digest = a.d "
    "LEFT JOIN login_failures o ON o.email_digest = a.d";

// The login lookup's statement, with the user's session generation as an
// eighth column or not.
std::string FindForLogin(bool session_generations) {
  std::string sql(kFindForLogin);
  if (session_generations) sql += ", u.session_generation";
  sql += " FROM a LEFT JOIN LATERAL (";
  sql += session_generations ? kLoginUserWithGeneration : kLoginUser;
  sql += kFindForLoginJoins;
  return sql;
}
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

// Reads a decimal integer column; false when it is NULL or not one.
bool ScanInt(const std::optional<std::string>& text, std::int64_t& out) {
  if (!text) return false;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  return ec == std::errc() && end == text->data() + text->size();
}

// A login lookup's row: the address, then (id, email, encrypted_password)
// of its user or NULLs, then the claim (the attempt's number and window, or
// NULLs when refused; the seconds of ban left), then, in a row of 8, the
// user's session generation. Sets the lookup's user and claim.
void SetLoginRow(const pg::Row& row, base::Result<model::User>& user,
                 base::Result<LoginClaim>& claim) {
  if (row.size() != 7 && row.size() != 8) {
    user = base::Fail("unexpected number of columns");
    claim = base::Fail("unexpected number of columns");
    return;
  }
  if (!row[1]) {
    user = std::unexpected(ErrRecordNotFound);
  } else {
    pg::Row columns(row.begin() + 1, row.begin() + 4);
    if (row.size() == 8) columns.push_back(row[7]);
    user = RowToUser(columns);
  }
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

// `values` as a PostgreSQL bigint array literal.
std::string IntArray(const std::vector<std::int64_t>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out + "}";
}

}  // namespace

LoginThrottle::LoginThrottle(pg::Pool& db, const LoginLimits& limits, bool session_generations)
    : db_(db),
      limits_(limits),
      find_for_login_(FindForLogin(session_generations)),
      // One statement writes an address's row once: a second attempt for it
      // waits for the next round, and is then counted after the first.
      claims_([this](const Batcher<Lookup>::Batch& b) { return ClaimBatch(b); }, kMaxBatch,
              [](const Lookup& l) { return std::string_view(l.email); }),
      clears_([this](const Batcher<Clearing>::Batch& b) { return ClearBatch(b); }, kMaxBatch,
              [](const Clearing& c) { return std::string_view(c.email); }) {}

boost::asio::awaitable<LoginLookup> LoginThrottle::Claim(std::string_view email) {
  if (HasZeroByte(email)) {
    co_return LoginLookup{.user = std::unexpected(ErrRecordNotFound),
                          .claim = LoginClaim{.admitted = true}};
  }
  auto l = std::make_shared<Lookup>();
  l->email = std::string(email);
  co_await claims_.Submit(l);
  co_return LoginLookup{.user = std::move(l->user), .claim = std::move(l->claim)};
}

boost::asio::awaitable<void> LoginThrottle::ClaimBatch(Lookups lookups) {
  auto st = co_await RunClaims(lookups);
  if (st) co_return;
  const bool alone = lookups.size() > 1 && SplitAfter(st.error());
  for (const auto& l : lookups) {
    if (alone) st = co_await RunClaims(std::span(&l, 1));
    if (st) continue;
    l->user = std::unexpected(st.error());
    l->claim = std::unexpected(st.error());
  }
}

boost::asio::awaitable<base::Status> LoginThrottle::RunClaims(Lookups lookups) {
  std::vector<std::string_view> emails;
  for (const auto& l : lookups) emails.push_back(l->email);
  const std::optional<std::string> params[] = {
      ArrayLiteral(emails), std::to_string(limits_.max_failures),
      std::to_string(limits_.window.count()), std::to_string(limits_.ban.count())};
  auto res = co_await db_.Query(find_for_login_, params);
  if (!res) co_return std::unexpected(res.error());
  std::unordered_map<std::string_view, const pg::Row*> rows;
  for (const pg::Row& row : res->rows) {
    if (!row.empty() && row[0]) rows.emplace(*row[0], &row);
  }
  for (const auto& l : lookups) {
    auto it = rows.find(l->email);
    if (it == rows.end()) {
      l->user = base::Fail("no rows in result set");
      l->claim = base::Fail("no rows in result set");
    } else {
      SetLoginRow(*it->second, l->user, l->claim);
    }
  }
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> LoginThrottle::Clear(std::string_view email,
                                                          const LoginClaim& claim) {
  if (!claim.admitted || claim.number == 0) co_return base::Status{};
  auto c = std::make_shared<Clearing>();
  c->email = std::string(email);
  c->claim = claim;
  co_await clears_.Submit(c);
  co_return std::move(c->status);
}

boost::asio::awaitable<void> LoginThrottle::ClearBatch(Clearings clears) {
  std::vector<std::string_view> emails;
  std::vector<std::int64_t> numbers, windows;
  for (const auto& c : clears) {
    emails.push_back(c->email);
    numbers.push_back(c->claim.number);
    windows.push_back(c->claim.window);
  }
  const std::optional<std::string> params[] = {ArrayLiteral(emails), IntArray(numbers),
                                               IntArray(windows),
                                               std::to_string(limits_.max_failures)};
  auto res = co_await db_.Query(kClearLoginFailures, params);
  if (!res && clears.size() > 1 && SplitAfter(res.error())) {
    for (const auto& c : clears) co_await ClearBatch(std::span(&c, 1));
    co_return;
  }
  for (const auto& c : clears) {
    c->status = res ? base::Status{} : base::Status(std::unexpected(res.error()));
  }
}

}  // namespace tallyport::store::sqlstore
