// Addresses as both roads read them: host:port splitting and joining, IP
// literals and their canonical text, CIDR networks. Properties: round trips
// (joinHostPort then splitHostPort, ipText then parseIp); IP literals and
// CIDR networks, accepted or not and their bytes, and the compressed IPv6
// text against slow readings written here; network membership as a
// comparison of the leading bits.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "support/address.h"

using roomcast::fuzz::check;

namespace {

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
  const auto expected = roomcast::fuzz::ip(a);
  if (a.find(':') == std::string_view::npos) {
    check(ip.has_value() == expected.has_value(), "IPv4 text read otherwise than four decimal parts");
    if (ip) check(ip->isV4(), "an IPv4 text not held as IPv4");
  } else {
    check(ip.has_value() == expected.has_value(), "IPv6 text read otherwise than RFC 4291's groups");
  }
  if (ip) check(ip->bytes == *expected, "an IP address read as other bytes");
  if (ip) {
    const std::string text = roomcast::ipText(*ip);
    auto again = roomcast::parseIp(text);
    check(again && again->bytes == ip->bytes, "ipText does not read back as the address");
    if (!ip->isV4()) check(text == slowIpv6Text(*ip), "an IPv6 text not in its compressed form");
    if (ip->isV4())
      check(text == std::to_string(ip->bytes[12]) + "." + std::to_string(ip->bytes[13]) + "." +
                        std::to_string(ip->bytes[14]) + "." + std::to_string(ip->bytes[15]),
            "an IPv4 address not in dotted decimal");
  }

  const auto network = roomcast::parseCidr(a);
  const auto expectedNetwork = roomcast::fuzz::cidr(a);
  check(network.has_value() == expectedNetwork.has_value(), "a network read where CIDR has none, or missed");
  if (network) {
    check(network->base.bytes == expectedNetwork->base && network->prefix == expectedNetwork->prefix &&
              network->v4 == expectedNetwork->v4,
          "a network read as another base, prefix or family");
    check(network->prefix >= 0 && network->prefix <= (network->v4 ? 32 : 128), "a prefix out of range");
    if (auto other = roomcast::parseIp(b))
      check(network->contains(*other) == slowContains(*network, *other), "membership differs from the leading bits");
    check(network->contains(network->base), "a network without its own base");
  }
  return 0;
}
