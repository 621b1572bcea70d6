// The standing replies through a scripted server: what each server line
// brings back on the wire, and how the nickname follows the server.
#include <cstdlib>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "irc/connection.h"
#include "tests/fakes/fake_irc_server.h"
#include "tests/irc/log_capture.h"

namespace roomcast {
namespace {

using namespace std::chrono_literals;
using test::FakeIrcServer;

// Runs a real IrcConnection against a scripted server and compares what the client writes back.
// Replies connects the client and keeps its place in the received bytes, and answer sends one line
// and returns just the reply to it, so the tests are tables of lines and replies. Calls to answer
// build on each other, since the client's nickname and its CTCP limit carry over from line to
// line. The last test needs no connection and checks the text of the CTCP TIME reply directly.
const std::string kRegistration = "CAP LS 302\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n";

// A connected client whose replies the test reads off the server.
struct Replies {
  FakeIrcServer server;
  test::CapturedLog log;
  // Declared after server and log, so it is destroyed before them and the log it was given
  // outlives it.
  std::unique_ptr<IrcConnection> irc;
  // Offset into the bytes received from the client up to which earlier answers have been read. It
  // is still 0 after the constructor, so the first answer begins with the registration.
  size_t seen = 0;

  explicit Replies(const std::string& nick = "bot", std::chrono::milliseconds ctcpReplyInterval = 0ms) {
    irc = IrcConnection::create(nick, nick, log.log());
    // An hour keeps the client's own periodic traffic out of the answers, which are compared
    // exactly.
    irc->timings.monitorTick = irc->timings.pingInterval = 1h;
    irc->timings.ctcpReplyInterval = ctcpReplyInterval;
    EXPECT_TRUE(irc->connectAndRegister(server.address()));
    EXPECT_TRUE(server.waitForReceived(0, "USER"));
    EXPECT_TRUE(server.waitForReceived(0, "\r\n"));
  }

