// The compact JSON writer for request bodies, and the first-value reader for
// homeserver answers with its error texts.
#include "matrix/json.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/quote.h"
#include "support/uri_chars.h"

namespace roomcast {

// ---------------------------------------------------------------------------
// Writing

namespace {

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      size_t length;
      const int cp = decodeUtf8(text.substr(i), length);
      if (cp < 0) {
        out += "\\ufffd";
      } else if (cp == 0x2028) {
        out += "\\u2028";
      } else if (cp == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped so that a body pasted into HTML or a script stays inert.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (byte < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

std::string writeJsonObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, name);
    out.push_back(':');
    appendJsonString(out, value);
  }
  out += "}\n";
  return out;
}

std::string writeJsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  out.push_back('\n');
  return out;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using uri::isDigit;

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  return i;
}

// Length of the number at the front of text by the JSON grammar, taking as
// many bytes as the grammar allows; 0 when the grammar breaks before the
// number is whole ("-", "1.", "2e+").
size_t numberLength(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i < n && text[i] == '0') {
    ++i;
  } else if (i < n && isDigit(text[i])) {
    while (i < n && isDigit(text[i])) ++i;
  } else {
    return 0;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i == n || !isDigit(text[i])) return 0;
    while (i < n && isDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n || !isDigit(text[i])) return 0;
    while (i < n && isDigit(text[i])) ++i;
  }
  return i;
}

// The bytes of a body as handed to nlohmann, with two substitutions for what
// it refuses but other readers take, so that a homeserver's answer does not
// fail over a member nobody reads: a byte inside a string that is not part
// of valid UTF-8 becomes U+FFFD, and a number beyond the range of a double
// becomes 0 padded with spaces to the same length. Neither changes whether
// the text is well-formed. The string and number tracking here follows the
// lexer's own tokens up to its first error, after which nothing it reads
// matters any more.
class LenientSource {
 public:
  explicit LenientSource(std::string_view text) : text_(text) { load(); }

  bool atEnd() const { return piece_.empty(); }
  char current() const { return piece_[offset_]; }
  void advance() {
    if (++offset_ == piece_.size()) load();
  }
  // Raw bytes handed over before the piece now being read.
  size_t consumed() const { return next_ - pieceRaw_; }

 private:
  enum class Where { Outside, InString, InEscape };

  void load() {
    offset_ = 0;
    piece_ = {};
    pieceRaw_ = 0;
    if (next_ == text_.size()) return;
    const std::string_view rest = text_.substr(next_);
    const char c = rest[0];
    size_t take = 1;
    piece_ = rest.substr(0, 1);
    switch (where_) {
      case Where::Outside:
        if (c == '"') {
          where_ = Where::InString;
        } else if (c == '-' || isDigit(c)) {
          take = numberLength(rest);
          if (take == 0) {
            take = 1;
          } else {
            piece_ = rest.substr(0, take);
            // The reader refuses exactly the numbers that overflow a double.
            const std::string number(rest.substr(0, take));
            if (std::isinf(std::strtod(number.c_str(), nullptr))) {
              zero_.assign(take, ' ');
              zero_[0] = '0';
              piece_ = zero_;
            }
          }
        }
        break;
      case Where::InString:
        if (c == '"') {
          where_ = Where::Outside;
        } else if (c == '\\') {
          where_ = Where::InEscape;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
          const int cp = decodeUtf8(rest, take);
          piece_ = cp < 0 ? std::string_view("\xEF\xBF\xBD") : rest.substr(0, take);
        }
        break;
      case Where::InEscape:
        where_ = Where::InString;
        break;
    }
    next_ += take;
    pieceRaw_ = take;
  }

  std::string_view text_;
  size_t next_ = 0;
  std::string_view piece_;
  size_t offset_ = 0;
  size_t pieceRaw_ = 0;
  std::string zero_;
  Where where_ = Where::Outside;
};

// The input iterator nlohmann reads a LenientSource through; a default one
// is the end.
class LenientIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  LenientIterator() = default;
  explicit LenientIterator(LenientSource& source) : source_(&source) {}

  char operator*() const { return source_->current(); }
  LenientIterator& operator++() {
    source_->advance();
    return *this;
  }
  LenientIterator operator++(int) {
    LenientIterator before = *this;
    source_->advance();
    return before;
  }
  friend bool operator==(const LenientIterator& a, const LenientIterator& b) { return a.atEnd() == b.atEnd(); }

 private:
  bool atEnd() const { return source_ == nullptr || source_->atEnd(); }
  LenientSource* source_ = nullptr;
};

using Json = nlohmann::json;

