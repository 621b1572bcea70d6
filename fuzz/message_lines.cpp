// The cut of a message into the lines a channel shows and of each line into
// pieces that fit the relayed line. Properties: the lines hold the message's
// text without its line breaks and NULs; a line's pieces joined (with the
// space put back at each cut made at one) give the line back; each piece
// fits, or is one character too long to cut; no UTF-8 character is split;
// a line too long is cut at its last space near the limit, where it has
// one, and that space is sent with neither piece.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "irc/message_lines.h"

using roomcast::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t limit = 1 + data[0];
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string text;
  for (char c : message)
    if (c != '\r' && c != '\n' && c != '\0') text += c;
  std::string joinedLines;
  const auto lines = roomcast::messageLines(message);
  check(!lines.empty(), "a message without a line");
  for (const std::string& line : lines) {
    check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, "a line holds a break or NUL");
    check(!line.empty() || lines.size() == 1, "an empty line among others");
    joinedLines += line;

    std::string joined;
    std::vector<std::string> pieces;
    std::string_view rest = line;
    while (!rest.empty()) {
      const roomcast::LineCut cut = roomcast::firstPiece(rest, limit);
      check(cut.consumed > 0 && cut.consumed <= rest.size() && cut.length <= cut.consumed, "a cut out of range");
      const std::string_view piece = rest.substr(0, cut.length);
      // Characters as the rest of the line decodes them: the cut must fall
      // between two, and a piece too long holds only one.
      size_t boundary = 0;
      size_t characters = 0;
      for (; boundary < cut.length; ++characters) boundary += roomcast::fuzz::utf8Length(rest.substr(boundary));
      check(boundary == cut.length, "a piece splits a character");
      check(piece.size() <= limit || characters == 1, "a piece longer than the limit");
      const std::string_view gap = rest.substr(cut.length, cut.consumed - cut.length);
      check(gap.empty() || gap == " ", "a cut drops more than one space");
      // Where the line runs past the limit and holds a space among the last
      // 30% of the bytes up to the limit (the byte just past it included,
      // as that space is not sent), the cut is at the last such space.
      if (rest.size() > limit) {
        size_t space = 0;
        for (size_t p = 1; p <= limit; ++p)
          if (rest[p] == ' ' && p * 10 >= limit * 7) space = p;
        if (space != 0)
          check(cut.length == space && gap == " ", "a cut not at the last space near the limit");
        else
          check(gap.empty(), "a cut at a space outside the last 30%");
      }
      joined.append(piece).append(gap);
      pieces.emplace_back(piece);
      rest.remove_prefix(cut.consumed);
    }
    check(joined == line, "the pieces do not give the line back");
    if (line.empty()) pieces.emplace_back();
    check(roomcast::splitLine(line, limit) == pieces, "splitLine cuts otherwise than firstPiece");
  }
  check(joinedLines == text, "the lines lose or add text");
  return 0;
}
