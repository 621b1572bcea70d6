// Turns received IRC lines into ServerEvents and gives CTCP requests their
// own codes. Runs once per line on the reader, so it works on views of the
// line and copies each piece only once, into the event.
#include "irc/event.h"

#include <algorithm>
#include <utility>

#include "support/ascii.h"

namespace roomcast {
namespace {

tl::unexpected<Error> malformed() { return fail("Malformed msg from server"); }

// One left-to-right pass replacing backslash + `escaped` by `replacement`,
// in place. A match consumes both bytes, so matches never overlap: "\\\\"
// (four backslashes) becomes two under the backslash pass, not one.
void replaceEscape(std::string& text, char escaped, char replacement) {
  const std::size_t first = text.find('\\');
  if (first == std::string::npos) return;
  std::size_t out = first;
  for (std::size_t in = first; in < text.size();) {
    if (text[in] == '\\' && in + 1 < text.size() && text[in + 1] == escaped) {
      text[out++] = replacement;
      in += 2;
    } else {
      text[out++] = text[in++];
    }
  }
  text.resize(out);
}

void parseTags(std::string_view section, std::map<std::string, std::string>& tags) {
  // Every ';' separates, so "a;;b" holds an empty key between a and b.
  while (true) {
    const std::size_t semicolon = section.find(';');
    const std::string_view piece = section.substr(0, semicolon);
    const std::size_t equals = piece.find('=');
    std::string key(piece.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : decodeTagValue(piece.substr(equals + 1));
    tags.insert_or_assign(std::move(key), std::move(value));  // a repeated key: the later one wins
    if (semicolon == std::string_view::npos) return;
    section.remove_prefix(semicolon + 1);
  }
}


}  // namespace

const std::string& ServerEvent::message() const {
  static const std::string none;
  return arguments.empty() ? none : arguments.back();
}

std::string decodeTagValue(std::string_view value) {
  std::string text(value);
  // Five passes in sequence, not one unescape: a later pass sees what an
  // earlier one produced, so "\\s" ends as a backslash and a space and
  // "\\n" as a line feed. Folding them into one scan would change that.
  if (text.find('\\') == std::string::npos) return text;
  replaceEscape(text, ':', ';');
  replaceEscape(text, 's', ' ');
  replaceEscape(text, '\\', '\\');
  replaceEscape(text, 'r', '\r');
  replaceEscape(text, 'n', '\n');
  return text;
}

void splitSource(std::string_view source, std::string& nick, std::string& user, std::string& host) {
  const std::size_t bang = source.find('!');
  const std::size_t at = source.find('@');
  if (bang == std::string_view::npos || at == std::string_view::npos || bang > at) {
    nick.clear();
    user.clear();
    host.clear();
    return;
  }
  nick.assign(source.substr(0, bang));
  user.assign(source.substr(bang + 1, at - bang - 1));
  host.assign(source.substr(at + 1));
}

Result<ServerEvent> parseServerLine(std::string_view line) {
  // Only the one line ending comes off: a second CR belongs to the content.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 5) return malformed();

  ServerEvent event;
  std::string_view rest = line;

  if (rest.front() == '@') {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return malformed();
    parseTags(rest.substr(1, space - 1), event.tags);
    rest.remove_prefix(space + 1);
    if (rest.empty()) return malformed();
  }

  if (rest.front() == ':') {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return malformed();
    event.source.assign(rest.substr(1, space - 1));
    splitSource(event.source, event.nick, event.user, event.host);
    rest.remove_prefix(space + 1);
  }

  // The first " :" starts the trailing parameter, wherever it stands; before
  // it, each single space separates, so doubled spaces give empty pieces.
  const std::size_t trailingAt = rest.find(" :");
  const std::string_view head = rest.substr(0, trailingAt);

  std::size_t pieces = static_cast<std::size_t>(std::count(head.begin(), head.end(), ' '));
  if (trailingAt != std::string_view::npos) ++pieces;
  event.arguments.reserve(pieces);

  std::size_t start = 0;
  std::size_t space = head.find(' ');
  const std::string_view word = head.substr(0, space);
  event.code.resize(word.size());
  std::transform(word.begin(), word.end(), event.code.begin(), [](char c) { return asciiUpper(c); });
  while (space != std::string_view::npos) {
    start = space + 1;
    space = head.find(' ', start);
    event.arguments.emplace_back(head.substr(start, space == std::string_view::npos ? space : space - start));
  }
  if (trailingAt != std::string_view::npos) event.arguments.emplace_back(rest.substr(trailingAt + 2));

  event.raw.assign(line);
  return event;
}

CtcpStep applyCtcpStep(ServerEvent& event) {
  if (event.code != "PRIVMSG") return CtcpStep::NotCtcp;
  if (event.message().size() < 3 || event.message().front() != '\x01') return CtcpStep::NotCtcp;

  event.code = "CTCP";
  // message() is non-empty here, so it is the last argument and may be
  // rewritten where it stands.
  std::string& message = event.arguments.back();
  const std::size_t closing = message.rfind('\x01');
  if (closing == 0) return CtcpStep::Invalid;

  // Text after the closing 0x01 is outside the request and is dropped.
  const std::string_view body = std::string_view(message).substr(1, closing - 1);
  std::size_t bodyFrom = 1;
  std::size_t bodySize = body.size();
  if (body == "VERSION") {
    event.code = "CTCP_VERSION";
  } else if (body == "TIME") {
    event.code = "CTCP_TIME";
  } else if (body.starts_with("PING")) {
    event.code = "CTCP_PING";
  } else if (body == "USERINFO") {
    event.code = "CTCP_USERINFO";
  } else if (body == "CLIENTINFO") {
    event.code = "CTCP_CLIENTINFO";
  } else if (body.starts_with("ACTION")) {
    event.code = "CTCP_ACTION";
    // "ACTION" and its separating space; the bare word has no text at all.
    const std::size_t skip = std::min<std::size_t>(7, body.size());
    bodyFrom += skip;
    bodySize -= skip;
  }
  message.erase(bodyFrom + bodySize);
  message.erase(0, bodyFrom);
  return CtcpStep::Ctcp;
}

}  // namespace roomcast
