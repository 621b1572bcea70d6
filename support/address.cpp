// Host and port splitting, IP literal parsing and printing, and IP networks,
// with the exact rules the IRC dialling and its bypass list rely on.
#include "support/address.h"

#include <arpa/inet.h>

#include <cstdio>

namespace roomcast {
namespace {

Result<HostPort> addressError(std::string_view address, const char* reason) {
  std::string text = "address ";
  text += address;
  text += ": ";
  text += reason;
  return fail(std::move(text));
}

// Exactly four decimal parts of 0..255. inet_pton is not used here because
// C libraries differ on leading zeros, and "010" must not be read as 8 or 10.
std::optional<IpAddress> parseIpv4(std::string_view text) {
  IpAddress ip;
  ip.bytes[10] = 0xff;
  ip.bytes[11] = 0xff;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    ip.bytes[12 + part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return ip;
}

bool isIpv4Text(std::string_view text) { return text.find(':') == std::string_view::npos; }

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
  size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return addressError(address, "missing port in address");

  HostPort result;
  // Positions before which a '[' or a ']' is allowed (the brackets of the host).
  size_t openAllowedUntil = 0;
  size_t closeAllowedUntil = 0;
  if (address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return addressError(address, "missing port in address");
    if (close + 1 != lastColon) {
      // Either ']' is not followed by ':', or by one that is not the last.
      if (address[close + 1] == ':') return addressError(address, "too many colons in address");
      return addressError(address, "missing port in address");
    }
    result.host = std::string(address.substr(1, close - 1));
    openAllowedUntil = 1;
    closeAllowedUntil = close + 1;
  } else {
    result.host = std::string(address.substr(0, lastColon));
    if (result.host.find(':') != std::string::npos) return addressError(address, "too many colons in address");
  }
  if (address.find('[', openAllowedUntil) != std::string_view::npos) {
    return addressError(address, "unexpected '[' in address");
  }
  if (address.find(']', closeAllowedUntil) != std::string_view::npos) {
    return addressError(address, "unexpected ']' in address");
  }
  result.port = std::string(address.substr(lastColon + 1));
  return result;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text += '[';
    text += host;
    text += ']';
  } else {
    text += host;
  }
  text += ':';
  text += port;
  return text;
}

bool IpAddress::isV4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<IpAddress> parseIp(std::string_view text) {
  if (isIpv4Text(text)) return parseIpv4(text);
  // inet_pton knows nothing of zones, so "fe80::1%eth0" fails here as it
  // must; its embedded IPv4 tail follows the same rules as parseIpv4.
  // It would stop at a NUL, taking "::1\0junk" for ::1.
  char buffer[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return std::nullopt;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  IpAddress ip;
  if (inet_pton(AF_INET6, buffer, ip.bytes.data()) != 1) return std::nullopt;
  // An IPv4 tail with a leading zero ("::ffff:010.1.2.3") is checked again,
  // since not every C library refuses it.
  size_t lastColon = text.rfind(':');
  std::string_view tail = text.substr(lastColon + 1);
  if (tail.find('.') != std::string_view::npos && !parseIpv4(tail)) return std::nullopt;
  return ip;
}

std::string ipText(const IpAddress& ip) {
  char buffer[48];
  if (ip.isV4()) {
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
    return buffer;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{ip.bytes[2 * i]} << 8) | ip.bytes[2 * i + 1];

  // The longest run of two or more zero groups becomes "::"; on a tie the
  // first one, so that every writer gives the same text.
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }

  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    text += buffer;
  }
  return text;
}

bool IpNetwork::contains(const IpAddress& ip) const {
  if (v4 && !ip.isV4()) return false;
  // An IPv4 prefix counts from the start of the IPv4 part of the mapped form.
  int bits = v4 ? 96 + prefix : prefix;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != base.bytes[i]) return false;
  }
  return true;
}

std::optional<IpNetwork> parseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addressText = text.substr(0, slash);
  std::string_view lengthText = text.substr(slash + 1);

  std::optional<IpAddress> address = parseIp(addressText);
  if (!address) return std::nullopt;
  IpNetwork network;
  network.v4 = isIpv4Text(addressText);
  int maxPrefix = network.v4 ? 32 : 128;

  // Digits only: no sign, no blank. Leading zeros are harmless here.
  if (lengthText.empty()) return std::nullopt;
  int prefix = 0;
  for (char c : lengthText) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
    if (prefix > maxPrefix) return std::nullopt;
  }
  network.prefix = prefix;

  int bits = network.v4 ? 96 + prefix : prefix;
  network.base = *address;
  for (int i = 0; i < 16; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    network.base.bytes[i] &= mask;
  }
  return network;
}

}  // namespace roomcast
