// URL parsing, writing, escaping and path cleaning for the homeserver
// requests, written from the generic syntax of RFC 3986.
#include "matrix/url.h"

#include <algorithm>
#include <utility>

#include "support/ascii.h"
#include "support/quote.h"
#include "support/text.h"
#include "support/uri_chars.h"

namespace roomcast {
namespace {

using uri::hexValue;
using uri::isAlpha;
using uri::isDigit;
using uri::isSubDelim;
using uri::isUnreserved;


// Writes every byte for which keep() is false as %XX.
template <class Keep>
std::string escapeWith(std::string_view text, Keep keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0x0F];
    }
  }
  return out;
}

bool keptInPath(char c) {
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return isUnreserved(c);
  }
}

bool keptInUserinfo(char c) {
  switch (c) {
    case '$': case '&': case '+': case ',': case ';': case '=':
      return true;
    default:
      return isUnreserved(c);
  }
}

bool keptInFragment(char c) {
  return keptInPath(c) || c == '?' || c == '!' || c == '(' || c == ')' || c == '*';
}

bool keptInForm(char c) { return isUnreserved(c); }

std::string escapeCause(const std::string& bad) { return "invalid URL escape " + quote(bad); }

// A segment stays one path segment: "/" is written as %2F, and a segment
// that is exactly "." or ".." gets escaped dots so no resolver takes it for
// a dot segment.
std::string escapeSegment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return escapeWith(text, [](char c) { return c != '/' && keptInPath(c); });
}

// Whether a raw path holds only bytes that may stand in an escaped path:
// unreserved, sub-delims, ":", "@", "/", "[", "]" and escapes.
bool validEncodedPath(std::string_view raw) {
  for (char c : raw) {
    if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '[' ||
          c == ']' || c == '%'))
      return false;
  }
  return true;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit);
}

bool allowedInHost(char c) {
  if (isUnreserved(c) || isSubDelim(c)) return true;
  switch (c) {
    case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Checks the host part of an authority; returns the cause or "". A name
// outside ASCII, raw or escaped, is refused: one libcurl turns it into its
// xn-- form, another refuses it, a third hands it to a proxy as it stands.
std::string checkHost(std::string_view host) {
  const std::string_view name = host.substr(0, host.starts_with("[") ? host.rfind(']') + 1 : host.rfind(':'));
  for (size_t i = 0; i < name.size(); ++i) {
    const bool escaped = name[i] == '%' && i + 2 < name.size() && hexValue(name[i + 1]) >= 8;
    if (static_cast<unsigned char>(name[i]) >= 0x80 || escaped)
      return "host name " + quote(name) + " is not ASCII: write it in its ASCII form (xn--...)";
  }
  if (host.starts_with("[")) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return "invalid port " + quote(colonPort) + " after host";
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return "invalid port " + quote(colonPort) + " after host";
  }
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || hexValue(host[i + 1]) < 0 || hexValue(host[i + 2]) < 0)
        return escapeCause(std::string(host.substr(i, 3)));
      i += 2;
    } else if (!allowedInHost(c)) {
      return "invalid character " + quote(std::string(1, c)) + " in host name";
    }
  }
  return "";
}

// Parses "userinfo@host" into url; returns the cause or "". A user
// information that does not decode is "invalid userinfo" too, so that no
// cause shows a piece of the password.
std::string parseAuthority(std::string_view authority, Url& url) {
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (std::string cause = checkHost(host); !cause.empty()) return cause;
  url.host = std::string(host);
  if (at == std::string_view::npos) return "";
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@'))
      return "invalid userinfo";
  }
  const size_t colon = userinfo.find(':');
  if (!percentDecode(userinfo.substr(0, colon), url.username, false)) return "invalid userinfo";
  url.hasUser = true;
  if (colon != std::string_view::npos) {
    if (!percentDecode(userinfo.substr(colon + 1), url.password, false)) return "invalid userinfo";
    url.hasPassword = true;
  }
  return "";
}

