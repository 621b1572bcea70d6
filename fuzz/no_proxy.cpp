// The bypass lists of both roads: the homeserver requests' NO_PROXY matcher
// and the IRC dialling's. Properties of both: a list matches a destination
// exactly when one of its pieces alone does, so no piece can change how
// another is read; and a piece that names a host means what a slow reading
// of it here says (the homeserver road: the name and its subdomains, ".name"
// subdomains only, any case, an optional port; the IRC road: the exact name,
// "*.zone" the zone and below).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "matrix/http.h"
#include "proxy/dialer.h"

using roomcast::fuzz::check;

namespace {

class Unused : public roomcast::ConnectionDialer {
 public:
  roomcast::Result<std::unique_ptr<roomcast::ByteStream>> dial(std::string_view, std::string_view) override {
    return roomcast::fail("unused");
  }
};

bool matrixBypasses(std::string_view list, const roomcast::Url& url) {
  roomcast::HttpProxyEnvironment env{"http://proxy.invalid:3128", "http://proxy.invalid:3128", std::string(list)};
  return env.proxyFor(url).empty();
}

bool ircBypasses(std::string_view list, std::string_view host) {
  auto bypass = std::make_unique<Unused>();
  roomcast::ConnectionDialer* direct = bypass.get();
  roomcast::BypassDialer dialer(std::make_unique<Unused>(), std::move(bypass));
  dialer.addBypassList(list);
  return &dialer.dialerForHost(host) == direct;
}

std::vector<std::string_view> pieces(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// A piece of a name (not "*", a network, an IP address or "[v6]"), or
// nothing for the other kinds, which this reading leaves to the list check.
std::optional<std::string> namePiece(std::string_view piece) {
  const std::string_view trimmed = roomcast::fuzz::trimmed(piece);
  if (trimmed.empty() || trimmed == "*" || trimmed.find('/') != std::string_view::npos || trimmed[0] == '[' ||
      roomcast::fuzz::ip(trimmed))
    return std::nullopt;
  return std::string(trimmed);
}

bool slowMatrixMatch(std::string entry, const roomcast::Url& url) {
  entry = roomcast::fuzz::lower(entry);
  const roomcast::fuzz::UrlHost written = roomcast::fuzz::urlHost(url.host);
  const std::string host = roomcast::fuzz::lower(written.name);
  if (const size_t colon = entry.rfind(':'); colon != std::string::npos) {
    std::string port = written.port;
    if (port.empty()) port = url.scheme == "https" ? "443" : "80";
    const std::string wanted = entry.substr(colon + 1);
    entry.resize(colon);
    if (!wanted.empty() && wanted != port) return false;
  }
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.empty() || entry == ".") return false;
  // "name" matches itself and every subdomain, ".name" only the
  // subdomains; never "badname" for "name", and a subdomain has a label of
  // its own before the dot.
  if (entry[0] == '.') return host.size() > entry.size() && host.ends_with(entry);
  return host == entry || (host.size() > entry.size() + 1 && host.ends_with("." + entry));
}

bool slowIrcMatch(std::string entry, std::string_view host) {
  if (roomcast::fuzz::ip(host)) return false;
  if (entry.starts_with("*.")) {
    std::string zone = entry.substr(2);
    if (zone.ends_with(".")) zone.pop_back();
    return host == zone || host.ends_with("." + zone);
  }
  if (entry.ends_with(".")) entry.pop_back();
  return host == entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The destination host (as a URL's host, so "[::1]:8448" too), a line
  // feed, then the list.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view host = input.substr(0, newline);
  const std::string_view list = input.substr(newline + 1);
  const std::vector<std::string_view> parts = pieces(list);

  for (const char* scheme : {"https", "http"}) {
    roomcast::Url url;
    url.scheme = scheme;
    url.host = std::string(host);
    bool any = false;
    for (std::string_view piece : parts) any = any || matrixBypasses(piece, url);
    // A loopback host goes direct whatever the list says.
    const bool none = matrixBypasses("", url);
    check(matrixBypasses(list, url) == (any || none), "the homeserver list is not the sum of its pieces");
    if (!none)
      for (std::string_view piece : parts)
        if (auto name = namePiece(piece))
          check(matrixBypasses(piece, url) == slowMatrixMatch(*name, url), "a homeserver name piece means otherwise");
  }

  // The IRC road gets the host as the address split gives it.
  bool any = false;
  for (std::string_view piece : parts) any = any || ircBypasses(piece, host);
  check(ircBypasses(list, host) == any, "the IRC list is not the sum of its pieces");
  for (std::string_view piece : parts)
    if (auto name = namePiece(piece))
      check(ircBypasses(piece, host) == slowIrcMatch(*name, host), "an IRC name piece means otherwise");
  return 0;
}