enum class Kind { Null, Bool, Number, String, Array, Object };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Events of nlohmann's parser, of which only the kind of the top value and
// the wanted members of a top-level object are kept. No tree is built, so a
// deeply nested answer costs a counter rather than a deep structure.
class MemberCollector {
 public:
  MemberCollector(const std::string_view* names, size_t count) : names_(names), found_(count), integers_(count) {}
  // The members wanted are those of the object that is the top object's
  // member parent, not the top object's own.
  MemberCollector(std::string_view parent, const std::string_view* names, size_t count)
      : MemberCollector(names, count) {
    parent_ = parent;
  }

  // What the parse left.
  bool syntaxFailed = false;
  std::string nlohmannMessage;
  Kind topKind = Kind::Null;
  // The first member found with a value that is neither a text nor null.
  std::optional<std::pair<size_t, Kind>> wrongMember;

  const std::optional<std::string>& found(size_t index) const { return found_[index]; }
  // A member whose (last) value was an integer in the range of long long.
  const std::optional<long long>& integer(size_t index) const { return integers_[index]; }

  bool null() { return value(Kind::Null, nullptr); }
  bool boolean(bool) { return value(Kind::Bool, nullptr); }
  bool number_integer(Json::number_integer_t n) {
    keepInteger(n);
    return value(Kind::Number, nullptr);
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    if (n <= static_cast<Json::number_unsigned_t>(std::numeric_limits<long long>::max()))
      keepInteger(static_cast<long long>(n));
    return value(Kind::Number, nullptr);
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(Kind::Number, nullptr); }
  bool string(Json::string_t& text) { return value(Kind::String, &text); }
  bool binary(Json::binary_t&) { return true; }  // only binary formats have it
  bool start_object(std::size_t) {
    value(Kind::Object, nullptr);
    ++depth_;
    return true;
  }
  bool end_object() {
    if (depth_ == 2) inParent_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value(Kind::Array, nullptr);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(Json::string_t& name) {
    pending_ = -1;
    if (!parent_.empty() && depth_ == 1) {
      parentPending_ = name == parent_;
      return true;
    }
    if (depth_ != wantedDepth() || (!parent_.empty() && !inParent_)) return true;
    for (size_t i = 0; i < found_.size(); ++i) {
      if (names_[i] == name) pending_ = static_cast<int>(i);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    syntaxFailed = true;
    nlohmannMessage = error.what();
    return false;
  }

 private:
  size_t wantedDepth() const { return parent_.empty() ? 1 : 2; }

  bool value(Kind kind, Json::string_t* text) {
    if (depth_ == 1 && parentPending_) {
      parentPending_ = false;
      inParent_ = kind == Kind::Object;
    }
    if (depth_ == 0) {
      topKind = kind;
    } else if (depth_ == wantedDepth() && pending_ >= 0) {
      const auto index = static_cast<size_t>(pending_);
      pending_ = -1;
      // A repeated member: the last text wins, and null, as for an absent
      // member, leaves what an earlier one gave.
      if (kind == Kind::String) {
        found_[index] = std::move(*text);
      } else if (kind != Kind::Null && !wrongMember) {
        wrongMember.emplace(index, kind);
      }
    }
    return true;
  }

  void keepInteger(long long n) {
    if (depth_ == wantedDepth() && pending_ >= 0) integers_[static_cast<size_t>(pending_)] = n;
  }

  const std::string_view* names_;
  std::vector<std::optional<std::string>> found_;
  std::vector<std::optional<long long>> integers_;
  size_t depth_ = 0;
  int pending_ = -1;
  std::string_view parent_;
  bool parentPending_ = false;  // the last key at depth 1 was parent_
  bool inParent_ = false;       // inside parent_'s object
};

// Parses the first value of text (which begins with its first byte that is
// not whitespace) into collector; gives the raw bytes the value took.
size_t collect(std::string_view text, MemberCollector& collector) {
  // nlohmann skips a byte order mark at the very start of its input; here it
  // is a byte that cannot begin a value, as anywhere else.
  if (static_cast<unsigned char>(text[0]) == 0xEF) {
    collector.syntaxFailed = true;
    return 0;
  }
  LenientSource source(text);
  Json::sax_parse(LenientIterator(source), LenientIterator(), &collector, nlohmann::json::input_format_t::json,
                  /*strict=*/false);
  return source.consumed();
}

std::string characterText(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", byte);
  return buf;
}

using uri::isHexDigit;

// Names the first byte at which the first value of text stops being JSON,
// or "unexpected EOF" when text ends inside it. nlohmann tells only that and
// roughly where a text is wrong; this walk over the same bytes finds the
// exact byte and what was expected there. Its grammar is nlohmann's with the
// LenientSource substitutions, so the two agree on every text; it gives ""
// for a value it finds whole.
class SyntaxScanner {
 public:
  explicit SyntaxScanner(std::string_view text) : text_(text), n_(text.size()) {}

  // The walk over the first value; "" when it is whole.
  std::string describe() {
    std::vector<char> open;  // '{' or '[' per level
    Expect expect = Expect::Value;
    while (true) {
      i_ = skipSpace(text_, i_);
      if (i_ == n_) return kEof;
      const char c = text_[i_];
      std::string error;
      switch (expect) {
        case Expect::ValueOrClose:
          if (c == ']') {
            open.pop_back();
            ++i_;
            break;
          }
          [[fallthrough]];
        case Expect::Value:
          if (c == '{' || c == '[') {
            open.push_back(c);
            ++i_;
            expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
            continue;
          }
          if (c == '"') {
            error = string();
          } else if (c == '-' || isDigit(c)) {
            error = number();
          } else if (c == 't') {
            error = literal("true");
          } else if (c == 'f') {
            error = literal("false");
          } else if (c == 'n') {
            error = literal("null");
          } else {
            return invalid("looking for beginning of value");
          }
          break;
        case Expect::KeyOrClose:
          if (c == '}') {
            open.pop_back();
            ++i_;
            break;
          }
          [[fallthrough]];
        case Expect::Key:
          if (c != '"') return invalid("looking for beginning of object key string");
          if (error = string(); !error.empty()) return error;
          expect = Expect::Colon;
          continue;
        case Expect::Colon:
          if (c != ':') return invalid("after object key");
          ++i_;
          expect = Expect::Value;
          continue;
        case Expect::CommaOrClose:
          if (c == ',') {
            ++i_;
            expect = open.back() == '{' ? Expect::Key : Expect::Value;
            continue;
          }
          if (c != (open.back() == '{' ? '}' : ']')) {
            return invalid(open.back() == '{' ? "after object key:value pair" : "after array element");
          }
          open.pop_back();
          ++i_;
          break;
      }
      if (!error.empty()) return error;
      // A value is complete here.
      if (open.empty()) return "";
      expect = Expect::CommaOrClose;
    }
  }

 private:
  enum class Expect { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };
  static constexpr const char* kEof = "unexpected EOF";

  std::string invalid(const std::string& context) const {
    return "invalid character " + characterText(text_[i_]) + " " + context;
  }

  // Each scanner leaves i_ after its token, or gives the error text.
  std::string literal(std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      ++i_;
      if (i_ == n_) return kEof;
      if (text_[i_] != word[k]) return invalid("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
    }
    ++i_;
    return "";
  }

  std::string digits(const char* context) {
    if (i_ == n_) return kEof;
    if (!isDigit(text_[i_])) return invalid(context);
    while (i_ < n_ && isDigit(text_[i_])) ++i_;
    return "";
  }

  std::string number() {
    if (text_[i_] == '-') {
      ++i_;
      if (i_ == n_) return kEof;
      if (!isDigit(text_[i_])) return invalid("in numeric literal");
    }
    if (text_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < n_ && isDigit(text_[i_])) ++i_;
    }
    if (i_ < n_ && text_[i_] == '.') {
      ++i_;
      if (auto error = digits("after decimal point in numeric literal"); !error.empty()) return error;
    }
    if (i_ < n_ && (text_[i_] == 'e' || text_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
      if (auto error = digits("in exponent of numeric literal"); !error.empty()) return error;
    }
    return "";
  }

  // The four hex digits after \u; a surrogate is checked as its digits come,
  // as nlohmann refuses a surrogate escape that is not one half of a pair.
  std::string hex(bool wantLow, unsigned& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
      ++i_;
      if (i_ == n_) return kEof;
      const char c = text_[i_];
      if (!isHexDigit(c)) return invalid("in \\u hexadecimal character escape");
      value = value * 16 + static_cast<unsigned>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      if (k == 0 && wantLow && value != 0xD) return invalid("in \\u escape (expecting a low surrogate)");
      if (k == 1 && wantLow && value < 0xDC) return invalid("in \\u escape (expecting a low surrogate)");
      if (k == 1 && !wantLow && value >= 0xDC && value <= 0xDF) {
        return invalid("in \\u escape (a low surrogate without a high one)");
      }
    }
    return "";
  }

  std::string string() {
    for (++i_; i_ < n_; ++i_) {
      const char c = text_[i_];
      if (c == '"') {
        ++i_;
        return "";
      }
      if (static_cast<unsigned char>(c) < 0x20) return invalid("in string literal");
      if (c != '\\') continue;
      ++i_;
      if (i_ == n_) return kEof;
      const char e = text_[i_];
      if (e == 'u') {
        unsigned value;
        if (auto error = hex(false, value); !error.empty()) return error;
        if (value < 0xD800 || value > 0xDBFF) continue;
        ++i_;
        if (i_ == n_) return kEof;
        if (text_[i_] != '\\') return invalid("in string literal (expecting a low surrogate escape)");
        ++i_;
        if (i_ == n_) return kEof;
        if (text_[i_] != 'u') return invalid("in string escape code (expecting \\u for a low surrogate)");
        if (auto error = hex(true, value); !error.empty()) return error;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return invalid("in string escape code");
      }
    }
    return kEof;
  }

  std::string_view text_;
  size_t n_;
  size_t i_ = 0;
};

std::string describeSyntaxError(std::string_view text) { return SyntaxScanner(text).describe(); }

}  // namespace

