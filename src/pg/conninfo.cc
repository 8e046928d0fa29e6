#include "pg/conninfo.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/system_error.h"
#include "base/text.h"

namespace tallyport::pg {
namespace {

// Where Debian's libpq looks for the system-wide service file unless
// PGSYSCONFDIR says otherwise, and its default socket directory.
constexpr std::string_view kSysConfDir = "/etc/postgresql-common";
constexpr std::string_view kDefaultSocketDir = "/var/run/postgresql";

constexpr std::string_view kUrlPrefixes[] = {"postgresql://", "postgres://"};

bool IsUrlForm(std::string_view s) {
  for (std::string_view p : kUrlPrefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

std::size_t SchemeLength(std::string_view s) {
  for (std::string_view p : kUrlPrefixes) {
    if (s.starts_with(p)) return p.size();
  }
  return 0;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

std::string InDoubleQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A part of a connection string to hide, and what to show instead.
struct MaskSpan {
  std::size_t begin;
  std::size_t end;
  std::string replacement;
};

// Every run of a colon, then characters other than colons and "@", then "@".
void ColonRunSpans(std::string_view s, std::vector<MaskSpan>& spans) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != ':') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && s[j] != ':' && s[j] != '@') ++j;
    if (j < s.size() && s[j] == '@') {
      spans.push_back({i, j + 1, ":xxxxxx@"});
      i = j + 1;
    } else {
      i = j;
    }
  }
}

// Each "password = value" (also inside "sslpassword"), the value quoted or
// not. A quoted value ends at its closing quote, an unquoted one at white
// space; a backslash escapes the next character in both, as libpq reads them.
void PasswordValueSpans(std::string_view s, std::vector<MaskSpan>& spans) {
  constexpr std::string_view kKey = "password";
  std::size_t i = 0;
  while (i < s.size()) {
    if (!s.substr(i).starts_with(kKey)) {
      ++i;
      continue;
    }
    std::size_t j = i + kKey.size();
    while (j < s.size() && base::IsAsciiSpace(s[j])) ++j;
    if (j >= s.size() || s[j] != '=') {
      ++i;
      continue;
    }
    ++j;
    while (j < s.size() && base::IsAsciiSpace(s[j])) ++j;
    if (j < s.size() && s[j] == '\'') {
      ++j;
      while (j < s.size() && s[j] != '\'') j += (s[j] == '\\') ? 2 : 1;
      j = std::min(j + 1, s.size());
    } else {
      while (j < s.size() && !base::IsAsciiSpace(s[j])) j += (s[j] == '\\') ? 2 : 1;
      j = std::min(j, s.size());
    }
    spans.push_back({i, j, "password=xxxxx"});
    // The value may have swallowed another key that libpq reads on its own
    // (a quote inside an unquoted value, say): look inside it too.
    ++i;
  }
}

// Writes `s` with the spans replaced. Overlapping spans merge into one,
// shown as the replacement of the one that starts first, so that neither
// rule can uncover what the other hides.
std::string ApplySpans(std::string_view s, std::vector<MaskSpan> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const MaskSpan& a, const MaskSpan& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < spans.size();) {
    MaskSpan merged = spans[k++];
    while (k < spans.size() && spans[k].begin < merged.end) {
      merged.end = std::max(merged.end, spans[k].end);
      ++k;
    }
    out.append(s.substr(pos, merged.begin - pos));
    out.append(merged.replacement);
    pos = merged.end;
  }
  out.append(s.substr(pos));
  return out;
}

std::string MaskColonRuns(std::string_view s) {
  std::vector<MaskSpan> spans;
  ColonRunSpans(s, spans);
  return ApplySpans(s, std::move(spans));
}

// Undoes %XX escapes; malformed ones stay as written.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      auto hex = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
      };
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A URL-form string parses as a URL when it holds no control characters or
// spaces, only well-formed escapes ahead of its query, its user information (up to the last
// "@" ahead of any "/") holds only the characters a URL allows there, and
// each host of the authority is a name or a bracketed IP literal with an
// optional port of digits (see HostParses).
struct UrlParts {
  std::size_t auth_begin = 0;
  std::size_t auth_end = 0;
  std::size_t at = std::string_view::npos;  // the "@" ending user information
};

