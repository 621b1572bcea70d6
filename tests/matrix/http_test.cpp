// The choices the HTTP layer makes without touching the network: which proxy
// a request takes and where a redirect may carry the token.
#include "matrix/http.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

Url mustParse(const std::string& text) {
  auto url = parseUrl(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : Url{};
}

TEST(HttpProxyEnvironment, ChoosesProxyPerUrl) {
  struct Case {
    const char* name;
    HttpProxyEnvironment env;
    const char* url;
    const char* proxy;
  };
  const HttpProxyEnvironment both{"http://tls-proxy:3128", "http://plain-proxy:3128", ""};
  const Case cases[] = {
      {"https takes HTTPS_PROXY", both, "https://hs.example/x", "http://tls-proxy:3128"},
      {"http takes HTTP_PROXY", both, "http://hs.example/x", "http://plain-proxy:3128"},
      {"no proxy set", {}, "https://hs.example/x", ""},
      {"bare host:port is an HTTP proxy", {"proxy:8080", "", ""}, "https://hs.example", "http://proxy:8080"},
      {"loopback name is direct", both, "https://localhost:8448/x", ""},
      {"loopback v4 is direct", both, "https://127.1.2.3/x", ""},
      {"loopback v6 is direct", both, "https://[::1]:8448/x", ""},
      {"bypass host and subdomain", {"p:1", "", "hs.example"}, "https://a.hs.example", ""},
      {"bypass host itself", {"p:1", "", "hs.example"}, "https://hs.example", ""},
      {"bypass is not a suffix match", {"p:1", "", "hs.example"}, "https://evilhs.example", "http://p:1"},
      {"leading dot: subdomains only", {"p:1", "", ".hs.example"}, "https://hs.example", "http://p:1"},
      {"star dot: subdomains", {"p:1", "", "*.hs.example"}, "https://a.hs.example", ""},
      {"star bypasses all", {"p:1", "", "*"}, "https://hs.example", ""},
      {"list with blanks and case", {"p:1", "", " other , HS.Example "}, "https://hs.example", ""},
      {"port must match", {"p:1", "", "hs.example:8448"}, "https://hs.example", "http://p:1"},
      {"port matches", {"p:1", "", "hs.example:8448"}, "https://hs.example:8448", ""},
      {"cidr", {"p:1", "", "10.0.0.0/8"}, "https://10.1.2.3", ""},
      {"cidr miss", {"p:1", "", "10.0.0.0/8"}, "https://11.1.2.3", "http://p:1"},
      {"ip literal", {"p:1", "", "192.0.2.1"}, "https://192.0.2.1:8448", ""},
      {"entry of a port alone", {"p:1", "", ":443"}, "https://hs.example", "http://p:1"},
      {"v6 literal in brackets", {"p:1", "", "[2001:db8::1]"}, "https://[2001:db8::1]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.env.proxyFor(mustParse(c.url)), c.proxy) << c.name;
  }
}

// The user information leaves the URL that libcurl sees (and may print);
// one that a "/", "?" or "#" cuts off from its "@" is named to be hidden.
TEST(ProxyChoice, CredentialsLeaveTheProxyUrl) {
  struct Case {
    const char* proxy;
    const char* url;
    bool has;
    const char* user;
    const char* password;
    const char* hidden;
  };
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128", false, "", "", ""},
      {"http://ci:s3cret@proxy:3128", "http://proxy:3128", true, "ci", "s3cret", ""},
      {"http://ci:p%40ss%3Aw@proxy:3128/", "http://proxy:3128/", true, "ci", "p@ss:w", ""},
      {"http://ci:a@b@proxy:3128", "http://proxy:3128", true, "ci", "a@b", ""},
      {"http://ci@proxy", "http://proxy", true, "ci", "", ""},
      {"ftp://ci:pw@proxy.invalid:21", "ftp://proxy.invalid:21", true, "ci", "pw", ""},
      {"ci:pw@proxy:3128", "proxy:3128", true, "ci", "pw", ""},
      {"http://ci:pw@proxy:3128/a@b", "http://proxy:3128/a@b", true, "ci", "pw", ""},
      {"http://bot:pa/ss@proxy:3128", "http://bot:pa/ss@proxy:3128", false, "", "", "bot:pa/ss"},
      {"https://bot:p?a#s@s@proxy:3128/", "https://bot:p?a#s@s@proxy:3128/", false, "", "", "bot:p?a#s@s"},
      {"socks5://ci:pa/ss@127.0.0.1:1080", "socks5://ci:pa/ss@127.0.0.1:1080", false, "", "", "ci:pa/ss"},
      {"bot:pa/ss@proxy:3128", "bot:pa/ss@proxy:3128", false, "", "", "bot:pa/ss"},
      {"http://proxy:3128/path@x", "http://proxy:3128/path@x", false, "", "", "proxy:3128/path"},
  };
  for (const Case& c : cases) {
    const ProxyParts parts = splitProxyCredentials(c.proxy);
    EXPECT_EQ(parts.url, c.url) << c.proxy;
    EXPECT_EQ(parts.hasCredentials, c.has) << c.proxy;
    EXPECT_EQ(parts.user, c.user) << c.proxy;
    EXPECT_EQ(parts.password, c.password) << c.proxy;
    EXPECT_EQ(parts.hidden, c.hidden) << c.proxy;
  }
}

TEST(Redirects, AuthorizationOnlyToTheSameHostOrASubdomain) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    bool carries;
  };
  const Case cases[] = {
      {"same host", "https://hs.example/a", "https://hs.example/b", true},
      {"same host, explicit default port", "https://hs.example/a", "https://hs.example:443/b", true},
      {"subdomain", "https://hs.example/a", "https://matrix.hs.example/b", true},
      {"host case differs", "https://hs.example/a", "https://HS.example/b", true},
      {"other host", "https://hs.example/a", "https://other.example/b", false},
      {"suffix without a dot", "https://hs.example/a", "https://evilhs.example/b", false},
      {"parent domain", "https://matrix.hs.example/a", "https://hs.example/b", false},
      {"other port", "https://hs.example/a", "https://hs.example:8448/b", false},
      {"https down to http, same port", "https://hs.example:8008/a", "http://hs.example:8008/b", false},
      {"http to https of another port", "http://hs.example/a", "https://hs.example/b", false},
      {"http to http", "http://hs.example:8008/a", "http://hs.example:8008/b", true},
      {"IP is no parent domain", "https://10.0.0.1/a", "https://x.10.0.0.1/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayCarryAuthorization(mustParse(c.from), mustParse(c.to)), c.carries) << c.name;
  }
}

TEST(Http, MethodLabelUserAgentAndLimitText) {
  EXPECT_EQ(methodLabel("POST"), "Post");
  EXPECT_EQ(methodLabel("PUT"), "Put");
  EXPECT_EQ(secondsText(std::chrono::seconds(120)), "120");
  EXPECT_EQ(secondsText(std::chrono::milliseconds(250)), "0.25");
  EXPECT_EQ(secondsText(std::chrono::milliseconds(1001)), "1.001");
  EXPECT_EQ(userAgent().rfind("roomcast/", 0), 0u);
}

}  // namespace
}  // namespace roomcast