// Sets path from an escaped path whose escapes are known to be valid.
void setEscapedPath(Url& url, const std::string& escaped) {
  percentDecode(escaped, url.path, false);
  url.rawPath = escapePath(url.path) == escaped ? "" : escaped;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  auto dropLastSegment = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const size_t end = in.find('/', 1);
      const size_t length = end == std::string::npos ? in.size() : end;
      out.append(in, 0, length);
      in.erase(0, length);
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(const Url& base, const std::string& reference) {
  const bool hasAuthority = !base.host.empty() || base.hasUser;
  const std::string basePath = base.escapedPath();
  if (hasAuthority && basePath.empty()) return "/" + reference;
  const size_t slash = basePath.rfind('/');
  if (slash == std::string::npos) return reference;
  return basePath.substr(0, slash + 1) + reference;
}

// Where a text that may not parse holds a password, as [from, to) to show
// as "***"; from == to when it holds none. The authority follows the first
// "//", so that a text with a mistyped or missing scheme ("://bot:pw@hs",
// "https:/https://bot:pw@hs") is read as its writer meant it.
struct HiddenUserinfo {
  size_t from = 0;
  size_t to = 0;
  bool beyondAuthority = false;
};

HiddenUserinfo hiddenUserinfo(std::string_view text) {
  const size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return {};
  const size_t start = slashes + 2;
  const size_t end = std::min(text.find_first_of("/?", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    // The authority ends at the first "/" or "?", so "bot:pa/ss@hs" strictly
    // holds no password; but a user who wrote it meant one, and its pieces
    // would show as a port or a path: hide all of it up to the last "@".
    const size_t lastAt = text.rfind('@');
    if (lastAt == std::string_view::npos || lastAt < end) return {};
    return {start, lastAt, true};
  }
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return {};
  return {start + colon + 1, start + at, false};
}

}  // namespace

std::string Url::hostname() const {
  std::string name = host;
  if (const size_t colon = name.rfind(':');
      colon != std::string::npos && validOptionalPort(std::string_view(name).substr(colon)))
    name.erase(colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

std::string Url::port() const {
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || !validOptionalPort(std::string_view(host).substr(colon))) return "";
  return host.substr(colon + 1);
}

std::string Url::escapedPath() const {
  if (!rawPath.empty() && validEncodedPath(rawPath)) {
    std::string decoded;
    if (percentDecode(rawPath, decoded, false) && decoded == path) return rawPath;
  }
  return escapePath(path);
}

namespace {

// When all up to a last "@" beyond the authority is hidden, any cause
// (a port, a host character, an escape) would quote a piece of it; and
// a cause may quote a piece of a hidden password that the parse read as
// a path ("https:/https://bot:s%zz@hs").
tl::unexpected<Error> parseFailure(std::string_view main, const std::string& cause) {
  const HiddenUserinfo hidden = hiddenUserinfo(main);
  const size_t open = cause.find('"');
  const size_t close = cause.rfind('"');
  const bool quotesHidden = open != std::string::npos && close > open + 1 &&
                            main.substr(hidden.from, hidden.to - hidden.from)
                                    .find(std::string_view(cause).substr(open + 1, close - open - 1)) !=
                                std::string_view::npos;
  return fail("parse " + quote(redactUrlText(main)) + ": " +
              (hidden.beyondAuthority || quotesHidden ? std::string("invalid userinfo") : cause));
}

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return false;
  for (char c : text)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// A raw "#" inside the user information cuts the text before its "@", so
// what is left would show the start of a password; show neither it nor a
// cause that quotes it. The error, or "" when the text has no such "#".
// Only the "://" right after a scheme starts an authority; one further on
// lies in the path or the host ("//h/a:b//c://d", "//h)://").
std::string hashInUserinfo(std::string_view text, std::string_view main, size_t hash) {
  const size_t authority = main.find("://");
  if (hash == std::string_view::npos || authority == std::string_view::npos ||
      !isScheme(main.substr(0, authority)) || main.find_first_of("/?", authority + 3) != std::string_view::npos)
    return "";
  const std::string_view after = text.substr(hash);
  const size_t at = after.find('@');
  if (at == std::string_view::npos || after.substr(0, at).find_first_of("/?") != std::string_view::npos) return "";
  const size_t colon = main.find(':', authority + 3);
  const std::string shown = colon == std::string_view::npos ? std::string(main.substr(0, authority + 3)) + "***"
                                                            : std::string(main.substr(0, colon + 1)) + "***";
  return "parse " + quote(shown) + ": invalid userinfo (write a \"#\" in it as %23)";
}

// The scheme of main into url, and what follows its ":"; the cause of a
// text that starts with ":" in cause.
std::string_view readScheme(std::string_view main, Url& url, std::string& cause) {
  for (size_t i = 0; i < main.size(); ++i) {
    const char c = main[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        cause = "missing protocol scheme";
        return main;
      }
      url.scheme = asciiLower(main.substr(0, i));
      return main.substr(i + 1);
    }
    break;
  }
  return main;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view main = text.substr(0, hash);
  if (std::string hidden = hashInUserinfo(text, main, hash); !hidden.empty()) return fail(std::move(hidden));

  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return parseFailure(main, "invalid control character in URL");
  }

  Url url;
  std::string cause;
  std::string_view rest = readScheme(main, url, cause);
  if (!cause.empty()) return parseFailure(main, cause);

  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      rest = {};
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return parseFailure(main, "first path segment in URL cannot contain colon");
    }
  }

  if (url.opaque.empty() && (!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (cause = parseAuthority(authority, url); !cause.empty()) return parseFailure(main, cause);
  }

  std::string bad;
  if (!percentDecode(rest, url.path, false, &bad)) return parseFailure(main, escapeCause(bad));
  if (escapePath(url.path) != rest) url.rawPath = std::string(rest);

  if (hash != std::string_view::npos) {
    url.hasFragment = true;
    if (!percentDecode(text.substr(hash + 1), url.fragment, false, &bad)) return parseFailure(main, escapeCause(bad));
  }
  return url;
}

