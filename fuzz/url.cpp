// URL parsing, writing and redirect resolution. Properties: a parsed URL
// has the parts a slow reading of its text gives; written out and parsed
// again, it is the same URL (and writes the same text);
// a resolved redirect is a URL that survives the same round trip.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "matrix/url.h"

using roomcast::fuzz::check;

namespace {

std::string fields(const roomcast::Url& u) {
  return "scheme=" + u.scheme + " opaque=" + u.opaque + " user=" + std::to_string(u.hasUser) + u.username +
         " password=" + std::to_string(u.hasPassword) + " host=" + u.host + " path=" + u.path +
         " escaped=" + u.escapedPath() + " query=" + u.rawQuery + " fragment=" + u.fragment;
}

// An empty fragment is written as none ("https://hs/a#" as "https://hs/a"):
// it is never sent, so the two are the same URL.
bool same(const roomcast::Url& a, const roomcast::Url& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.hasUser == b.hasUser && a.username == b.username &&
         a.hasPassword == b.hasPassword && a.password == b.password && a.host == b.host && a.path == b.path &&
         a.escapedPath() == b.escapedPath() && a.rawQuery == b.rawQuery && a.fragment == b.fragment;
}

// The URL text of a parse error, between 'parse "' and its closing quote
// (quotes and backslashes inside it are escaped).
std::string shownUrl(const std::string& error) {
  std::string out;
  for (size_t i = 7; i < error.size() && error[i] != '"'; ++i) {
    if (error[i] != '\\') {
      out += error[i];
    } else if (++i < error.size()) {
      // An escaped quote or backslash stands for itself; any other escape
      // (\n, \xFF, \u2028, \U0001f600) for a byte no password checked
      // here holds.
      const char kind = error[i];
      out += kind == '"' || kind == '\\' ? kind : '\0';
      i += kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    }
  }
  return out;
}

// The parts of a URL text that a slow reading by the generic syntax gives
// without doubt: the fragment after the first "#", the scheme before the
// first ":" when only scheme characters stand before it, the query after
// the first "?", the opaque rest of "scheme:x", and the user information
// of a "//" authority up to its last "@", the user before its first ":"
// and the password after it, each decoded. The round trip alone would let
// through a reading that is wrong the same way twice (a user "bot:pa" with
// the password "ss" writes back as "bot%3Apa:ss").
void checkParts(std::string_view text, const roomcast::Url& url) {
  const auto decoded = [](std::string_view part) { return roomcast::fuzz::percentDecoded(part); };
  std::string_view main = text;
  const size_t hash = text.find('#');
  check(url.hasFragment == (hash != std::string_view::npos), "a fragment read where there is none, or lost");
  if (hash != std::string_view::npos) {
    main = text.substr(0, hash);
    if (const auto fragment = decoded(text.substr(hash + 1)))
      check(url.fragment == *fragment, "the fragment is not the text after the first \"#\", decoded");
  }
  std::string scheme;
  std::string_view rest = main;
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (size_t i = 0; i < main.size(); ++i) {
    const char c = main[i];
    if (isLetter(c) || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':' && i > 0) {
      scheme = roomcast::fuzz::lower(main.substr(0, i));
      rest = main.substr(i + 1);
    }
    break;
  }
  check(url.scheme == scheme, "the scheme is not the text before the first \":\"");
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    check(url.rawQuery == rest.substr(question + 1), "the query is not the text after the first \"?\"");
    rest = rest.substr(0, question);
  } else {
    check(url.rawQuery.empty(), "a query read where there is none");
  }
  if (!scheme.empty() && !rest.starts_with("/")) {
    check(url.opaque == rest, "the opaque part is not the text after the scheme");
    return;
  }
  check(url.opaque.empty(), "an opaque part read from a hierarchical URL");
  if (!rest.starts_with("//") || (scheme.empty() && rest.starts_with("///"))) {
    check(!url.hasUser, "user information read where there is no authority");
    return;
  }
  const std::string_view authority = rest.substr(2, rest.find('/', 2) == std::string_view::npos ? std::string_view::npos
                                                                                                  : rest.find('/', 2) - 2);
  const size_t at = authority.rfind('@');
  check(url.hasUser == (at != std::string_view::npos), "user information read where there is none, or lost");
  if (at == std::string_view::npos) return;
  const std::string_view info = authority.substr(0, at);
  const size_t colon = info.find(':');
  check(url.hasPassword == (colon != std::string_view::npos), "a password read where there is none, or lost");
  if (const auto user = decoded(info.substr(0, colon)))
    check(url.username == *user, "the user is not the user information up to its first \":\", decoded");
  if (colon == std::string_view::npos) return;
  if (const auto password = decoded(info.substr(colon + 1)))
    check(url.password == *password, "the password is not the user information after its first \":\", decoded");
}

