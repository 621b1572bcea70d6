#include "support/base64.h"

namespace roomcast {
namespace {

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    unsigned v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) {
      if (k <= n) out += kDigits[(v >> (18 - 6 * k)) & 63];
      else if (pad) out += '=';
    }
  }
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) { return encode(bytes, true); }

std::string base64Unpadded(std::string_view bytes) { return encode(bytes, false); }

std::optional<std::string> decodeBase64(std::string_view text, Base64Padding padding) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  const size_t pads = text.size() - end;
  const size_t tail = end % 4;  // characters of the last, short group
  if (tail == 1 || pads > 2) return std::nullopt;
  if (pads == 0) {
    if (padding == Base64Padding::required && tail != 0) return std::nullopt;
  } else {
    if (padding == Base64Padding::forbidden || tail == 0 || tail + pads != 4) return std::nullopt;
  }
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  unsigned v = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const int d = digitValue(text[i]);
    if (d < 0) return std::nullopt;
    v = (v << 6 | static_cast<unsigned>(d)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  // The bits of a short group past its last byte must be zero: otherwise
  // two texts would decode to the same bytes.
  if (bits > 0 && (v & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace roomcast
