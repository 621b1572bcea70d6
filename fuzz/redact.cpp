// The log's redaction over texts that carry the run's secrets in the forms
// README promises to find, built piece by piece from the input: each
// character of a secret as it stands (any case), or escaped as JSON, as the
// log's \xNN, as an HTML reference (numeric, or the name of an ASCII
// punctuation mark), or percent-encoded up to four times over, with
// invisible characters (line breaks, NUL, terminal escape sequences, C1
// controls, zero-width and other format characters) between any two; or
// the base64 or base64url of the secret or of "Bearer <secret>" at any
// offset, across line breaks; an escape's or a terminal sequence's lead
// right before it; all among text of the input's own.
// Properties: what redact returns, read back through those forms or as it
// stands, holds no secret of 4 bytes or more, nor the part of a base64
// form that the secret's bytes alone decide; a text cut off does not end in the start of
// a secret; and a text of printable ASCII without escapes, which holds no
// secret and no base64 form of one, comes back unchanged. And the text with
// a secret, as an error's byte list in a log line, shows no secret's bytes.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "support/log.h"
#include "support/quote.h"

using roomcast::fuzz::check;

namespace {

// A token, a password with punctuation that starts with two hex digits (an
// escape's lead in front of it must not take them), and a channel key under 4 bytes,
// which is hidden only as a word of its own and so only its plain form is
// checked.
const std::string kSecrets[] = {"syt_Y2lib3Q_xQwErTy0123456789", "c0ffee:w/rd&co", "k3y"};

const std::string_view kHex = "0123456789abcdef";

struct Named {
  const char* name;
  char c;
};
// Names of ASCII punctuation that HTML defines, as README promises them.
constexpr Named kNames[] = {{"sol", '/'},   {"colon", ':'},  {"amp", '&'},    {"lowbar", '_'},
                            {"period", '.'}, {"comma", ','},  {"commat", '@'}, {"excl", '!'}};

// Invisible pieces a server may put inside a secret.
const std::string kInvisible[] = {"\x1b", "\n",         std::string(1, '\0'), "\x1b[31m", "\x1b]0;t\a", "\xe2\x80\x8b",
                                  "\xc2\xad",   "\xef\xbb\xbf",       "\xe2\x81\xa0", "\xf3\xa0\x81\x81",
                                  "\xc2\x85",   "\x7f",               "\\u200b",      "\r"};

std::string hex2(unsigned char c, bool upper) {
  std::string out{kHex[c >> 4], kHex[c & 0xF]};
  if (upper)
    for (char& d : out) d = static_cast<char>(d >= 'a' ? d - 32 : d);
  return out;
}

using Input = roomcast::fuzz::ByteReader;

// One character c of a secret in a form the input picks.
std::string encodeChar(char c, Input& in) {
  const uint8_t form = in.byte();
  const bool upper = form & 0x80;
  const auto u = static_cast<unsigned char>(c);
  switch (form % 8) {
    case 1: return "\\u00" + hex2(u, upper);
    case 2: return "\\x" + hex2(u, upper);
    case 3: return "&#" + std::to_string(u) + ";";
    case 4: return "&#x" + hex2(u, upper) + ";";
    case 5:
      for (const Named& n : kNames)
        if (n.c == c) return std::string("&") + n.name + ";";
      return std::string(1, c);
    case 6: {
      std::string out = "%" + hex2(u, upper);
      for (int k = (form >> 3) % 4; k > 0; --k) out.replace(0, 1, "%25");
      return out;
    }
    default:
      if (upper && c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 32));
      if (upper && c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c + 32));
      return std::string(1, c);
  }
}

std::string base64(std::string_view data, bool url) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  if (url)
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The characters of base64(before + data + ...) that data's bytes alone
// decide, before being the count of bytes in front of it.
std::string base64Core(std::string_view data, size_t before, bool url) {
  const std::string encoded = base64(std::string(before, 'x') + std::string(data), url);
  const size_t first = (before * 8 + 5) / 6;
  const size_t end = (before + data.size()) * 8 / 6;
  return end > first ? encoded.substr(first, end - first) : "";
}

