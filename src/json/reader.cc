#include "json/reader.h"

#include <bitset>
#include <cstddef>
#include <optional>

#include "base/text.h"
#include "base/utf8.h"
#include "base/wipe.h"

namespace tallyport::json {
namespace {

constexpr std::string_view kEof = "EOF";
constexpr std::string_view kUnexpectedEof = "unexpected EOF";
constexpr std::string_view kDepthExceeded = "json: nesting depth exceeds 10000";
static_assert(kMaxDepth == 10000, "kDepthExceeded names the limit");

constexpr std::string_view kBeginValue = "looking for beginning of value";
constexpr std::string_view kBeginKey = "looking for beginning of object key string";
constexpr std::string_view kAfterKey = "after object key";
constexpr std::string_view kAfterPair = "after object key:value pair";
constexpr std::string_view kAfterElement = "after array element";
constexpr std::string_view kInString = "in string literal";
constexpr std::string_view kInEscape = "in string escape code";
constexpr std::string_view kInHexEscape = "in \\u hexadecimal character escape";
constexpr std::string_view kInNumber = "in numeric literal";
constexpr std::string_view kAfterPoint = "after decimal point in numeric literal";
constexpr std::string_view kInExponent = "in exponent of numeric literal";

constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";
constexpr std::string_view kNull = "null";

// True for the bytes a string may hold that need no closer look: ASCII from
// the space up, except '"' and '\\'.
constexpr auto kPlainStringByte =
    base::ByteTable([](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; });

// JSON's own whitespace: narrower than kAsciiSpace (no \v, no \f).
bool IsJsonWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the four hex digits at `p`, which the scanner has already checked.
char32_t Hex4(const unsigned char* p) {
  return static_cast<char32_t>(base::HexDigitValue(p[0]) << 12 | base::HexDigitValue(p[1]) << 8 |
                               base::HexDigitValue(p[2]) << 4 | base::HexDigitValue(p[3]));
}

// The offending byte of a syntax error, between single quotes.
std::string QuoteByte(unsigned char c) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string quoted = "'";
  switch (c) {
    case '\'':
      quoted += "\\'";
      break;
    case '\\':
      quoted += "\\\\";
      break;
    case '\a':
      quoted += "\\a";
      break;
    case '\b':
      quoted += "\\b";
      break;
    case '\f':
      quoted += "\\f";
      break;
    case '\n':
      quoted += "\\n";
      break;
    case '\r':
      quoted += "\\r";
      break;
    case '\t':
      quoted += "\\t";
      break;
    case '\v':
      quoted += "\\v";
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        quoted += static_cast<char>(c);
      } else {
        quoted += "\\x";
        quoted += kHexDigits[c >> 4];
        quoted += kHexDigits[c & 0xF];
      }
  }
  quoted += '\'';
  return quoted;
}

// Appends what the escape at `p` (its backslash) stands for; returns the
// first byte after it. ScanString has checked it is whole and well formed.
const unsigned char* DecodeEscape(const unsigned char* p, const unsigned char* end,
                                  std::string& out) {
  const unsigned char escape = p[1];
  p += 2;
  switch (escape) {
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      char32_t cp = Hex4(p);
      p += 4;
      if (cp >= 0xD800 && cp < 0xE000) {
        // Only a high surrogate directly followed by an escaped low one
        // makes a character; any other surrogate escape stands alone.
        char32_t low = 0;
        if (cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') low = Hex4(p + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        } else {
          cp = 0xFFFD;
        }
      }
      base::AppendUtf8(out, cp);
      break;
    }
    default:  // '"', '\\' and '/' stand for themselves
      out.push_back(static_cast<char>(escape));
  }
  return p;
}

