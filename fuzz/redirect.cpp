// Which redirects may carry the access token. Property, for every pair of
// URLs the redirect loop could see (http or https, with a host): the token
// only goes on to the same scheme (or from http up to https), the same port
// as the scheme makes it, and the same host or one of its subdomains (an IP
// address only to itself); and a redirect to the very same place keeps it.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "matrix/http.h"
#include "matrix/url.h"

using roomcast::fuzz::check;

namespace {

std::string portOf(const roomcast::Url& url) {
  const std::string port = roomcast::fuzz::urlHost(url.host).port;
  return !port.empty() ? port : url.scheme == "https" ? "443" : "80";
}

bool usable(const roomcast::Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && !roomcast::fuzz::urlHost(url.host).name.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first request's URL, a line feed, the redirect's Location. A first
  // byte from 0x80 on instead builds both from its bits (schemes, ports,
  // whether the host stays) and two host names, so that every turn of the
  // rule is near at hand.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string built;
  if (size > 0 && data[0] >= 0x80) {
    const uint8_t b = data[0];
    input.remove_prefix(1);
    const size_t cut = input.find('\n');
    const std::string_view from = input.substr(0, cut);
    const std::string_view to = cut == std::string_view::npos ? from : input.substr(cut + 1);
    built = std::string(b & 1 ? "https" : "http") + "://" + std::string(from) + (b & 2 ? ":8448" : "") + "\n" +
            (b & 4 ? "https" : "http") + "://" + std::string(b & 8 ? from : to) + (b & 16 ? ":8448" : "") + "/x";
    input = built;
  }
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto initial = roomcast::parseUrl(input.substr(0, newline));
  if (!initial || !usable(*initial)) return 0;
  check(roomcast::mayCarryAuthorization(*initial, *initial), "the token lost on a redirect to the same place");
  auto dest = roomcast::resolveReference(*initial, input.substr(newline + 1));
  if (!dest || !usable(*dest)) return 0;
  if (!roomcast::mayCarryAuthorization(*initial, *dest)) return 0;

  check(dest->scheme == initial->scheme || (initial->scheme == "http" && dest->scheme == "https"),
        "the token goes to another scheme");
  check(portOf(*dest) == portOf(*initial), "the token goes to another port");
  const std::string from = roomcast::fuzz::lower(roomcast::fuzz::urlHost(initial->host).name);
  const std::string to = roomcast::fuzz::lower(roomcast::fuzz::urlHost(dest->host).name);
  if (roomcast::fuzz::ip(from))
    check(to == from, "the token goes from an IP address to another host");
  else
    check(to == from || to.ends_with("." + from), "the token goes to another host");
  return 0;
}
