#include "tallyport/config.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "log/quote.h"
#include "model/bcrypt.h"

namespace tallyport {
namespace {

// The system's text for an errno value, starting in lower case
// ("no such file or directory").
std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

base::Result<std::string> ReadFile(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return base::Fail("open " + path + ": " + ErrnoText(EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail("open " + path + ": " + ErrnoText(errno));
  std::string data;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

bool IsBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A dotted key as text: parts that are not bare keys are quoted.
std::string JoinKey(std::span<const std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.push_back('.');
    if (!part.empty() && std::all_of(part.begin(), part.end(), IsBareKeyChar)) {
      out += part;
    } else {
      log::AppendQuoted(out, part);
    }
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Follows the key structure of a TOML document from its start, to name the
// last key read before a parse error. A key, table header or value that
// starts at or before `limit` is read whole; the scan stops before the next
// one, or at anything it does not expect (the parser's error lies there).
// The last key is the table header's path followed by the path of the key
// being defined, inline tables included ("a.b" for "a = { b = ...").
class LastKeyScanner {
 public:
  LastKeyScanner(std::string_view text, std::size_t limit) : s_(text), limit_(limit) {}

  std::string Run() {
    Document();
    return JoinKey(last_);
  }

 private:
  using Path = std::vector<std::string>;

  bool AtEnd() const { return pos_ >= s_.size(); }
  bool MayStart() const { return !AtEnd() && pos_ <= limit_; }
  bool At(char c) const { return !AtEnd() && s_[pos_] == c; }
  bool AtText(std::string_view t) const { return s_.substr(pos_).starts_with(t); }

  void SkipBlanks() {
    while (At(' ') || At('\t')) ++pos_;
  }
  void SkipComment() {
    if (At('#')) {
      while (!AtEnd() && !At('\n')) ++pos_;
    }
  }
  // Blanks, comments and line breaks.
  void SkipSpace() {
    while (true) {
      SkipBlanks();
      SkipComment();
      if (At('\n')) {
        ++pos_;
      } else if (AtText("\r\n")) {
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  void Document() {
    while (true) {
      SkipSpace();
      if (!MayStart()) return;
      if (At('[')) {
        if (!Header()) return;
      } else if (!KeyValue(context_)) {
        return;
      }
      SkipBlanks();
      SkipComment();
      if (AtText("\r\n")) ++pos_;
      if (!AtEnd() && !At('\n')) return;
    }
  }

  bool Header() {
    const bool array = AtText("[[");
    pos_ += array ? 2 : 1;
    SkipBlanks();
    Path path;
    if (!Key(path)) return false;
    if (!AtText(array ? "]]" : "]")) return false;
    pos_ += array ? 2 : 1;
    context_ = path;
    last_ = std::move(path);
    return true;
  }

  // key = value, with the key's path under `base`.
  bool KeyValue(const Path& base) {
    if (!MayStart()) return false;
    Path path = base;
    if (!Key(path)) return false;
    last_ = path;
    if (!At('=')) return false;
    ++pos_;
    SkipBlanks();
    if (!MayStart()) return false;
    return Value(path);
  }

  // A dotted key, its parts appended to `path`; stops after trailing blanks.
  bool Key(Path& path) {
    while (true) {
      std::string part;
      if (!SimpleKey(part)) return false;
      path.push_back(std::move(part));
      SkipBlanks();
      if (!At('.')) return true;
      ++pos_;
      SkipBlanks();
    }
  }

  bool SimpleKey(std::string& out) {
    if (At('"')) {
      ++pos_;
      return BasicStringBody(&out);
    }
    if (At('\'')) {
      ++pos_;
      const std::size_t end = s_.find_first_of("'\n", pos_);
      if (end == std::string_view::npos || s_[end] != '\'') return false;
      out.assign(s_.substr(pos_, end - pos_));
      pos_ = end + 1;
      return true;
    }
    const std::size_t start = pos_;
    while (!AtEnd() && IsBareKeyChar(s_[pos_])) ++pos_;
    out.assign(s_.substr(start, pos_ - start));
    return pos_ > start;
  }

  // The rest of a one-line basic string after its opening quote, unescaped
  // into `out` when given.
  bool BasicStringBody(std::string* out) {
    while (!AtEnd() && !At('\n')) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        if (out != nullptr) out->push_back(c);
        continue;
      }
      if (AtEnd()) return false;
      const char e = s_[pos_++];
      if (out == nullptr) continue;
      switch (e) {
        case 'b':
          out->push_back('\b');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          char32_t v = 0;
          std::size_t i = 0;
          for (; i < digits && !AtEnd() && std::isxdigit(static_cast<unsigned char>(s_[pos_]));
               ++i) {
            const char h = s_[pos_++];
            v = v * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          if (i != digits || v > 0x10FFFF) return false;
          AppendUtf8(*out, v);
          break;
        }
        default:
          out->push_back(e);  // a quote or a backslash
      }
    }
    return false;
  }

  // Skips past the closing `delim` (''' or """) of a multi-line string and
  // the up to two extra quotes that may end its content.
  bool MultiLineStringBody(std::string_view delim) {
    while (!AtEnd()) {
      if (delim[0] == '"' && At('\\')) {
        pos_ += 2;
        continue;
      }
      if (AtText(delim)) {
        pos_ += 3;
        for (int i = 0; i < 2 && At(delim[0]); ++i) ++pos_;
        return true;
      }
      ++pos_;
    }
    return false;
  }

  bool Value(const Path& path) {
    if (AtText("\"\"\"") || AtText("'''")) {
      const std::string_view delim = s_.substr(pos_, 3);
      pos_ += 3;
      return MultiLineStringBody(delim);
    }
    if (At('"')) {
      ++pos_;
      return BasicStringBody(nullptr);
    }
    if (At('\'')) {
      ++pos_;
      const std::size_t end = s_.find_first_of("'\n", pos_);
      if (end == std::string_view::npos || s_[end] != '\'') return false;
      pos_ = end + 1;
      return true;
    }
    if (At('[')) return Array(path);
    if (At('{')) return InlineTable(path);
    return Scalar();
  }

  bool Array(const Path& path) {
    ++pos_;
    while (true) {
      SkipSpace();
      if (At(']')) {
        ++pos_;
        return true;
      }
      if (!MayStart() || !Value(path)) return false;
      SkipSpace();
      if (At(',')) {
        ++pos_;
      } else if (At(']')) {
        ++pos_;
        return true;
      } else {
        return false;
      }
    }
  }

  bool InlineTable(const Path& path) {
    ++pos_;
    SkipBlanks();
    while (!At('}')) {
      if (!KeyValue(path)) return false;
      SkipBlanks();
      if (!At(',') && !At('}')) return false;
      if (At(',')) {
        ++pos_;
        SkipBlanks();
      }
    }
    if (!MayStart()) return false;  // the table is left only when its end is reached
    ++pos_;
    last_ = path;
    return true;
  }

  // A number, boolean or date/time: a run of the characters these are made
  // of, where a date may be followed by a space and a time.
  bool Scalar() {
    const std::size_t start = pos_;
    auto run = [this] {
      while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                          std::string_view("+-._:").find(s_[pos_]) != std::string_view::npos)) {
        ++pos_;
      }
    };
    run();
    if (pos_ - start == 10 && s_[start + 4] == '-' && At(' ') && pos_ + 1 < s_.size() &&
        std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
      ++pos_;
      run();
    }
    return pos_ > start;
  }

  std::string_view s_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  Path context_;
  Path last_;
};

// Byte offset of a 1-based line and column, the column counted in code points.
std::size_t OffsetOf(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t pos = 0;
  for (std::size_t l = 1; l < line; ++l) {
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return text.size();
    ++pos;
  }
  for (std::size_t c = 1; c < column && pos < text.size() && text[pos] != '\n'; ++c) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

std::string SyntaxErrorText(std::string_view text, const toml::parse_error& e) {
  const std::size_t line = e.source().begin.line;
  const std::string last_key =
      LastKeyScanner(text, OffsetOf(text, line, e.source().begin.column)).Run();
  std::string message(e.description());
  if (message.find("cannot redefine existing") != std::string::npos && !last_key.empty()) {
    message = "Key '" + last_key + "' has already been defined.";
  }
  std::string out = "toml: line " + std::to_string(line);
  if (!last_key.empty()) {
    out += " (last key ";
    log::AppendQuoted(out, last_key);
    out += ")";
  }
  return out + ": " + message;
}

std::string_view TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "int64";
    case toml::node_type::floating_point:
      return "float64";
    case toml::node_type::boolean:
      return "bool";
    case toml::node_type::date:
      return "local date";
    case toml::node_type::time:
      return "local time";
    case toml::node_type::date_time:
      return node.as_date_time()->get().offset.has_value() ? "datetime" : "local datetime";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::none:
      break;
  }
  return "none";
}

// True when `key` equals the ASCII `name` under simple case folding.
bool EqualFold(std::string_view key, std::string_view name) {
  static constexpr std::string_view kKelvin = "\u212A";  // folds with k
  static constexpr std::string_view kLongS = "\u017F";   // folds with s
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  for (char n : name) {
    if (i == key.size()) return false;
    const std::string_view rest = key.substr(i);
    if (lower(rest[0]) == lower(n)) {
      ++i;
    } else if (lower(n) == 'k' && rest.starts_with(kKelvin)) {
      i += kKelvin.size();
    } else if (lower(n) == 's' && rest.starts_with(kLongS)) {
      i += kLongS.size();
    } else {
      return false;
    }
  }
  return i == key.size();
}

const TomlBinding* FindBinding(std::string_view key, std::span<const TomlBinding> bindings) {
  for (const TomlBinding& b : bindings) {
    if (b.name == key) return &b;
  }
  for (const TomlBinding& b : bindings) {
    if (EqualFold(key, b.name)) return &b;
  }
  return nullptr;
}

base::Status Assign(const toml::key& key, const toml::node& node, const TomlBinding& binding) {
  std::string_view destination;
  if (auto* const* s = std::get_if<std::string*>(&binding.target)) {
    if (const auto* v = node.as_string()) {
      **s = v->get();
      return {};
    }
    destination = "string";
  } else if (auto* const* i = std::get_if<std::int64_t*>(&binding.target)) {
    if (const auto* v = node.as_integer()) {
      **i = v->get();
      return {};
    }
    destination = "integer";
  } else {
    bool* b = std::get<bool*>(binding.target);
    if (const auto* v = node.as_boolean()) {
      *b = v->get();
      return {};
    }
    destination = "bool";
  }
  std::string out = "toml: ";
  if (key.source().begin.line > 0) out += "line " + std::to_string(key.source().begin.line) + " ";
  out += "(last key ";
  const std::string part(key.str());
  log::AppendQuoted(out, JoinKey(std::span(&part, 1)));
  out += "): incompatible types: TOML value has type ";
  out += TypeName(node);
  out += "; destination has type ";
  out += destination;
  return base::Fail(std::move(out));
}

}  // namespace

Config NewConfig() { return Config{}; }

base::Status DecodeToml(std::string_view text, std::span<const TomlBinding> bindings) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.substr(0, 6).find('\0') != std::string_view::npos) {
    return base::Fail(
        "toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be "
        "UTF-8");
  }

  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::Fail(SyntaxErrorText(text, e));
  }