Result<std::optional<std::string>> readReplyMember(std::string_view body, std::string_view member) {
  const std::string_view value = body.substr(skipSpace(body, 0));
  if (value.empty()) return fail("EOF");
  try {
    MemberCollector collector(&member, 1);
    collect(value, collector);
    if (collector.syntaxFailed) {
      std::string text = describeSyntaxError(value);
      // Only if the walk and nlohmann ever disagree.
      if (text.empty()) text = "unreadable JSON: " + collector.nlohmannMessage;
      return fail(text);
    }
    if (collector.topKind != Kind::Object && collector.topKind != Kind::Null) {
      return fail(std::string("cannot unmarshal ") + kindName(collector.topKind) + " into reply object");
    }
    if (collector.wrongMember) {
      return fail(std::string("cannot unmarshal ") + kindName(collector.wrongMember->second) + " into member \"" +
                  std::string(member) + "\" of type string");
    }
    return collector.found(0);
  } catch (const std::exception& e) {
    return fail(std::string("reading the reply: ") + e.what());
  }
}

std::optional<std::string> readInnerMember(std::string_view body, std::string_view parent, std::string_view member) {
  const size_t start = skipSpace(body, 0);
  if (start == body.size()) return std::nullopt;
  try {
    const std::string_view names[] = {member};
    MemberCollector collector(parent, names, 1);
    collect(body.substr(start), collector);
    if (collector.syntaxFailed || collector.topKind != Kind::Object) return std::nullopt;
    return collector.found(0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<MatrixErrorFields> readMatrixError(std::string_view body) {
  const size_t start = skipSpace(body, 0);
  if (start == body.size()) return std::nullopt;
  try {
    static constexpr std::string_view names[] = {"errcode", "error", "retry_after_ms"};
    MemberCollector collector(names, 3);
    const size_t end = start + collect(body.substr(start), collector);
    if (collector.syntaxFailed || collector.topKind != Kind::Object) return std::nullopt;
    if (skipSpace(body, end) != body.size()) return std::nullopt;
    const auto& errcode = collector.found(0);
    if (!errcode || errcode->empty()) return std::nullopt;
    MatrixErrorFields fields{*errcode, collector.found(1).value_or(""), collector.integer(2)};
    if (fields.retryAfterMs && *fields.retryAfterMs < 0) fields.retryAfterMs.reset();
    return fields;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool FirstValueScanner::feed(std::string_view chunk) {
  for (const char c : chunk) {
    switch (state_) {
      case State::Start:
        if (isJsonSpace(c)) break;
        if (c == '{' || c == '[') {
          state_ = State::Nested;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::String;
        } else if (c == '-' || isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
          state_ = State::Scalar;
        } else {
          // Cannot begin a value: the reader reports it from this byte.
          state_ = State::Done;
        }
        break;
      case State::Scalar:
        // The byte after a number or literal ends it; the byte itself is
        // not part of the value.
        if (!(isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '+' || c == '-' || c == '.')) {
          state_ = State::Done;
        }
        break;
      case State::String:
        if (c == '\\') state_ = State::StringEscape;
        if (c == '"') state_ = State::Done;
        break;
      case State::StringEscape:
        state_ = State::String;
        break;
      case State::Nested:
        if (c == '"') {
          state_ = State::NestedString;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::Done;
        }
        break;
      case State::NestedString:
        if (c == '\\') state_ = State::NestedEscape;
        if (c == '"') state_ = State::Nested;
        break;
      case State::NestedEscape:
        state_ = State::NestedString;
        break;
      case State::Done:
        return true;
    }
  }
  return complete();
}

}  // namespace roomcast
