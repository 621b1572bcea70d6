// Dated log lines, one write(2) each.
#include "support/log.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/ascii.h"
#include "support/quote.h"
#include "support/uri_chars.h"

namespace roomcast {

namespace {

// A secret as the log looks for it. One under 4 bytes is taken only where it
// stands as a whole word: a key "a" hidden inside every word would garble
// every line and tell the key all the same.
struct Secret {
  std::string text;
  bool wholeWord;
  // As it is compared with a text stripped of invisible characters:
  // without them itself, in lower case.
  std::string bare;
  // Its base64 forms: the part of the encoding that only its own bytes
  // decide, at each of the three offsets it can have in the encoded data,
  // alone and as the "Bearer" header value; with how many characters at
  // each end also carry some of its bits.
  struct Encoded {
    std::string core;
    size_t before;
    size_t after;
  };
  std::vector<Encoded> base64;
};

std::mutex& secretsLock() {
  static std::mutex lock;
  return lock;
}

std::vector<Secret>& secrets() {
  static std::vector<Secret> list;
  return list;
}

// The byte-list forms ("115 51 99"), of the secrets of 4 bytes or more.
std::vector<std::string>& byteLists() {
  static std::vector<std::string> lists;
  return lists;
}

bool isWordByte(char c) {
  return uri::isAlpha(c) || uri::isDigit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The value of digits hex digits at text[at], or -1.
long hexAt(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return -1;
  long value = 0;
  for (size_t i = at; i < at + digits; ++i) {
    const int digit = uri::hexValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// A peer's text with its escapes undone: JSON's (\uXXXX with surrogate
// pairs, \/ ...), the log's own (\xNN, \UNNNNNNNN) and percent escapes. A
// homeserver that writes the token's first letter as \u0073 still sends the
// token. Each decoded byte knows the span of the text it came from.
struct Decoded {
  std::string bytes;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
};

// The one-letter escapes, and the bytes they stand for.
constexpr std::string_view kEscaped = "\"\\/nrtbfav";
constexpr std::string_view kMeant = "\"\\/\n\r\t\b\f\a\v";

// HTML's names of the ASCII punctuation a secret may hold.
constexpr std::pair<std::string_view, char> kNamedReferences[] = {
    {"excl", '!'},   {"quot", '"'},   {"QUOT", '"'},   {"num", '#'},    {"dollar", '$'}, {"percnt", '%'},
    {"amp", '&'},    {"AMP", '&'},    {"apos", '\''},  {"lpar", '('},   {"rpar", ')'},   {"ast", '*'},
    {"midast", '*'}, {"plus", '+'},   {"comma", ','},  {"period", '.'}, {"sol", '/'},    {"colon", ':'},
    {"semi", ';'},   {"lt", '<'},     {"LT", '<'},     {"equals", '='}, {"gt", '>'},     {"GT", '>'},
    {"quest", '?'},  {"commat", '@'}, {"lsqb", '['},   {"lbrack", '['}, {"bsol", '\\'}, {"rsqb", ']'},
    {"rbrack", ']'}, {"Hat", '^'},    {"lowbar", '_'}, {"UnderBar", '_'}, {"grave", '`'}, {"lcub", '{'},
    {"lbrace", '{'}, {"verbar", '|'}, {"vert", '|'},   {"rcub", '}'},   {"rbrace", '}'},
};

// The length of an HTML character reference at text[at] ("&#115;",
// "&#x73;", "&sol;"; the ";" of a numeric one may be missing) and the code
// point it stands for, or 0.
size_t htmlReference(std::string_view text, size_t at, uint32_t& cp) {
  if (text.substr(at + 1, 1) == "#") {
    const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
    size_t i = at + (hex ? 3 : 2);
    uint32_t value = 0;
    const size_t first = i;
    for (; i < text.size() && i - first < 8; ++i) {
      const int digit = hex ? uri::hexValue(text[i]) : (uri::isDigit(text[i]) ? text[i] - '0' : -1);
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    if (i == first || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    cp = value;
    return i - at + (i < text.size() && text[i] == ';' ? 1 : 0);
  }
  const size_t semi = text.find(';', at + 1);
  if (semi == std::string_view::npos || semi - at > 10) return 0;
  const std::string_view name = text.substr(at + 1, semi - at - 1);
  for (const auto& [known, c] : kNamedReferences) {
    if (known == name) {
      cp = static_cast<unsigned char>(c);
      return semi - at + 1;
    }
  }
  return 0;
}

// A NUL too, which the quoted form would write as U+FFFD: a NUL inserted
// into a secret is the server's, and must read as the byte it is.
void appendCodePoint(std::string& bytes, uint32_t cp) {
  if (cp == 0) bytes += '\0';
  else appendUtf8(bytes, cp);
}

// Into d, whose buffers a caller keeps from one text to the next.
void decode(std::string_view text, Decoded& d) {
  d.bytes.clear();
  d.spans.clear();
  d.bytes.reserve(text.size());
  d.spans.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    std::string bytes;
    size_t length = 1;
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    long value;
    uint32_t cp;
    size_t reference;
    if (text[i] == '&' && (reference = htmlReference(text, i, cp)) > 0) {
      appendCodePoint(bytes, cp);
      length = reference;
    } else if (text[i] == '%' && (value = hexAt(text, i + 1, 2)) >= 0) {
      bytes += static_cast<char>(value);
      length = 3;
    } else if (text[i] == '\\' && next == 'x' && (value = hexAt(text, i + 2, 2)) >= 0) {
      bytes += static_cast<char>(value);
      length = 4;
    } else if (text[i] == '\\' && next == 'U' && (value = hexAt(text, i + 2, 8)) >= 0 && value <= 0x10FFFF &&
               (value < 0xD800 || value > 0xDFFF)) {
      appendCodePoint(bytes, static_cast<uint32_t>(value));
      length = 10;
    } else if (text[i] == '\\' && next == 'u' && (value = hexAt(text, i + 2, 4)) >= 0) {
      long low = -1;
      if (value >= 0xD800 && value <= 0xDBFF && text.substr(i + 6, 2) == "\\u") low = hexAt(text, i + 8, 4);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendCodePoint(bytes, static_cast<uint32_t>(0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00)));
        length = 12;
      } else if (value < 0xD800 || value > 0xDFFF) {
        appendCodePoint(bytes, static_cast<uint32_t>(value));
        length = 6;
      } else {
        bytes += text[i];
      }
    } else if (text[i] == '\\' && next != '\0' && kEscaped.find(next) != std::string_view::npos) {
      bytes += kMeant[kEscaped.find(next)];
      length = 2;
    } else {
      bytes += text[i];
    }
    for (char c : bytes) {
      d.bytes += c;
      d.spans.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(i + length));
    }
    i += length;
  }
}

bool hasPercentEscape(std::string_view text) {
  for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1))
    if (hexAt(text, at + 1, 2) >= 0) return true;
  return false;
}

// d with its percent escapes undone once more: "%252F" was "%2F" after the
// first round.
void decodePercentAgain(const Decoded& d, Decoded& out) {
  out.bytes.clear();
  out.spans.clear();
  out.bytes.reserve(d.bytes.size());
  out.spans.reserve(d.bytes.size());
  for (size_t i = 0; i < d.bytes.size();) {
    const long value = d.bytes[i] == '%' ? hexAt(d.bytes, i + 1, 2) : -1;
    if (value >= 0) {
      out.bytes += static_cast<char>(value);
      out.spans.emplace_back(d.spans[i].first, d.spans[i + 2].second);
      i += 3;
    } else {
      out.bytes += d.bytes[i];
      out.spans.push_back(d.spans[i]);
      ++i;
    }
  }
}

// Unicode's format characters (category Cf): invisible, and so free to
// insert into a secret.
bool isFormatCharacter(uint32_t cp) {
  static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [first, last] : kRanges)
    if (cp >= first && cp <= last) return true;
  return false;
}