int hexValue(char c) {
  const auto at = kHex.find(static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool hexRun(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (hexValue(text[i]) < 0) return false;
  return true;
}

uint32_t hexNumber(std::string_view text, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 16 + static_cast<uint32_t>(hexValue(text[i]));
  return v;
}

// The forms above undone, as README orders them: one pass over every kind
// of escape, then percent escapes again, up to four rounds in all.
std::string unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, 2) == "\\u" && hexRun(text, i + 2, 4)) {
      const uint32_t v = hexNumber(text, i + 2, 4);
      if (v < 0xD800 || v > 0xDFFF) {
        appendUtf8(out, v);
        i += 6;
        continue;
      }
    }
    if (text.substr(i, 2) == "\\x" && hexRun(text, i + 2, 2)) {
      out += static_cast<char>(hexNumber(text, i + 2, 2));
      i += 4;
      continue;
    }
    if (text[i] == '%' && hexRun(text, i + 1, 2)) {
      out += static_cast<char>(hexNumber(text, i + 1, 2));
      i += 3;
      continue;
    }
    // JSON's one-letter escapes: "\\u0073" is a backslash, then "u0073".
    if (text[i] == '\\' && i + 1 < text.size()) {
      static constexpr std::string_view kEscaped = "\"\\/nrtbfav";
      static constexpr std::string_view kMeant = "\"\\/\n\r\t\b\f\a\v";
      if (const size_t at = kEscaped.find(text[i + 1]); at != std::string_view::npos) {
        out += kMeant[at];
        i += 2;
        continue;
      }
    }
    if (text.substr(i, 3) == "&#x" || text.substr(i, 3) == "&#X") {
      size_t j = i + 3;
      while (j < text.size() && j < i + 11 && hexValue(text[j]) >= 0) ++j;
      // As HTML reads them, the ";" of a numeric one may be missing.
      if (j > i + 3) {
        const uint32_t v = hexNumber(text, i + 3, j - i - 3);
        if (v < 0x110000 && (v < 0xD800 || v > 0xDFFF)) {
          appendUtf8(out, v);
          i = j < text.size() && text[j] == ';' ? j + 1 : j;
          continue;
        }
      }
    }
    if (text.substr(i, 2) == "&#") {
      size_t j = i + 2;
      uint32_t v = 0;
      while (j < text.size() && j < i + 10 && text[j] >= '0' && text[j] <= '9') v = v * 10 + (text[j++] - '0');
      if (j > i + 2 && v < 0x110000 && (v < 0xD800 || v > 0xDFFF)) {
        appendUtf8(out, v);
        i = j < text.size() && text[j] == ';' ? j + 1 : j;
        continue;
      }
    }
    bool named = false;
    for (const Named& n : kNames) {
      const std::string ref = std::string("&") + n.name + ";";
      if (text.substr(i, ref.size()) == ref) {
        out += n.c;
        i += ref.size();
        named = true;
        break;
      }
    }
    if (named) continue;
    out += text[i++];
  }
  for (int round = 0; round < 3; ++round) {
    std::string again;
    for (size_t i = 0; i < out.size();) {
      if (out[i] == '%' && hexRun(out, i + 1, 2)) {
        again += static_cast<char>(hexNumber(out, i + 1, 2));
        i += 3;
      } else {
        again += out[i++];
      }
    }
    out.swap(again);
  }
  return out;
}

