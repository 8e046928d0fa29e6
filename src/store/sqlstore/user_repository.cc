#include "store/sqlstore/user_repository.h"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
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
#include "store/sqlstore/rows.h"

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
// The finders' columns, then what follows FROM users.
constexpr std::string_view kUserColumns = "id, email, encrypted_password";
constexpr std::string_view kUserColumnsWithGeneration =
    "id, email, encrypted_password, session_generation";
constexpr std::string_view kWhereID = " FROM users WHERE id = $1";
constexpr std::string_view kWhereEmail = " FROM users WHERE email = $1";
constexpr std::string_view kWhereIDs = " FROM users WHERE id = ANY($1::bigint[])";
constexpr std::string_view kWhereEmails = " FROM users WHERE email = ANY($1::text[])";
// Replaces a hash only while the row still holds the one that was verified.
constexpr std::string_view kUpdateEncryptedPassword =
    "UPDATE users SET encrypted_password = $3 WHERE id = $1 AND encrypted_password = $2 "
    "RETURNING id";
constexpr std::string_view kRevokeSessions =
    "UPDATE users SET session_generation = session_generation + 1 WHERE id = $1 "
    "RETURNING session_generation";
constexpr std::string_view kChangePassword =
    "UPDATE users SET encrypted_password = $2, session_generation = session_generation + 1 "
    "WHERE id = $1 RETURNING session_generation";
// The user's row and its address's login counts; the count of users deleted.
constexpr std::string_view kDeleteUser =
    "WITH u AS (DELETE FROM users WHERE id = $1 RETURNING email), "
    "f AS (DELETE FROM login_failures "
    "WHERE email_digest IN (SELECT sha256(convert_to(email, 'UTF8')) FROM u)) "
    "SELECT count(*) FROM u";

std::string Select(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + std::string(rest);
}

boost::asio::awaitable<base::Result<model::User>> NotFound() {
  co_return std::unexpected(ErrRecordNotFound);
}

}  // namespace

UserRepository::UserRepository(pg::Pool& db,
                               std::shared_ptr<const password::PasswordHasher> passwords,
                               bool session_generations)
    : db_(db),
      passwords_(std::move(passwords)),
      columns_(session_generations ? 4 : 3),
      find_user_(Select(session_generations ? kUserColumnsWithGeneration : kUserColumns, kWhereID)),
      find_user_by_email_(
          Select(session_generations ? kUserColumnsWithGeneration : kUserColumns, kWhereEmail)),
      find_users_(
          Select(session_generations ? kUserColumnsWithGeneration : kUserColumns, kWhereIDs)),
      find_users_by_email_(
          Select(session_generations ? kUserColumnsWithGeneration : kUserColumns, kWhereEmails)),
      inserts_([this](const Batcher<NewUser>::Batch& b) { return InsertBatch(b); }, kMaxBatch,
               // An address can be in a batch once; a second user with it
               // waits for the next round, and then fails as a duplicate.
               [](const NewUser& n) { return std::string_view(n.user->Email); }),
      by_id_([this](const Batcher<Lookup>::Batch& b) { return FindBatch(By::kID, b); }, kMaxBatch),
      by_email_([this](const Batcher<Lookup>::Batch& b) { return FindBatch(By::kEmail, b); },
                kMaxBatch) {}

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
  auto res = co_await db_.Query(by == By::kID ? find_users_ : find_users_by_email_, params);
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
    if (row.size() != columns_) continue;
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
  auto res = co_await db_.Query(by == By::kID ? find_user_ : find_user_by_email_, params);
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

boost::asio::awaitable<base::Result<std::int64_t>> UserRepository::RaiseGeneration(
    std::string_view sql, std::span<const std::optional<std::string>> params) {
  auto res = co_await db_.Query(sql, params);
  if (!res) co_return std::unexpected(res.error());
  if (res->rows.empty() || res->rows.front().empty()) co_return std::unexpected(ErrRecordNotFound);
  co_return ParseInt(res->rows.front().front(), "session_generation");
}

boost::asio::awaitable<base::Result<std::int64_t>> UserRepository::RevokeSessions(std::int64_t id) {
  const std::optional<std::string> params[] = {std::to_string(id)};
  co_return co_await RaiseGeneration(kRevokeSessions, params);
}

boost::asio::awaitable<base::Result<std::int64_t>> UserRepository::ChangePassword(
    std::int64_t id, std::string_view hash) {
  const std::optional<std::string> params[] = {std::to_string(id), std::string(hash)};
  co_return co_await RaiseGeneration(kChangePassword, params);
}

boost::asio::awaitable<base::Status> UserRepository::Delete(std::int64_t id) {
  const std::optional<std::string> params[] = {std::to_string(id)};
  auto res = co_await db_.Query(kDeleteUser, params);
  if (!res) co_return std::unexpected(res.error());
  if (res->rows.empty() || res->rows.front().empty() || res->rows.front().front() != "1") {
    co_return std::unexpected(ErrRecordNotFound);
  }
  co_return base::Status{};
}

}  // namespace tallyport::store::sqlstore
