// The redirect rules of the homeserver requests, one answer at a time: what
// is followed, where the token goes, and which redirects end the request
// (among them every one that would take a Matrix request to another room).
#include "matrix/redirect.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

using Action = RedirectStep::Action;

Url mustParse(const std::string& text) {
  auto url = parseUrl(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : Url{};
}

TEST(RedirectRules, ReadAsReadmeSaysThem) {
  const std::string path = "/_matrix/client/r0/join/%21r:s";
  const std::string join = "https://hs.example" + path;
  const std::string send = "https://hs.example/_matrix/client/r0/rooms/%21r:s/send/m.room.message/t1";
  const std::string wellKnown = "https://hs.example/.well-known/matrix/client";
  struct Case {
    const char* name;
    std::string from;  // the URL that answered; the chain began there too
    std::string method;
    int status;
    std::string location;
    Action action;
    std::string next = "";       // Follow: where to
    bool authorization = false;  // Follow: the token goes along
    std::string cause = "";      // Stop
  };
  const Case cases[] = {
      {"an answer that is no redirect is the request's answer", join, "POST", 200, path, Action::Final},
      {"a redirect without a location is the answer", join, "POST", 302, "", Action::Final},
      {"a 3xx that is not followed is the answer", join, "POST", 300, path, Action::Final},
      {"a 304 is the answer", join, "POST", 304, path, Action::Final},
      {"301 keeps the POST and the token on the same host", join, "POST", 301, join, Action::Follow, join, true},
      {"302 keeps the PUT", join, "PUT", 302, path, Action::Follow, join, true},
      {"307 to a subdomain keeps the token", join, "PUT", 307, "https://matrix.hs.example" + path, Action::Follow,
       "https://matrix.hs.example" + path, true},
      {"308 to another host goes without the token", join, "PUT", 308, "https://other.example" + path,
       Action::Follow, "https://other.example" + path, false},
      {"another port goes without the token", join, "POST", 307, "https://hs.example:8448" + path, Action::Follow,
       "https://hs.example:8448" + path, false},
      {"https down to http goes without the token", join, "POST", 307, "http://hs.example" + path, Action::Follow,
       "http://hs.example" + path, false},
      {"a relative location resolves against the URL that answered", wellKnown, "GET", 302, "../x?a=1",
       Action::Follow, "https://hs.example/.well-known/x?a=1", true},
      {"303 turns no POST into a GET", join, "POST", 303, path, Action::Stop, "", false,
       "the homeserver answers 303 See Other to \"" + join + "\": a POST is never repeated as a GET"},
      {"303 turns no PUT into a GET", join, "PUT", 303, "/x", Action::Stop, "", false,
       "the homeserver answers 303 See Other to \"https://hs.example/x\": a PUT is never repeated as a GET"},
      {"303 of a GET is followed", wellKnown, "GET", 303, "https://www.hs.example/.well-known/matrix/client",
       Action::Follow, "https://www.hs.example/.well-known/matrix/client", true},
      {"http to https on the same host says to use the https URL", "http://hs.example" + path, "POST", 301, join,
       Action::Stop, "", false, "the homeserver redirects to \"" + join + "\": use its https:// URL"},
      {"http to https on another host is followed", "http://hs.example" + path, "POST", 301,
       "https://other.example" + path, Action::Follow, "https://other.example" + path, false},
      {"a location that does not parse", join, "POST", 302, "http://bot:pw@hs:80a/x", Action::Stop, "", false,
       "failed to follow the Location header \"http://bot:***@hs:80a/x\""},
      {"the same path with its room written plainly", join, "POST", 307, "https://other.example/_matrix/client/r0/join/!r:s",
       Action::Follow, "https://other.example/_matrix/client/r0/join/!r:s", false},
      {"a send redirected to another room", send, "PUT", 307, "/_matrix/client/r0/rooms/%21z:s/send/m.room.message/t1",
       Action::Stop, "", false,
       "the homeserver redirects the request to another path, \"https://hs.example/_matrix/client/r0/rooms/%21z:s/send/"
       "m.room.message/t1\", which roomcast never follows: nothing was sent there"},
      {"a join redirected to another path, on another port", join, "POST", 308, "https://hs.example:8448/landed" + path,
       Action::Stop, "", false,
       "the homeserver redirects the request to another path, \"https://hs.example:8448/landed" + path +
           "\", which roomcast never follows"},
      {"a join redirected with another query", join, "POST", 307, path + "?room=%21z:s", Action::Stop, "", false,
       "the homeserver redirects the request to another query, \"" + join + "?room=%21z:s\", which roomcast never follows"},
      {"an escaped slash is no slash", "https://hs.example/_matrix/client/r0/join/%23a%2Fb:s", "POST", 302,
       "/_matrix/client/r0/join/%23a/b:s", Action::Stop, "", false,
       "the homeserver redirects the request to another path, \"https://hs.example/_matrix/client/r0/join/%23a/b:s\", "
       "which roomcast never follows"},
      {"the target shows no password", join, "PUT", 303, "https://bot:hunter2@hs.example/x", Action::Stop, "", false,
       "the homeserver answers 303 See Other to \"https://bot:***@hs.example/x\": a PUT is never repeated as a GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RedirectState state{mustParse(c.from), mustParse(c.from), 1, c.method, c.method != "GET", false};
    const RedirectStep step = nextRedirectStep(state, c.status, c.location);
    ASSERT_EQ(step.action, c.action);
    EXPECT_EQ(step.cause, c.cause);
    if (c.action != Action::Follow) continue;
    EXPECT_EQ(writeUrl(step.next), c.next);
    EXPECT_EQ(step.authorization, c.authorization);
    EXPECT_EQ(step.method, c.method);
    EXPECT_EQ(step.withBody, c.method != "GET");
  }
}

// The chain as a whole: its length, the https it must keep, and the token
// judged against the first request, not the hop before.
TEST(RedirectRules, TheChainSoFarCounts) {
  const Url first = mustParse("https://hs.example/.well-known/matrix/client");
  const Url elsewhere = mustParse("https://other.example/.well-known/matrix/client");

  RedirectState state{first, first, 9, "GET", false, false};
  EXPECT_EQ(nextRedirectStep(state, 302, "/y").action, Action::Follow) << "the tenth request may still go";
  state.requests = kMaxRequests;
  const RedirectStep tenth = nextRedirectStep(state, 302, "/y");
  EXPECT_EQ(tenth.action, Action::Stop);
  EXPECT_EQ(tenth.cause, "stopped after 10 redirects");

  state = RedirectState{first, first, 1, "GET", false, /*keepTls=*/true};
  const RedirectStep down = nextRedirectStep(state, 302, "http://hs.example/.well-known/matrix/client");
  EXPECT_EQ(down.action, Action::Stop);
  EXPECT_EQ(down.cause, "redirected to \"http://hs.example/.well-known/matrix/client\", which leaves https");

  state = RedirectState{first, elsewhere, 2, "GET", false, false};
  const RedirectStep back = nextRedirectStep(state, 302, "https://hs.example/.well-known/matrix/client");
  EXPECT_EQ(back.action, Action::Follow);
  EXPECT_TRUE(back.authorization) << "back where the token was meant to go";
}

}  // namespace
}  // namespace roomcast
