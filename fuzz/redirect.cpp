// Which redirects may carry the access token, and where the redirect loop
// goes next. Properties, for every pair of URLs the loop could see (http or
// https, with a host): the token only goes on to the same scheme (or from
// http up to https), the same port as the scheme makes it, and the same host
// or one of its subdomains (an IP address only to itself); a redirect to the
// very same place keeps it. A followed redirect goes where the Location
// resolves to, with the method kept and the token as that rule says; no 303
// turns a PUT into a GET, no chain leaves https that must keep it, none goes
// from http to https on the same host, and none grows past ten requests.
// A Matrix request (its path under /_matrix/) is followed only to the same
// path, segment by decoded segment, and the same query: anywhere else it
// would act on another room or transaction.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "matrix/http.h"
#include "matrix/redirect.h"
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

// The path's segments, each decoded where it decodes.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out.push_back(roomcast::fuzz::percentDecoded(piece).value_or("raw:" + piece));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// Every status that is followed, for a request with and without a body,
// from the first hop and from the last one a chain may have.
void checkSteps(const roomcast::Url& initial, std::string_view location) {
  using Action = roomcast::RedirectStep::Action;
  const auto resolved = roomcast::resolveReference(initial, location);
  for (const int status : {301, 302, 303, 307, 308})
    for (const char* method : {"PUT", "GET"})
      for (const bool keepTls : {false, true})
        for (const int requests : {1, roomcast::kMaxRequests}) {
          const roomcast::RedirectState state{initial, initial, requests, method, method[0] == 'P', keepTls};
          const roomcast::RedirectStep step = roomcast::nextRedirectStep(state, status, location);
          check(step.action != Action::Final || location.empty(), "a redirect with a location taken as the answer");
          if (requests == roomcast::kMaxRequests && !location.empty())
            check(step.action == Action::Stop && step.cause == "stopped after 10 redirects",
                  "a chain longer than ten requests");
          if (step.action != Action::Follow) continue;
          check(resolved && roomcast::writeUrl(step.next) == roomcast::writeUrl(*resolved),
                "followed elsewhere than the Location says");
          check(step.authorization == roomcast::mayCarryAuthorization(initial, step.next),
                "the token's rule not kept on a redirect");
          check(step.method == method, "the method changed on a redirect");
          check(status != 303 || step.method == "GET", "a 303 followed by a request that is no GET");
          check(!keepTls || initial.scheme != "https" || step.next.scheme == "https", "a chain left https");
          check(!(initial.scheme == "http" && step.next.scheme == "https" && status != 303 &&
                  roomcast::fuzz::lower(step.next.hostname()) == roomcast::fuzz::lower(initial.hostname())),
                "followed from http to https on the same host");
          if (initial.escapedPath().find("/_matrix/") != std::string::npos)
            check(segments(step.next.escapedPath()) == segments(initial.escapedPath()) &&
                      step.next.rawQuery == initial.rawQuery,
                  "a Matrix request followed to another path or query");
        }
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
  checkSteps(*initial, input.substr(newline + 1));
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