// The length of the UTF-8 sequence at text[at] when it is a C1 control or a
// format character, else 0.
size_t invisibleCharacter(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  uint32_t cp = lead & (0x7F >> length);
  for (size_t i = at + 1; i < at + length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  return (cp >= 0x80 && cp <= 0x9F) || isFormatCharacter(cp) ? length : 0;
}

// The length of a terminal's escape sequence at text[at] (ESC, then a CSI's
// parameters and final byte, an OSC up to its end, or a two- or
// three-byte sequence), or 1 for an ESC that begins none.
size_t escapeSequence(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i < text.size() && text[i] == '[') {
    for (++i; i < text.size() && text[i] >= 0x20 && text[i] <= 0x3F; ++i) {
    }
    return i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E ? i + 1 - at : 1;
  }
  if (i < text.size() && text[i] == ']') {
    // Another ESC before the end aborts it, as a terminal does: its text
    // stays in view, so an unended OSC cannot swallow what follows.
    for (++i; i < text.size() && i - at < 512; ++i) {
      if (text[i] == '\a') return i + 1 - at;
      if (text[i] == '\x1b') return i + 1 < text.size() && text[i + 1] == '\\' ? i + 2 - at : 1;
    }
    return 1;
  }
  for (; i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F; ++i) {
  }
  return i < text.size() && text[i] >= 0x30 && text[i] <= 0x7E ? i + 1 - at : 1;
}

