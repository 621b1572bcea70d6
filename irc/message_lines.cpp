// Line splitting for IRC messages: a pure function of the text and the limit,
// so that a resumed delivery can cut the rest of a line exactly as it would
// have.
#include "irc/message_lines.h"

#include <algorithm>

#include "support/quote.h"

namespace roomcast {

namespace {

// The whole relayed line: ":" prefix " " command " " target " :" text CR LF.
constexpr size_t kRelayedLineBytes = 512;
constexpr size_t kFixedBytes = 1 + 1 + 1 + 2 + 2;
// What servers allow for the user name (with the "~" of an unchecked ident)
// and for the host name, cloaks included.
constexpr size_t kUserNameBytes = 10;
constexpr size_t kHostBytes = 63;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A cut lands at most a few bytes short of the limit: on a character
// boundary, or where a server counts its own line a little differently.
constexpr size_t kCutSlack = 16;

bool isDigitOrComma(char c) { return (c >= '0' && c <= '9') || c == ','; }
bool isHexOrComma(char c) { return isDigitOrComma(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What a colour code may take with it: "\x03" then "12,34", "\x04" then
// "FF00FF,00FF00". Servers differ in how much of such a run they take for
// the code, so any start of it may go with the code.
size_t colourRun(std::string_view text, size_t code) {
  const bool hex = text[code] == '\x04';
  const size_t most = hex ? 13 : 5;
  size_t end = code + 1;
  while (end < text.size() && end - code - 1 < most && (hex ? isHexOrComma(text[end]) : isDigitOrComma(text[end])))
    ++end;
  return end - code - 1;
}

bool isStrippable(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\x01') || c == '\x7f'; }

}  // namespace

std::vector<std::string> messageLines(std::string_view message) {
  static constexpr std::string_view kBreaks("\r\n\0", 3);
  std::vector<std::string> lines;
  std::string line;
  while (true) {
    const size_t end = std::min(message.find_first_of(kBreaks), message.size());
    line.append(message.substr(0, end));
    if (end == message.size() || message[end] != '\0') {
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
    }
    if (end == message.size()) break;
    message.remove_prefix(end + 1);
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

size_t relayedTextLimit(size_t prefixLength, std::string_view command, std::string_view target) {
  const size_t used = kFixedBytes + prefixLength + command.size() + target.size();
  return used < kRelayedLineBytes ? kRelayedLineBytes - used : 1;
}

size_t assumedPrefixLength(std::string_view nick) { return nick.size() + 1 + kUserNameBytes + 1 + kHostBytes; }

LineCut firstPiece(std::string_view text, size_t limit) {
  if (limit == 0) limit = 1;
  if (text.size() <= limit) return {text.size(), text.size()};
  // A space never lies inside a UTF-8 sequence, so a cut there is always at
  // a character boundary. The space may be the byte just past the limit:
  // it is not sent, and the piece still fits.
  const size_t earliest = (limit * 7 + 9) / 10;
  for (size_t p = limit; p >= earliest && p > 0; --p)
    if (text[p] == ' ') return {p, p + 1};
  // A cut inside a valid UTF-8 sequence moves back to its first byte, which
  // lies at most three bytes back; bytes that are not UTF-8 count as
  // characters of one byte, so such text is still cut at the limit.
  for (size_t back = 1; back <= 3 && back <= limit && isContinuation(text[limit]); ++back) {
    const size_t start = limit - back;
    if (isContinuation(text[start])) continue;
    size_t length;
    if (decodeUtf8(text.substr(start), length) >= 0 && start + length > limit) {
      const size_t end = start > 0 ? start : length;
      return {end, end};
    }
    break;
  }
  return {limit, limit};
}

std::vector<std::string> splitLine(std::string_view line, size_t limit) {
  std::vector<std::string> pieces;
  do {
    const LineCut cut = firstPiece(line, limit);
    pieces.emplace_back(line.substr(0, cut.length));
    line.remove_prefix(cut.consumed);
  } while (!line.empty());
  return pieces;
}

bool reachesRelayLimit(size_t relayedLength) { return relayedLength + kCutSlack >= kRelayedLineBytes; }

EchoMatch matchEcho(std::string_view sent, std::string_view echo, bool maybeCut) {
  if (echo == sent) return {EchoMatch::whole, sent.size()};
  if (echo.size() > sent.size()) return {};  // a server takes away, never adds
  // reach[i * (m + 1) + j]: the first i bytes sent can show as the first j
  // of the echo. Every step takes at least one byte sent.
  const size_t n = sent.size(), m = echo.size();
  std::vector<char> reach((n + 1) * (m + 1), 0);
  const auto at = [&](size_t i, size_t j) -> char& { return reach[i * (m + 1) + j]; };
  at(0, 0) = 1;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= m; ++j) {
      if (!at(i, j)) continue;
      if (j < m && sent[i] == echo[j]) at(i + 1, j + 1) = 1;
      if (!isStrippable(sent[i])) continue;
      at(i + 1, j) = 1;
      if (sent[i] == '\x03' || sent[i] == '\x04')
        for (size_t k = 1, run = colourRun(sent, i); k <= run; ++k) at(i + 1 + k, j) = 1;
    }
  if (at(n, m)) return {EchoMatch::whole, n};
  if (!maybeCut || m == 0) return {};
  size_t shown = n;
  while (shown > 0 && !at(shown, m)) --shown;
  if (shown == 0) return {};
  // The server may have cut inside a character: its first byte starts the
  // rest, so that the character is sent whole.
  size_t rest = shown;
  while (rest > 0 && isContinuation(sent[rest])) --rest;
  if (rest == 0) return {};
  if (sent[rest] == ' ') ++rest;
  if (rest == n) return {EchoMatch::whole, n};  // all but a last space, which nobody sees
  return {EchoMatch::cut, rest};
}

}  // namespace roomcast