  // Apply keys in the order they appear in the file.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, node] : root) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position pa = a.first->source().begin, pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  for (const auto& [key, node] : entries) {
    const TomlBinding* binding = FindBinding(key->str(), bindings);
    if (binding == nullptr) continue;
    if (auto st = Assign(*key, *node, *binding); !st) return st;
  }
  return {};
}

base::Status DecodeConfigFile(const std::string& path, Config& cfg) {
  base::Result<std::string> text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  std::vector<TomlBinding> bindings;
  for (const ConfigKey& k : kConfigKeys) {
    bindings.push_back(
        {k.name,
         std::visit([&cfg](auto member) -> decltype(TomlBinding::target) { return &(cfg.*member); },
                    k.field)});
  }
  return DecodeToml(*text, bindings);
}

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] {
    std::string msg = "invalid duration ";
    log::AppendQuoted(msg, text);
    return base::Fail(std::move(msg));
  };
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return invalid();
  struct Unit {
    std::string_view name;
    std::int64_t nanos;
  };
  // Longer names first, so that "ms" is not read as "m" followed by "s".
  static constexpr Unit kUnits[] = {
      {"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000},      {"\xCE\xBCs", 1000},
      {"ms", 1000000}, {"s", 1000000000}, {"m", 60LL * 1000000000}, {"h", 3600LL * 1000000000}};
  constexpr __int128 kMax = INT64_MAX;
  __int128 total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    __int128 whole = 0;
    std::size_t i = 0;
    bool digits = false;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      whole = whole * 10 + (rest[i] - '0');
      if (whole > kMax) return invalid();
      digits = true;
    }
    __int128 frac = 0;
    __int128 scale = 1;
    if (i < rest.size() && rest[i] == '.') {
      for (++i; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        if (scale < 1000000000000000000LL) {  // digits beyond 18 are below a nanosecond
          frac = frac * 10 + (rest[i] - '0');
          scale *= 10;
        }
        digits = true;
      }
    }
    if (!digits) return invalid();
    rest.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (rest.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return invalid();
    rest.remove_prefix(unit->name.size());
    total += whole * unit->nanos + frac * unit->nanos / scale;
    if (total > kMax) return invalid();
  }
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// "KEY must lie between LO and HI, not VALUE" unless LO <= value <= HI.
base::Status CheckRange(std::string_view key, std::int64_t value, std::int64_t lo,
                        std::int64_t hi) {
  if (value >= lo && value <= hi) return {};
  return base::Fail(std::string(key) + " must lie between " + std::to_string(lo) + " and " +
                    std::to_string(hi) + ", not " + std::to_string(value));
}

}  // namespace

base::Result<ConfigDurations> CheckRanges(const Config& config) {
  const struct {
    std::string_view key;
    std::int64_t value, lo, hi;
  } ranges[] = {
      {"database_max_conns", config.DatabaseMaxConns, 0, 10000},
      {"io_threads", config.IOThreads, 0, 256},
      {"bcrypt_threads", config.BcryptThreads, 0, 256},
      {"bcrypt_cost", config.BcryptCost, model::kMinCost, model::kMaxCost},
  };
  for (const auto& r : ranges) {
    if (auto st = CheckRange(r.key, r.value, r.lo, r.hi); !st) return std::unexpected(st.error());
  }
  ConfigDurations out;
  if (!config.ShutdownGrace.empty()) {
    auto grace = ParseDuration(config.ShutdownGrace);
    if (!grace) return base::Fail("shutdown_grace: " + grace.error().Text());
    out.shutdown_grace = *grace;
  }
  auto timeout = ParseDuration(config.DatabaseTimeout);
  if (!timeout) return base::Fail("database_timeout: " + timeout.error().Text());
  out.database_timeout = *timeout;
  return out;
}

}  // namespace tallyport
