// The direct road to an IRC server, the proxy settings of the environment,
// and the choice of road for one connect attempt.
#include "proxy/dialer.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "proxy/socks5.h"
#include "support/ascii.h"
#include "support/quote.h"
#include "support/text.h"
#include "support/uri_chars.h"

namespace roomcast {
namespace {

using uri::isAlpha;
using uri::isDigit;
using uri::isHexDigit;
using uri::isSubDelim;
using uri::isUnreserved;

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The user info may hold '@' as well: it ends at the last one, so a
// password written with a bare '@' still parses.
bool validUserInfo(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '@') {
      return false;
    }
  }
  return true;
}



// The resolver would take a service name, and wraps a number above 65535
// round to some other port: a proxy URL with port 99999 must fail instead.
// The sign is the IRC connection's, which reads its port as a signed number.
bool validPort(std::string_view port) {
  const std::optional<long> value = parseSignedPort(port);
  return value && *value >= 0 && *value <= 65535;
}

// Only for text that validUserInfo accepted, whose escapes are all whole.
std::string decoded(std::string_view text) {
  std::string out;
  percentDecode(text, out);
  return out;
}

// Whether text is a URL scheme: a letter, then letters, digits, "+-.".
bool isScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The value with the password of its user info as ***. The value need not
// parse, since it is shown exactly because it did not: the user info ends
// at the last '@' and begins after a leading "scheme://" (or at the start),
// and the password after its first ':'. Any other ':' before that '@' may
// be where a password starts ("socks5:/ci:pw@", "SOCKS5:://pw@"): the
// first one does, so that where it is unclear, more is hidden.
std::string withoutPassword(std::string_view text) {
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::string_view before = text.substr(0, at);
  size_t from = 0;
  if (const size_t slashes = before.find("://"); slashes != std::string_view::npos && isScheme(before.substr(0, slashes)))
    from = slashes + 3;
  const size_t colon = before.find(':', from);
  if (colon == std::string_view::npos) return std::string(text);  // a user name alone
  return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
}

void dropTrailingDot(std::string& text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
}

}  // namespace

Result<std::unique_ptr<ByteStream>> DirectDialer::dial(std::string_view network, std::string_view address) {
  if (network != "tcp") {
    std::string name(network);
    return fail("dial " + name + ": unknown network " + name);
  }
  auto split = splitHostPort(address);
  if (!split) return fail(split.error().text);
  if (!validPort(split->port)) return fail("dial tcp " + std::string(address) + ": invalid port");
  auto stream = TcpStream::connect(split->host, split->port, connectTimeout_);
  if (!stream) return tl::unexpected(stream.error());
  return std::unique_ptr<ByteStream>(std::move(*stream));
}

ProxyEnvironment::ProxyEnvironment()
    : ProxyEnvironment([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
      }) {}

ProxyEnvironment::ProxyEnvironment(Lookup lookup) : lookup_(std::move(lookup)) {}

std::string ProxyEnvironment::read(const char* upper, const char* lower, const char** from) const {
  auto value = lookup_(upper);
  if (value && !value->empty()) return *value;
  value = lookup_(lower);
  if (value && !value->empty() && from) *from = lower;
  return value ? *value : std::string();
}

const std::string& ProxyEnvironment::proxyUrl() const {
  std::call_once(proxyUrlOnce_, [this] { proxyUrl_ = read("ALL_PROXY", "all_proxy", &proxyVariable_); });
  return proxyUrl_;
}

const char* ProxyEnvironment::proxyVariable() const {
  proxyUrl();  // the variable is known once the URL has been read
  return proxyVariable_;
}

const std::string& ProxyEnvironment::bypassList() const {
  std::call_once(bypassListOnce_, [this] { bypassList_ = read("NO_PROXY", "no_proxy", nullptr); });
  return bypassList_;
}

const ProxyEnvironment& ProxyEnvironment::process() {
  static const ProxyEnvironment environment;
  return environment;
}

std::optional<ProxyUrl> parseProxyUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  ProxyUrl url;
  size_t colon = 0;
  while (colon < text.size() && text[colon] != ':') {
    char c = text[colon];
    bool allowed = colon == 0 ? isAlpha(c) : isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
    ++colon;
  }
  if (colon == 0 || colon == text.size()) return std::nullopt;
  url.scheme = asciiLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    if (!validUserInfo(userInfo)) return std::nullopt;
    url.userInfo = std::string(userInfo);
    authority.remove_prefix(at + 1);
  }

  std::string_view portPart;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view literal = authority.substr(1, close - 1);
    if (literal.find(':') == std::string_view::npos || !parseIp(literal)) return std::nullopt;
    url.host = std::string(literal);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      hasPort = true;
      portPart = after.substr(1);
    }
  } else {
    size_t portColon = authority.find(':');
    std::string_view host = authority.substr(0, portColon);
    for (char c : host) {
      if (!isUnreserved(c) && !isSubDelim(c)) return std::nullopt;
    }
    url.host = std::string(host);
    if (portColon != std::string_view::npos) {
      hasPort = true;
      portPart = authority.substr(portColon + 1);
    }
  }
  if (hasPort && !allDigits(portPart)) return std::nullopt;
  url.port = std::string(portPart);
  return url;
}

