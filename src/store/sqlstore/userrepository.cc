#include <charconv>
#include <optional>
#include <string>

#include "store/sqlstore/store.h"

namespace tallyport::store::sqlstore {
namespace {

constexpr std::string_view kInsertUser =
    "INSERT INTO users (email, encrypted_password) VALUES ($1,$2) RETURNING id";
constexpr std::string_view kFindUser =
    "SELECT id, email, encrypted_password FROM users WHERE id = $1";
constexpr std::string_view kFindUserByEmail =
    "SELECT id, email, encrypted_password FROM users WHERE email = $1";

base::Result<std::int64_t> ParseID(const std::optional<std::string>& text) {
  if (!text) return base::Fail("cannot scan NULL into id (int64)");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || end != text->data() + text->size()) {
    return base::Fail("cannot scan \"" + *text + "\" into id (int64)");
  }
  return id;
}

}  // namespace

Store::Store(std::shared_ptr<pg::Pool> db, Hasher hasher)
    : db_(std::move(db)), hasher_(std::move(hasher)), userRepository_(*this) {}

std::unique_ptr<Store> NewStore(std::shared_ptr<pg::Pool> db, Hasher hasher) {
  return std::make_unique<Store>(std::move(db), std::move(hasher));
}

boost::asio::awaitable<base::Status> UserRepository::Create(model::User& u) {
  if (auto st = u.Validate(); !st) co_return st;
  if (store_.hasher_) {
    if (auto st = co_await store_.hasher_(u); !st) co_return st;
  } else {
    if (auto st = u.BeforeCreate(); !st) co_return st;
  }
  const std::optional<std::string> params[] = {u.Email, u.EncryptedPassword};
  auto res = co_await store_.db_->Query(kInsertUser, params);
  if (!res) co_return std::unexpected(res.error());
  if (res->rows.empty() || res->rows.front().empty()) {
    co_return base::Fail("no rows in result set");
  }
  auto id = ParseID(res->rows.front().front());
  if (!id) co_return std::unexpected(id.error());
  u.ID = *id;
  co_return base::Status{};
}

boost::asio::awaitable<base::Result<model::User>> UserRepository::findOne(std::string_view sql,
                                                                           std::string param) {
  const std::optional<std::string> params[] = {std::move(param)};
  auto res = co_await store_.db_->Query(sql, params);
  if (!res) co_return std::unexpected(res.error());
  if (res->rows.empty()) co_return std::unexpected(ErrRecordNotFound);
  const pg::Row& row = res->rows.front();
  if (row.size() != 3) co_return base::Fail("unexpected number of columns");
  model::User u;
  auto id = ParseID(row[0]);
  if (!id) co_return std::unexpected(id.error());
  if (!row[1]) co_return base::Fail("cannot scan NULL into email (string)");
  if (!row[2]) co_return base::Fail("cannot scan NULL into encrypted_password (string)");
  u.ID = *id;
  u.Email = *row[1];
  u.EncryptedPassword = *row[2];
  co_return u;
}

boost::asio::awaitable<base::Result<model::User>> UserRepository::Find(std::int64_t id) {
  return findOne(kFindUser, std::to_string(id));
}

boost::asio::awaitable<base::Result<model::User>> UserRepository::FindByEmail(
    std::string_view email) {
  return findOne(kFindUserByEmail, std::string(email));
}

}  // namespace tallyport::store::sqlstore
