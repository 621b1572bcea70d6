// ALL_PROXY and NO_PROXY as the IRC dialling reads them. Property: every
// part is what a slow reading of the text here says. The URL: scheme
// "://" [user information "@"] host [":" port], the scheme lower-cased,
// the user information up to the authority's last "@", the host a name of
// unreserved and sub-delimiter characters or a bracketed IPv6 address, the
// port digits, no control character anywhere. The dialler: socks5 and
// socks5h only, to host and port (1080 when none), with the user up to the
// first ":" of the user information and the password after it, both
// decoded. The bypass list: its comma-separated pieces, trimmed, as CIDR
// networks, IP addresses, "*." zones and host names (a last dot dropped),
// in the order written.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "proxy/dialer.h"
#include "proxy/socks5.h"

using roomcast::fuzz::check;
namespace reference = roomcast::fuzz;

namespace {

// Compares the dialler code with a deliberately plain second reading of the same text. The input
// is cut into a proxy URL and a bypass list; readProxyUrl and readBypassList build the expected
// values, first held against parseProxyUrl and the dialler picked from an environment, then
// against the dialler made straight from the URL. The expected reading is the only state these
// steps share, and each later step relies on the earlier checks having held.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool unreserved(char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool subDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool digits(std::string_view text) {
  for (const char c : text)
    if (!isDigit(c)) return false;
  return true;
}

struct Reading {
  std::string scheme;
  std::optional<std::string> userInfo;
  std::string host;
  std::string port;
};

std::optional<Reading> readProxyUrl(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // control characters.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  const size_t colon = text.find(':');
  // The test for colon 0 comes before text[0] is read, so an empty scheme or an empty text never
  // reaches the index.
  if (colon == std::string_view::npos || colon == 0 || !isLetter(text[0])) return std::nullopt;
  for (const char c : text.substr(0, colon))
    if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  if (text.substr(colon + 1, 2) != "//") return std::nullopt;
  Reading r;
  r.scheme = reference::lower(text.substr(0, colon));
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" divides, so "u:p@q@host" gives "u:p@q" and "host"; that is why the loop below
  // lets "@" through.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    for (size_t i = 0; i < info.size(); ++i) {
      const char c = info[i];
      if (c == '%') {
        // An escape needs two more characters inside the user information: for "%4" at its end, i
        // + 2 equals the size and the URL is refused.
        if (i + 2 >= info.size() || reference::hexDigit(info[i + 1]) < 0 || reference::hexDigit(info[i + 2]) < 0)
          return std::nullopt;
        i += 2;
      } else if (!unreserved(c) && !subDelimiter(c) && c != ':' && c != '@') {
        return std::nullopt;
      }
    }
    r.userInfo = std::string(info);
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:1080" close is 4, so the host is the three characters "::1" and what follows is
    // ":1080".
    r.host = std::string(authority.substr(1, close - 1));
    // The colon is required besides a valid address, so an IPv4 address in brackets is refused.
    if (r.host.find(':') == std::string::npos || !reference::ip(r.host)) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) r.port = std::string(after.substr(1));
  } else {
    // The first colon divides, so an IPv6 address without brackets fails: "::1" leaves the port
    // ":1", which the digits test refuses.
    const size_t portColon = authority.find(':');
    r.host = std::string(authority.substr(0, portColon));
    for (const char c : r.host)
      if (!unreserved(c) && !subDelimiter(c)) return std::nullopt;
    if (portColon != std::string_view::npos) r.port = std::string(authority.substr(portColon + 1));
  }
  if (!digits(r.port)) return std::nullopt;
  return r;
}

// A piece lands in at most one of these lists, and each list keeps the written order because
// checkBypassList compares by position.
struct Bypass {
  std::vector<reference::Network> networks;
  std::vector<std::array<uint8_t, 16>> addresses;
  std::vector<std::string> zones;
  std::vector<std::string> hosts;
};