Result<std::unique_ptr<Socks5Dialer>> dialerFromProxyUrl(const ProxyUrl& url, const DirectDialer& direct) {
  // socks5h asks for names to be resolved by the proxy; this dialler never
  // resolves a destination itself, so the two are the same here.
  if (url.scheme != "socks5" && url.scheme != "socks5h") return fail("proxy: unknown scheme: " + url.scheme);
  std::string address = joinHostPort(url.host, url.port.empty() ? "1080" : url.port);
  std::optional<ProxyCredentials> credentials;
  if (url.userInfo) {
    const std::string& info = *url.userInfo;
    size_t colon = info.find(':');
    credentials = ProxyCredentials{decoded(std::string_view(info).substr(0, colon)),
                                   colon == std::string::npos ? std::string()
                                                              : decoded(std::string_view(info).substr(colon + 1))};
  }
  return std::make_unique<Socks5Dialer>(std::move(address), direct, std::move(credentials));
}

std::unique_ptr<ConnectionDialer> dialerFromEnvironment(const DirectDialer& direct,
                                                        const ProxyEnvironment& environment) {
  auto directCopy = [&] { return std::make_unique<DirectDialer>(direct.connectTimeout()); };
  const std::string& proxyUrl = environment.proxyUrl();
  if (proxyUrl.empty()) return directCopy();
  auto url = parseProxyUrl(proxyUrl);
  if (!url) return directCopy();
  auto socks = dialerFromProxyUrl(*url, direct);
  if (!socks) return directCopy();
  // Read only now: a bypass list means nothing without a proxy.
  const std::string& bypassList = environment.bypassList();
  if (bypassList.empty()) return std::move(*socks);
  auto bypass = std::make_unique<BypassDialer>(std::move(*socks), directCopy());
  bypass->addBypassList(bypassList);
  return bypass;
}

std::optional<std::string> unusedProxyNote(const ProxyEnvironment& environment) {
  const std::string& proxyUrl = environment.proxyUrl();
  if (proxyUrl.empty()) return std::nullopt;
  // The same test as dialerFromEnvironment's, so the line never disagrees
  // with the road taken.
  if (auto url = parseProxyUrl(proxyUrl); url && dialerFromProxyUrl(*url, DirectDialer(std::chrono::milliseconds(0))))
    return std::nullopt;
  return std::string(environment.proxyVariable()) + " " + quote(withoutPassword(proxyUrl)) +
         " is not a socks5:// proxy: connecting directly";
}

std::unique_ptr<ConnectionDialer> dialerFromEnvironment(const DirectDialer& direct) {
  return dialerFromEnvironment(direct, ProxyEnvironment::process());
}

BypassDialer::BypassDialer(std::unique_ptr<ConnectionDialer> proxy, std::unique_ptr<ConnectionDialer> bypass)
    : proxy_(std::move(proxy)), bypass_(std::move(bypass)) {}

void BypassDialer::addBypassList(std::string_view list) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string_view piece = trimSpace(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) {
      if (piece.find('/') != std::string_view::npos) {
        if (auto network = parseCidr(piece)) networks_.push_back(*network);
      } else if (auto ip = parseIp(piece)) {
        addresses_.push_back(*ip);
      } else if (piece.substr(0, 2) == "*.") {
        std::string zone(piece.substr(1));
        dropTrailingDot(zone);
        if (zone.empty() || zone[0] != '.') zone.insert(zone.begin(), '.');
        zones_.push_back(std::move(zone));
      } else {
        std::string host(piece);
        dropTrailingDot(host);
        hosts_.push_back(std::move(host));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

ConnectionDialer& BypassDialer::dialerForHost(std::string_view host) {
  if (auto ip = parseIp(host)) {
    for (const IpNetwork& network : networks_) {
      if (network.contains(*ip)) return *bypass_;
    }
    // IPv4 is held in its IPv4-mapped form, so 10.1.2.3 and ::ffff:10.1.2.3
    // compare equal here.
    for (const IpAddress& address : addresses_) {
      if (address == *ip) return *bypass_;
    }
    return *proxy_;
  }
  for (const std::string& zone : zones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return *bypass_;
  }
  for (const std::string& entry : hosts_) {
    if (host == entry) return *bypass_;
  }
  return *proxy_;
}

Result<std::unique_ptr<ByteStream>> BypassDialer::dial(std::string_view network, std::string_view address) {
  auto split = splitHostPort(address);
  if (!split) return fail(split.error().text);
  return dialerForHost(split->host).dial(network, address);
}

}  // namespace roomcast
