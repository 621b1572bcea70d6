// Quoted and byte-list forms of texts for error and log lines.
#include "support/quote.h"

#include <cstdio>

namespace roomcast {

// Converts between code points and UTF-8 bytes, and renders text so that it stays readable on one
// line. Both quoting functions run through appendEscaped, which takes one decodeUtf8 sequence at a
// time and either copies it or writes an escape. Nothing is shared between calls. The log's
// redaction relies on these forms: it undoes the escapes when looking for secrets, and it strips
// the brackets from byteList's result to search for the rest.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text must not be empty, since its first byte is read unchecked. Length is set to 1 before
// anything can fail, so a caller can step over a bad byte and carry on.
int decodeUtf8(std::string_view s, size_t& length) {
  length = 1;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int need;
  int cp;
  int min;
  // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so
  // neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() < static_cast<size_t>(need) + 1) return -1;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches longer overlong forms: E0 80 AF gives 0x2F, below 0x800, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  length = static_cast<size_t>(need) + 1;
  return cp;
}

namespace {

// Characters beyond ASCII that would not show as themselves in a log:
// controls, format characters, separators other than the plain space,
// private use and noncharacters. Unassigned code points are taken as
// printable; a full Unicode table is not worth its size here.
bool isPrintable(int cp) {
  if (cp <= 0x9F) return cp >= 0x20 && cp < 0x7F;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x600 && cp <= 0x605) return false;
  if (cp == 0x61C || cp == 0x6DD || cp == 0x70F) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Masking the lowest bit matches the last two code points of each plane, such as U+FFFE and
  // U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp == 0x110BD || (cp >= 0x1D173 && cp <= 0x1D17A)) return false;
  if (cp >= 0xE0000) return false;
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  // The longest form, "\U" with eight digits, takes 10 characters and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

namespace {

// The escapes of the quoted form; quoted also escapes '"' and '\\'.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (size_t i = 0; i < text.size();) {
    size_t len;
    const int cp = decodeUtf8(text.substr(i), len);
    if (cp < 0) {
      // The cast keeps a byte such as 0xFF from being sign-extended into "ffffffff".
      appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (quoted && (cp == '"' || cp == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(text.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) {
            appendHex(out, "\\x", static_cast<unsigned>(cp), 2);
          } else if (cp <= 0xFFFF) {
            appendHex(out, "\\u", static_cast<unsigned>(cp), 4);
          } else {
            appendHex(out, "\\U", static_cast<unsigned>(cp), 8);
          }
      }
    }
    i += len;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  appendEscaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view text) {
  bool plain = true;
  // Any non-ASCII byte takes the slower path, even if the text then comes out unchanged.
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7F) plain = false;
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  appendEscaped(out, text, false);
  return out;
}

std::string byteList(std::string_view bytes) {
  std::string out = "[";
  // A byte needs at most three digits and a space; the 2 covers the brackets.
  out.reserve(bytes.size() * 4 + 2);
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  out.push_back(']');
  return out;
}

}  // namespace roomcast
