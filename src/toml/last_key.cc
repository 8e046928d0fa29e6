#include "toml/last_key.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/utf8.h"

namespace tallyport::toml {
namespace {

bool IsBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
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
    return KeyText(last_);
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
          base::AppendUtf8(*out, v);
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

}  // namespace

std::string KeyText(std::span<const std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.push_back('.');
    if (!part.empty() && std::all_of(part.begin(), part.end(), IsBareKeyChar)) {
      out += part;
    } else {
      base::AppendQuoted(out, part);
    }
  }
  return out;
}

std::string LastKeyBefore(std::string_view text, std::size_t offset) {
  return LastKeyScanner(text, offset).Run();
}

}  // namespace tallyport::toml
