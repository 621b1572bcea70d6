// Hex text for the tests' known answers.
#pragma once

#include <string>
#include <string_view>

namespace roomcast::e2ee {

// Takes two digits at a time, so "0aff" gives the bytes 10 and 255; an odd last digit is dropped.
inline std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

inline std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, or bytes from 0x80 up would index below zero.
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

}  // namespace roomcast::e2ee
