#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "store/sqlstore/store.h"

namespace tallyport::store::sqlstore {
namespace {

namespace asio = boost::asio;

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
// The most users one statement writes.
constexpr std::size_t kMaxBatch = 64;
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

// True for server errors about the data of a statement (SQLSTATE classes 22
// and 23, read from the "(SQLSTATE code)" that ends their text): the
// statement did not run, and each row may be tried on its own.
bool IsDataError(const base::Error& e) {
  std::string_view text = e.Text();
  constexpr std::string_view kMark = "(SQLSTATE ";
  auto at = text.rfind(kMark);
  if (at == std::string_view::npos || text.size() != at + kMark.size() + 6) return false;
  std::string_view cls = text.substr(at + kMark.size(), 2);
  return cls == "22" || cls == "23";
}

}  // namespace

// One new user waiting to be written: the flusher sets `id` and then sends on
// `done`. Both sides hold it, so that it outlives a send whose receiver
// resumes on another thread.
struct UserRepository::PendingInsert {
  explicit PendingInsert(const asio::any_io_executor& ex) : done(ex, 1) {}
  const model::User* user = nullptr;
  base::Result<std::int64_t> id = base::Fail("not written");
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

Store::Store(std::shared_ptr<pg::Pool> db, Hasher hasher)
    : db_(std::move(db)), hasher_(std::move(hasher)), userRepository_(*this) {}

std::unique_ptr<Store> NewStore(std::shared_ptr<pg::Pool> db, Hasher hasher) {
  return std::make_unique<Store>(std::move(db), std::move(hasher));
}

// New users are written in batches: while one INSERT runs, the users that
// arrive meanwhile queue, and the next INSERT takes them all. Under load this
// spends one statement and one commit (one WAL flush) on several users
// instead of one each; a user arriving alone is written at once.
boost::asio::awaitable<base::Status> UserRepository::Create(model::User& u) {
  if (auto st = u.Validate(); !st) co_return st;
  if (store_.hasher_) {
    if (auto st = co_await store_.hasher_(u); !st) co_return st;
  } else {
    if (auto st = u.BeforeCreate(); !st) co_return st;
  }
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<PendingInsert>(ex);
  p->user = &u;
  bool start = false;
  {
    std::lock_guard lock(insert_mu_);
    pending_.push_back(p);
    start = !flushing_;
    flushing_ = true;
  }
  if (start) asio::co_spawn(ex, flushInserts(), asio::detached);
  co_await p->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!p->id) co_return std::unexpected(p->id.error());
  u.ID = *p->id;
  co_return base::Status{};
}

boost::asio::awaitable<void> UserRepository::flushInserts() {
  for (;;) {
    std::vector<std::shared_ptr<PendingInsert>> batch;
    {
      std::lock_guard lock(insert_mu_);
      if (pending_.empty()) {
        flushing_ = false;
        break;
      }
      // An address can be in a batch once; a second user with it waits for
      // the next round, and then fails as a duplicate of the first.
      std::unordered_set<std::string_view> emails;
      std::vector<std::shared_ptr<PendingInsert>> later;
      for (auto& q : pending_) {
        if (batch.size() < kMaxBatch && emails.insert(q->user->Email).second) {
          batch.push_back(q);
        } else {
          later.push_back(q);
        }
      }
      pending_.swap(later);
    }
    co_await insertBatch(batch);
    for (auto& q : batch) q->done.try_send(boost::system::error_code{});
  }
}

boost::asio::awaitable<void> UserRepository::insertBatch(
    const std::vector<std::shared_ptr<PendingInsert>>& batch) {
  if (batch.size() == 1) {
    co_await insertOne(*batch.front());
    co_return;
  }
  std::vector<std::string_view> emails, hashes;
  for (const auto& q : batch) {
    emails.push_back(q->user->Email);
    hashes.push_back(q->user->EncryptedPassword);
  }
  const std::optional<std::string> params[] = {ArrayLiteral(emails), ArrayLiteral(hashes)};
  auto res = co_await store_.db_->Query(kInsertUsers, params);
  if (!res && !IsDataError(res.error())) {
    for (auto& q : batch) q->id = std::unexpected(res.error());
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
  // the statement failed on one row's data, are written on their own.
  for (auto& q : batch) {
    auto it = ids.find(q->user->Email);
    if (it != ids.end()) {
      q->id = it->second;
    } else {
      co_await insertOne(*q);
    }
  }
}

boost::asio::awaitable<void> UserRepository::insertOne(PendingInsert& p) {
  const std::optional<std::string> params[] = {p.user->Email, p.user->EncryptedPassword};
  auto res = co_await store_.db_->Query(kInsertUser, params);
  if (!res) {
    p.id = std::unexpected(res.error());
  } else if (res->rows.empty() || res->rows.front().empty()) {
    p.id = base::Fail("no rows in result set");
  } else {
    p.id = ParseID(res->rows.front().front());
  }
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
