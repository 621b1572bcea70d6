// URLs as the homeserver requests need them: parsed from the user's setting,
// rebuilt with the API path, written out percent-encoded, and shown in error
// texts with any password replaced by ***.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace roomcast {

struct Url {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string opaque;  // the part after "scheme:" when it does not begin with "/"
  bool hasUser = false;
  std::string username;  // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  std::string host;      // as in the authority: name or [v6], with ":port" when given
  std::string path;      // decoded
  // The escaped form of path when it differs from escapePath(path), for
  // instance a "%2F" that must stay a "%2F"; empty otherwise. buildApiUrl
  // always sets it to the path as sent.
  std::string rawPath;
  std::string rawQuery;  // as written, without "?"
  bool hasFragment = false;
  std::string fragment;  // decoded

  // host without the port and without IPv6 brackets.
  std::string hostname() const;
  // The port text after the host, empty when none.
  std::string port() const;
  // rawPath when it is a valid encoding of path, else escapePath(path).
  std::string escapedPath() const;
};

// Parses by the generic syntax: scheme ending at the first ":" (letters, then
// letters, digits, "+", "-", "."), "//" authority with user information up to
// its last "@", path, "?" query, "#" fragment. A text without "//" after the
// scheme keeps the rest as opaque; a text without scheme whose first path
// segment holds ":" is refused. A control byte (below 0x20, or DEL) anywhere
// is refused. The host may hold letters, digits, -._~!$&'()*+,;=:[]<>" ,
// %XX and bytes beyond ASCII; a port must be digits. The error text is
//   parse "<text up to its first #, password as ***>": <cause>
// with causes such as "missing protocol scheme", "invalid userinfo" (also
// for a bad escape there, so no cause shows a piece of a password),
// invalid port ":80a" after host, invalid URL escape "%zz"; the cause is
// "invalid userinfo" whenever redactUrlText hides all up to a last "@", or
// the cause would quote a piece of what it hides.
Result<Url> parseUrl(std::string_view text);

// Writes scheme ":", "//", user information and "@", host, escaped path,
// "?" query when non-empty, "#" fragment when present; an opaque URL as
// scheme ":" opaque. With redact, a password is written as "***". A path
// alone whose first segment holds ":" is written with "./" in front.
std::string writeUrl(const Url& url, bool redact = false);

// Percent-encodes every byte except ASCII letters, digits and
// - . _ ~ $ & + , / : ; = @   (upper-case hex digits).
std::string escapePath(std::string_view path);

// Decodes %XX sequences; false on a malformed one. "+" stays "+".
bool unescapePercent(std::string_view text, std::string& out);

// The query decoded and written again in form encoding, pairs sorted by name
// (stable for repeated names): "b=2&a=1" gives "a=1&b=2", spaces become "+".
// Pairs that fail to decode are dropped.
std::string normalizeQuery(std::string_view rawQuery);

// Lexical path cleaning: runs of "/" become one, "." elements go, ".." takes
// the element before it with it (and goes after a leading "/"), a relative
// path keeps the ".." it cannot resolve, no trailing "/" unless the path is
// "/". An empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Resolves a reference (a redirect's Location) against a base URL as
// RFC 3986 section 5.2 says, with dot segments removed from the escaped
// path (so a "%2F" or "%2E" stays as it is). The fragment is the
// reference's. Fails with parseUrl's error when the reference does not parse.
Result<Url> resolveReference(const Url& base, std::string_view reference);

// One element of an API path. A segment is one path segment whatever it
// holds: its "/" is written as %2F and "." or ".." are written with escaped
// dots, so that no setting can reach another endpoint.
struct PathElement {
  std::string text;
  bool segment = false;
};

// The request URL for base's path, then prefix, then the elements, joined by
// "/" (empty ones skipped) and cleaned as cleanPath does, a segment counting
// as one plain element whatever it holds; one "/" is appended when the last
// element (the prefix when there are none) is not a segment and ends with
// "/". The query is normalized, the fragment kept. Sets path (decoded, for
// messages: a segment "a/b" shows as "a/b") and rawPath (as sent: "a%2Fb").
// An opaque base keeps its opaque part and gets no path.
Url buildApiUrl(const Url& base, std::string_view prefix, const std::vector<PathElement>& elements);

// Text with the password of a "scheme://user:password@" prefix replaced by
// "***", for texts that did not parse as a URL; the authority is taken to
// follow the first "//". When it holds no "@" but the text does further on
// ("https://bot:pa/ss@hs"), all between "//" and the last "@" is hidden:
// "https://***@hs".
std::string redactUrlText(std::string_view text);

}  // namespace roomcast
