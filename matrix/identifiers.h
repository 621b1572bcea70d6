// Room IDs and room aliases as Matrix writes them, so that a setting that
// names neither is refused before any request, and a homeserver's answer
// that is no room ID is never used as one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace roomcast {

// No room ID or alias is longer, the sigil and the server name included.
inline constexpr size_t kMaxRoomIdentifier = 255;

// host [":" port]: a DNS name (letters, digits, "-" and "."), an IPv4
// address, or an IPv6 address in brackets; the port 1 to 5 digits.
bool isServerName(std::string_view text);

// "!" opaque [":" server name]: the opaque part printable ASCII other than
// ":" (split at the first ":"); rooms of version 12 and later have no
// server name. At most kMaxRoomIdentifier bytes.
bool isRoomId(std::string_view text);

// Why text is neither a room ID nor an alias ("#" name ":" server name, the
// name valid UTF-8 without ":" and control characters); nothing when it is
// one of them.
std::optional<std::string> roomFault(std::string_view text);

// A wrong item, or a room ID a server answered, as an error shows it:
// quoted, and cut after 80 bytes.
std::string quoteIdentifier(std::string_view text);

// Each item of the matrix_room_id setting, in its place: the first that is
// no room ID or alias fails, named (quoted) with its place and why.
Status checkRooms(const std::vector<std::string>& rooms);

}  // namespace roomcast
