#include "store/sqlstore/rows.h"

#include <charconv>

namespace tallyport::store::sqlstore {

base::Result<std::int64_t> ParseID(const std::optional<std::string>& text) {
  if (!text) return base::Fail("cannot scan NULL into id (int64)");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || end != text->data() + text->size()) {
    return base::Fail("cannot scan \"" + *text + "\" into id (int64)");
  }
  return id;
}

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

bool SplitAfter(const base::Error& e) { return !pg::ConnectionFailed(e); }

bool HasZeroByte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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

}  // namespace tallyport::store::sqlstore
