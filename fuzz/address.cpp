// Addresses as both roads read them: host:port splitting and joining, IP
// literals and their canonical text, CIDR networks. Properties: round trips
// (joinHostPort then splitHostPort, ipText then parseIp), IPv4 acceptance
// and the compressed IPv6 text against slow readings written here, and
// network membership as a comparison of the leading bits.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "support/address.h"

using roomcast::fuzz::check;

namespace {

// Four parts of 1 to 3 digits, each at most 255, no leading zero but "0".
std::optional<std::array<uint8_t, 4>> slowIpv4(std::string_view text) {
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

// The compressed IPv6 text: eight groups in lower-case hex without leading
// zeros, the first longest run of two or more zero groups as "::".
std::string slowIpv6Text(const roomcast::IpAddress& ip) {
  int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1];
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8; ++i) {
    int length = 0;
    while (i + length < 8 && groups[i + length] == 0) ++length;
    if (length > bestLength) bestStart = i, bestLength = length;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(":")) out += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

bool slowContains(const roomcast::IpNetwork& network, const roomcast::IpAddress& ip) {
  if (network.v4 && !ip.isV4()) return false;
  const int from = network.v4 ? 96 : 0;
  for (int bit = from; bit < from + network.prefix; ++bit) {
    const int a = ip.bytes[bit / 8] >> (7 - bit % 8) & 1;
    const int b = network.base.bytes[bit / 8] >> (7 - bit % 8) & 1;
    if (a != b) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two texts, separated by the first line feed.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view a = input.substr(0, newline);
  const std::string_view b = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  if (auto split = roomcast::splitHostPort(a)) {
    auto again = roomcast::splitHostPort(roomcast::joinHostPort(split->host, split->port));
    check(again && again->host == split->host && again->port == split->port, "a split address joins otherwise");
  }
  // Any host and port without brackets (and a port without ':') come back.
  if (a.find_first_of("[]") == std::string_view::npos && b.find_first_of("[]:") == std::string_view::npos) {
    auto split = roomcast::splitHostPort(roomcast::joinHostPort(a, b));
    check(split && split->host == a && split->port == b, "a joined address splits otherwise");
  }

  const auto ip = roomcast::parseIp(a);
  if (a.find(':') == std::string_view::npos) {
    const auto v4 = slowIpv4(a);
    check(ip.has_value() == v4.has_value(), "IPv4 text read otherwise than four decimal parts");
    if (ip) {
      check(ip->isV4(), "an IPv4 text not held as IPv4");
      for (int i = 0; i < 4; ++i) check(ip->bytes[12 + i] == (*v4)[i], "an IPv4 part read wrong");
    }
  }
  if (ip) {
    const std::string text = roomcast::ipText(*ip);
    auto again = roomcast::parseIp(text);
    check(again && again->bytes == ip->bytes, "ipText does not read back as the address");
    if (!ip->isV4()) check(text == slowIpv6Text(*ip), "an IPv6 text not in its compressed form");
  }

  if (auto network = roomcast::parseCidr(a)) {
    check(network->prefix >= 0 && network->prefix <= (network->v4 ? 32 : 128), "a prefix out of range");
    if (auto other = roomcast::parseIp(b))
      check(network->contains(*other) == slowContains(*network, *other), "membership differs from the leading bits");
    check(network->contains(network->base), "a network without its own base");
  }
  return 0;
}
