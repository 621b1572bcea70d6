// A message as the lines a channel shows: one line per line of the text, and
// each line cut into pieces that fit in the 512 bytes of the line that the
// server relays to the channel's members, so that nothing is cut or joined.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace roomcast {

// The lines of a message, split at CR LF, LF or CR, with NUL removed and the
// lines that are then empty left out; one empty line when none is left, so
// that an empty message still posts once.
std::vector<std::string> messageLines(std::string_view message);

// How much text one relayed line may carry: a server sends our text on as
// ":prefix COMMAND target :text\r\n", and all of it must fit in 512 bytes.
// Never less than 1.
size_t relayedTextLimit(size_t prefixLength, std::string_view command, std::string_view target);

// The length of the prefix "nick!user@host" to assume when the server did
// not show ours: 10 bytes of user name and 63 of host are what servers allow.
size_t assumedPrefixLength(std::string_view nick);

// Where a line longer than a piece may be is cut: the first `length` bytes
// are sent, and `consumed` bytes (one more when the cut is at a space, which
// is not sent) are done with.
struct LineCut {
  size_t length;
  size_t consumed;
};

// The first piece of text at most limit bytes long: all of a text that
// fits; otherwise cut at the last space within the limit if that space lies
// in the last 30% of the piece, else at the last UTF-8 character boundary
// within it. A character is never split, not even when it alone is longer
// than the limit: then it is the piece.
LineCut firstPiece(std::string_view text, size_t limit);

// Every piece of a line, in order; one empty piece for an empty line.
std::vector<std::string> splitLine(std::string_view line, size_t limit);

// How a line the server showed back to us (echo-message) stands to a line
// we sent. Servers rewrite what they relay: a channel may strip colour and
// formatting codes (\x03 with its colours, \x04 with its hex colours, the
// other control bytes but CTCP's \x01), and a relayed line longer than 512
// bytes is cut. An echo is the line's own when it is the text with some of
// those codes left out; when maybeCut (the echo reached the relay limit) it
// may also end early.
struct EchoMatch {
  enum Kind { none, whole, cut } kind = none;
  // cut: where the rest of the sent text starts, at a character boundary
  // and past the one space a cut there would drop.
  size_t rest = 0;
};
EchoMatch matchEcho(std::string_view sent, std::string_view echo, bool maybeCut);

// Whether an echo whose relayed line (":" prefix " " command " " target
// " :" text CR LF) is relayedLength bytes long may have been cut at the
// relay limit.
bool reachesRelayLimit(size_t relayedLength);

}  // namespace roomcast