// User information ends at the last "@" before the first "/" ("?" does not
// end it). The client library stops at the first "@" instead, so a password
// with an unescaped "@" is read there as the start of the host; taking the
// last one hides all of such a password, as a URL parser reads it.
// The hosts end at the first "/" or "?" after the user information.
UrlParts SplitUrl(std::string_view s) {
  UrlParts p;
  p.auth_begin = SchemeLength(s);
  std::size_t slash = s.find('/', p.auth_begin);
  std::size_t at = s.substr(0, slash).rfind('@');
  std::size_t host_begin = p.auth_begin;
  if (at != std::string_view::npos && at >= p.auth_begin) {
    p.at = at;
    host_begin = at + 1;
  }
  p.auth_end = s.find_first_of("/?", host_begin);
  if (p.auth_end == std::string_view::npos) p.auth_end = s.size();
  return p;
}

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
  }
  return true;
}

bool IsUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// One host of a URL's list with its optional port: an IP literal in
// brackets (hexadecimal digits, colons and dots, then optionally "%25" and a
// zone), or a name of unreserved characters, sub-delimiters other than the
// comma, escapes and bytes beyond ASCII; then ":" and a port of digits, which
// may be empty.
bool HostParses(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = host.substr(1, close - 1);
    if (std::size_t zone = literal.find("%25"); zone != std::string_view::npos) {
      std::string_view name = literal.substr(zone + 3);
      if (name.empty()) return false;
      for (char c : name) {
        if (!IsUnreserved(c) && c != '%') return false;
      }
      literal = literal.substr(0, zone);
    }
    if (literal.empty() ||
        literal.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    std::size_t colon = host.find(':');
    for (char c : host.substr(0, colon)) {
      if (!IsUnreserved(c) && static_cast<unsigned char>(c) < 0x80 &&
          std::string_view("!$&'()*+;=%").find(c) == std::string_view::npos) {
        return false;
      }
    }
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool UrlParses(std::string_view s, const UrlParts& p) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  // Escapes are decoded as far as the path; a query is left as written.
  if (!ValidEscapes(s.substr(0, s.find_first_of("?#", p.auth_end)))) return false;
  std::size_t host_begin = p.auth_begin;
  if (p.at != std::string_view::npos) {
    std::string_view userinfo = s.substr(p.auth_begin, p.at - p.auth_begin);
    for (char c : userinfo) {
      if (!IsUnreserved(c) &&
          std::string_view("!$&'()*+,;=:%@").find(c) == std::string_view::npos) {
        return false;
      }
    }
    host_begin = p.at + 1;
  }
  for (std::string_view host : SplitCommas(s.substr(host_begin, p.auth_end - host_begin))) {
    if (!HostParses(host)) return false;
  }
  return true;
}

// Masks the values of the query parameters "password" and "sslpassword".
// Keys are compared after undoing percent-escapes, as the client library
// reads them, and "#" is an ordinary character there (no fragment).
std::string MaskUrlQuery(std::string_view query) {
  std::string out;
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t end = query.find('&', i);
    if (end == std::string_view::npos) end = query.size();
    std::string_view param = query.substr(i, end - i);
    std::size_t eq = param.find('=');
    std::string_view key = param.substr(0, eq);
    std::string decoded = PercentDecode(key);
    if (eq != std::string_view::npos && (decoded == "password" || decoded == "sslpassword")) {
      out.append(key);
      out += "=xxxxx";
    } else {
      out.append(param);
    }
    if (end == query.size()) break;
    out += '&';
    i = end + 1;
  }
  return out;
}

std::string MaskUrl(std::string_view s, const UrlParts& p) {
  std::string out(s.substr(0, p.auth_begin));
  std::size_t rest = p.auth_begin;
  if (p.at != std::string_view::npos) {
    std::string_view userinfo = s.substr(p.auth_begin, p.at - p.auth_begin);
    std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon));
      out += ":xxxxx";
    } else {
      out.append(userinfo);
    }
    out += '@';
    rest = p.at + 1;
  }
  // Whatever follows the user information is shown with colon runs masked
  // too, so that a password cut short by a "/" in it is not shown either.
  std::string tail(s.substr(rest));
  std::size_t q = tail.find('?');
  if (q != std::string::npos) {
    tail = tail.substr(0, q + 1) + MaskUrlQuery(std::string_view(tail).substr(q + 1));
  }
  out += MaskColonRuns(tail);
  return out;
}

