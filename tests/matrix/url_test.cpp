// The URL rules: parsing, writing, escaping, cleaning, the API URL with the
// room as one segment, and redirect resolution.
#include "matrix/url.h"

#include <gtest/gtest.h>

// Expected URLs are written with designated initializers naming only the
// fields that matter; the others are empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace roomcast {
namespace {

// Every field, for one readable comparison.
std::string describe(const Url& u) {
  std::string out = "scheme=" + u.scheme + " opaque=" + u.opaque;
  if (u.hasUser) out += " user=" + u.username;
  if (u.hasPassword) out += " password=" + u.password;
  out += " host=" + u.host + " path=" + u.path + " rawPath=" + u.rawPath + " query=" + u.rawQuery;
  if (u.hasFragment) out += " fragment=" + u.fragment;
  return out;
}

std::string parsedOrError(std::string_view text) {
  auto url = parseUrl(text);
  return url ? writeUrl(*url) : "error: " + url.error().text;
}

TEST(Url, ParseSuccesses) {
  struct Case {
    const char* text;
    Url want;
  };
  const Case cases[] = {
      {"matrix.org", {.path = "matrix.org"}},
      {"localhost:8008", {.scheme = "localhost", .opaque = "8008"}},
      {"matrix-org.example:8448", {.scheme = "matrix-org.example", .opaque = "8448"}},
      {"https://example.org/base/", {.scheme = "https", .host = "example.org", .path = "/base/"}},
      {"HTTPS://Example.org", {.scheme = "https", .host = "Example.org"}},
      {"https://u%40x:p%3Aw@hs.example:8448/a?b=c&d#fr%20ag",
       {.scheme = "https", .hasUser = true, .username = "u@x", .hasPassword = true, .password = "p:w",
        .host = "hs.example:8448", .path = "/a", .rawQuery = "b=c&d", .hasFragment = true,
        .fragment = "fr ag"}},
      {"https://me@mail:pw@hs", {.scheme = "https", .hasUser = true, .username = "me@mail",
                                 .hasPassword = true, .password = "pw", .host = "hs"}},
      {"https://[::1]:8448/", {.scheme = "https", .host = "[::1]:8448", .path = "/"}},
      {"https://hs:/", {.scheme = "https", .host = "hs:", .path = "/"}},
      {"https://hs/a%2Fb", {.scheme = "https", .host = "hs", .path = "/a/b", .rawPath = "/a%2Fb"}},
      {"https://hs/a%41", {.scheme = "https", .host = "hs", .path = "/aA", .rawPath = "/a%41"}},
      {"//hs/p", {.host = "hs", .path = "/p"}},
      {"///p", {.path = "///p"}},
      {"a/b:c", {.path = "a/b:c"}},
      {"?q", {.rawQuery = "q"}},
  };
  for (const Case& c : cases) {
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().text;
    EXPECT_EQ(describe(*url), describe(c.want)) << c.text;
  }
}

TEST(Url, ParseFailures) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"1.2.3.4:8008", R"(parse "1.2.3.4:8008": first path segment in URL cannot contain colon)"},
      {"my_host:8008", R"(parse "my_host:8008": first path segment in URL cannot contain colon)"},
      {":8008", R"(parse ":8008": missing protocol scheme)"},
      {"://bot:secret@hs", R"(parse "://bot:***@hs": missing protocol scheme)"},
      {"https:/https://bot:s%zz@hs", R"(parse "https:/https://bot:***@hs": invalid userinfo)"},
      {"https://hs.example:80a", R"(parse "https://hs.example:80a": invalid port ":80a" after host)"},
      {"https://user:secret@hs.example:80a/x#f",
       R"(parse "https://user:***@hs.example:80a/x": invalid port ":80a" after host)"},
      {"https://user:se cret@hs.example", R"(parse "https://user:***@hs.example": invalid userinfo)"},
      {"https://user:se%zzt@hs", R"(parse "https://user:***@hs": invalid userinfo)"},
      {"https://user:pa#ss:80a@hs.example", R"(parse "https://user:***": invalid userinfo (write a "#" in it as %23))"},
      {"https://us#er@hs.example", R"(parse "https://***": invalid userinfo (write a "#" in it as %23))"},
      // A "/" in a password ends the authority early: its start reads as a
      // port, the rest as a path.
      {"https://bot:pa/ss@hs.example", R"(parse "https://***@hs.example": invalid userinfo)"},
      {"https://bot:pa?s%zz@hs.example", R"(parse "https://***@hs.example": invalid userinfo)"},
      {"https://hs example", R"(parse "https://hs example": invalid character " " in host name)"},
      {"https://h%zz", R"(parse "https://h%zz": invalid URL escape "%zz")"},
      // libcurl with IDN and libcurl without it would each do something
      // else with such a name: roomcast sends neither.
      {"http://h\xc3\xb6s.test",
       "parse \"http://h\xc3\xb6s.test\": host name \"h\xc3\xb6s.test\" is not ASCII: write it in its ASCII form "
       "(xn--...)"},
      {"https://bot:pw@h%C3%B6s.test:8448/x",
       R"(parse "https://bot:***@h%C3%B6s.test:8448/x": host name "h%C3%B6s.test" is not ASCII: write it in its ASCII form (xn--...))"},
      {"https://[::1", R"(parse "https://[::1": missing ']' in host)"},
      {"https://[::1]:x", R"(parse "https://[::1]:x": invalid port ":x" after host)"},
      {"https://[::1]x", R"(parse "https://[::1]x": invalid port "x" after host)"},
      {"https://hs/\"%zz", R"(parse "https://hs/\"%zz": invalid URL escape "%zz")"},
      {"https://hs/%4", R"(parse "https://hs/%4": invalid URL escape "%4")"},
      {"https://hs/a#%zz", R"(parse "https://hs/a": invalid URL escape "%zz")"},
      {"https://hs.example\n", R"(parse "https://hs.example\n": invalid control character in URL)"},
      {std::string("https://u:p@hs/\x7f\x01", 17),
       R"(parse "https://u:***@hs/\x7f\x01": invalid control character in URL)"},
  };
  for (const Case& c : cases) {
    auto url = parseUrl(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().text, c.error);
  }
}

TEST(Url, WriteRoundTrips) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"https://example.org/base/", "https://example.org/base/"},
      {"HTTPS://Example.org", "https://Example.org"},
      {"https://user:pass@hs.example:8448/a?b=c#frag", "https://user:pass@hs.example:8448/a?b=c#frag"},
      {"https://u%40x:p%3Aw@hs/", "https://u%40x:p%3Aw@hs/"},
      {"https://hs/a%2Fb/!x", "https://hs/a%2Fb/!x"},
      {"https://hs/a b", "https://hs/a%20b"},
      {"https://hs/a#b c", "https://hs/a#b%20c"},
      {"https://hs/a#", "https://hs/a"},
      // An "@" right after "#host" would read back as a cut password.
      {"https://hs#a%40b", "https://hs#a%40b"},
      {"https://hs/#a@b", "https://hs/#a@b"},
      {"//h/a:b//c://d#x@y", "//h/a:b//c://d#x@y"},
      {"//h)://#x@y", "//h)://#x@y"},
      // A path alone that decodes to "//b" must not read back as a host.
      {"/%2Fb\"", "/%2Fb%22"},
      {"https://[::1]:8448", "https://[::1]:8448"},
      {"localhost:8008", "localhost:8008"},
      {"matrix.org", "matrix.org"},
      {"//hs/p", "//hs/p"},
      {"https:", "https:"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsedOrError(c.text), c.written) << c.text;

  auto url = parseUrl("https://user:secret@hs/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(writeUrl(*url, /*redact=*/true), "https://user:***@hs/x");
  EXPECT_EQ(writeUrl(Url{.path = "a:b/c"}), "./a:b/c");
  EXPECT_EQ(writeUrl(Url{.host = "hs", .path = "p"}), "//hs/p");
}

TEST(Url, HostnameAndPort) {
  struct Case {
    const char* host;
    const char* hostname;
    const char* port;
  };
  const Case cases[] = {
      {"hs.example", "hs.example", ""},   {"hs.example:8448", "hs.example", "8448"},
      {"[::1]:8448", "::1", "8448"},       {"[::1]", "::1", ""},
      {"hs:", "hs", ""},
  };
  for (const Case& c : cases) {
    const Url url{.host = c.host};
    EXPECT_EQ(url.hostname(), c.hostname) << c.host;
    EXPECT_EQ(url.port(), c.port) << c.host;
  }
}

TEST(Url, EscapePath) {
  EXPECT_EQ(escapePath("AZaz09-._~$&+,/:;=@"), "AZaz09-._~$&+,/:;=@");
  EXPECT_EQ(escapePath("!#%? \"'()*[]"), "%21%23%25%3F%20%22%27%28%29%2A%5B%5D");
  EXPECT_EQ(escapePath("caf\xc3\xa9\x7f"), "caf%C3%A9%7F");

  std::string out;
  EXPECT_TRUE(unescapePercent("a%2Fb+c%c3%A9", out));
  EXPECT_EQ(out, "a/b+c\xc3\xa9");
  EXPECT_FALSE(unescapePercent("a%2", out));
  EXPECT_FALSE(unescapePercent("%g0", out));
}

TEST(Url, NormalizeQuery) {
  struct Case {
    const char* raw;
    const char* normalized;
  };
  const Case cases[] = {
      {"", ""},
      {"b=2&a=x y", "a=x+y&b=2"},
      {"b=2&a=1&b=1", "a=1&b=2&b=1"},
      {"a=x+y%21&c", "a=x+y%21&c="},
      {"&&a=1&", "a=1"},
      {"a=1;b=2&c=3", "c=3"},
      {"a=%zz&b=%41", "b=A"},
      {"k%20=v=w~*", "k+=v%3Dw~%2A"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeQuery(c.raw), c.normalized) << c.raw;
}

TEST(Url, CleanPath) {
  struct Case {
    const char* path;
    const char* clean;
  };
  const Case cases[] = {
      {"", "."},           {".", "."},           {"/", "/"},           {"//", "/"},
      {"a//b/./c/", "a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"},     {"/..", "/"},
      {"a/../..", ".."},   {"../../a", "../../a"}, {"a/..", "."},       {"../a/../b", "../b"},
      {"/a/./b/.", "/a/b"}, {"abc/", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
}

TEST(Url, BuildApiUrl) {
  struct Case {
    const char* base;
    std::vector<PathElement> elements;
    const char* written;
    const char* path;  // decoded, as error texts show it
  };
  const Case cases[] = {
      {"https://hs.example", {{"join"}, {"!abc:server", true}},
       "https://hs.example/_matrix/client/r0/join/%21abc:server", "/_matrix/client/r0/join/!abc:server"},
      {"https://hs.example/", {{"join"}, {"!abc:server", true}},
       "https://hs.example/_matrix/client/r0/join/%21abc:server", "/_matrix/client/r0/join/!abc:server"},
      {"https://hs.example/base", {{"join"}, {"!abc:server", true}},
       "https://hs.example/base/_matrix/client/r0/join/%21abc:server",
       "/base/_matrix/client/r0/join/!abc:server"},
      {"https://hs.example/base/", {{"rooms"}, {"!abc:server", true}, {"send"}, {"m.room.message"}, {"tx1"}},
       "https://hs.example/base/_matrix/client/r0/rooms/%21abc:server/send/m.room.message/tx1",
       "/base/_matrix/client/r0/rooms/!abc:server/send/m.room.message/tx1"},
      {"https://hs.example", {{"join"}, {"#name:server", true}},
       "https://hs.example/_matrix/client/r0/join/%23name:server", "/_matrix/client/r0/join/#name:server"},
      {"https://hs.example", {{"join"}, {"%", true}}, "https://hs.example/_matrix/client/r0/join/%25",
       "/_matrix/client/r0/join/%"},
      // The mends: the room is one segment whatever it holds.
      {"https://hs.example", {{"join"}, {"a/b", true}}, "https://hs.example/_matrix/client/r0/join/a%2Fb",
       "/_matrix/client/r0/join/a/b"},
      {"https://hs.example", {{"join"}, {"a/", true}}, "https://hs.example/_matrix/client/r0/join/a%2F",
       "/_matrix/client/r0/join/a/"},
      {"https://hs.example", {{"join"}, {"..", true}}, "https://hs.example/_matrix/client/r0/join/%2E%2E",
       "/_matrix/client/r0/join/.."},
      {"https://hs.example", {{"join"}, {".", true}}, "https://hs.example/_matrix/client/r0/join/%2E",
       "/_matrix/client/r0/join/."},
      {"https://hs.example", {{"join"}, {"../../x", true}},
       "https://hs.example/_matrix/client/r0/join/..%2F..%2Fx", "/_matrix/client/r0/join/../../x"},
      // Plain elements are cleaned, and keep a final "/".
      {"https://hs.example/a/../b/./", {{"x/../y/"}}, "https://hs.example/b/_matrix/client/r0/y/",
       "/b/_matrix/client/r0/y/"},
      {"https://hs.example/%2F", {{"join"}}, "https://hs.example/_matrix/client/r0/join",
       "/_matrix/client/r0/join"},
      // Query sorted and re-encoded, fragment kept, user information kept.
      {"https://u:p@hs.example:8448/?b=2&a=x y#f", {{"join"}},
       "https://u:p@hs.example:8448/_matrix/client/r0/join?a=x+y&b=2#f", "/_matrix/client/r0/join"},
      // No scheme, no host: the path alone. Opaque: no path at all.
      {"matrix.org", {{"join"}, {"!abc:server", true}}, "matrix.org/_matrix/client/r0/join/%21abc:server",
       "matrix.org/_matrix/client/r0/join/!abc:server"},
      {"localhost:8008", {{"join"}, {"!abc:server", true}}, "localhost:8008", ""},
      {"localhost:8008?b=1&a=2", {{"join"}}, "localhost:8008?a=2&b=1", ""},
  };
  for (const Case& c : cases) {
    auto base = parseUrl(c.base);
    ASSERT_TRUE(base) << c.base;
    const Url url = buildApiUrl(*base, "/_matrix/client/r0", c.elements);
    EXPECT_EQ(writeUrl(url), c.written) << c.base;
    EXPECT_EQ(url.path, c.path) << c.base;
    EXPECT_EQ(parsedOrError(writeUrl(url)), c.written) << "written form reparses: " << c.base;
  }
}

TEST(Url, ResolveReference) {
  auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* resolved;
  };
  // RFC 3986 section 5.4.1, and section 5.4.2 where dots go past the root.
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://x/a/./b/../c", "https://x/a/c"},
      {"//x/y/../z", "http://x/z"},
      // Escapes stay as they are.
      {"x%2Fy/../z", "http://a/b/c/z"},
      {"../x%2Fy", "http://a/b/x%2Fy"},
      {"%2E%2E/g", "http://a/b/c/%2E%2E/g"},
  };
  for (const Case& c : cases) {
    auto url = resolveReference(*base, c.reference);
    ASSERT_TRUE(url) << c.reference << ": " << url.error().text;
    EXPECT_EQ(writeUrl(*url), c.resolved) << c.reference;
  }

  auto escaped = parseUrl("https://hs/a%2Fb/c");
  ASSERT_TRUE(escaped);
  auto url = resolveReference(*escaped, "d");
  ASSERT_TRUE(url);
  EXPECT_EQ(writeUrl(*url), "https://hs/a%2Fb/d");
  EXPECT_EQ(url->path, "/a/b/d");

  auto bad = resolveReference(*base, "https://h:x/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, R"(parse "https://h:x/": invalid port ":x" after host)");
}

TEST(Url, RedactUrlText) {
  EXPECT_EQ(redactUrlText("https://user:secret@hs/x:y@z"), "https://user:***@hs/x:y@z");
  EXPECT_EQ(redactUrlText("https://a:b@c:d@hs?x"), "https://a:***@hs?x");
  EXPECT_EQ(redactUrlText("//user:secret@hs"), "//user:***@hs");
  EXPECT_EQ(redactUrlText("https://user@hs"), "https://user@hs");
  // Past the authority's end, a "@" still reads as the end of a password.
  EXPECT_EQ(redactUrlText("https://hs/a:b@c"), "https://***@c");
  EXPECT_EQ(redactUrlText("https://bot:pa/ss@hs?x@y"), "https://***@y");
  EXPECT_EQ(redactUrlText("https://hs/a"), "https://hs/a");
  EXPECT_EQ(redactUrlText("matrix.org"), "matrix.org");
}

}  // namespace
}  // namespace roomcast
