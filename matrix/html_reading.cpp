// The HTML reading that the Markdown renderer and the plain-text fallback
// share: character references as HTML5 decodes them, and the scheme of a
// link target as a browser reads it.
#include "matrix/html_reading.h"

#include <algorithm>
#include <cstdint>

#include "support/ascii.h"
#include "support/quote.h"

namespace roomcast {

namespace {

#include "matrix/html_entities.inc"

// The characters of the longest name in the table that text (what follows
// an "&") starts with: its length, ";" included where it stands, or 0. A
// legacy name counts without its ";" only when legacy is set, as HTML reads
// text; a full name always needs it.
size_t matchNamedReference(std::string_view text, bool legacy, std::string& value) {
  if (text.empty()) return 0;
  // The names every HTML writer escapes with, without a walk through the
  // table (none of them is a prefix of a longer name).
  static constexpr std::string_view kEscapes[] = {"amp;&", "lt;<", "gt;>", "quot;\""};
  for (const std::string_view e : kEscapes) {
    const size_t semicolon = e.find(';');
    if (text.compare(0, semicolon + 1, e.substr(0, semicolon + 1)) == 0) {
      value = e.substr(semicolon + 1);
      return semicolon + 1;
    }
  }
  const auto* letter = std::find_if(std::begin(kEntityLetters), std::end(kEntityLetters),
                                    [&](const auto& l) { return l.letter == text[0]; });
  if (letter == std::end(kEntityLetters)) return 0;
  const size_t end = letter + 1 == std::end(kEntityLetters) ? sizeof kEntityText - 1 : letter[1].offset;
  char name[32];
  size_t best = 0;
  size_t matched = 0;  // how many leading letters of text the last name shares
  for (size_t i = letter->offset; i < end;) {
    const auto flags = static_cast<unsigned char>(kEntityText[i++]);
    const size_t shared = flags & 0x1F;
    size_t length = shared;
    while (i < end && isAsciiAlnum(kEntityText[i])) name[length++] = kEntityText[i++];
    const size_t valueStart = i;
    for (int cp = (flags & 0x40) ? 2 : 1; cp > 0; --cp) {
      const auto lead = static_cast<unsigned char>(kEntityText[i]);
      i += lead == 1 ? 2 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    }
    // Sharing more with the last name than that one shared with text, this
    // one sorts before text as the last one did, and is no prefix of it.
    if (shared > matched) continue;
    size_t k = shared;
    while (k < length && k < text.size() && name[k] == text[k]) ++k;
    matched = k;
    if (k < length) {
      if (k == text.size() || name[k] > text[k]) break;  // in byte order, no later name is a prefix of text
      continue;
    }
    const bool semicolon = text.size() > length && text[length] == ';';
    if (!semicolon && !(legacy && (flags & 0x20))) continue;
    if (length + semicolon <= best) continue;
    best = length + semicolon;
    value.clear();
    for (size_t v = valueStart; v < i; ++v)
      if (kEntityText[v] != 1) value += kEntityText[v];
  }
  return best;
}

// What HTML makes of the numbers of the C1 controls: the characters of
// windows-1252 that pages meant by them.
uint32_t numericReferenceCodepoint(uint32_t cp) {
  static constexpr uint16_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                       0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  return cp >= 0x80 && cp <= 0x9F ? kC1[cp - 0x80] : cp;
}

}  // namespace

size_t decodeReference(std::string_view text, std::string& out, bool inAttribute) {
  if (text.size() < 3 || text[0] != '&') return 0;
  if (text[1] == '#') {
    const bool hex = text[2] == 'x' || text[2] == 'X';
    size_t i = hex ? 3 : 2;
    const size_t start = i;
    uint32_t cp = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      uint32_t digit;
      if (isAsciiDigit(c)) digit = static_cast<uint32_t>(c - '0');
      else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
      else break;
      // Past the range every value reads as U+FFFD; stop the number growing.
      cp = std::min<uint32_t>(cp * (hex ? 16 : 10) + digit, 0x110000);
    }
    if (i == start) return 0;
    appendUtf8(out, numericReferenceCodepoint(cp));
    return i < text.size() && text[i] == ';' ? i + 1 : i;
  }
  std::string value;
  const size_t length = matchNamedReference(text.substr(1), true, value);
  if (length == 0) return 0;
  if (inAttribute && text[length] != ';' && length + 1 < text.size() &&
      (isAsciiAlnum(text[length + 1]) || text[length + 1] == '='))
    return 0;
  out += value;
  return length + 1;
}

std::string decodeText(std::string_view text, bool inAttribute) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      if (const size_t used = decodeReference(text.substr(i), out, inAttribute)) {
        i += used;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::optional<std::string> linkScheme(std::string_view target) {
  std::string t;
  for (const char c : target)
    if (c != '\t' && c != '\n' && c != '\r') t += c;
  size_t b = 0;
  while (b < t.size() && static_cast<unsigned char>(t[b]) <= 0x20) ++b;
  size_t i = b;
  if (i == t.size() || !isAsciiAlpha(t[i])) return std::nullopt;
  while (i < t.size() && (isAsciiAlnum(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  if (i == t.size() || t[i] != ':') return std::nullopt;
  return asciiLower(std::string_view(t).substr(b, i - b));
}

bool allowedLinkTarget(std::string_view decodedTarget) {
  const auto scheme = linkScheme(decodedTarget);
  if (!scheme) return true;
  static constexpr std::string_view allowed[] = {"http", "https", "ftp", "mailto", "magnet"};
  return std::find(std::begin(allowed), std::end(allowed), *scheme) != std::end(allowed);
}

}  // namespace roomcast
