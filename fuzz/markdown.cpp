// The Markdown rendering of formatted messages and the plain text of HTML
// ones. Property of the rendering: well-formed HTML of the tags and
// attributes the renderer writes and nothing else (so no raw HTML of the
// input gets through), and every link or image target one a browser would
// read with an allowed scheme. Property of the plain text: every character
// of the HTML's text (outside tags, comments, script and style, and
// references aside) reaches it, in order.
//
// Both must take time in proportion to the text, which the per-input time
// limit of fuzz/run checks at the largest messages. An input that starts
// with "\0repeat\n" stands for the parts that follow it, apart by NULs,
// each repeated to an equal share of 128 KiB ("\0repeat\n*\0![](x)\0*"
// for runs of "*", images and "*" again): the fuzzer looks for short
// patterns whose repetition costs more than its length.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "matrix/html_fallback.h"
#include "matrix/markdown.h"

using roomcast::fuzz::check;

namespace {

bool isVoid(std::string_view tag) { return tag == "br" || tag == "hr" || tag == "img"; }

bool allowedTag(std::string_view tag) {
  static const char* const kTags[] = {"p",  "br", "em", "strong", "code", "del",   "a",     "img",   "blockquote",
                                      "ul", "ol", "li", "hr",     "pre",  "table", "thead", "tbody", "tr",
                                      "th", "td", "h1", "h2",     "h3",   "h4",    "h5",    "h6"};
  for (const char* t : kTags)
    if (tag == t) return true;
  return false;
}

bool allowedAttribute(std::string_view tag, std::string_view name) {
  if (tag == "a") return name == "href" || name == "title";
  if (tag == "img") return name == "src" || name == "title" || name == "alt";
  if (tag == "ol") return name == "start";
  if (tag == "code") return name == "class";
  return false;
}

// The scheme of a link or image target as a browser reads the attribute,
// slowly and from the rules alone, or nothing for a relative target.
// First HTML decodes the value's character references: only those that
// stand for ASCII can take part in a scheme, so every other one (or text
// that is no reference) is kept as written, its "&" being no scheme
// character either. Then the URL parser drops C0 controls and spaces at
// both ends and every TAB, LF and CR, and reads a scheme as an ASCII
// letter, then letters, digits, "+", "-" and ".", up to a ":". It
// percent-decodes nothing before that ":", so "%6Aavascript:" is a
// relative path.
std::optional<std::string> browserScheme(std::string_view value) {
  // The named references whose characters are ASCII (the WHATWG list's;
  // the legacy forms without ";" among them are "&", "<", ">" and '"').
  static const std::pair<std::string_view, std::string_view> kAscii[] = {
      {"DiacriticalGrave", "`"}, {"Hat", "^"},      {"NewLine", "\n"}, {"Tab", "\t"},     {"UnderBar", "_"},
      {"VerticalLine", "|"},     {"AMP", "&"},      {"GT", ">"},       {"LT", "<"},        {"QUOT", "\""},
      {"amp", "&"},              {"apos", "'"},     {"ast", "*"},      {"bsol", "\\"},    {"colon", ":"},
      {"comma", ","},            {"commat", "@"},   {"dollar", "$"},   {"equals", "="},    {"excl", "!"},
      {"fjlig", "fj"},           {"grave", "`"},    {"gt", ">"},       {"lbrace", "{"},    {"lbrack", "["},
      {"lcub", "{"},             {"lowbar", "_"},   {"lpar", "("},     {"lsqb", "["},      {"lt", "<"},
      {"midast", "*"},           {"num", "#"},      {"percnt", "%"},   {"period", "."},    {"plus", "+"},
      {"quest", "?"},            {"quot", "\""},    {"rbrace", "}"},   {"rbrack", "]"},    {"rcub", "}"},
      {"rpar", ")"},             {"rsqb", "]"},     {"semi", ";"},     {"sol", "/"},       {"verbar", "|"},
      {"vert", "|"}};
  constexpr std::string_view kOther = "\xEF\xBF\xBD";  // a character beyond ASCII
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::string text;
  for (size_t i = 0; i < value.size();) {
    if (value[i] != '&') {
      text += value[i++];
      continue;
    }
    if (value.compare(i + 1, 1, "#") == 0) {
      // "&#" and decimal digits, or "&#x" and hex digits, ";" or not; 0,
      // surrogates and values past U+10FFFF become U+FFFD, and 0x80 to 0x9F
      // the Windows-1252 characters, none of them ASCII.
      size_t end = i + 2;
      const bool hex = end < value.size() && (value[end] == 'x' || value[end] == 'X');
      if (hex) ++end;
      const size_t digits = end;
      uint32_t cp = 0;
      for (; end < value.size() && (hex ? roomcast::fuzz::hexDigit(value[end]) >= 0 : isDigit(value[end])); ++end)
        cp = std::min<uint32_t>(cp * (hex ? 16 : 10) + static_cast<uint32_t>(roomcast::fuzz::hexDigit(value[end])),
                                0x110000);
      if (end == digits) {
        text += value[i++];
        continue;
      }
      if (end < value.size() && value[end] == ';') ++end;
      if (cp > 0 && cp < 0x80) text += static_cast<char>(cp);
      else text += kOther;
      i = end;
      continue;
    }
    bool decoded = false;
    for (const auto& [name, characters] : kAscii)
      if (value.compare(i + 1, name.size(), name) == 0 && value.compare(i + 1 + name.size(), 1, ";") == 0) {
        text += characters;
        i += name.size() + 2;
        decoded = true;
        break;
      }
    if (!decoded) text += value[i++];
  }
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string url;
  for (size_t i = begin; i < end; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') url += text[i];
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !isLetter(url[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < url.size() && (isLetter(url[colon]) || isDigit(url[colon]) || url[colon] == '+' ||
                                url[colon] == '-' || url[colon] == '.'))
    ++colon;
  if (colon == url.size() || url[colon] != ':') return std::nullopt;
  return roomcast::fuzz::lower(std::string_view(url).substr(0, colon));
}

// A chat client may open a link without a scheme (a relative one) or with
// one of these; an image may also come from the homeserver's media store.
bool allowedTarget(std::string_view value, bool image) {
  const auto scheme = browserScheme(value);
  if (!scheme) return true;
  for (const char* allowed : {"http", "https", "ftp", "mailto", "magnet"})
    if (*scheme == allowed) return true;
  return image && *scheme == "mxc";
}

void checkHtml(const std::string& html) {
  std::vector<std::string> open;
  for (size_t i = 0; i < html.size();) {
    const char c = html[i];
    check(c != '>', "a raw '>' in the text");
    if (c != '<') {
      ++i;
      continue;
    }
    const size_t close = html.find('>', i);
    check(close != std::string::npos, "a tag without its end");
    std::string_view tag(html.data() + i + 1, close - i - 1);
    i = close + 1;
    const bool closing = !tag.empty() && tag[0] == '/';
    if (closing) tag.remove_prefix(1);
    const bool selfClosing = !tag.empty() && tag.back() == '/';
    if (selfClosing) tag.remove_suffix(1);
    const size_t nameEnd = std::min(tag.find(' '), tag.size());
    const std::string name(tag.substr(0, nameEnd));
    if (!allowedTag(name)) std::fprintf(stderr, "tag <%.*s>\n", static_cast<int>(tag.size()), tag.data());
    check(allowedTag(name), "a tag outside the allowed set");
    if (closing) {
      check(!open.empty() && open.back() == name, "a closing tag that closes nothing open");
      open.pop_back();
      continue;
    }
    check(selfClosing == isVoid(name), "a void tag written open, or an open tag written void");
    if (!isVoid(name)) open.push_back(name);
    // Attributes: name="value", values free of quotes and angle brackets.
    std::string_view rest = tag.substr(nameEnd);
    while (!rest.empty()) {
      check(rest[0] == ' ', "attributes not separated by a space");
      rest.remove_prefix(1);
      if (rest.empty()) break;  // the space before "/>"
      const size_t equals = rest.find("=\"");
      check(equals != std::string_view::npos, "an attribute without a quoted value");
      const std::string_view attribute = rest.substr(0, equals);
      check(allowedAttribute(name, attribute), "an attribute outside the allowed set");
      const size_t end = rest.find('"', equals + 2);
      check(end != std::string_view::npos, "an attribute value without its closing quote");
      const std::string_view value = rest.substr(equals + 2, end - equals - 2);
      if (attribute == "href" || attribute == "src")
        check(allowedTarget(value, attribute == "src"), "a link target with a scheme outside the allowed set");
      rest.remove_prefix(end + 1);
    }
  }
  check(open.empty(), "a tag left open");
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the tag whose name starts at i ends, as HTML's tokenizer reads it:
// the name up to white space, "/" or ">", then attributes, each a name
// (which may start with "=") up to white space, "/", ">" or "=", and a
// value after "=", in quotes or up to white space or ">"; npos when the
// text ends first.
size_t tagEnd(std::string_view html, size_t i) {
  const auto endsName = [&](size_t k) { return isSpace(html[k]) || html[k] == '/' || html[k] == '>'; };
  while (i < html.size() && !endsName(i)) ++i;
  for (;;) {
    while (i < html.size() && (isSpace(html[i]) || html[i] == '/')) ++i;
    if (i == html.size()) return std::string_view::npos;
    if (html[i] == '>') return i + 1;
    ++i;
    while (i < html.size() && !endsName(i) && html[i] != '=') ++i;
    while (i < html.size() && isSpace(html[i])) ++i;
    if (i == html.size() || html[i] != '=') continue;
    ++i;
    while (i < html.size() && isSpace(html[i])) ++i;
    if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
      const size_t close = html.find(html[i], i + 1);
      if (close == std::string_view::npos) return close;
      i = close + 1;
    } else {
      while (i < html.size() && !isSpace(html[i]) && html[i] != '>') ++i;
    }
  }
}

// The characters of the HTML's text a reader must find in its plain form:
// white space left out (it is collapsed) and references too (they are
// decoded).
std::string textCharacters(std::string_view html) {
  std::string text;
  size_t dashes = 0, bang = 0;  // where "-->" and "--!>" stand next, once looked for
  for (size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '&') {
      ++i;
      while (i < html.size() && (isLetter(html[i]) || isDigit(html[i]) || html[i] == '#')) ++i;
      if (i < html.size() && html[i] == ';') ++i;
      continue;
    }
    if (c != '<') {
      if (!isSpace(c)) text += c;
      ++i;
      continue;
    }
    if (html.compare(i, 4, "<!--") == 0) {
      if (html.compare(i + 4, 1, ">") == 0) {
        i += 5;
      } else if (html.compare(i + 4, 2, "->") == 0) {
        i += 6;
      } else {
        // The next of each ending, kept while it lies ahead: searching the
        // rest of the text for an ending it lacks at every comment would
        // cost time in the square of its length.
        if (dashes != std::string_view::npos && dashes < i + 4) dashes = html.find("-->", i + 4);
        if (bang != std::string_view::npos && bang < i + 4) bang = html.find("--!>", i + 4);
        i = std::min(dashes == std::string_view::npos ? html.size() : dashes + 3,
                     bang == std::string_view::npos ? html.size() : bang + 4);
      }
      continue;
    }
    const bool closing = i + 1 < html.size() && html[i + 1] == '/';
    const size_t name = i + (closing ? 2 : 1);
    if (name < html.size() && (html[name] == '!' || html[name] == '?' || (closing && !isLetter(html[name])))) {
      const size_t close = html.find('>', name);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (name >= html.size() || !isLetter(html[name])) {
      text += '<';
      ++i;
      continue;
    }
    const size_t end = tagEnd(html, name);
    if (end == std::string_view::npos) break;
    size_t nameEnd = name;
    while (nameEnd < end && !isSpace(html[nameEnd]) && html[nameEnd] != '/' && html[nameEnd] != '>') ++nameEnd;
    const std::string tag = roomcast::fuzz::lower(html.substr(name, nameEnd - name));
    i = end;
    if (!closing && (tag == "script" || tag == "style" || tag == "template" || tag == "title" || tag == "head")) {
      // Up to the element's end tag, in any letter case.
      size_t close = i;
      for (; (close = html.find("</", close)) != std::string_view::npos; close += 2) {
        const size_t after = close + 2 + tag.size();
        if (roomcast::fuzz::lower(html.substr(close + 2, tag.size())) == tag &&
            (after == html.size() || !(isLetter(html[after]) || isDigit(html[after]))))
          break;
      }
      i = close == std::string_view::npos ? html.size() : close;
    }
  }
  return text;
}

void checkPlainText(std::string_view html, const std::string& body) {
  size_t at = 0;
  for (const char c : textCharacters(html)) {
    at = body.find(c, at);
    check(at != std::string::npos, "a character of the HTML's text missing from its plain form");
    ++at;
  }
}

// The text an input stands for: itself, or its parts repeated.
std::string_view message(std::string_view input, std::string& repeated) {
  constexpr std::string_view kRepeat("\0repeat\n", 8);
  constexpr size_t kSize = 128 * 1024;
  if (input.substr(0, kRepeat.size()) != kRepeat) return input;
  input.remove_prefix(kRepeat.size());
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = std::min(input.find('\0', start), input.size());
    if (end > start) parts.push_back(input.substr(start, end - start));
    if (end == input.size()) break;
    start = end + 1;
  }
  for (const std::string_view part : parts) {
    const size_t share = repeated.size() + kSize / parts.size();
    while (repeated.size() + part.size() <= share) repeated += part;
    repeated += part.substr(0, share - repeated.size());
  }
  return repeated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string repeated;
  const std::string_view input = message(std::string_view(reinterpret_cast<const char*>(data), size), repeated);
  if (auto html = roomcast::markdownToHtml(input)) checkHtml(*html);
  checkPlainText(input, roomcast::htmlToPlainText(input));
  return 0;
}