// Without the invisible pieces the generator writes, in ASCII lower case.
std::string bare(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool skipped = false;
    for (const std::string& piece : kInvisible) {
      if (piece == "\\u200b") continue;  // decoded by now
      if (text.substr(i, piece.size()) == piece) {
        i += piece.size();
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    if (c < 0x20 || c == 0x7F) continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\n' && c != '\r') out += c;
  return out;
}

// An error's body as the log writes it, the byte list of contents=[...],
// with a secret among the generated text: read back as bytes, what the log
// shows holds no secret of 4 bytes or more ("***" stands where it was).
void checkByteList(const std::string& text, uint8_t choice) {
  const std::string& secret = kSecrets[choice >> 1 & 1];
  const size_t at = text.empty() ? 0 : (choice >> 2) % (text.size() + 1);
  const std::string body = text.substr(0, at) + secret + text.substr(at);
  const std::string shown =
      roomcast::LineLog::clean("contents=" + roomcast::byteList(body) + " msg=PUT /x code=400 wrapped=");
  const size_t open = shown.find("contents=[");
  const size_t close = shown.find(']', open);
  check(open == 0 && close != std::string::npos, "the byte list lost its brackets");
  std::string bytes;
  for (size_t i = open + 10; i < close;) {
    size_t end = std::min(shown.find(' ', i), close);
    bytes += static_cast<char>(std::stoi(shown.substr(i, end - i)));
    i = end + 1;
  }
  check(bytes.find(secret) == std::string::npos, "a secret survives in a byte list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    for (const std::string& secret : kSecrets) roomcast::LineLog::hideSecret(secret);
    return true;
  }();
  (void)registered;
  if (size > 4096) return 0;
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  const bool cutOff = in.byte() & 1;
  std::string text;
  std::vector<std::string> cores;  // of the base64 forms written
  bool escapesOrSecrets = false;
  while (!in.data.empty()) {
    const uint8_t op = in.byte();
    if (op % 4 == 0) {  // text of the input's own
      const size_t wanted = in.byte() % 32;  // read before the size is
      const size_t n = std::min(wanted, in.data.size());
      text.append(in.data.substr(0, n));
      in.data.remove_prefix(n);
      continue;
    }
    escapesOrSecrets = true;
    const std::string& secret = kSecrets[(op >> 2) % 3];
    if (op % 4 == 3 && secret.size() >= 4) {  // base64
      const uint8_t how = in.byte();
      const size_t before = how % 3;
      const bool url = how & 4;
      const std::string data = (how & 8 ? "Bearer " : "") + secret;
      std::string encoded = base64(std::string(before, static_cast<char>(how)) + data + std::string(how >> 6, 'z'), url);
      cores.push_back(base64Core(data, before, url));
      // A break every so many characters, as a mail or a PEM block has.
      const size_t every = (how >> 4) % 4 == 0 ? 0 : 4 * ((how >> 4) % 4) + 12;
      for (size_t at = every; every && at < encoded.size(); at += every + 1) encoded.insert(at, "\n");
      text += encoded;
      continue;
    }
    // An escape's or a terminal sequence's lead right before it.
    static const char* const kLeads[] = {"", "", "%", "\\x", "&#", "&#x", "\x1b[", "\x1b", "\\u00"};
    if (secret.size() >= 4) text += kLeads[(op >> 4) % std::size(kLeads)];
    // Every character in one form, or each in its own.
    const uint8_t shared = in.byte();
    for (const char c : secret) {
      Input one{std::string_view(reinterpret_cast<const char*>(&shared), 1)};
      text += secret.size() < 4 ? std::string(1, c) : shared & 1 ? encodeChar(c, in) : encodeChar(c, one);
      const uint8_t gap = in.byte();
      if (secret.size() >= 4 && gap % 4 == 1) text += kInvisible[(gap >> 2) % std::size(kInvisible)];
    }
  }

  const std::string out = roomcast::LineLog::redact(text, cutOff);
  // Read decoded, and as written (an escape's lead in front of a secret
  // reads as an escape only to the first).
  const std::string seen = bare(unescaped(out)) + '\n' + bare(out);
  for (const std::string& secret : kSecrets) {
    if (secret.size() < 4) {
      // A short one as a word of its own: the generator writes it plain.
      continue;
    }
    check(seen.find(lower(secret)) == std::string::npos, "a secret in some form survives");
  }
  const std::string flat = withoutLineBreaks(out);
  for (const std::string& core : cores)
    check(core.size() < 6 || flat.find(core) == std::string::npos, "a secret's base64 survives");
  if (cutOff)
    for (const std::string& secret : kSecrets)
      for (size_t n = 1; n < secret.size() && n <= out.size(); ++n)
        check(out.substr(out.size() - n) != secret.substr(0, n) || secret.size() < 4,
              "a cut-off text ends in the start of a secret");

  checkByteList(text, data[0]);

  // Printable ASCII, no escapes, nothing of the secrets: nothing to hide.
  if (!escapesOrSecrets && !cutOff) {
    bool plain = true;
    for (const char c : text) plain = plain && c >= 0x20 && c < 0x7F && c != '%' && c != '\\' && c != '&';
    const std::string folded = lower(text);
    for (const std::string& secret : kSecrets) plain = plain && folded.find(lower(secret)) == std::string::npos;
    for (const std::string& secret : kSecrets)
      for (const std::string& data : {secret, "Bearer " + secret})
        for (size_t before = 0; before < 3; ++before)
          for (const bool url : {false, true}) {
            const std::string core = base64Core(data, before, url);
            plain = plain && (core.size() < 6 || text.find(core) == std::string::npos);
          }
    if (plain) check(out == text, "a text without a secret changed");
  }
  return 0;
}