// Every place of `conninfo` that may hold a password, in either reading of
// a URL-form string: as a URL, and by the keyword/value rules. In a URL the
// user information from its first colon to its "@" (a password may hold
// colons) and the values of query parameters whose decoded key is
// "password" or "sslpassword"; in any string, password values and colon runs,
// all found in the string as given.
std::vector<MaskSpan> PasswordPlaces(std::string_view conninfo) {
  std::vector<MaskSpan> spans;
  if (IsUrlForm(conninfo)) {
    UrlParts parts = SplitUrl(conninfo);
    if (parts.at != std::string_view::npos) {
      std::string_view userinfo = conninfo.substr(parts.auth_begin, parts.at - parts.auth_begin);
      std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        spans.push_back({parts.auth_begin + colon, parts.at + 1, ":xxxxxx@"});
      }
    }
    std::size_t q = conninfo.find('?', parts.at == std::string_view::npos ? 0 : parts.at);
    for (std::size_t i = q; i != std::string_view::npos && i < conninfo.size();) {
      std::size_t begin = i + 1;
      std::size_t end = conninfo.find('&', begin);
      if (end == std::string_view::npos) end = conninfo.size();
      std::string_view param = conninfo.substr(begin, end - begin);
      std::size_t eq = param.find('=');
      std::string key = PercentDecode(param.substr(0, eq));
      if (eq != std::string_view::npos && (key == "password" || key == "sslpassword")) {
        spans.push_back({begin, end, std::string(param.substr(0, eq)) + "=xxxxx"});
      }
      i = end;
    }
  }
  ColonRunSpans(conninfo, spans);
  PasswordValueSpans(conninfo, spans);
  return spans;
}

// A value libpq reads from a connection string: its keyword (decoded, in a
// URL's query), where its text lies in the string, and the value itself,
// unquoted and unescaped.
struct ReadValue {
  std::string key;
  std::size_t begin;
  std::size_t end;
  std::string value;
};

// The values of a keyword/value string as libpq reads them, up to where it
// would refuse the string.
std::vector<ReadValue> ReadKeywordValues(std::string_view s) {
  std::vector<ReadValue> out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n && base::IsAsciiSpace(s[i])) ++i;
    if (i >= n) return out;
    const std::size_t key_begin = i;
    while (i < n && s[i] != '=' && !base::IsAsciiSpace(s[i])) ++i;
    std::string key(s.substr(key_begin, i - key_begin));
    while (i < n && base::IsAsciiSpace(s[i])) ++i;
    if (i >= n || s[i] != '=') return out;
    ++i;
    while (i < n && base::IsAsciiSpace(s[i])) ++i;
    const std::size_t begin = i;
    const bool quoted = i < n && s[i] == '\'';
    if (quoted) ++i;
    std::string value;
    while (i < n && (quoted ? s[i] != '\'' : !base::IsAsciiSpace(s[i]))) {
      if (s[i] == '\\' && ++i >= n) break;
      value += s[i++];
    }
    if (quoted) {
      if (i >= n) return out;
      ++i;
    }
    out.push_back({std::move(key), begin, i, std::move(value)});
  }
}

// The values of a URL-form string as libpq reads them: user information up
// to the first "@" ahead of any "/" (user, then password after the first
// colon); hosts, each a bracketed address or a name up to ":", "/", "?" or
// ",", each with its port; the database after "/"; query parameters after
// "?". Each host and port is a value of its own here, though libpq joins
// them into one list.
std::vector<ReadValue> ReadUrlValues(std::string_view s) {
  std::vector<ReadValue> out;
  const std::size_t n = s.size();
  auto add = [&](std::string key, std::size_t begin, std::size_t end) {
    out.push_back({std::move(key), begin, end, PercentDecode(s.substr(begin, end - begin))});
  };
  auto until = [&](std::size_t from, std::string_view stops) {
    return std::min(s.find_first_of(stops, from), n);
  };
  std::size_t i = SchemeLength(s);
  if (std::size_t at = until(i, "@/"); at < n && s[at] == '@') {
    std::size_t colon = until(i, ":@");
    add("user", i, colon);
    if (colon < at) add("password", colon + 1, at);
    i = at + 1;
  }
  for (;;) {
    if (i < n && s[i] == '[') {
      std::size_t close = s.find(']', i);
      if (close == std::string_view::npos) return out;
      add("host", i + 1, close);
      i = close + 1;
    } else {
      std::size_t end = until(i, ":/?,");
      add("host", i, end);
      i = end;
    }
    if (i < n && s[i] == ':') {
      std::size_t end = until(i + 1, "/?,");
      add("port", i + 1, end);
      i = end;
    }
    if (i >= n || s[i] != ',') break;
    ++i;
  }
  if (i < n && s[i] == '/') {
    std::size_t end = until(i + 1, "?");
    add("dbname", i + 1, end);
    i = end;
  }
  while (i < n) {
    const std::size_t begin = i + 1;
    i = until(begin, "&");
    std::size_t eq = until(begin, "=&");
    if (eq >= i) continue;
    std::string key = PercentDecode(s.substr(begin, eq - begin));
    add(std::move(key), eq + 1, i);
  }
  return out;
}