std::string writeUrl(const Url& url, bool redact) {
  std::string out;
  if (!url.scheme.empty()) {
    out += url.scheme;
    out += ':';
  }
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    bool authority = false;
    if (!url.scheme.empty() || !url.host.empty() || url.hasUser) {
      if (!url.host.empty() || !url.path.empty() || url.hasUser) {
        out += "//";
        authority = true;
      }
      if (url.hasUser) {
        out += escapeWith(url.username, keptInUserinfo);
        if (url.hasPassword) {
          out += ':';
          out += redact ? std::string("***") : escapeWith(url.password, keptInUserinfo);
        }
        out += '@';
      }
      out += url.host;
    }
    std::string path = url.escapedPath();
    if (authority && !path.empty() && path[0] != '/') out += '/';
    // Without an authority a path may not begin with "//", which would read
    // as one; its second "/" is written escaped (the path it decodes to is
    // the same).
    if (!authority && path.starts_with("//")) path.replace(0, 2, "/%2F");
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (!url.rawQuery.empty()) {
    out += '?';
    out += url.rawQuery;
  }
  if (url.hasFragment && !url.fragment.empty()) {
    out += '#';
    std::string fragment = escapeWith(url.fragment, keptInFragment);
    // With nothing between the host and "#", parseUrl takes an "@" after
    // the "#" for a password cut by a raw "#" and refuses the text; such a
    // fragment writes its "@" escaped, so that what is written parses.
    if (url.opaque.empty() && url.escapedPath().empty() && url.rawQuery.empty() &&
        fragment.find('@') != std::string::npos) {
      std::string escaped;
      for (char c : fragment) escaped += c == '@' ? std::string("%40") : std::string(1, c);
      fragment = std::move(escaped);
    }
    out += fragment;
  }
  return out;
}

std::string escapePath(std::string_view path) { return escapeWith(path, keptInPath); }

bool unescapePercent(std::string_view text, std::string& out) { return percentDecode(text, out, false); }

