// Connection strings: parsing and checking by libpq's rules, and the settings
// a pool connects with.
//
// Thread safety: the functions keep no state; ParseConnString reads the
// environment only through the lookup it is given and files only when a
// service is named.
#pragma once

#include <chrono>
#include <functional>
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

// What a connection is opened with.
struct ConnSettings {
  // Keyword/value pairs written in the string (non-empty values only), in the
  // string's order. libpq merges environment, service file, password file and
  // its defaults into these itself when it connects.
  std::vector<std::pair<std::string, std::string>> params;
  // Bound on one connection attempt; zero means none.
  std::chrono::seconds connect_timeout{0};
  // Host, user and database in effect, for failure texts when libpq cannot
  // name them.
  std::string host;
  std::string user;
  std::string database;
};

// Parses `conninfo` (URL or keyword/value form) and checks the values libpq's
// parser lets through, with settings merged from the service file and the
// environment as libpq will merge them. Errors read
// "cannot parse `MASKED`: REASON" or "cannot parse `MASKED`: REASON (CAUSE)".
base::Result<ConnSettings> ParseConnString(std::string_view conninfo, const EnvLookup& env);

}  // namespace tallyport::pg
