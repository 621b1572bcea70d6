// A message to the lines a channel shows: the line breaks, the cut of long
// lines, and the bound of the relayed line that every piece must keep.
#include "irc/message_lines.h"

#include <gtest/gtest.h>

#include <random>

#include "support/quote.h"

namespace roomcast {
namespace {

using Lines = std::vector<std::string>;

// Empty lines are dropped, yet the result is not empty: a message with nothing but breaks, or
// nothing at all, gives one empty string. Callers can count on at least one element in these
// cases.
TEST(MessageLines, LineBreaks) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, because the NUL case needs its explicit length of
    // 6: built from the pointer alone, the message would end after "a".
    std::string message;
    Lines lines;
  };
  const Case cases[] = {
      {"one line", "build 42 passed", {"build 42 passed"}},
      {"CR LF, LF and CR", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"LF CR is two breaks", "a\n\rb", {"a", "b"}},
      {"empty lines left out", "\r\na\r\n\r\n\nb\n", {"a", "b"}},
      {"NUL removed, then empty", std::string("a\0b\n\0\n", 6), {"ab"}},
      {"spaces are text", "  \n x ", {"  ", " x "}},
      {"empty message", "", {""}},
      {"only line breaks", "\r\n\n\r", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(messageLines(c.message), c.lines) << c.name;
}

// With a limit of 10, a space at index 7 or later is taken as the break, as in "one two three",
// which gives "one two". The space at index 3 of "aaa bbbbbbbbbbbb" is too early, so that line is
// cut at 10 bytes. A space at index 10, right behind a full piece, is dropped as well.
TEST(MessageLines, Pieces) {
  const std::string a10(10, 'a');
  struct Case {
    const char* name;
    std::string line;
    size_t limit;
    Lines pieces;
  };
  // Some literals are written in two parts because a hex escape swallows every hex digit after it:
  // "\x02" joined to "bold" would take the b too. In the colour case the space at index 6 is too
  // early for a limit of 9, so the cut falls between the colour's two digits.
  const Case cases[] = {
      {"fits", "hello world", 20, {"hello world"}},
      {"exactly the limit", a10, 10, {a10}},
      {"one byte more", a10 + "b", 10, {a10, "b"}},
      {"at the last space in the last 30%", "aaaaaaaa bbbbbbbb", 10, {"aaaaaaaa", "bbbbbbbb"}},
      {"the last of several spaces", "aaa aaa a bbbbbbbb", 10, {"aaa aaa a", "bbbbbbbb"}},
      {"a space too early is no break", "aaa bbbbbbbbbbbb", 10, {"aaa bbbbbb", "bbbbbb"}},
      {"a space just past the limit", a10 + " bbb", 10, {a10, "bbb"}},
      {"a space two bytes past the limit", a10 + "b bb", 10, {a10, "b bb"}},
      {"a trailing space is the break", a10 + " ", 10, {a10}},
      {"2-byte character across the limit", "aaaaaaaaa\xc3\xa9", 10, {"aaaaaaaaa", "\xc3\xa9"}},
      {"2-byte character ending at the limit", "aaaaaaaa\xc3\xa9z", 10, {"aaaaaaaa\xc3\xa9", "z"}},
      {"3-byte character across the limit", "aaaaaaaa\xe2\x82\xac", 10, {"aaaaaaaa", "\xe2\x82\xac"}},
      {"4-byte character across the limit", "aaaaaaa\xf0\x9f\x98\x80", 10, {"aaaaaaa", "\xf0\x9f\x98\x80"}},
      {"a character longer than the limit", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2,
       {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}},
      {"formatting codes are bytes, a colour code too", "\x02" "bold\x02 \x03" "04red\x0f", 9,
       {"\x02" "bold\x02 \x03" "0", "4red\x0f"}},
      {"bytes that are not UTF-8", std::string(12, '\xff'), 10, {std::string(10, '\xff'), "\xff\xff"}},
      {"several pieces", "one two three four five six", 10, {"one two", "three four", "five six"}},
      {"empty line", "", 10, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitLine(c.line, c.limit), c.pieces) << c.name;
}

// What must hold for any text: the pieces joined (a space put back at each
// cut made at a space) give the line back, each piece fits (or is one
// character longer than the limit), and no UTF-8 character is ever split.
TEST(MessageLines, PiecesGiveTheLineBack) {
  const std::string parts[] = {"a", "bc", " ", "  ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x02", "word"};
  // The fixed seed and the plain remainders give the same lines and limits on every run, so a
  // failure can be repeated.
  std::mt19937 random(42);
  for (int round = 0; round < 400; ++round) {
    std::string line;
    // A length of 0 leaves the line empty and the loop below idle. Otherwise the last part may
    // overshoot the length by up to 3 bytes.
    const size_t length = random() % 600;
    while (line.size() < length) line += parts[random() % std::size(parts)];
    // From 1 to 120, never 0. Limits below 4 bring in characters longer than the limit.
    const size_t limit = 1 + random() % 120;
    SCOPED_TRACE(quote(line) + " at " + std::to_string(limit));
    std::string joined;
    // This view, and the pieces and gaps taken from it, point into line, which must stay unchanged
    // until the loop ends.
    std::string_view rest = line;
    while (!rest.empty()) {
      // The cut is taken directly, not through splitLine, whose pieces no longer show where a
      // space was dropped. For "aaaaaaaa bbbbbbbb" at 10, length is 8 and consumed is 9.
      const LineCut cut = firstPiece(rest, limit);
      const std::string_view piece = rest.substr(0, cut.length);
      // A cut that consumed nothing would make this loop endless, so the test has to stop here.
      ASSERT_GT(cut.consumed, 0u);
      size_t characters = 0;
      // decodeUtf8 sets n to the bytes it read, which the loop then steps by. The parts are whole
      // characters, so a negative result means that a cut went through one.
      for (size_t i = 0, n; i < piece.size(); i += n, ++characters) ASSERT_GE(decodeUtf8(piece.substr(i), n), 0);
      ASSERT_TRUE(piece.size() <= limit || characters == 1);
      const std::string_view gap = rest.substr(cut.length, cut.consumed - cut.length);
      ASSERT_TRUE(gap.empty() || gap == " ");
      joined.append(piece).append(gap);
      rest.remove_prefix(cut.consumed);
    }
    EXPECT_EQ(joined, line);
  }
}

// The size must be exactly 512, so a limit that wastes bytes fails as well as one that is too
// large. For the short host, the 22-byte prefix and 17 bytes of framing, command and target leave
// 473 for the text.
TEST(MessageLines, RelayedLineFitsIn512Bytes) {
  struct Case {
    const char* name;
    std::string prefix;
    std::string command;
    std::string target;
  };
  const Case cases[] = {
      {"short host", "cibot!~cibot@127.0.0.1", "PRIVMSG", "#ci"},
      {"cloak", "cibot!~cibot@user/cibot/x-" + std::string(60, 'q'), "PRIVMSG", "#ci"},
      {"notice", "cibot!~cibot@127.0.0.1", "NOTICE", "#builds"},
      {"assumed", std::string(assumedPrefixLength("cibot"), 'p'), "PRIVMSG", "#ci"},
  };
  for (const auto& c : cases) {
    const size_t limit = relayedTextLimit(c.prefix.size(), c.command, c.target);
    const std::string relayed = ":" + c.prefix + " " + c.command + " " + c.target + " :" + std::string(limit, 'x') + "\r\n";
    EXPECT_EQ(relayed.size(), 512u) << c.name;
  }
  // For "cibot" this is 6 + 10 + 1 + 63 = 80 bytes, the 1 being the "@" between user and host.
  EXPECT_EQ(assumedPrefixLength("cibot"), std::string("cibot!").size() + 10 + 1 + 63);
  // A prefix longer than the whole line leaves no room, but the limit stays at 1 instead of
  // reaching 0 or wrapping around as an unsigned difference.
  EXPECT_EQ(relayedTextLimit(600, "PRIVMSG", "#ci"), 1u);
}

// An echo against the line it may come from: the rewrites servers make
// (InspIRCd's +S strips every control byte but \x01 and the colours after
// \x03; others only the formatting codes), and the cut at the relay limit.
TEST(MessageLines, EchoMatching) {
  struct Case {
    const char* name;
    std::string sent, echo;
    // Says whether the echo was long enough to have been cut. Without it, an echo that is merely
    // the start of the line matches nothing.
    bool maybeCut;
    EchoMatch::Kind kind;
    // Counted in bytes of sent, not of the echo. In "stripped and cut" the echo has 7 bytes, but
    // the stripped colour codes take 4 more, so the rest starts at 11.
    size_t rest;  // cut: where the rest starts
  };
  const Case cases[] = {
      {"the same text", "build 42 passed", "build 42 passed", false, EchoMatch::whole, 0},
      {"bold stripped", "\x02x\x02 y", "x y", false, EchoMatch::whole, 0},
      {"colours stripped, with their numbers", "\x03" "04,12red\x03 and \x03" "1plain\x0f.", "red and plain.", false,
       EchoMatch::whole, 0},
      {"a colour's digits that are text stay", "\x03" "1234 apples", "34 apples", false, EchoMatch::whole, 0},
      {"a hex colour", "\x04" "FF00FFpink\x04", "pink", false, EchoMatch::whole, 0},
      {"formatting kept, colours stripped", "\x02\x03" "03go\x02", "\x02" "go\x02", false, EchoMatch::whole, 0},
      {"CTCP's \\x01 is never stripped", "\x01" "ACTION waves\x01", "ACTION waves", false, EchoMatch::none, 0},
      {"another line", "dup", "x y", false, EchoMatch::none, 0},
      {"a start of the line, short of the limit: not a cut", "build 42 passed", "build 42", false, EchoMatch::none, 0},
      {"a longer echo", "a", "ab", true, EchoMatch::none, 0},
      {"cut inside a word", "aaaa bbbb cccc", "aaaa bb", true, EchoMatch::cut, 7},
      {"cut just before a space: the space is not sent again", "aaaa bbbb cccc", "aaaa bbbb", true, EchoMatch::cut,
       10},
      {"cut inside a character: the character goes again whole", "ab\xc3\xa9" "cd", "ab\xc3", true, EchoMatch::cut, 2},
      {"stripped and cut", "\x03" "04red\x03 text more", "red tex", true, EchoMatch::cut, 11},
      {"a whole echo at the limit is whole", "abc", "abc", true, EchoMatch::whole, 0},
      {"cut before a last space: nothing is left to send", "abc ", "abc", true, EchoMatch::whole, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EchoMatch m = matchEcho(c.sent, c.echo, c.maybeCut);
    EXPECT_EQ(m.kind, c.kind);
    // The offset has a meaning for a cut alone; the zeros in the other rows are not compared.
    if (m.kind == EchoMatch::cut) {
      EXPECT_EQ(m.rest, c.rest);
    }
  }
  // The threshold lies somewhat below the full 512 bytes, so a relayed line of 509 already counts
  // as possibly cut. These checks leave open where between 400 and 509 it starts.
  EXPECT_TRUE(reachesRelayLimit(512));
  EXPECT_TRUE(reachesRelayLimit(509));
  EXPECT_FALSE(reachesRelayLimit(400));
}

}  // namespace
}  // namespace roomcast