// d without what a reader does not see in it: control characters, terminal
// escape sequences, C1 controls and format characters (zero-width spaces,
// direction marks, the BOM, tags). Without sequences, an ESC goes alone, as
// any control character, and what follows it stays.
void visible(const Decoded& d, Decoded& out, bool sequences = true) {
  out.bytes.clear();
  out.spans.clear();
  out.bytes.reserve(d.bytes.size());
  out.spans.reserve(d.bytes.size());
  const std::string_view text = d.bytes;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t skip = 0;
    if (c == 0x1B && sequences) skip = escapeSequence(text, i);
    else if (c < 0x20 || c == 0x7F) skip = 1;
    else if (c >= 0x80) skip = invisibleCharacter(text, i);
    if (skip > 0) {
      i += skip;
      continue;
    }
    out.bytes += text[i];
    out.spans.push_back(d.spans[i]);
    ++i;
  }
}

std::string bareForm(std::string_view text) {
  Decoded d;
  d.bytes = text;
  d.spans.assign(text.size(), {0, 0});
  Decoded out;
  visible(d, out);
  return asciiLower(out.bytes);
}

// base64url writes "-" and "_" where base64 writes "+" and "/".
std::string urlAlphabet(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

// The base64 cores of data: with `offset` bytes of something else before
// it, the characters of the encoding that data alone decides.
Secret::Encoded base64Core(std::string_view data, size_t offset) {
  std::string input(offset, '\0');
  input += data;
  std::string encoded(4 * ((input.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(input.data()),
                                      static_cast<int>(input.size()));
  encoded.resize(static_cast<size_t>(std::max(written, 0)));
  // A character stands for 6 bits: those of the offset's bytes and those
  // after data are someone else's, and a character that mixes them with
  // data's own is only half of it.
  const size_t first = offset == 0 ? 0 : offset == 1 ? 2 : 3;
  const size_t rest = input.size() % 3;
  const size_t end = 4 * (input.size() / 3) + rest;
  if (end <= first || end > encoded.size()) return {"", 0, 0};
  return {encoded.substr(first, end - first), offset == 0 ? 0u : 1u, rest == 0 ? 0u : 1u};
}

using Spans = std::vector<std::pair<size_t, size_t>>;

// Where the secret stands in text, and, when the text is cut off, an end of
// it that begins the secret.
void find(std::string_view text, const Secret& secret, bool cutOff, Spans& found, bool bare = false) {
  const auto boundedBefore = [&](size_t at) { return !secret.wholeWord || at == 0 || !isWordByte(text[at - 1]); };
  const std::string_view s = bare ? secret.bare : secret.text;
  if (s.empty()) return;
  for (size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) {
    const size_t end = at + s.size();
    if (boundedBefore(at) && (!secret.wholeWord || end == text.size() || !isWordByte(text[end])))
      found.emplace_back(at, end);
  }
  if (!cutOff) return;
  for (size_t length = std::min(s.size() - 1, text.size()); length > 0; --length) {
    const size_t at = text.size() - length;
    if (text.substr(at) == s.substr(0, length) && boundedBefore(at)) {
      found.emplace_back(at, text.size());
      return;
    }
  }
}

// The length of the invisible character at text[at] other than an ESC: a
// control byte, a C1 control or a format character; 0 for any other.
size_t invisibleAt(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F) return 1;
  return c >= 0x80 ? invisibleCharacter(text, at) : 0;
}

// Whether bare (a secret in lower case, without invisible characters) goes
// on at text[at] from its character next, in any ASCII case, with
// invisible characters and terminal escape sequences between its
// characters; end is then where it ends. An ESC is tried both as the start
// of a sequence and alone, as a server may write one that takes the
// secret's next character for its final byte. Where a try has failed is
// kept in failed, so that a text of escapes costs at most its length times
// the secret's, and tries nest a few deep at most. A text cut off may end
// inside it.
bool secretFrom(std::string_view text, size_t at, std::string_view bare, size_t next, bool cutOff,
                std::unordered_set<uint64_t>& failed, int depth, size_t& end) {
  constexpr int kMaxDepth = 32;
  while (next < bare.size()) {
    if (next > 0) {
      while (at < text.size()) {
        if (text[at] == '\x1b') {
          const size_t sequence = escapeSequence(text, at);
          // The ESC alone can lead on only where the byte after it is the
          // secret's next; elsewhere the sequence is skipped whole.
          const bool alone = sequence == 1 || asciiLower(text[at + 1]) == bare[next];
          if (!alone) {
            at += sequence;
            continue;
          }
          const uint64_t state = static_cast<uint64_t>(at) << 32 | next;
          if (sequence > 1 && depth < kMaxDepth && !failed.count(state)) {
            if (secretFrom(text, at + sequence, bare, next, cutOff, failed, depth + 1, end)) return true;
            failed.insert(state);
          }
          ++at;
          continue;
        }
        const size_t skip = invisibleAt(text, at);
        if (skip == 0) break;
        at += skip;
      }
    }
    if (at == text.size()) {
      end = at;
      return cutOff && next > 0;
    }
    if (asciiLower(text[at]) != bare[next]) return false;
    ++at;
    ++next;
  }
  end = at;
  return true;
}

// Where secret stands in one view of a text (decoded, or as written) by
// secretFrom, as spans of the text.
void hideBareInView(const Decoded& seen, const Secret& secret, bool cutOff, Spans& found) {
  const std::string_view text = seen.bytes;
  const std::string_view bare = secret.bare;
  if (bare.empty()) return;
  std::unordered_set<uint64_t> failed;
  for (size_t at = 0; at < text.size(); ++at) {
    if (asciiLower(text[at]) != bare[0]) continue;
    size_t end;
    if (secretFrom(text, at, bare, 0, cutOff, failed, 0, end))
      found.emplace_back(seen.spans[at].first, seen.spans[end - 1].second);
  }
}

// Where the base64 forms of secret stand in one view of a text (invisible
// characters gone), as spans of the text.
void hideBase64InView(const Decoded& seen, const Secret& secret, Spans& found) {
  const auto fromSeen = [&](size_t from, size_t to) {
    found.emplace_back(seen.spans[from].first, seen.spans[to - 1].second);
  };
  const std::string& base64 = seen.bytes;
  for (const Secret::Encoded& encoded : secret.base64) {
    for (size_t at = base64.find(encoded.core); at != std::string::npos; at = base64.find(encoded.core, at + 1)) {
      const auto isBase64 = [&](size_t i) {
        const char c = base64[i];
        return uri::isAlpha(c) || uri::isDigit(c) || c == '+' || c == '/' || c == '-' || c == '_';
      };
      size_t from = at;
      size_t to = at + encoded.core.size();
      if (encoded.before > 0 && from > 0 && isBase64(from - 1)) --from;
      if (encoded.after > 0 && to < base64.size() && isBase64(to)) ++to;
      fromSeen(from, to);
    }
  }
}

}  // namespace

void LineLog::hideSecret(std::string_view secret) {
  std::string stripped;
  for (char c : secret)
    if (c != '\r' && c != '\n' && c != '\0') stripped += c;
  std::lock_guard<std::mutex> lock(secretsLock());
  // An IRC line drops the line breaks of what it carries: a peer echoes
  // that form back.
  for (const std::string& text : {std::string(secret), stripped}) {
    if (text.empty() || std::any_of(secrets().begin(), secrets().end(),
                                    [&](const Secret& known) { return known.text == text; }))
      continue;
    Secret added{text, text.size() < 4, bareForm(text), {}};
    // Under 6 characters a core could stand in any base64 text by chance.
    for (const std::string& data : {text, "Bearer " + text})
      for (size_t offset = 0; offset < 3 && text.size() >= 4; ++offset)
        if (Secret::Encoded encoded = base64Core(data, offset); encoded.core.size() >= 6) {
          Secret::Encoded url = encoded;
          url.core = urlAlphabet(url.core);
          if (url.core != encoded.core) added.base64.push_back(std::move(url));
          added.base64.push_back(std::move(encoded));
        }
    secrets().push_back(std::move(added));
    if (text.size() >= 4) {
      const std::string list = byteList(text);
      byteLists().push_back(list.substr(1, list.size() - 2));
    }
  }
}

std::string LineLog::redact(std::string_view text, bool cutOff) {
  Spans found;
  {
    std::lock_guard<std::mutex> lock(secretsLock());
    if (secrets().empty()) return std::string(text);
    // Kept from one call to the next: a 64 KiB answer would otherwise cost
    // fresh pages on every call.
    thread_local Decoded decoded;
    thread_local Decoded again;
    thread_local Decoded stripped;
    decode(text, decoded);
    // A server may encode it more than once; a few rounds are all that
    // a line of a log can hold anyway.
    for (int round = 0; round < 3 && hasPercentEscape(decoded.bytes); ++round) {
      decodePercentAgain(decoded, again);
      std::swap(decoded, again);
    }
    const bool hidesSome = std::any_of(decoded.bytes.begin(), decoded.bytes.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte == 0x7F || byte >= 0x80;
    });
    if (hidesSome) visible(decoded, stripped);
    // And as written, for an escape's lead in front of it ("%" before a
    // secret that starts with two hex digits, or before its base64), which
    // decoding would take with its first characters.
    thread_local Decoded written;
    thread_local Decoded writtenVisible;
    // An ESC too, whose sequence may take a base64 form's first character.
    const bool escaped =
        decoded.bytes.size() != text.size() || text.find_first_of("%\\&\x1b") != std::string_view::npos;
    if (escaped) {
      written.bytes.assign(text);
      written.spans.resize(text.size());
      for (size_t i = 0; i < text.size(); ++i) written.spans[i] = {static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)};
      visible(written, writtenVisible, /*sequences=*/false);
    }
    for (const Secret& secret : secrets()) {
      // The text as it stands, for a short secret that only a control
      // character keeps apart from the next word.
      find(text, secret, cutOff, found);
      if (secret.wholeWord) {
        // A short one is hidden only as it stands, decoded: "a\nb\nc" is
        // no key "abc" with line feeds in it.
        Spans inSeen;
        find(decoded.bytes, secret, cutOff, inSeen);
        for (const auto& [from, to] : inSeen) found.emplace_back(decoded.spans[from].first, decoded.spans[to - 1].second);
        continue;
      }
      hideBareInView(decoded, secret, cutOff, found);
      hideBase64InView(hidesSome ? stripped : decoded, secret, found);
      if (escaped) {
        hideBareInView(written, secret, cutOff, found);
        hideBase64InView(writtenVisible, secret, found);
      }
    }
  }
  if (found.empty()) return std::string(text);
  std::sort(found.begin(), found.end());
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < found.size();) {
    size_t end = found[i].second;
    const size_t start = found[i].first;
    for (++i; i < found.size() && found[i].first <= end; ++i) end = std::max(end, found[i].second);
    out.append(text.substr(done, start - done));
    out += "***";
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

namespace {

// A byte list's form matches only whole numbers of it.
void hideInByteLists(std::string& text, const std::string& list) {
  for (size_t at = text.find(list); at != std::string::npos; at = text.find(list, at)) {
    const size_t end = at + list.size();
    if ((at > 0 && text[at - 1] != '[' && text[at - 1] != ' ') ||
        (end < text.size() && text[end] != ']' && text[end] != ' ')) {
      ++at;
      continue;
    }
    text.replace(at, list.size(), "42 42 42");
    at += 8;
  }
}

}  // namespace

std::string LineLog::clean(std::string_view text) {
  const bool ended = !text.empty() && text.back() == '\n';
  std::string out = redact(ended ? text.substr(0, text.size() - 1) : text);
  {
    std::lock_guard<std::mutex> lock(secretsLock());
    for (const std::string& list : byteLists()) hideInByteLists(out, list);
  }
  out = escapeControls(out);
  if (ended) out.push_back('\n');
  return out;
}

std::string LineLog::header(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string LineLog::format(std::time_t when, std::string_view text) {
  std::string out = header(when);
  out.append(clean(text));
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

void LineLog::line(std::string_view text) {
  const std::string out = format(std::time(nullptr), text);
  std::lock_guard<std::mutex> lock(mutex_);
  // A single write for any line a pipe takes whole; the loop only matters
  // for lines beyond the pipe buffer, which the lock keeps together here.
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken log
    }
    done += static_cast<size_t>(n);
  }
}

LineLog& runLog() {
  static LineLog log(STDERR_FILENO);
  return log;
}

LineLog& connectionLog() {
  static LineLog log(STDOUT_FILENO);
  return log;
}

}  // namespace roomcast