  // What the client sent in answer to line: everything up to the PONG for a
  // marker PING sent right after it, so "no reply" is seen as such.
  std::string answer(const std::string& line) {
    // Static, so marks stay unique over all clients in the process, and the search from the start
    // of the received bytes cannot hit an older PONG.
    static int marker = 0;
    const std::string mark = "mark" + std::to_string(++marker);
    // Both lines go out together and the client answers in order, so whatever stands before the
    // marker's PONG is the reply to line.
    server.send(0, line + "\r\nPING :" + mark + "\r\n");
    EXPECT_TRUE(server.waitForReceived(0, "PONG :" + mark + "\r\n")) << line;
    const std::string all = server.received(0);
    const size_t end = all.find("PONG :" + mark + "\r\n");
    std::string out = all.substr(seen, end - seen);
    // The 8 is "PONG :" with 6 bytes plus the line end with 2; for "mark1" the next answer starts
    // 13 bytes after end.
    seen = end + mark.size() + 8;
    // Takes the registration off the first answer, for nickname bot only; a test with another
    // nickname has to remove its own.
    if (out.rfind(kRegistration, 0) == 0) out.erase(0, kRegistration.size());
    return out;
  }
};

TEST(StandingReplies, AnswerOnTheWire) {
  // Kept apart from the words after it because a hex escape takes in every hex digit that follows:
  // "\x01ACTION" would swallow the A and C. The CLIENTINFO reply splits its literal for the same
  // reason.
  const std::string v = "\x01";
  struct Case {
    const char* name;
    std::string line;
    std::string reply;  // a regular expression
  };
  // MatchesRegex needs the whole reply to match, so an empty expression means that nothing was
  // sent. The lines with a NUL give their length, 22 and 11 bytes, or they would end at the NUL. A
  // source that cannot be a target is still answered, with an empty target, which leaves two
  // spaces after NOTICE.
  const Case cases[] = {
      {"PING with one parameter", "PING :abc", "PONG :abc\r\n"},
      {"PING without parameter", ":srv PING", "PONG :\r\n"},
      {"PING with two parameters", "PING a b", "PONG :b\r\n"},
      {"PING with a CR inside", "PING :a\rb", "PONG :ab\r\n"},
      {"CTCP VERSION", ":bob!b@h PRIVMSG bot :" + v + "VERSION" + v,
       "NOTICE bob :\x01VERSION roomcast [0-9.]+\x01\r\n"},
      {"CTCP USERINFO", ":bob!b@h PRIVMSG bot :" + v + "USERINFO" + v, "NOTICE bob :\x01USERINFO bot\x01\r\n"},
      {"CTCP CLIENTINFO", ":bob!b@h PRIVMSG bot :" + v + "CLIENTINFO" + v,
       "NOTICE bob :\x01" "CLIENTINFO PING VERSION TIME USERINFO CLIENTINFO\x01\r\n"},
      {"CTCP PING echoed", ":bob!b@h PRIVMSG bot :" + v + "PING 12345" + v, "NOTICE bob :\x01PING 12345\x01\r\n"},
      {"CTCP TIME", ":bob!b@h PRIVMSG bot :" + v + "TIME" + v,
       "NOTICE bob :\x01TIME [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])? [+-][0-9]{4} "
       "[^ ]+ m=\\+[0-9]+\\.[0-9]{9}\x01\r\n"},
      {"requester without user and host", ":srv PRIVMSG bot :" + v + "VERSION" + v,
       "NOTICE  :\x01VERSION roomcast [0-9.]+\x01\r\n"},
      {"source that cannot be a target", "::x!u@h PRIVMSG bot :" + v + "VERSION" + v,
       "NOTICE  :\x01VERSION roomcast [0-9.]+\x01\r\n"},
      {"source that cannot be a target once its NUL is gone", std::string(":\0:x!u@h PRIVMSG bot :", 22) + v + "VERSION" + v,
       "NOTICE  :\x01VERSION roomcast [0-9.]+\x01\r\n"},
      {"a NUL in the command makes it no PING", std::string("PING\0x :abc", 11), ""},
      {"ACTION gets nothing", ":bob!b@h PRIVMSG #ci :" + v + "ACTION waves" + v, ""},
      {"lower-case version gets nothing", ":bob!b@h PRIVMSG bot :" + v + "version" + v, ""},
      {"unknown CTCP gets nothing", ":bob!b@h PRIVMSG bot :" + v + "FINGER" + v, ""},
      {"CTCP inside NOTICE gets nothing", ":bob!b@h NOTICE bot :" + v + "VERSION" + v, ""},
      {"server PONG gets nothing", ":srv PONG srv :123", ""},
  };
  // One client serves all rows; its CTCP interval of 0 lets every query be answered however close
  // together they come.
  Replies r;
  for (const auto& c : cases) {
    EXPECT_THAT(r.answer(c.line), ::testing::MatchesRegex(c.reply)) << c.name;
  }
}

// Other users cannot hold a delivery up with queries, nor have us cut off
// for flooding: one reply per interval, the rest dropped.
TEST(StandingReplies, CtcpRepliesAreRateLimited) {
  const std::string v = "\x01";
  // With an hour between replies just the first query gets one. The limit is shared by all
  // senders, so eve goes without because bob was answered, while the marker's PING still gets its
  // PONG.
  Replies r("bot", 1h);
  EXPECT_THAT(r.answer(":bob!b@h PRIVMSG bot :" + v + "VERSION" + v), ::testing::StartsWith("NOTICE bob :"));
  EXPECT_EQ(r.answer(":eve!e@h PRIVMSG bot :" + v + "PING 1" + v), "");
  EXPECT_EQ(r.answer(":bob!b@h PRIVMSG bot :" + v + "TIME" + v), "");
}

// A name the server refuses is replaced at once: currentNickname is already the new one when NICK
// has gone out, before any confirmation.
TEST(StandingReplies, NicknameFollowsTheServer) {
  struct Step {
    std::string line;
    std::string reply;
    std::string current;
  };
  struct Case {
    const char* name;
    std::string nick;
    std::vector<Step> steps;
  };
  // Below 9 bytes a collision appends "_", and from 9 on it puts one in front. Once a length limit
  // is known the name is cut to fit: NICKLEN=6 turns abcdefgh into abcde_, and the next collision
  // gives abcd_1 with a counter. NICKLEN by itself renames nothing. Nicknames compare without
  // regard to case, so NEWBOT moves newbot.
  const Case cases[] = {
      {"collisions from 7 bytes",
       "abcdefg",
       {{":srv 433 * abcdefg :Nickname is already in use", "NICK abcdefg_\r\n", "abcdefg_"},
        {":srv 433 * abcdefg_ :Nickname is already in use", "NICK abcdefg__\r\n", "abcdefg__"},
        {":srv 437 * abcdefg__ :Nick/channel is temporarily unavailable", "NICK _abcdefg__\r\n", "_abcdefg__"}}},
      // ngIRCd's 9 bytes: "_ninechars" is too long, so the names that follow
      // keep the length of the one the server took.
      {"a collision name the server finds too long is fitted",
       "ninechars",
       {{":srv 433 * ninechars :Nickname already in use", "NICK _ninechars\r\n", "_ninechars"},
        {":srv 432 * _ninechars :Erroneous nickname", "NICK ninechar_\r\n", "ninechar_"},
        {":srv 433 * ninechar_ :Nickname already in use", "NICK ninecha_1\r\n", "ninecha_1"},
        {":srv 432 * ninecha_1 :Erroneous nickname", "NICK ninecha_2\r\n", "ninecha_2"}}},
      {"NICKLEN shorter than the configured name: collision names fit it",
       "abcdefgh",
       {{":srv 005 abcdefgh NICKLEN=6 CHANTYPES=# :are supported", "", "abcdefgh"},
        {":srv 433 * abcdefgh :Nickname already in use", "NICK abcde_\r\n", "abcde_"},
        {":srv 433 * abcde_ :Nickname already in use", "NICK abcd_1\r\n", "abcd_1"}}},
      {"welcome grants a nickname; a welcome without one changes nothing",
       "bot",
       {{":srv 001 botx :Welcome", "", "botx"}, {":srv 001", "", "botx"}}},
      {"NICK from our current nickname moves it, from others not",
       "bot",
       {{":other!u@h NICK :x", "", "bot"},
        {":bot!u@h NICK :newbot", "", "newbot"},
        {":NEWBOT!u@h NICK :again", "", "again"},
        // The configured name is somebody else's now.
        {":bot!u@h NICK :x", "", "again"},
        // The name is the first parameter; words with a space are no name.
        {":again!u@h NICK first second :third", "", "first"},
        {":first!u@h NICK :two words", "", "first"},
        {":srv 433 * first :Nickname is already in use", "NICK first_\r\n", "first_"}}},
      {"a rename forced after a collision",
       "bot",
       {{":srv 433 * bot :Nickname is already in use", "NICK bot_\r\n", "bot_"},
        {":srv 001 bot_ :Welcome", "", "bot_"},
        {":bot_!u@h NICK :Guest1", "", "Guest1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, as the steps depend on the nickname and length limit left by the
    // ones before.
    Replies r(c.nick);
    const std::string registration = "CAP LS 302\r\nNICK " + c.nick + "\r\nUSER " + c.nick + " 0.0.0.0 0.0.0.0 :" + c.nick + "\r\n";
    for (const auto& step : c.steps) {
      std::string reply = r.answer(step.line);
      if (reply.rfind(registration, 0) == 0) reply.erase(0, registration.size());
      EXPECT_EQ(reply, step.reply) << step.line;
      // The marker's PONG has arrived by now, so the client is past this line and the nickname is
      // settled.
      EXPECT_EQ(r.irc->currentNickname(), step.current) << step.line;
    }
  }
}

TEST(StandingReplies, TimeTextLayout) {
  using namespace std::chrono;
  const auto at = sys_days{2026y / December / 22} + 9h + 14min + 3s;
  struct Case {
    const char* zone;
    nanoseconds fraction;
    nanoseconds sinceStart;
    std::string text;
  };
  // POSIX zone strings count westward, so CET-1 is +0100 and EST5 is -0500. The fraction loses its
  // trailing zeros and vanishes at 0, while the time since the start keeps nine digits. In the
  // +0330 row the zone's name equals its offset, which is why it stands there twice.
  const Case cases[] = {
      {"UTC", 500ms, 1500ms, "2026-12-22 09:14:03.5 +0000 UTC m=+1.500000000"},
      {"UTC", 0ns, 999ns, "2026-12-22 09:14:03 +0000 UTC m=+0.000000999"},
      {"UTC", 123456789ns, 61s, "2026-12-22 09:14:03.123456789 +0000 UTC m=+61.000000000"},
      {"CET-1", 120ms, 0ns, "2026-12-22 10:14:03.12 +0100 CET m=+0.000000000"},
      {"<+0330>-3:30", 0ns, 0ns, "2026-12-22 12:44:03 +0330 +0330 m=+0.000000000"},
      {"EST5", 0ns, 0ns, "2026-12-22 04:14:03 -0500 EST m=+0.000000000"},
  };
  const char* old = std::getenv("TZ");
  // Copied now because setenv below may invalidate what old points to; afterwards old only tells
  // whether TZ was set at all.
  const std::string saved = old ? old : "";
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    // The C library has to reread TZ after each change.
    tzset();
    // The clock's unit may be coarser than nanoseconds, so the sum needs an explicit cast.
    EXPECT_EQ(ctcpTimeText(system_clock::time_point(duration_cast<system_clock::duration>(at.time_since_epoch() + c.fraction)),
                           c.sinceStart),
              c.text)
        << c.zone;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // The zone belongs to the whole process, so later tests would otherwise run in the last row's
  // EST5.
  tzset();
}

}  // namespace
}  // namespace roomcast
