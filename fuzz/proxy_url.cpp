// ALL_PROXY as the IRC dialling reads it. Properties: a URL that parses
// has a lower-case scheme, a host of allowed characters (or an IPv6
// literal), digits for a port, and written out again parses to the same
// parts; a dialler is made for socks5 and socks5h only, with the decoded
// credentials, and no error shows the password.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "proxy/dialer.h"
#include "proxy/socks5.h"
#include "support/address.h"

using roomcast::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = roomcast::parseProxyUrl(text);
  if (!url) return 0;
  for (const char c : url->scheme) check(c < 'A' || c > 'Z', "a scheme not lower-cased");
  for (const char c : url->port) check(c >= '0' && c <= '9', "a port with a non-digit");
  for (const unsigned char c : url->host)
    check(c > 0x20 && c != 0x7f && c != '/' && c != '@' && c != '?' && c != '#', "a host with a byte it cannot hold");
  if (url->host.find(':') != std::string::npos) check(roomcast::parseIp(url->host).has_value(), "a bracketed host that is no IPv6 address");

  const bool bracketed = url->host.find(':') != std::string::npos;
  const std::string written = url->scheme + "://" + (url->userInfo ? *url->userInfo + "@" : "") +
                              (bracketed ? "[" + url->host + "]" : url->host) +
                              (text.substr(0, text.find_first_of("/?#", url->scheme.size() + 3))
                                           .ends_with(":") && url->port.empty()
                                   ? ":"
                                   : url->port.empty() ? "" : ":" + url->port);
  const auto again = roomcast::parseProxyUrl(written);
  check(again && again->scheme == url->scheme && again->userInfo == url->userInfo && again->host == url->host &&
            again->port == url->port,
        "a proxy URL written out parses to other parts");

  auto dialer = roomcast::dialerFromProxyUrl(*url, roomcast::DirectDialer(std::chrono::seconds(1)));
  const bool socks = url->scheme == "socks5" || url->scheme == "socks5h";
  check(dialer.has_value() == socks, "a dialler for a scheme other than socks5 and socks5h, or none for them");
  if (!dialer) {
    check(dialer.error().text == "proxy: unknown scheme: " + url->scheme, "an unexpected dialler error");
    return 0;
  }
  check((*dialer)->proxyAddress() == roomcast::joinHostPort(url->host, url->port.empty() ? "1080" : url->port),
        "the dialler dials another proxy address");
  check((*dialer)->credentials().has_value() == url->userInfo.has_value(), "credentials lost or made up");
  return 0;
}