constexpr std::string_view kHidden = "xxxxx";

// A form of libpq's parse errors that quotes the input: PREFIX, then (when
// AFTER is set) anything up to and including AFTER, then the quoted input,
// then SUFFIX.
struct QuotingForm {
  std::string_view prefix;
  std::string_view after;
  std::string_view suffix;
};

constexpr QuotingForm kQuotingForms[] = {
    {"end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"", "",
     "\""},
    {"IPv6 host address may not be empty in URI: \"", "", "\""},
    {"unexpected character \"", " in URI (expected \":\" or \"/\"): \"", "\""},
    {"extra key/value separator \"=\" in URI query parameter: \"", "", "\""},
    {"missing key/value separator \"=\" in URI query parameter: \"", "", "\""},
    {"invalid URI query parameter: \"", "", "\""},
    {"invalid percent-encoded token: \"", "", "\""},
    {"forbidden value %00 in percent-encoded value: \"", "", "\""},
    {"invalid URI propagated to internal parser routine: \"", "", "\""},
    {"missing \"=\" after \"", "", "\" in connection info string"},
    {"invalid connection option \"", "", "\""},
};

// A field of the current user's password-database entry, or "".
std::string PasswdField(char* passwd::*field) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
    return "";
  }
  return result->*field;
}

std::string HomeDirectory() { return PasswdField(&passwd::pw_dir); }

std::string OsUserName() { return PasswdField(&passwd::pw_name); }

// Every keyword libpq knows.
const std::set<std::string, std::less<>>& Keywords() {
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> out;
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse("", &err);
    if (err != nullptr) PQfreemem(err);
    if (opts == nullptr) return out;
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) out.insert(o->keyword);
    PQconninfoFree(opts);
    return out;
  }();
  return keywords;
}

using Settings = std::map<std::string, std::string, std::less<>>;

// What reading one service file found: whether the file could be opened
// (and why not), whether it holds the section, and the section's settings.
struct ServiceSection {
  enum class Found { kUnreadable, kLacksService, kHasService };
  Found found = Found::kUnreadable;
  std::string open_error;  // when kUnreadable
  Settings settings;       // when kHasService
};

// Reads the section `service` of the file at `path` the way libpq does. An
// error is a fault in a file that was read.
base::Result<ServiceSection> ReadServiceFile(const std::string& path, std::string_view service) {
  ServiceSection section;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!f) {
    section.open_error = "open " + path + ": " + base::ErrnoText(errno);
    return section;
  }
  bool found = false;
  char buf[1024];
  int line_no = 0;
  auto syntax = [&](std::string what) {
    return base::Fail("failed to read service file: " + what + " in service file " +
                      InDoubleQuotes(path) + ", line " + std::to_string(line_no));
  };
  while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
    ++line_no;
    std::string_view line(buf);
    if (line.size() >= sizeof buf - 1) return syntax("line too long");
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (found) {
        section.found = ServiceSection::Found::kHasService;
        return section;
      }
      found = line.substr(1).starts_with(service) && line.size() > service.size() + 1 &&
              line[service.size() + 1] == ']';
      continue;
    }
    if (!found) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return syntax("syntax error");
    std::string_view key = line.substr(0, eq);
    if (key == "service") return syntax("nested service entries not supported");
    if (!Keywords().contains(key)) return syntax("syntax error");
    section.settings.emplace(std::string(key), std::string(line.substr(eq + 1)));
  }
  if (std::ferror(f.get())) {
    return base::Fail("failed to read service file: read " + path + ": " + base::ErrnoText(errno));
  }
  section.found = found ? ServiceSection::Found::kHasService : ServiceSection::Found::kLacksService;
  return section;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Looks `service` up in the user's service file (PGSERVICEFILE, else
