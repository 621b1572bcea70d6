// The redirect rules of the homeserver requests, apart from libcurl: the hop
// loop in http.cpp asks here after every answer.
#include "matrix/redirect.h"

#include <algorithm>

#include "support/address.h"
#include "support/ascii.h"
#include "support/quote.h"
#include "support/text.h"

namespace roomcast {

namespace {

bool sameOrSubdomain(const std::string& dest, const std::string& parent) {
  if (dest == parent) return true;
  if (parseIp(parent)) return false;
  return dest.size() > parent.size() &&
         dest.compare(dest.size() - parent.size(), parent.size(), parent) == 0 &&
         dest[dest.size() - parent.size() - 1] == '.';
}

// A Matrix API request names what it acts on in its path (the room, the
// event type, the transaction) and in its query; one whose path and query
// a redirect changes would act on something else.
bool namesItsTarget(const Url& url) { return url.escapedPath().find("/_matrix/") != std::string::npos; }

// Segment by segment, each decoded: "%21a:x" and "!a:x" name the same room,
// while "a%2Fb" is one segment and "a/b" two.
bool samePath(const Url& a, const Url& b) {
  const std::string x = a.escapedPath();
  const std::string y = b.escapedPath();
  if (x == y) return true;
  size_t i = 0;
  size_t j = 0;
  while (i <= x.size() && j <= y.size()) {
    const size_t endX = std::min(x.find('/', i), x.size());
    const size_t endY = std::min(y.find('/', j), y.size());
    const std::string_view segmentX = std::string_view(x).substr(i, endX - i);
    const std::string_view segmentY = std::string_view(y).substr(j, endY - j);
    std::string decodedX;
    std::string decodedY;
    const bool decoded = percentDecode(segmentX, decodedX) && percentDecode(segmentY, decodedY);
    if (decoded ? decodedX != decodedY : segmentX != segmentY) return false;
    if (endX == x.size() || endY == y.size()) return endX == x.size() && endY == y.size();
    i = endX + 1;
    j = endY + 1;
  }
  return false;
}

}  // namespace

bool redirectsTo(int status, std::string_view location) {
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && !location.empty();
}

RedirectStep nextRedirectStep(const RedirectState& state, int status, std::string_view location) {
  RedirectStep step;
  if (!redirectsTo(status, location)) return step;
  const auto stop = [&step](std::string cause) {
    step.action = RedirectStep::Action::Stop;
    step.cause = std::move(cause);
    return step;
  };
  if (state.requests >= kMaxRequests) return stop("stopped after 10 redirects");
  auto next = resolveReference(state.current, location);
  if (!next) return stop("failed to follow the Location header " + quote(redactUrlText(location)));
  const std::string target = quote(writeUrl(*next, /*redact=*/true));
  // A GET in place of the request would get an answer that counts, with
  // nothing sent: a 200 would read as success.
  if (status == 303 && state.method != "GET" && state.method != "HEAD")
    return stop("the homeserver answers 303 See Other to " + target + ": a " + state.method +
                " is never repeated as a GET");
  if (state.keepTls && state.current.scheme == "https" && next->scheme != "https")
    return stop("redirected to " + target + ", which leaves https");
  if (state.current.scheme == "http" && next->scheme == "https" && status != 303 &&
      asciiLower(next->hostname()) == asciiLower(state.current.hostname()))
    return stop("the homeserver redirects to " + target + ": use its https:// URL");
  // Followed, the send would post into another room (or repeat another
  // request) with the token, and its answer would read as this one's.
  if (namesItsTarget(state.initial)) {
    const char* other = !samePath(state.current, *next)             ? "path"
                        : next->rawQuery != state.current.rawQuery ? "query"
                                                                    : nullptr;
    if (other != nullptr)
      return stop("the homeserver redirects the request to another " + std::string(other) + ", " + target +
                  ", which roomcast never follows" +
                  (state.method == "PUT" ? ": nothing was sent there" : ""));
  }
  step.action = RedirectStep::Action::Follow;
  step.authorization = mayCarryAuthorization(state.initial, *next);
  step.method = state.method;
  step.withBody = state.hasBody && status != 303;
  step.next = std::move(*next);
  return step;
}

// The token goes along only to the host and port it was meant for (or a
// subdomain of that host) and never from https down to plain http, where
// anyone on the path could read it.
bool mayCarryAuthorization(const Url& initial, const Url& dest) {
  if (initial.scheme == "https" && dest.scheme != "https") return false;
  if (effectivePort(initial) != effectivePort(dest)) return false;
  return sameOrSubdomain(asciiLower(dest.hostname()), asciiLower(initial.hostname()));
}

std::string effectivePort(const Url& url) {
  std::string port = url.port();
  if (!port.empty()) return port;
  return url.scheme == "https" ? "443" : "80";
}

}  // namespace roomcast