std::string normalizeQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const size_t eq = piece.find('=');
    std::string name;
    std::string value;
    if (!percentDecode(piece.substr(0, eq), name, true)) continue;
    if (eq != std::string_view::npos && !percentDecode(piece.substr(eq + 1), value, true)) continue;
    pairs.emplace_back(std::move(name), std::move(value));
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  auto formEncode = [](const std::string& text) {
    std::string encoded = escapeWith(text, [](char c) { return keptInForm(c) || c == ' '; });
    std::replace(encoded.begin(), encoded.end(), ' ', '+');
    return encoded;
  };
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += formEncode(name);
    out += '=';
    out += formEncode(value);
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with("/");
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  auto parsed = parseUrl(reference);
  if (!parsed) return parsed;
  Url ref = std::move(*parsed);
  Url target = ref;

  if (!ref.scheme.empty()) {
    if (ref.opaque.empty()) setEscapedPath(target, removeDotSegments(ref.escapedPath()));
    return target;
  }
  target.scheme = base.scheme;
  if (!ref.host.empty() || ref.hasUser) {
    setEscapedPath(target, removeDotSegments(ref.escapedPath()));
    return target;
  }

  target.hasUser = base.hasUser;
  target.username = base.username;
  target.hasPassword = base.hasPassword;
  target.password = base.password;
  target.host = base.host;
  if (ref.path.empty()) {
    if (ref.rawQuery.empty()) target.rawQuery = base.rawQuery;
    target.opaque = base.opaque;
    target.path = base.path;
    target.rawPath = base.rawPath;
    return target;
  }
  const std::string refPath = ref.escapedPath();
  const std::string merged = refPath.starts_with("/") ? refPath : mergePaths(base, refPath);
  setEscapedPath(target, removeDotSegments(merged));
  return target;
}

Url buildApiUrl(const Url& base, std::string_view prefix, const std::vector<PathElement>& elements) {
  struct Element {
    std::string_view text;
    bool segment;
  };
  Url url = base;
  url.rawQuery = normalizeQuery(base.rawQuery);
  if (!url.opaque.empty()) return url;

  std::vector<Element> pieces;
  pieces.push_back({base.path, false});
  pieces.push_back({prefix, false});
  for (const PathElement& element : elements) pieces.push_back({element.text, element.segment});

  // Split the free text at "/"; a segment is one element whatever it holds.
  bool any = false;
  bool rooted = false;
  std::vector<Element> parts;
  for (const Element& piece : pieces) {
    if (piece.text.empty()) continue;
    if (!any) rooted = !piece.segment && piece.text[0] == '/';
    any = true;
    if (piece.segment) {
      parts.push_back(piece);
      continue;
    }
    size_t start = 0;
    while (start <= piece.text.size()) {
      size_t end = piece.text.find('/', start);
      if (end == std::string_view::npos) end = piece.text.size();
      parts.push_back({piece.text.substr(start, end - start), false});
      start = end + 1;
    }
  }
  if (!any) return url;

  // Clean as cleanPath does, with segments taken as plain elements.
  std::vector<Element> kept;
  for (const Element& part : parts) {
    if (!part.segment) {
      if (part.text.empty() || part.text == ".") continue;
      if (part.text == "..") {
        if (!kept.empty() && (kept.back().segment || kept.back().text != "..")) {
          kept.pop_back();
        } else if (!rooted) {
          kept.push_back(part);
        }
        continue;
      }
    }
    kept.push_back(part);
  }

  std::string path = rooted ? "/" : "";
  std::string raw = path;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      path += '/';
      raw += '/';
    }
    path += kept[i].text;
    raw += kept[i].segment ? escapeSegment(kept[i].text) : escapePath(kept[i].text);
  }
  if (path.empty()) path = raw = ".";

  const Element last = elements.empty() ? Element{prefix, false}
                                        : Element{elements.back().text, elements.back().segment};
  if (!last.segment && !last.text.empty() && last.text.back() == '/') {
    path += '/';
    raw += '/';
  }
  url.path = std::move(path);
  url.rawPath = std::move(raw);
  return url;
}

std::string redactUrlText(std::string_view text) {
  const HiddenUserinfo hidden = hiddenUserinfo(text);
  if (hidden.from == hidden.to) return std::string(text);
  std::string out(text.substr(0, hidden.from));
  out += "***";
  out += text.substr(hidden.to);
  return out;
}

}  // namespace roomcast
