// A homeserver proxy setting (HTTPS_PROXY, HTTP_PROXY) cut into the URL
// libcurl gets and the credentials it gets through their own options.
// Properties: the URL is the setting without its user information, and the
// user information is all up to the authority's last "@", so no piece of a
// password stays in the URL; the user is the text before its first ":",
// the password the text after it, both decoded (as written when an escape
// is bad). Without user information in the authority, all between
// "//" and a later "@" is named to be hidden.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "matrix/http.h"
#include "matrix/url.h"

using roomcast::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view proxy(reinterpret_cast<const char*>(data), size);
  const roomcast::ProxyParts parts = roomcast::splitProxyCredentials(proxy);
  const size_t scheme = proxy.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t lastAt = proxy.rfind('@');
  if (!parts.hasCredentials) {
    check(parts.url == proxy && parts.user.empty() && parts.password.empty(), "a URL without credentials changed");
    // Then any "@" past the scheme lies beyond the authority: all up to it
    // is what the user meant as user information.
    check(parts.hidden == (lastAt == std::string_view::npos || lastAt < start
                               ? std::string_view()
                               : proxy.substr(start, lastAt - start)),
          "the text before the last \"@\" is not all hidden");
    return 0;
  }
  check(parts.hidden.empty(), "user information that the URL gives is also named to be hidden");
  check(parts.url.size() < proxy.size() && parts.url.compare(0, start, proxy.substr(0, start)) == 0,
        "the URL lost its scheme");
  const std::string_view rest = std::string_view(parts.url).substr(start);
  check(proxy.ends_with("@" + std::string(rest)), "the URL is not the setting behind its user information");
  const std::string_view info = proxy.substr(start, proxy.size() - rest.size() - 1 - start);
  check(info.find_first_of("/?#") == std::string_view::npos, "user information taken from beyond the authority");
  check(rest.substr(0, rest.find_first_of("/?#")).find('@') == std::string_view::npos,
        "a \"@\" of the user information left in the URL");
  const size_t colon = info.find(':');
  const std::string_view raw = colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
  check(parts.rawPassword == raw, "the password is not the text after the first \":\"");
  check(parts.password == roomcast::fuzz::percentDecoded(raw).value_or(std::string(raw)), "the password is not decoded");
  const std::string_view user = info.substr(0, colon);
  check(parts.user == roomcast::fuzz::percentDecoded(user).value_or(std::string(user)),
        "the user is not the text before the first \":\", decoded");
  return 0;
}
