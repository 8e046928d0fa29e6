// Connection strings: parsing and checking by libpq's rules, and the settings
// a pool connects with.
//
// Thread safety: the functions keep no state; ParseConnString reads the
// environment only through the lookup it is given and files only when a
// service is named.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tallyport::pg {

// Looks up an environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// The process environment, through getenv.
EnvLookup ProcessEnv();

// The connection string with every password replaced by a mask, for error
// texts: URL form has its password shown as "xxxxx"; other strings have each
// password value replaced ("password=xxxxx") and each ":...@" run replaced by
// ":xxxxxx@".
std::string MaskPassword(std::string_view conninfo);

// Hides what a connection string holds of its passwords in texts about it.
// The places that may hold a password are those MaskPassword hides in either
// of its readings: password values (quoted or not), the user information of
// a URL from its first colon to its last "@" before the first "/", URL query
// values of "password" and "sslpassword", and every run of a colon,
// characters other than colons and "@", and an "@".
//
// Thread safety: immutable after construction.
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(std::string_view conninfo);

  // The connection string as MaskPassword shows it.
  std::string Masked() const;

  // `value`, a setting in effect (host, user, database, port, ...), as a
  // text may name it: "xxxxx" when libpq reads it, or one of its
  // comma-separated elements, from a password place of the string (a URL
  // password holding an unescaped "@", whose rest libpq takes for the host);
  // otherwise unchanged, even when it shares bytes with a password (a user
  // name that the password begins with) or came from the environment.
  std::string Shown(std::string_view value) const;

  // libpq's text about a string it cannot parse, with the input it quotes
  // made safe: a quote of the whole string shows its masked form, and any
  // other quoted piece is shown as "xxxxx" when some place where it occurs in
  // the string overlaps a password place, or when it shares four bytes with
  // a password place (libpq quotes pieces it has decoded or put together). A
  // text of a form not known to quote the input has each quoted piece
  // treated so.
  std::string LibpqText(std::string_view text) const;

  // `text` with every occurrence of `value` replaced by "xxxxx" when Shown
  // would hide `value`; else `text` unchanged.
  std::string Hide(std::string text, std::string_view value) const;

 private:
  std::string Quoted(std::string_view piece) const;

  std::string conninfo_;
  std::vector<std::pair<std::size_t, std::size_t>> hidden_;  // [begin, end) in conninfo_
  // The values libpq reads out of password places (other than the
  // passwords), whole and split at commas.
  std::set<std::string, std::less<>> read_from_places_;
};

// libpq keywords that notice a vanished server and the values a pool
// connection gets for each that neither the string nor its service sets:
// after 15 s of silence a probe every 5 s, the connection given up after 3
// unanswered probes, and unacknowledged data given up after 30 s. libpq
// turns keepalives on by default but leaves their timing to the system
// (two hours before the first probe on Linux).
inline constexpr std::pair<std::string_view, std::string_view> kKeepaliveDefaults[] = {
    {"keepalives_idle", "15"},
    {"keepalives_interval", "5"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "30000"},
};

// What a connection is opened with.
struct ConnSettings {
  // Keyword/value pairs written in the string (non-empty values only), in the
  // string's order, then the keepalive settings of kKeepaliveDefaults that
  // neither the string nor its service sets. libpq merges environment,
  // service file, password file and its defaults into these itself when it
  // connects.
  std::vector<std::pair<std::string, std::string>> params;
  // Bound on one connection attempt; zero means none.
  std::chrono::seconds connect_timeout{0};
  // Host, user and database in effect, for failure texts when libpq cannot
  // name them.
  std::string host;
  std::string user;
  std::string database;
  // Keeps the string's passwords out of connection failure texts.
  Redactor redactor;
};

// Parses `conninfo` (URL or keyword/value form) and checks the values libpq's
// parser lets through, with settings merged from the service file and the
// environment as libpq will merge them. Errors read
// "cannot parse `MASKED`: REASON" or "cannot parse `MASKED`: REASON (CAUSE)";
// no part of a password shows in them (see Redactor). A named service is
// looked up in the file PGSERVICEFILE names, else in ~/.pg_service.conf when
// it exists, then in the system's service file; a PGSERVICEFILE that cannot
// be read, or no readable service file at all, gives the cause
// "failed to read service file: open PATH: REASON", and a service in none
// of the files read gives "unable to find service: NAME".
base::Result<ConnSettings> ParseConnString(std::string_view conninfo, const EnvLookup& env);

}  // namespace tallyport::pg
