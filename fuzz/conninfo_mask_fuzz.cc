// Fuzzes the password masking of connection strings. The input chooses a
// form and the text around a password, the marker kPassword, placed where a
// connection string carries one: a keyword/value "password" or "sslpassword"
// (bare, spaced, quoted), the user information of a URL, a URL query
// parameter, or after a query key of the input's choosing; or anywhere at
// all. Neither the masked text nor the error that parsing the string gives
// (the fatal line when it is unusable, libpq's quotes of it included) may
// show any four bytes of the marker
//  - whenever libpq, parsing the same string, takes the marker as (part of)
//    the password or the SSL key password; and
//  - when libpq cannot parse the string but the marker sits in one of the
//    password places above with nothing before it that could change how the
//    string is read (a quote, a backslash, a dangling "=").
// A string where the marker is no password (libpq reads it as another value)
// may show it. The host, user and database that a connection failure names
// (as the parsed settings' redactor shows them) may not show any four bytes
// of it either when libpq takes it as a password, or when it lies in a URL's
// password (from the first colon to the last "@" before the first "/"),
// whatever libpq makes of that.
#include <fuzzer/FuzzedDataProvider.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pg/conninfo.h"

namespace {

constexpr std::string_view kPassword = "Zq9PwMarker";

// True when libpq parses `conninfo` and the marker is in its password or
// sslpassword; `parsed` tells whether libpq parsed it at all.
bool LibpqSeesPassword(const std::string& conninfo, bool& parsed) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  PQfreemem(error);
  parsed = options != nullptr;
  if (options == nullptr) return false;
  bool seen = false;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::strcmp(o->keyword, "password") == 0 || std::strcmp(o->keyword, "sslpassword") == 0) {
      if (std::string_view(o->val).find(kPassword) != std::string_view::npos) seen = true;
    }
  }
  PQconninfoFree(options);
  return seen;
}

// `s` with every byte outside printable ASCII, and the backslash, as \xHH.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The first four bytes of `text` that are four bytes of the marker, or "".
std::string_view MarkerPiece(std::string_view text) {
  for (std::size_t i = 0; i + 4 <= kPassword.size(); ++i) {
    std::size_t at = text.find(kPassword.substr(i, 4));
    if (at != std::string_view::npos) return text.substr(at, 4);
  }
  return {};
}

// `s` with %XX escapes decoded, as libpq decodes URL values.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// `s` without backslashes, as libpq unescapes keyword/value values.
std::string Unescaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\\') out += c;
  }
  return out;
}

// A piece of fuzz text with every four bytes of the marker in it broken up,
// also those that only decoding its escapes would make, so that they show
// only where the target puts the marker.
std::string Piece(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(128);
  for (;;) {
    if (std::string_view piece = MarkerPiece(s); !piece.empty()) {
      s[static_cast<std::size_t>(piece.data() - s.data())] = '~';
    } else if (!MarkerPiece(Unescaped(s)).empty()) {
      std::replace(s.begin(), s.end(), '\\', '~');
    } else if (!MarkerPiece(PercentDecoded(s)).empty() ||
               !MarkerPiece(PercentDecoded(Unescaped(s))).empty()) {
      std::replace(s.begin(), s.end(), '%', '~');
    } else {
      return s;
    }
  }
}

// Whether the marker lies in the password of a URL-form string as a URL
// reads it: after the first colon of the authority, up to its last "@"
// before the first "/".
bool InUrlPassword(std::string_view conninfo) {
  std::size_t begin = 0;
  for (std::string_view scheme : {"postgres://", "postgresql://"}) {
    if (conninfo.starts_with(scheme)) begin = scheme.size();
  }
  if (begin == 0) return false;
  const std::size_t marker = conninfo.find(kPassword);
  const std::size_t at = conninfo.substr(0, conninfo.find('/', begin)).rfind('@');
  const std::size_t colon = conninfo.find(':', begin);
  return marker != std::string_view::npos && at != std::string_view::npos && at >= begin &&
         colon < marker && marker + kPassword.size() <= at;
}

bool Plain(std::string_view s) { return s.find_first_of("'\\") == std::string_view::npos; }

