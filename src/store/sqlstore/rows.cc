/*
 * Converts between PostgreSQL text values and the store's values. ParseInt reads a decimal bigint
 * column and ParseID applies it to "id". ArrayLiteral builds text-array parameters. RowToUser
 * builds a user from a row through those parsers. SplitAfter and HasZeroByte decide how a
 * statement's failure or a value is handled.
 */
#include "store/sqlstore/rows.h"

#include <charconv>

namespace tallyport::store::sqlstore {

base::Result<std::int64_t> ParseInt(const std::optional<std::string>& text,
                                    std::string_view column) {
  // Built once for both errors: column "id" gives " into id (int64)".
  const std::string into = " into " + std::string(column) + " (int64)";
  if (!text) return base::Fail("cannot scan NULL" + into);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The whole text must parse: "12x" stops at "x" and fails, as do an empty text and a value
  // outside int64.
  if (ec != std::errc() || end != text->data() + text->size()) {
    return base::Fail("cannot scan \"" + *text + "\"" + into);
  }
  return v;
}

base::Result<std::int64_t> ParseID(const std::optional<std::string>& text) {
  return ParseInt(text, "id");
}

std::string ArrayLiteral(const std::vector<std::string_view>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : values[i]) {
      // For example, a"b becomes "a\"b" inside the literal.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

bool SplitAfter(const base::Error& e) { return !pg::ConnectionFailed(e); }

bool HasZeroByte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

base::Result<model::User> RowToUser(const pg::Row& row) {
  // Three columns without session generation, four with it.
  if (row.size() != 3 && row.size() != 4) return base::Fail("unexpected number of columns");
  model::User u;
  auto id = ParseID(row[0]);
  if (!id) return std::unexpected(id.error());
  if (!row[1]) return base::Fail("cannot scan NULL into email (string)");
  if (!row[2]) return base::Fail("cannot scan NULL into encrypted_password (string)");
  u.ID = *id;
  u.Email = *row[1];
  u.EncryptedPassword = *row[2];
  if (row.size() == 4) {
    auto generation = ParseInt(row[3], "session_generation");
    if (!generation) return std::unexpected(generation.error());
    u.SessionGeneration = *generation;
  }
  return u;
}

}  // namespace tallyport::store::sqlstore