// ~/.pg_service.conf), then in the system's, as libpq does; the error is the
// cause of a failure.
base::Result<Settings> ReadService(std::string_view service, const EnvLookup& env) {
  using Found = ServiceSection::Found;
  std::string user_file;
  const char* named = env("PGSERVICEFILE");
  if (named != nullptr) {
    user_file = named;
  } else if (std::string home = HomeDirectory(); !home.empty()) {
    user_file = home + "/.pg_service.conf";
  }
  // The first file that could not be opened, for when none could.
  std::string open_error;
  bool read_one = false;
  if (!user_file.empty()) {
    auto got = ReadServiceFile(user_file, service);
    if (!got) return std::unexpected(got.error());
    if (got->found == Found::kHasService) return std::move(got->settings);
    // A file named outright must be readable; the default one may be absent.
    if (got->found == Found::kUnreadable && named != nullptr) {
      return base::Fail("failed to read service file: " + got->open_error);
    }
    open_error = got->open_error;
    read_one = got->found != Found::kUnreadable;
  }
  const char* sysconf_dir = env("PGSYSCONFDIR");
  std::string sys_file =
      std::string(sysconf_dir != nullptr ? std::string_view(sysconf_dir) : kSysConfDir) +
      "/pg_service.conf";
  if (FileExists(sys_file)) {
    auto got = ReadServiceFile(sys_file, service);
    if (!got) return std::unexpected(got.error());
    if (got->found == Found::kHasService) return std::move(got->settings);
    if (open_error.empty()) open_error = got->open_error;
    read_one = read_one || got->found != Found::kUnreadable;
  }
  if (!read_one && !open_error.empty()) {
    return base::Fail("failed to read service file: " + open_error);
  }
  return base::Fail("unable to find service: " + std::string(service));
}

// Why a connection string was refused: the reason, and its cause when there
// is one; ParseConnString makes the error text of them.
struct ParseFailure {
  std::string reason;
  std::string cause;
};

// The port list's check; `redactor` shows the value it quotes.
std::expected<void, ParseFailure> CheckPorts(std::string_view ports, std::size_t hosts,
                                             const Redactor& redactor) {
  std::vector<std::string_view> list = SplitCommas(ports);
  if (list.size() != 1 && list.size() != hosts) {
    return std::unexpected(
        ParseFailure{"invalid port", "could not match " + std::to_string(list.size()) +
                                         " port numbers to " + std::to_string(hosts) + " hosts"});
  }
  for (std::string_view port : list) {
    std::string_view p = base::TrimSpace(port);
    if (p.empty()) continue;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value < 1 || value > 65535) {
      return std::unexpected(ParseFailure{
          "invalid port", "invalid port number: " + InDoubleQuotes(redactor.Shown(port))});
    }
  }
  return {};
}

// The connect_timeout setting in seconds; `redactor` shows the value it
// quotes.
std::expected<std::chrono::seconds, ParseFailure> ParseConnectTimeout(std::string_view text,
                                                                      const Redactor& redactor) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return std::unexpected(
        ParseFailure{"invalid connect_timeout",
                     "invalid integer value " + InDoubleQuotes(redactor.Shown(text))});
  }
  if (value < 0)
    return std::unexpected(ParseFailure{"invalid connect_timeout", "negative timeout"});
  return std::chrono::seconds(value);
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