void roundTrip(const roomcast::Url& url, const char* what) {
  const std::string written = roomcast::writeUrl(url);
  auto again = roomcast::parseUrl(written);
  if (!again) {
    std::fprintf(stderr, "%s written as %s: %s\n", what, written.c_str(), again.error().text.c_str());
    check(false, "a written URL does not parse");
  }
  // RFC 3986 (4.2) writes a relative path whose first segment holds ":" as
  // "./a:b", so that it cannot read as a scheme; the "./" is the only change
  // allowed, and only there.
  roomcast::Url expected = url;
  if (written.starts_with("./") && !url.path.starts_with("./")) {
    expected.path = "./" + url.path;
    expected.rawPath = url.rawPath.empty() ? "" : "./" + url.rawPath;
  }
  // Without an authority, a path that begins with "//" is written "/%2F...":
  // the same path, escaped where it would read as a host.
  if (written.starts_with("/%2F") && url.escapedPath().starts_with("//"))
    expected.rawPath = "/%2F" + url.escapedPath().substr(2);
  if (!same(expected, *again)) {
    std::fprintf(stderr, "%s written as %s\n  %s\n  %s\n", what, written.c_str(), fields(url).c_str(),
                 fields(*again).c_str());
    check(false, "a written URL parses as another URL");
  }
  check(roomcast::writeUrl(*again) == written, "a URL writes differently the second time");
  if (url.hasPassword && !url.password.empty()) {
    const std::string redacted = roomcast::writeUrl(url, true);
    check(redacted.find(":***@") != std::string::npos, "a password is not redacted");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A base URL, then, after the first line feed, a redirect's Location.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view base = input.substr(0, newline);

  auto parsed = roomcast::parseUrl(base);
  if (!parsed) {
    const std::string& error = parsed.error().text;
    check(error.starts_with("parse \""), "a parse error without its prefix");
    // What a user reads as a password: from the ":" after a user name
    // behind "//" to the last "@", wherever RFC 3986 ends the authority.
    // The URL an error shows never holds it.
    const std::string_view main = base.substr(0, base.find('#'));
    const size_t slashes = main.find("//");
    // A "@" inside the authority ends the user information there; only
    // without one does a "@" further on read as its end.
    size_t at = main.rfind('@');
    if (slashes != std::string_view::npos) {
      const size_t end = std::min(main.find_first_of("/?", slashes + 2), main.size());
      if (const size_t inside = main.substr(0, end).rfind('@'); inside != std::string_view::npos && inside > slashes)
        at = inside;
    }
    if (slashes != std::string_view::npos && at != std::string_view::npos && at > slashes) {
      // "user:" right behind "//": a user name holds no "/", "?" or "@".
      const size_t colon = main.find(':', slashes + 2);
      if (colon != std::string_view::npos && colon < at &&
          main.substr(slashes + 2, colon - slashes - 2).find_first_of("/?@") == std::string_view::npos) {
        const std::string_view secret = main.substr(colon + 1, at - colon - 1);
        // Only a password with a byte found nowhere else in the text (and
        // not '*') can be told apart in what is shown; bytes the error shows
        // escaped ('"', '\\', controls, beyond ASCII) are not looked for.
        const std::string outside = std::string(main.substr(0, colon + 1)) + std::string(main.substr(at));
        const bool distinct = std::any_of(secret.begin(), secret.end(), [&](char c) {
          return c != '*' && outside.find(c) == std::string::npos;
        });
        const bool printable = std::all_of(secret.begin(), secret.end(), [](char c) {
          return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
        });
        if (distinct && printable && shownUrl(error).find(secret) != std::string::npos) {
          std::fprintf(stderr, "%s\n", error.c_str());
          check(false, "a parse error shows a password");
        }
      }
    }
    return 0;
  }
  checkParts(base, *parsed);
  roundTrip(*parsed, "the base");
  roomcast::cleanPath(parsed->path);
  roomcast::normalizeQuery(parsed->rawQuery);

  // A redirect only ever answers a request, whose URL has a host.
  if (newline == std::string_view::npos || parsed->host.empty()) return 0;
  auto resolved = roomcast::resolveReference(*parsed, input.substr(newline + 1));
  if (resolved) roundTrip(*resolved, "the resolved redirect");
  return 0;
}