// Decodes the body of a string literal that ScanString has accepted.
void DecodeString(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* const end = p + raw.size();
  while (p != end) {
    const auto* run = p;
    while (p != end && *p < 0x80 && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    if (*p < 0x80) {
      p = DecodeEscape(p, end, out);
      continue;
    }
    const std::size_t n =
        base::DecodeUtf8(std::string_view(reinterpret_cast<const char*>(p), end - p)).length;
    if (n == 0) {
      out.append(base::kReplacementChar);
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
}

const StringField* FindField(std::span<const StringField> fields, std::string_view name) {
  for (const StringField& field : fields) {
    if (field.name == name) return &field;
  }
  for (const StringField& field : fields) {
    if (base::EqualFold(name, field.name)) return &field;
  }
  return nullptr;
}

// The kinds of JSON value that can fail to fit where they stand.
enum class ValueKind { kString, kNumber, kObject, kArray, kBool };

std::string_view KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kString:
      return "string";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kObject:
      return "object";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kBool:
      return "bool";
  }
  return "value";
}

// The kind of the value whose first byte is `c`; nullopt for null and for a
// byte no value starts with.
std::optional<ValueKind> KindAt(unsigned char c) {
  switch (c) {
    case '{':
      return ValueKind::kObject;
    case '[':
      return ValueKind::kArray;
    case '"':
      return ValueKind::kString;
    case 't':
    case 'f':
      return ValueKind::kBool;
    default:
      if (c == '-' || base::IsAsciiDigit(c)) return ValueKind::kNumber;
      return std::nullopt;
  }
}

// One pass over the body. Every Scan/Skip/Read operation starts at the first
// byte of its token and returns false after recording its failure in error_.
class Decoder {
 public:
  explicit Decoder(std::string_view body)
      : p_(reinterpret_cast<const unsigned char*>(body.data())), end_(p_ + body.size()) {}

  base::Status Decode(bool truncated, std::string_view type_name,
                      std::span<const StringField> fields);

 private:
  struct Mismatch {
    ValueKind kind;
    const StringField* field;
  };

  void SkipSpace() {
    while (p_ != end_ && IsJsonWhitespace(*p_)) ++p_;
  }

  // Skips white space up to the next token, which the value still needs.
  bool NextToken() {
    SkipSpace();
    return p_ != end_ || UnexpectedEof();
  }

  bool UnexpectedEof() {
    error_ = kUnexpectedEof;
    return false;
  }

  bool SyntaxError(unsigned char c, std::string_view context) {
    error_ = "invalid character ";
    error_ += QuoteByte(c);
    error_ += ' ';
    error_ += context;
    return false;
  }

  // Scans a string literal, leaving its undecoded content in `raw`. `plain`
  // tells whether `raw` is already the decoded text (no escapes, all ASCII).
  bool ScanString(std::string_view& raw, bool& plain);
  bool SkipString() {
    std::string_view raw;
    bool plain;
    return ScanString(raw, plain);
  }
  // Scans a number. A number that is complete when the body ends is accepted;
  // whatever must follow it reports the end.
  bool ScanNumber();
  // Scans `word`, whose first letter is at p_.
  bool ScanLiteral(std::string_view word);
  // Skips a string, a number or a literal, whose first byte is at p_.
  bool SkipScalar();
  // Skips an object or array, nested inside `depth` open containers, without
  // recursion.
  bool SkipContainer(int depth);
  // Skips a member name, the colon and the space before the member's value.
  bool SkipKey();
  // Reads the top-level object into `fields`.
  bool ReadRecord(std::span<const StringField> fields);
  // Reads one member value into `field` (nullptr for an unknown member).
  bool ReadMember(const StringField* field);

  const unsigned char* p_;
  const unsigned char* const end_;
  std::string error_;
  std::optional<Mismatch> mismatch_;
};

bool Decoder::ScanString(std::string_view& raw, bool& plain) {
  const auto* const start = ++p_;
  plain = true;
  for (;;) {
    while (p_ != end_ && kPlainStringByte[*p_]) ++p_;
    if (p_ == end_) return UnexpectedEof();
    const unsigned char c = *p_;
    if (c == '"') {
      raw = std::string_view(reinterpret_cast<const char*>(start), p_ - start);
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      plain = false;
      ++p_;
      continue;
    }
    if (c != '\\') return SyntaxError(c, kInString);
    plain = false;
    if (++p_ == end_) return UnexpectedEof();
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_) return UnexpectedEof();
          if (base::HexDigitValue(*p_) < 0) return SyntaxError(*p_, kInHexEscape);
        }
        break;
      default:
        return SyntaxError(*p_, kInEscape);
    }
  }
}

bool Decoder::ScanNumber() {
  if (*p_ == '-') {
    if (++p_ == end_) return UnexpectedEof();
    if (!base::IsAsciiDigit(*p_)) return SyntaxError(*p_, kInNumber);
  }
  // A leading zero ends the integer part: "01" is the number 0 and then "1".
  if (*p_++ != '0') {
    while (p_ != end_ && base::IsAsciiDigit(*p_)) ++p_;
  }
  if (p_ == end_) return true;
  if (*p_ == '.') {
    if (++p_ == end_) return UnexpectedEof();
    if (!base::IsAsciiDigit(*p_)) return SyntaxError(*p_, kAfterPoint);
    while (p_ != end_ && base::IsAsciiDigit(*p_)) ++p_;
    if (p_ == end_) return true;
  }
  if (*p_ == 'e' || *p_ == 'E') {
    if (++p_ == end_) return UnexpectedEof();
    if (*p_ == '+' || *p_ == '-') {
      if (++p_ == end_) return UnexpectedEof();
    }
    if (!base::IsAsciiDigit(*p_)) return SyntaxError(*p_, kInExponent);
    while (p_ != end_ && base::IsAsciiDigit(*p_)) ++p_;
  }
  return true;
}

bool Decoder::ScanLiteral(std::string_view word) {
  ++p_;
  for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
    if (p_ == end_) return UnexpectedEof();
    if (*p_ != static_cast<unsigned char>(word[i])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return SyntaxError(*p_, context);
    }
  }
  return true;
}

bool Decoder::SkipKey() {
  if (*p_ != '"') return SyntaxError(*p_, kBeginKey);
  if (!SkipString() || !NextToken()) return false;
  if (*p_ != ':') return SyntaxError(*p_, kAfterKey);
  ++p_;
  return NextToken();
}

