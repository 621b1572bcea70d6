// The judging of room IDs and aliases (a setting's items, and the room ID a
// join answers) against a reading written from README's rules: a room ID is
// "!", an opaque part of printable ASCII without ":" or space, and an
// optional ":" server name; an alias is "#", a name of valid UTF-8 without
// ":" or controls, ":" and a server name; a server name is a host of
// letters, digits, "-" and "." or an IPv6 address in brackets, and an
// optional port of 1 to 5 digits; 255 bytes at most in all. The input is
// also read as a list at its commas: the first wrong item is the one named.
// And an identifier too long to show is cut at a character, never inside.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "matrix/identifiers.h"
#include "support/quote.h"

using roomcast::fuzz::check;

namespace {

bool asciiLetterOrDigit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

bool serverName(std::string_view text) {
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // inet_pton reads up to a NUL; the address is all of it or nothing.
    const std::string_view inside = text.substr(1, close - 1);
    in6_addr address{};
    if (inside.find('\0') != std::string_view::npos ||
        ::inet_pton(AF_INET6, std::string(inside).c_str(), &address) != 1)
      return false;
    port = text.substr(close + 1);
  } else {
    const size_t colon = std::min(text.find(':'), text.size());
    const std::string_view host = text.substr(0, colon);
    if (host.empty()) return false;
    for (const char c : host)
      if (!asciiLetterOrDigit(c) && c != '-' && c != '.') return false;
    port = text.substr(colon);
  }
  if (port.empty()) return true;
  if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
  for (const char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// No C0 or C1 control and no DEL: in UTF-8 the C1 controls are C2 80 to C2 9F.
bool withoutControls(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<uint8_t>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

bool roomId(std::string_view text) {
  if (text.size() > 255 || !text.starts_with('!')) return false;
  const size_t colon = std::min(text.find(':'), text.size());
  const std::string_view opaque = text.substr(1, colon - 1);
  if (opaque.empty()) return false;
  for (const char c : opaque)
    if (c <= ' ' || c > '~') return false;
  return colon == text.size() || serverName(text.substr(colon + 1));
}

bool alias(std::string_view text) {
  if (text.size() > 255 || !text.starts_with('#')) return false;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = text.substr(1, colon - 1);
  return !name.empty() && roomcast::fuzz::wellFormedUtf8(name) && withoutControls(name) && serverName(text.substr(colon + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(roomcast::isRoomId(text) == roomId(text), "a room ID judged otherwise than README's rules");
  check(!roomcast::roomFault(text) == (roomId(text) || alias(text)),
        "an item judged otherwise than README's rules for room IDs and aliases");
  // Past 255 bytes the identifier is refused whole; the server name alone
  // has a host limit of its own (a DNS name's) that README does not name.
  if (const size_t colon = text.find(':'); colon != std::string_view::npos && text.size() <= 255)
    check(roomcast::isServerName(text.substr(colon + 1)) == serverName(text.substr(colon + 1)),
          "a server name judged otherwise than README's rules");

  std::vector<std::string> items(1);
  for (const char c : text)
    if (c == ',') items.emplace_back();
    else items.back() += c;
  size_t wrong = 0;
  while (wrong < items.size() && (roomId(items[wrong]) || alias(items[wrong]))) ++wrong;
  const roomcast::Status status = roomcast::checkRooms(items);
  check(status.has_value() == (wrong == items.size()), "a list judged otherwise than its items");
  if (!status) {
    const std::string place = "item " + std::to_string(wrong + 1) + " of " + std::to_string(items.size()) + ", ";
    check(status.error().text.find(place + roomcast::quoteIdentifier(items[wrong]) + ",") != std::string::npos,
          "the error names another item than the first wrong one");
  }

  const std::string shown = roomcast::quoteIdentifier(text);
  if (text.size() <= 80) {
    check(shown == roomcast::quote(text), "a short identifier shown otherwise than quoted whole");
  } else if (roomcast::fuzz::wellFormedUtf8(text)) {
    // Cut at most a character's three extra bytes before the 80th byte.
    bool cut = false;
    for (size_t end = 77; end <= 80 && !cut; ++end)
      cut = shown == roomcast::quote(text.substr(0, end)) + "..." &&
            (static_cast<uint8_t>(text[end]) & 0xC0) != 0x80;
    check(cut, "a long identifier cut elsewhere than at a character by its 80th byte");
  }
  return 0;
}
