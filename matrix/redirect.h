// Where a redirect of a homeserver request leads: on to the next hop (which
// URL, whether the token goes along, which method and body), or the end of
// the request with its cause. Pure, over the values the hop loop holds, so
// that the rules README promises for redirects read as one table.
#pragma once

#include <string>
#include <string_view>

#include "matrix/url.h"

namespace roomcast {

// A chain holds at most this many requests, the first one included.
inline constexpr int kMaxRequests = 10;

// The chain so far, as the hop that was just answered left it.
struct RedirectState {
  Url initial;       // the request as first sent: the token was meant for it
  Url current;       // the URL that answered
  int requests = 1;  // made so far, the one that answered included
  std::string method;
  bool hasBody = false;
  // From https, a redirect to any other scheme ends the request.
  bool keepTls = false;
};

struct RedirectStep {
  enum class Action {
    Final,   // the answer is no redirect to follow: it is the request's answer
    Follow,  // the next hop
    Stop,    // the request ends with an error
  };
  Action action = Action::Final;
  // Follow: where to, and what goes along.
  Url next;
  bool authorization = false;
  std::string method;
  bool withBody = false;
  // Stop: what follows "Method \"URL\": " in the error of the hop that
  // answered.
  std::string cause;
};

// Whether an answer asks to be followed elsewhere (followed, or refused
// with an error), so that its body is no answer to read.
bool redirectsTo(int status, std::string_view location);

// The step after the answer status, with its Location header as sent ("" when
// it had none). Every redirect keeps the method and body (RFC 9110 lets only a
// POST become a GET on 301 and 302, and a homeserver request is never meant as
// a GET), except a 303, which asks for a GET: it is followed by a GET or HEAD
// only, and ends any other request. A redirect from http to https on the same
// host ends the request too: followed, it would lose the token (a new port),
// and the refusal that answers would hide the real fault. A Matrix API request
// (its path under /_matrix/) names its room and transaction in its path and
// query: it follows only a redirect that keeps both (another scheme, host or
// port), and ends at one that changes either, saying for a PUT that nothing
// went there. Other requests (the .well-known discovery) may change them.
RedirectStep nextRedirectStep(const RedirectState& state, int status, std::string_view location);

// Whether a redirect to dest may carry the token given for initial: only to
// the same host and port or a subdomain of that host, never from https to
// plain http.
bool mayCarryAuthorization(const Url& initial, const Url& dest);

// The port a URL reaches: its own, else its scheme's ("443" for https, else "80").
std::string effectivePort(const Url& url);

}  // namespace roomcast
