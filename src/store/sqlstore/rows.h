// What the PostgreSQL statements of the store share: how many requests one
// statement serves, how values travel as array parameters, how rows become
// records, and when a failed shared statement may be run member by member.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/user.h"
#include "pg/conn.h"

namespace tallyport::store::sqlstore {

// The most requests one statement serves.
inline constexpr std::size_t kMaxBatch = 64;
// A unique-index entry holds at most about 2.7 kB, so a longer address may be
// refused by the index (SQLSTATE 54000). Such an address is written on its
// own rather than risk failing a statement shared with others.
inline constexpr std::size_t kMaxSharedEmailBytes = 2048;

// A decimal bigint column named `column`. Errors: "cannot scan NULL into
// COLUMN (int64)" or "cannot scan "TEXT" into COLUMN (int64)".
base::Result<std::int64_t> ParseInt(const std::optional<std::string>& text,
                                    std::string_view column);

// A decimal "id" column. Errors: "cannot scan NULL into id (int64)" or
// "cannot scan "TEXT" into id (int64)".
base::Result<std::int64_t> ParseID(const std::optional<std::string>& text);

// `values` as a PostgreSQL text array literal: every element quoted, with
// backslashes and double quotes escaped, so no element is ever read as NULL
// or split.
std::string ArrayLiteral(const std::vector<std::string_view>& values);

// True when a shared statement's failure may belong to one member's data
// rather than to all: the statement itself failed, as a whole, and left
// nothing behind, so each member can be run on its own. A lost connection
// says nothing about the data, and may have lost a statement that was
// carried out; its members all get its error.
bool SplitAfter(const base::Error& e);

// PostgreSQL text holds no zero byte, and the client library refuses to send
// one: no stored address can hold one.
bool HasZeroByte(std::string_view s);

// A row of (id, email, encrypted_password), and session_generation when it
// has a fourth column, as a user.
base::Result<model::User> RowToUser(const pg::Row& row);

}  // namespace tallyport::store::sqlstore