Bypass readBypassList(std::string_view list) {
  Bypass out;
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    const std::string_view piece =
        reference::trimmed(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // Drops one dot at most: "host.." becomes "host.".
    const auto withoutLastDot = [](std::string_view name) {
      return std::string(name.ends_with(".") ? name.substr(0, name.size() - 1) : name);
    };
    // Blank pieces, as in "a,,b" or after a last comma, add nothing; without this branch they
    // would end up as empty host names.
    if (piece.empty()) {
    } else if (piece.find('/') != std::string_view::npos) {
      // A piece with a slash that is no valid network is dropped, not tried as a host name.
      if (const auto network = reference::cidr(piece)) out.networks.push_back(*network);
    } else if (const auto ip = reference::ip(piece)) {
      out.addresses.push_back(*ip);
    } else if (piece.starts_with("*.")) {
      // The zone keeps its leading dot: "*.example.org." is stored as ".example.org".
      out.zones.push_back("." + withoutLastDot(piece.substr(2)));
    } else {
      out.hosts.push_back(withoutLastDot(piece));
    }
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

void checkBypassList(const roomcast::BypassDialer& dialer, std::string_view list) {
  const Bypass expected = readBypassList(list);
  const auto& networks = dialer.bypassNetworks();
  // The loop indexes the expected list by the dialler's count, so the sizes have to be compared
  // first.
  check(networks.size() == expected.networks.size(), "the bypass list holds other networks");
  for (size_t i = 0; i < networks.size(); ++i)
    check(networks[i].base.bytes == expected.networks[i].base && networks[i].prefix == expected.networks[i].prefix &&
              networks[i].v4 == expected.networks[i].v4,
          "a bypass network read otherwise");
  const auto& addresses = dialer.bypassAddresses();
  check(addresses.size() == expected.addresses.size(), "the bypass list holds other addresses");
  for (size_t i = 0; i < addresses.size(); ++i)
    check(addresses[i].bytes == expected.addresses[i], "a bypass address read otherwise");
  check(dialer.bypassZones() == expected.zones, "the bypass list holds other zones");
  check(dialer.bypassHosts() == expected.hosts, "the bypass list holds other host names");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The proxy URL, then, after the first line feed, the bypass list.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  // Without a line feed the count is npos and the whole input is the URL.
  const std::string_view text = input.substr(0, newline);
  const std::string_view list = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const auto url = roomcast::parseProxyUrl(text);
  const auto expected = readProxyUrl(text);
  // From here on both readings are set or both are empty, which is what lets the code below
  // dereference expected after testing url alone.
  check(url.has_value() == expected.has_value(), "a proxy URL read where the syntax has none, or missed");

  const roomcast::DirectDialer direct(std::chrono::seconds(1));
  const roomcast::ProxyEnvironment environment([&](const std::string& name) -> std::optional<std::string> {
    if (name == "ALL_PROXY") return std::string(text);
    if (name == "NO_PROXY") return std::string(list);
    return std::nullopt;
  });
  const auto chosen = roomcast::dialerFromEnvironment(direct, environment);
  const bool socks = expected && (expected->scheme == "socks5" || expected->scheme == "socks5h");
  // Without a SOCKS5 URL the direct dialler is expected even when a list is given. A list of just
  // "," is not empty, so it calls for a bypass dialler whose four lists are empty.
  if (!socks) check(dynamic_cast<const roomcast::DirectDialer*>(chosen.get()), "a proxy without a SOCKS5 URL");
  else if (list.empty()) check(dynamic_cast<const roomcast::Socks5Dialer*>(chosen.get()), "no SOCKS5 dialler for its URL");
  else if (const auto* bypass = dynamic_cast<const roomcast::BypassDialer*>(chosen.get())) checkBypassList(*bypass, list);
  else check(false, "no bypass dialler for a bypass list");
  if (!url) return 0;

  check(url->scheme == expected->scheme, "the scheme read otherwise");
  check(url->userInfo == expected->userInfo, "the user information read otherwise");
  check(url->host == expected->host, "the host read otherwise");
  check(url->port == expected->port, "the port read otherwise");

  auto dialer = roomcast::dialerFromProxyUrl(*url, direct);
  check(dialer.has_value() == socks, "a dialler for a scheme other than socks5 and socks5h, or none for them");
  if (!dialer) {
    check(dialer.error().text == "proxy: unknown scheme: " + url->scheme, "an unexpected dialler error");
    return 0;
  }
  // The port is compared as written, so leading zeros are expected to stay.
  const std::string port = expected->port.empty() ? "1080" : expected->port;
  // Only the bracketed form can give a host with a colon, so its brackets are put back: "::1"
  // becomes "[::1]:1080".
  const bool v6 = expected->host.find(':') != std::string::npos;
  check((*dialer)->proxyAddress() == (v6 ? "[" + expected->host + "]" : expected->host) + ":" + port,
        "the dialler dials another proxy address");
  const auto& credentials = (*dialer)->credentials();
  check(credentials.has_value() == expected->userInfo.has_value(), "credentials lost or made up");
  if (!credentials) return 0;
  const std::string_view info = *expected->userInfo;
  // The split comes before decoding, so an escaped colon does not divide: "a%3Ab:c:d" gives the
  // user "a:b" and the password "c:d".
  const size_t colon = info.find(':');
  const auto user = reference::percentDecoded(info.substr(0, colon));
  // User information without a colon means an empty password, the same as "user:".
  const auto password =
      colon == std::string_view::npos ? std::optional<std::string>("") : reference::percentDecoded(info.substr(colon + 1));
  check(user && credentials->user == *user, "the user is not the user information up to its first \":\", decoded");
  check(password && credentials->password == *password,
        "the password is not the user information after its first \":\", decoded");
  return 0;
}
