// The grammar of room IDs, aliases and server names.
#include "matrix/identifiers.h"

#include <arpa/inet.h>

#include "support/quote.h"

namespace roomcast {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isDnsChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool isIpv6Char(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The opaque part of a room ID: nothing a server would take for the end
// of it, a space or a byte outside printable ASCII.
bool isOpaqueChar(char c) { return c > 0x20 && c < 0x7F && c != ':'; }

// An alias's name: any character but ":" and the controls.
bool isAliasName(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    size_t length = 0;
    const int cp = decodeUtf8(name.substr(i), length);
    // The code point is a signed int, so the first comparison turns away negative values as well
    // as the C0 controls.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == ':') return false;
    i += length;
  }
  return !name.empty();
}

}  // namespace

// Cuts long text to at most 80 bytes before quoting, so that a huge setting can't flood an error
// message; the "..." stands outside the quotes.
std::string quoteIdentifier(std::string_view text) {
  constexpr size_t kShown = 80;
  if (text.size() <= kShown) return quote(text);
  // text[end] is the first byte left out. While it is a UTF-8 continuation byte, the cut would
  // split a character, so it moves back: with a two-byte character at offsets 79 and 80, end
  // becomes 79.
  size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return quote(text.substr(0, end)) + "...";
}

bool isServerName(std::string_view text) {
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view address = text.substr(1, close - 1);
    if (address.size() < 2 || address.size() > 45) return false;
    // Must come before inet_pton, which reads a C string: an embedded NUL would otherwise end the
    // address early and hide what follows it.
    for (char c : address)
      if (!isIpv6Char(c)) return false;
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) != 1) return false;
    host = {};
    // The port keeps its colon: "[::1]:8448" gives the address "::1" and the port ":8448", while
    // "[::1]8448" fails the colon test below.
    port = text.substr(close + 1);
  } else {
    // An IPv6 address without brackets fails here: "::1" leaves an empty host, and "fe80::1"
    // leaves the port "::1", whose second colon is no digit.
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    // Digits and dots are DNS characters too: an IPv4 address is one such name.
    if (host.empty() || host.size() > 255) return false;
    for (char c : host)
      if (!isDnsChar(c)) return false;
  }
  if (port.empty()) return true;
  // The size counts the colon, so 2 to 6 means one to five digits; a bare "host:" is refused.
  if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

bool isRoomId(std::string_view text) {
  if (text.size() < 2 || text.size() > kMaxRoomIdentifier || text.front() != '!') return false;
  const size_t colon = text.find(':');
  // The leading "!" guarantees that colon is at least 1, so colon - 1 can't wrap. For "!ab:hs"
  // colon is 3 and the opaque part is the two characters "ab".
  const std::string_view opaque = text.substr(1, colon == std::string_view::npos ? colon : colon - 1);
  if (opaque.empty()) return false;
  for (char c : opaque)
    if (!isOpaqueChar(c)) return false;
  // The server part is optional: "!abc" passes, but "!abc:" doesn't, since an empty server name is
  // refused.
  return colon == std::string_view::npos || isServerName(text.substr(colon + 1));
}

// Returns the first fault found, worded to follow the colon in checkRooms's message, or nullopt
// for a valid identifier. The order matters: later tests rely on the sigil and length being right.
std::optional<std::string> roomFault(std::string_view text) {
  if (text.empty() || (text.front() != '!' && text.front() != '#'))
    return "it begins with neither ! (a room ID) nor # (an alias)";
  if (text.size() > kMaxRoomIdentifier) return "it is longer than the 255 bytes of a room ID or alias";
  const bool alias = text.front() == '#';
  const size_t colon = text.find(':');
  const std::string_view local = text.substr(1, colon == std::string_view::npos ? colon : colon - 1);
  if (alias && colon == std::string_view::npos) return "an alias names its server: #name:server";
  if (local.empty())
    return colon == std::string_view::npos ? std::string("nothing follows ") + text.front()
                                           : std::string("nothing stands between ") + text.front() + " and \":\"";
  // isRoomId gets only the text before the colon, so a bad server name isn't blamed on the opaque
  // part but reported by the next test.
  if (alias ? !isAliasName(local) : !isRoomId(text.substr(0, colon)))
    return alias ? "an alias's name holds no control character and is valid UTF-8"
                 : "a room ID is printable ASCII without spaces";
  if (colon != std::string_view::npos && !isServerName(text.substr(colon + 1)))
    return quoteIdentifier(text.substr(colon + 1)) +
           " is no server name (a host name or IP address, with an optional :port)";
  return std::nullopt;
}

// Stops at the first bad item and reports its position counted from 1; an empty list passes.
Status checkRooms(const std::vector<std::string>& rooms) {
  for (size_t i = 0; i < rooms.size(); ++i) {
    const std::optional<std::string> fault = roomFault(rooms[i]);
    if (!fault) continue;
    return fail("invalid matrix_room_id setting: item " + std::to_string(i + 1) + " of " +
                std::to_string(rooms.size()) + ", " + quoteIdentifier(rooms[i]) +
                ", is no room ID (!id:server) or alias (#name:server): " + *fault);
  }
  return {};
}

}  // namespace roomcast