bool Decoder::SkipScalar() {
  const unsigned char c = *p_;
  switch (c) {
    case '"':
      return SkipString();
    case 't':
      return ScanLiteral(kTrue);
    case 'f':
      return ScanLiteral(kFalse);
    case 'n':
      return ScanLiteral(kNull);
    default:
      return c == '-' || base::IsAsciiDigit(c) ? ScanNumber() : SyntaxError(c, kBeginValue);
  }
}

bool Decoder::SkipContainer(int depth) {
  const int outer_depth = depth;
  std::bitset<kMaxDepth + 1> is_object;  // by depth, for the open containers
  for (;;) {
    // At the first byte of a value.
    const unsigned char c = *p_;
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) {
        error_ = kDepthExceeded;
        return false;
      }
      const bool object = c == '{';
      is_object[depth] = object;
      ++p_;
      if (!NextToken()) return false;
      if (*p_ != (object ? '}' : ']')) {
        if (object && !SkipKey()) return false;
        continue;
      }
      ++p_;
      --depth;
    } else if (!SkipScalar()) {
      return false;
    }
    // A value has ended: close the containers that end here, then go on to
    // the next value.
    for (;;) {
      if (depth == outer_depth) return true;
      if (!NextToken()) return false;
      const bool object = is_object[depth];
      if (*p_ == ',') {
        ++p_;
        if (!NextToken()) return false;
        if (object && !SkipKey()) return false;
        break;
      }
      if (*p_ != (object ? '}' : ']')) return SyntaxError(*p_, object ? kAfterPair : kAfterElement);
      ++p_;
      --depth;
    }
  }
}

bool Decoder::ReadMember(const StringField* field) {
  const unsigned char c = *p_;
  switch (c) {
    case '"': {
      std::string_view raw;
      bool plain;
      if (!ScanString(raw, plain)) return false;
      if (field != nullptr) {
        // A member given twice: the value it replaces may be a secret.
        if (!field->value->empty()) base::Wipe(*field->value);
        if (plain) {
          field->value->assign(raw);
        } else {
          DecodeString(raw, *field->value);
        }
      }
      return true;
    }
    case 'n':
      return ScanLiteral(kNull);
  }
  const std::optional<ValueKind> kind = KindAt(c);
  if (!kind) return SyntaxError(c, kBeginValue);
  if (field != nullptr && !mismatch_) mismatch_ = Mismatch{*kind, field};
  return c == '{' || c == '[' ? SkipContainer(1) : SkipScalar();
}

bool Decoder::ReadRecord(std::span<const StringField> fields) {
  ++p_;
  if (!NextToken()) return false;
  if (*p_ == '}') {
    ++p_;
    return true;
  }
  std::string name;  // a member name that needed decoding
  for (;;) {
    if (*p_ != '"') return SyntaxError(*p_, kBeginKey);
    std::string_view raw;
    bool plain;
    if (!ScanString(raw, plain)) return false;
    if (!plain) {
      DecodeString(raw, name);
      raw = name;
    }
    const StringField* field = FindField(fields, raw);
    if (!NextToken()) return false;
    if (*p_ != ':') return SyntaxError(*p_, kAfterKey);
    ++p_;
    if (!NextToken() || !ReadMember(field) || !NextToken()) return false;
    if (*p_ == ',') {
      ++p_;
      if (!NextToken()) return false;
      continue;
    }
    if (*p_ != '}') return SyntaxError(*p_, kAfterPair);
    ++p_;
    return true;
  }
}

base::Status Decoder::Decode(bool truncated, std::string_view type_name,
                             std::span<const StringField> fields) {
  SkipSpace();
  if (p_ == end_) return base::Fail(std::string(truncated ? kUnexpectedEof : kEof));
  const unsigned char c = *p_;
  if (c == '{') {
    if (!ReadRecord(fields)) return base::Fail(std::move(error_));
    if (!mismatch_) return {};
    std::string text = "json: cannot unmarshal ";
    text += KindName(mismatch_->kind);
    text += " into field ";
    text += type_name;
    text += '.';
    text += mismatch_->field->name;
    text += " of type string";
    return base::Fail(std::move(text));
  }
  const std::optional<ValueKind> kind = KindAt(c);  // none for null
  const bool ok = c == '[' ? SkipContainer(0) : SkipScalar();
  if (!ok) return base::Fail(std::move(error_));
  // Only a closing bracket completes a value by itself; a string, number or
  // literal is complete once a byte follows it or the body ends cleanly.
  if (c != '[' && p_ == end_ && truncated) return base::Fail(std::string(kUnexpectedEof));
  if (!kind) return {};
  std::string text = "json: cannot unmarshal ";
  text += KindName(*kind);
  text += " into value of type ";
  text += type_name;
  return base::Fail(std::move(text));
}

}  // namespace

base::Status DecodeRecord(std::string_view body, bool truncated, std::string_view type_name,
                          std::span<const StringField> fields) {
  return Decoder(body).Decode(truncated, type_name, fields);
}

}  // namespace tallyport::json
