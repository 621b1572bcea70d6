// Slow readings the targets judge by, written here from the rules
// themselves. Nothing here may call into roomcast: a property whose
// reference shares a helper with the code under test holds whatever that
// helper gets wrong, since both sides get it wrong alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roomcast::fuzz {

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string lower(std::string_view text) {
  std::string out;
  for (const char c : text) out += lowerAscii(c);
  return out;
}

inline std::string upper(std::string_view text) {
  std::string out;
  for (const char c : text) out += upperAscii(c);
  return out;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%XX" as its byte; nothing when a "%" has no two hex digits behind it.
inline std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || hexDigit(text[i + 1]) < 0 || hexDigit(text[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
    i += 2;
  }
  return out;
}

// The bytes of the well-formed UTF-8 sequence at the front (the table of
// well-formed sequences in the Unicode standard, 3.9), or 1 for a byte that
// starts none.
inline size_t utf8Length(std::string_view text) {
  if (text.empty()) return 0;
  const auto at = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned b = at(0);
  const auto in = [](unsigned v, unsigned low, unsigned high) { return v >= low && v <= high; };
  if (b < 0x80) return 1;
  if (in(b, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 1;
  unsigned low = 0x80, high = 0xBF;
  size_t length = 0;
  if (b == 0xE0) low = 0xA0, length = 3;
  else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) length = 3;
  else if (b == 0xED) high = 0x9F, length = 3;
  else if (b == 0xF0) low = 0x90, length = 4;
  else if (in(b, 0xF1, 0xF3)) length = 4;
  else if (b == 0xF4) high = 0x8F, length = 4;
  else return 1;
  if (!in(at(1), low, high)) return 1;
  for (size_t i = 2; i < length; ++i)
    if (!in(at(i), 0x80, 0xBF)) return 1;
  return length;
}

inline bool wellFormedUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8Length(text.substr(i));
    if (length == 1 && static_cast<unsigned char>(text[i]) >= 0x80) return false;
    i += length;
  }
  return true;
}

inline std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// The bytes whose base64, padded or not, is exactly text, read bit by bit:
// nothing for any other text.
inline std::optional<std::string> base64Decoded(std::string_view text) {
  static constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bits;
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  for (size_t i = 0; i < end; ++i) {
    const size_t v = digits.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    for (int b = 5; b >= 0; --b) bits += (v >> b & 1) ? '1' : '0';
  }
  std::string out;
  for (size_t i = 0; i + 8 <= bits.size(); i += 8) {
    unsigned byte = 0;
    for (size_t b = 0; b < 8; ++b) byte = byte << 1 | (bits[i + b] == '1' ? 1u : 0u);
    out += static_cast<char>(byte);
  }
  std::string padded = base64(out);
  std::string unpadded = padded.substr(0, padded.find('='));
  if (text != padded && text != unpadded) return std::nullopt;
  return out;
}

// Dotted decimal: four parts of one to three digits, each at most 255,
// without a leading zero but in "0" itself.
inline std::optional<std::array<uint8_t, 4>> ipv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    const size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    int value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return out;
}

// An IP literal as 16 bytes, IPv4 in its IPv4-mapped form: dotted decimal,
// or RFC 4291's text of eight groups of one to four hex digits, one "::"
// standing for one or more zero groups, the last two groups perhaps
// written as dotted decimal. No zone, no brackets.
inline std::optional<std::array<uint8_t, 16>> ip(std::string_view text) {
  std::array<uint8_t, 16> out{};
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = ipv4(text);
    if (!v4) return std::nullopt;
    out[10] = out[11] = 0xff;
    for (int i = 0; i < 4; ++i) out[12 + i] = (*v4)[i];
    return out;
  }
  // The groups before and after the "::", each list read alone.
  const size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  const auto groups = [](std::string_view part, bool last, std::vector<uint16_t>& into) {
    if (part.empty()) return true;
    size_t start = 0;
    for (;;) {
      const size_t colon = part.find(':', start);
      const std::string_view group = part.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
        const auto v4 = ipv4(group);
        if (!v4) return false;
        into.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
        into.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
        return true;
      }
      if (group.empty() || group.size() > 4) return false;
      uint16_t value = 0;
      for (const char c : group) {
        if (hexDigit(c) < 0) return false;
        value = static_cast<uint16_t>(value << 4 | hexDigit(c));
      }
      into.push_back(value);
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  };
  std::vector<uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    if (!groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    if (!groups(text.substr(0, gap), false, head) || !groups(text.substr(gap + 2), true, tail)) return std::nullopt;
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  std::array<uint16_t, 8> all{};
  for (size_t i = 0; i < head.size(); ++i) all[i] = head[i];
  for (size_t i = 0; i < tail.size(); ++i) all[8 - tail.size() + i] = tail[i];
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(all[i] & 0xff);
  }
  return out;
}

// A CIDR network: an IP literal, "/" and a prefix of digits (leading zeros
// and all) no longer than the written family's, which is IPv4 for a text
// without ":"; the base masked to the prefix.
struct Network {
  std::array<uint8_t, 16> base;
  int prefix;
  bool v4;
};

inline std::optional<Network> cidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, slash);
  const std::string_view length = text.substr(slash + 1);
  const auto base = ip(address);
  if (!base || length.empty()) return std::nullopt;
  Network network{*base, 0, address.find(':') == std::string_view::npos};
  for (const char c : length) {
    if (c < '0' || c > '9') return std::nullopt;
    network.prefix = network.prefix * 10 + (c - '0');
    if (network.prefix > (network.v4 ? 32 : 128)) return std::nullopt;
  }
  for (int bit = network.v4 ? 96 + network.prefix : network.prefix; bit < 128; ++bit)
    network.base[bit / 8] = static_cast<uint8_t>(network.base[bit / 8] & ~(0x80 >> (bit % 8)));
  return network;
}

// A URL's host as written ("name", "[v6]", each with ":port" or not) as
// its name and its port: the port is all after the last ":" when that is
// digits or nothing, and brackets around the rest are dropped.
struct UrlHost {
  std::string name;
  std::string port;
};

inline UrlHost urlHost(std::string_view host) {
  UrlHost out{std::string(host), ""};
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view after = host.substr(colon + 1);
    bool digits = true;
    for (const char c : after) digits = digits && c >= '0' && c <= '9';
    if (digits) out = {std::string(host.substr(0, colon)), std::string(after)};
  }
  if (out.name.size() >= 2 && out.name.front() == '[' && out.name.back() == ']')
    out.name = out.name.substr(1, out.name.size() - 2);
  return out;
}

// Without the white space of C's isspace at either end.
inline std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (!text.empty() && kSpace.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && kSpace.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

}  // namespace roomcast::fuzz
