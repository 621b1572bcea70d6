// The forms in which a secret could leak into a log, written here on their
// own (not with roomcast's code) so that the tests that look for them check
// roomcast instead of repeating it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/uri_chars.h"

namespace roomcast::test {

// Every byte but the unreserved ones as %XX, upper-case hex unless lower.
inline std::string percentEncoded(std::string_view text, bool lower = false) {
  std::string out;
  for (char c : text) {
    char escape[4];
    std::snprintf(escape, sizeof escape, lower ? "%%%02x" : "%%%02X", static_cast<unsigned char>(c));
    out += uri::isUnreserved(c) ? std::string(1, c) : std::string(escape);
  }
  return out;
}

inline std::string base64(std::string_view text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size()) n |= static_cast<uint8_t>(text[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += i + 1 < text.size() ? alphabet[n >> 6 & 63] : '=';
    out += i + 2 < text.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// [104 105] for "hi", without the brackets: as a homeserver error's
// contents=[...] would list the bytes.
inline std::string decimalBytes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!out.empty()) out += ' ';
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
  return out;
}

// Every piece of the text of the given length: what a cut through it, or an
// escaped first byte, would leave showing.
inline std::vector<std::string> pieces(std::string_view text, size_t length) {
  std::vector<std::string> out;
  for (size_t at = 0; at + length <= text.size(); ++at) out.emplace_back(text.substr(at, length));
  return out;
}

}  // namespace roomcast::test