// Text that may come before a keyword without changing how it is read: no
// quote or backslash, and not ending in "=", which would make the keyword the
// previous key's value.
bool PlainBefore(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return Plain(s) && !s.ends_with('=');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int form = in.ConsumeIntegralInRange(0, 10);
  const std::string a = Piece(in);
  const std::string b = Piece(in);
  const std::string c = Piece(in);
  const std::string p(kPassword);

  std::string conninfo;
  // Whether the marker is in a password place when the string is read
  // without regard to quotes or escapes, given that the text before it is
  // plain (see the top comment).
  bool password_place = false;
  switch (form) {
    case 0:  // password=P
      conninfo = a + " password=" + p + " " + b;
      password_place = PlainBefore(a);
      break;
    case 1:  // password = P, with any white space around "="
      conninfo = a + " password \t=\n " + p + b;
      password_place = PlainBefore(a);
      break;
    case 2:  // password='...P...'
      conninfo = a + " password='" + b + p + c + "' host=h";
      password_place = PlainBefore(a) && Plain(b);
      break;
    case 3:  // sslpassword=P
      conninfo = a + " sslpassword=" + p + " " + b;
      password_place = PlainBefore(a);
      break;
    case 4:  // postgres://user:P@rest
      conninfo = "postgres://" + a + ":" + p + "@" + b;
      password_place = a.find_first_of("/?#@") == std::string::npos;
      break;
    case 5:  // postgresql://user:...P...@rest
      conninfo = "postgresql://" + a + ":" + b + p + c + "@host/db";
      password_place = (a + b + c).find_first_of("/?#@") == std::string::npos;
      break;
    case 6:  // URL query password=P
      conninfo = "postgres://" + a + "/db?" + b + "&password=" + p + "&" + c;
      password_place = a.find_first_of("/?#") == std::string::npos;
      break;
    case 7:  // URL query sslpassword=P
      conninfo = "postgres://host/" + a + "?sslpassword=" + p + c;
      password_place = a.find_first_of("?#") == std::string::npos;
      break;
    case 8:  // a URL query key of the input's choosing
      conninfo = "postgres://host/db?" + a + "=" + p + "&" + b;
      break;
    default:  // P anywhere: only libpq says whether it is a password
      conninfo = a + p + b;
      break;
  }

  const std::string masked = tallyport::pg::MaskPassword(conninfo);
  // No environment: only the string decides, and no service file is named
  // by it unless the input does.
  auto parsed_settings =
      tallyport::pg::ParseConnString(conninfo, [](const char*) -> const char* { return nullptr; });
  const std::string error = parsed_settings ? "" : parsed_settings.error().Text();
  // What a connection failure would name, each list element on its own too.
  std::string names;
  if (parsed_settings) {
    const tallyport::pg::Redactor& r = parsed_settings->redactor;
    for (const std::string& value :
         {parsed_settings->host, parsed_settings->user, parsed_settings->database}) {
      names += r.Shown(value) + " ";
      for (std::size_t from = 0; from <= value.size();) {
        const std::size_t comma = std::min(value.find(',', from), value.size());
        names += r.Shown(std::string_view(value).substr(from, comma - from)) + " ";
        from = comma + 1;
      }
    }
  }
  if (MarkerPiece(masked).empty() && MarkerPiece(error).empty() && MarkerPiece(names).empty()) {
    return 0;
  }

  bool parsed = false;
  const bool libpq_password = LibpqSeesPassword(conninfo, parsed);
  if (!MarkerPiece(names).empty() && (libpq_password || InUrlPassword(conninfo))) {
    std::fprintf(stderr, "form %d\nconninfo: %s\nnames:    %s\n", form, Printable(conninfo).c_str(),
                 Printable(names).c_str());
    TP_FUZZ_CHECK(!"part of the password shows in a host, user or database name");
  }
  if (MarkerPiece(masked).empty() && MarkerPiece(error).empty()) return 0;
  if (libpq_password || (!parsed && password_place)) {
    std::fprintf(stderr, "form %d, libpq %s\nconninfo: %s\nmasked:   %s\nerror:    %s\n", form,
                 parsed ? "parses it and reads the marker as a password" : "cannot parse it",
                 Printable(conninfo).c_str(), Printable(masked).c_str(), Printable(error).c_str());
    TP_FUZZ_CHECK(!"part of the password shows in the masked string or the parse error");
  }
  return 0;
}
