// Host and port texts and IP literals, as the IRC dialling needs them:
// splitting a TCP address, recognising IP literals and printing them in
// their canonical form, and IP networks for bypass lists.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace roomcast {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // the text after the last ':' (may be empty or not numeric)
};

// Splits "host:port", "[v6]:port" or ":port" as a TCP address is split.
// Errors name the address: "missing port in address", "too many colons in
// address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address", each followed by nothing else.
Result<HostPort> splitHostPort(std::string_view address);

// host ":" port, with brackets around a host that contains ':'.
std::string joinHostPort(std::string_view host, std::string_view port);

struct IpAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 held in its IPv4-mapped form
  bool isV4() const;                // true for IPv4 and IPv4-mapped IPv6
  bool operator==(const IpAddress&) const = default;
};

// Dotted-decimal IPv4 (exactly four decimal parts, each 0..255, no leading
// zeros beyond "0") or IPv6 text without brackets and without a zone.
std::optional<IpAddress> parseIp(std::string_view text);

// Dotted decimal for IPv4 and IPv4-mapped addresses; otherwise the
// compressed lower-case IPv6 form (longest run of two or more zero groups
// written "::", the first such run on a tie).
std::string ipText(const IpAddress& ip);

struct IpNetwork {
  IpAddress base;  // masked to the prefix
  int prefix = 0;  // in bits of the written family (0..32 for IPv4, 0..128 for IPv6)
  bool v4 = false;

  // An IPv4 network contains IPv4 and IPv4-mapped addresses; an IPv6
  // network compares all 128 bits.
  bool contains(const IpAddress& ip) const;
};

// "10.0.0.0/8", "fe80::/10"; nothing when the text is not valid CIDR.
std::optional<IpNetwork> parseCidr(std::string_view text);

}  // namespace roomcast
