// Small rules of text that several parsers share, kept once.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "support/uri_chars.h"

namespace roomcast {

// Without leading and trailing ASCII white space (" \t\n\v\f\r").
inline std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A port as an IRC server address writes it: a decimal integer with an
// optional sign and nothing else. Each caller checks its own range (the
// connection allows 0, a SOCKS5 destination does not); a value far out of
// range is held at 1000000, so that it stays out of every range without
// overflowing.
inline std::optional<long> parseSignedPort(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long value = 0;
  for (; i < text.size(); ++i) {
    if (!uri::isDigit(text[i])) return std::nullopt;
    value = std::min(value * 10 + (text[i] - '0'), 1000000L);
  }
  return negative ? -value : value;
}

// Decodes %XX escapes (and "+" as a space when plusIsSpace, as forms write
// it). False on a malformed escape, with bad set to it as written (at most
// 3 bytes) when given.
inline bool percentDecode(std::string_view text, std::string& out, bool plusIsSpace = false,
                          std::string* bad = nullptr) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int hi = i + 1 < text.size() ? uri::hexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? uri::hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (bad) *bad = std::string(text.substr(i, 3));
        return false;
      }
      result += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      result += ' ';
    } else {
      result += c;
    }
  }
  out = std::move(result);
  return true;
}

}  // namespace roomcast