std::string CleanLibpqMessage(const char* msg) {
  std::string_view s = msg != nullptr ? msg : "";
  return std::string(base::TrimSpace(s));
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string MaskPassword(std::string_view conninfo) {
  if (IsUrlForm(conninfo)) {
    UrlParts parts = SplitUrl(conninfo);
    if (UrlParses(conninfo, parts)) return MaskUrl(conninfo, parts);
  }
  return ApplySpans(conninfo, PasswordPlaces(conninfo));
}

Redactor::Redactor(std::string_view conninfo) : conninfo_(conninfo) {
  for (const MaskSpan& span : PasswordPlaces(conninfo)) hidden_.emplace_back(span.begin, span.end);
  std::vector<ReadValue> values =
      IsUrlForm(conninfo) ? ReadUrlValues(conninfo) : ReadKeywordValues(conninfo);
  for (const ReadValue& v : values) {
    if (v.key == "password" || v.key == "sslpassword" || v.value.empty()) continue;
    const bool in_place = std::any_of(hidden_.begin(), hidden_.end(), [&](const auto& place) {
      return v.begin < place.second && place.first < v.end;
    });
    if (!in_place) continue;
    read_from_places_.insert(v.value);
    for (std::string_view element : SplitCommas(v.value)) {
      if (!element.empty()) read_from_places_.emplace(element);
    }
  }
}

std::string Redactor::Masked() const { return MaskPassword(conninfo_); }

std::string Redactor::Shown(std::string_view value) const {
  if (read_from_places_.contains(value)) return std::string(kHidden);
  for (std::string_view element : SplitCommas(value)) {
    if (read_from_places_.contains(element)) return std::string(kHidden);
  }
  return std::string(value);
}

std::string Redactor::Quoted(std::string_view piece) const {
  if (piece == conninfo_) return Masked();
  if (piece.empty()) return std::string(piece);
  for (std::size_t at = conninfo_.find(piece); at != std::string::npos;
       at = conninfo_.find(piece, at + 1)) {
    for (const auto& [begin, end] : hidden_) {
      if (at < end && begin < at + piece.size()) return std::string(kHidden);
    }
  }
  // libpq also quotes pieces it has decoded or put together: any four bytes
  // shared with a password place hide the piece.
  for (const auto& [begin, end] : hidden_) {
    const std::string_view place = std::string_view(conninfo_).substr(begin, end - begin);
    for (std::size_t i = 0; i + 4 <= piece.size(); ++i) {
      if (place.find(piece.substr(i, 4)) != std::string_view::npos) return std::string(kHidden);
    }
  }
  return std::string(piece);
}

std::string Redactor::LibpqText(std::string_view text) const {
  for (const QuotingForm& form : kQuotingForms) {
    if (!text.starts_with(form.prefix)) continue;
    std::size_t begin = form.prefix.size();
    if (!form.after.empty()) {
      std::size_t after = text.find(form.after, begin);
      if (after == std::string_view::npos) continue;
      begin = after + form.after.size();
    }
    if (text.size() < begin + form.suffix.size() || !text.ends_with(form.suffix)) continue;
    std::string_view piece = text.substr(begin, text.size() - begin - form.suffix.size());
    return std::string(text.substr(0, begin)) + Quoted(piece) + std::string(form.suffix);
  }
  // Any other text: each quoted piece on its own; an unpaired quote hides
  // the rest.
  std::string out;
  for (;;) {
    std::size_t open = text.find('"');
    if (open == std::string_view::npos) return out.append(text);
    out.append(text.substr(0, open + 1));
    std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return out.append(kHidden);
    out.append(Quoted(text.substr(open + 1, close - open - 1))).append("\"");
    text.remove_prefix(close + 1);
  }
}

std::string Redactor::Hide(std::string text, std::string_view value) const {
  if (value.empty() || Shown(value) == value) return text;
  for (std::size_t at = text.find(value); at != std::string::npos;
       at = text.find(value, at + kHidden.size())) {
    text.replace(at, value.size(), kHidden);
  }
  return text;
}

namespace {

// The settings the string itself gives, as libpq parses it; each also goes
// to `params`.
std::expected<Settings, ParseFailure> ReadGiven(
    std::string_view conninfo, const Redactor& redactor, const std::string& parse_reason,
    std::vector<std::pair<std::string, std::string>>& params) {
  if (conninfo.find('\0') != std::string_view::npos) {
    return std::unexpected(ParseFailure{parse_reason, "the string contains a zero byte"});
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(conninfo).c_str(), &err);
  if (opts == nullptr) {
    std::string cause =
        err != nullptr ? redactor.LibpqText(CleanLibpqMessage(err)) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return std::unexpected(ParseFailure{parse_reason, cause});
  }
  Settings given;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || o->val[0] == '\0') continue;
    params.emplace_back(o->keyword, o->val);
    given.emplace(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return given;
}

// Where a setting comes from, later ones first: the string, the service
// file's section, the environment.
struct Sources {
  const Settings& given;
  Settings service;
  const EnvLookup& env;

  std::optional<std::string> FromEnv(const char* name) const {
    const char* v = env(name);
    if (v == nullptr || v[0] == '\0') return std::nullopt;
    return std::string(v);
  }
  // The value libpq will use for `key`, or its variable `env_name`'s.
  std::optional<std::string> Effective(const char* key, const char* env_name) const {
    if (auto it = given.find(key); it != given.end()) return it->second;
    if (auto it = service.find(key); it != service.end() && !it->second.empty()) {
      return it->second;
    }
    return FromEnv(env_name);
  }
};

// The section of the service the string or PGSERVICE names; none without one.
std::expected<Settings, ParseFailure> ServiceSettings(const Sources& sources,
                                                      const Redactor& redactor) {
  std::optional<std::string> service;
  if (auto it = sources.given.find("service"); it != sources.given.end()) {
    service = it->second;
  } else {
    service = sources.FromEnv("PGSERVICE");
  }
  if (!service) return Settings{};
  auto read = ReadService(*service, sources.env);
  if (!read) {
    return std::unexpected(
        ParseFailure{"failed to read service", redactor.Hide(read.error().Text(), *service)});
  }
  return std::move(*read);
}

// Checks the values libpq does not (host and address counts, ports, the
// time-out, sslmode, target_session_attrs) and fills in `settings`' host,
// user, database and time-out.
std::expected<void, ParseFailure> CheckValues(const Sources& sources, const Redactor& redactor,
                                              const std::string& parse_reason,
                                              ConnSettings& settings) {
  std::optional<std::string> host = sources.Effective("host", "PGHOST");
  std::optional<std::string> hostaddr = sources.Effective("hostaddr", "PGHOSTADDR");
  std::size_t hosts = 1;
  if (hostaddr) {
    hosts = SplitCommas(*hostaddr).size();
    if (host && SplitCommas(*host).size() != hosts) {
      return std::unexpected(ParseFailure{
          parse_reason, "could not match " + std::to_string(SplitCommas(*host).size()) +
                            " host names to " + std::to_string(hosts) + " hostaddr values"});
    }
  } else if (host) {
    hosts = SplitCommas(*host).size();
  }
  if (auto port = sources.Effective("port", "PGPORT")) {
    if (auto ok = CheckPorts(*port, hosts, redactor); !ok) return ok;
  }
  if (auto timeout = sources.Effective("connect_timeout", "PGCONNECT_TIMEOUT")) {
    auto seconds = ParseConnectTimeout(*timeout, redactor);
    if (!seconds) return std::unexpected(seconds.error());
    settings.connect_timeout = *seconds;
  }
  if (auto mode = sources.Effective("sslmode", "PGSSLMODE")) {
    if (!OneOf(*mode, {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"})) {
      return std::unexpected(
          ParseFailure{"failed to configure TLS",
                       "invalid sslmode value: " + InDoubleQuotes(redactor.Shown(*mode))});
    }
  }
  if (auto attrs = sources.Effective("target_session_attrs", "PGTARGETSESSIONATTRS")) {
    if (!OneOf(*attrs,
               {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"})) {
      return std::unexpected(
          ParseFailure{"unknown target_session_attrs value: " + redactor.Shown(*attrs), ""});
    }
  }
  settings.host = host ? *host : hostaddr ? *hostaddr : std::string(kDefaultSocketDir);
  settings.user = sources.Effective("user", "PGUSER").value_or(OsUserName());
  settings.database = sources.Effective("dbname", "PGDATABASE").value_or(settings.user);
  return {};
}

}  // namespace

base::Result<ConnSettings> ParseConnString(std::string_view conninfo, const EnvLookup& env) {
  Redactor redactor(conninfo);
  auto fail = [&](const ParseFailure& f) {
    std::string text = "cannot parse `" + redactor.Masked() + "`: " + f.reason;
    if (!f.cause.empty()) text += " (" + f.cause + ")";
    return base::Fail(std::move(text));
  };
  const std::string parse_reason =
      IsUrlForm(conninfo) ? "failed to parse as URL" : "failed to parse as DSN";
  ConnSettings settings;
  auto given = ReadGiven(conninfo, redactor, parse_reason, settings.params);
  if (!given) return fail(given.error());
  Sources sources{*given, {}, env};
  auto service = ServiceSettings(sources, redactor);
  if (!service) return fail(service.error());
  sources.service = std::move(*service);
  for (const auto& [key, value] : kKeepaliveDefaults) {
    if (!sources.given.contains(key) && !sources.service.contains(key)) {
      settings.params.emplace_back(key, value);
    }
  }
  if (auto ok = CheckValues(sources, redactor, parse_reason, settings); !ok) {
    return fail(ok.error());
  }
  settings.redactor = std::move(redactor);
  return settings;
}

}  // namespace tallyport::pg
