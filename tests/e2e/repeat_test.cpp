// InspIRCd's repeat filter: channel mode +E in its "~" form drops a line too
// similar to the sender's last ones, and the only trace is a server NOTICE
// to the sender. No numeric, no missing PONG: a delivery that went by those
// alone would call the dropped lines posted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "tests/e2e/inspircd.h"
#include "tests/e2e/observer.h"
#include "tests/e2e/process.h"

namespace roomcast::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Five identical lines into a "~3:10" channel, with and without
// echo-message: status 0 only when the channel saw all five; otherwise the
// step fails with the server's words and claims no more lines than the
// channel saw. (Without echoes the lines cannot be told apart, so the
// window goes again line by line, and a line refused again ends it; with
// them the missing echoes at a window's end go again until the filter lets
// them through, and one missing ahead of a line shown back ends it, since
// sent again it would show out of order.)
TEST(InspircdRepeatFilter, DroppedLinesFailWithTheServersWords) {
  const std::string inspircd = findInspircd();
  if (inspircd.empty()) {
    if (underCi()) FAIL() << "inspircd is not installed (make deps installs it)";
    GTEST_SKIP() << "inspircd is not installed";
  }
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo-message" : "no echo-message");
    Inspircd server(inspircd, {.echoMessage = echo, .repeat = true});
    ASSERT_TRUE(server.ready()) << server.problem();
    IrcObserver observer(server.port(), "watcher");
    ASSERT_TRUE(observer.welcomed()) << observer.transcript();
    // The observer made the channel, so it may set the mode.
    ASSERT_TRUE(observer.join("#rep")) << observer.transcript();
    observer.send("MODE #rep +E ~3:10");
    ASSERT_TRUE(observer.waitFor("MODE #rep +E")) << observer.transcript();

    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = runProcess(ROOMCAST_BINARY, {},
                                       {{"PATH", "/usr/bin:/bin"},
                                        {"PLUGIN_IRC_SERVER", server.address()},
                                        {"PLUGIN_IRC_CHANNEL", "#rep"},
                                        {"PLUGIN_IRC_NICKNAME", "cibot"},
                                        {"PLUGIN_IRC_MSG", "build 42 passed\nbuild 42 passed\nbuild 42 passed\n"
                                                           "build 42 passed\nbuild 42 passed"}},
                                       std::chrono::seconds(150));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(observer.sync()) << observer.transcript();
    const size_t seen = textsIn(observer, "#rep").size();
    const std::string line = onlyLine(r);
    std::printf("[repeat] %s: status %d after %.1f s, the channel saw %zu of 5: %s\n",
                echo ? "echo-message" : "no echo-message", r.exitStatus, seconds, seen, line.c_str());
    EXPECT_FALSE(r.timedOut);
    if (r.exitStatus == 0) {
      // Sent again slowly enough, past the filter's 10 s.
      EXPECT_GE(seen, 5u) << "status 0, but\n" << observer.transcript() << r.standardOutput;
      continue;
    }
    EXPECT_EQ(r.exitStatus, 1) << r.standardOutput;
    EXPECT_THAT(line, MatchesRegex("((posted [0-9] of 5 lines to #rep( \\(lines? [-0-9, ]+ may have arrived "
                                   "too\\))?|lines? [-0-9, ]+ of 5 may have arrived in #rep), then: )?IRC server "
                                   "(refused the message to #rep: \\*\\*\\* This line is too similar to one of "
                                   "your last lines\\.|did not relay lines? [-0-9, ]+ of the message to #rep "
                                   "\\(\\*\\*\\* This line is too similar to one of your last lines\\.\\) but "
                                   "relayed lines? [-0-9, ]+ after (it|them): sent again, the message would show "
                                   "out of order)"));
    std::smatch claimed;
    if (std::regex_search(line, claimed, std::regex("posted ([0-9]) of"))) {
      EXPECT_LE(std::stoul(claimed[1].str()), seen) << observer.transcript();
    }
  }
}

// A dropped line and a rewritten echo in one window: +S strips the colour
// codes of line 4 and +E drops line 3, the third "dup" in a row. The echo of
// line 4 is its own, not line 3's, and line 3 cannot go again after it:
// status 0 only when "dup" shows three times, and no log line says the
// server did not relay a line it relayed.
TEST(InspircdRepeatFilter, ADroppedLineAndAStrippedEchoInOneWindow) {
  const std::string inspircd = findInspircd();
  if (inspircd.empty()) {
    if (underCi()) FAIL() << "inspircd is not installed (make deps installs it)";
    GTEST_SKIP() << "inspircd is not installed";
  }
  Inspircd server(inspircd, {.echoMessage = true, .repeat = true, .modules = {"stripcolor"}});
  ASSERT_TRUE(server.ready()) << server.problem();
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#strip")) << observer.transcript();
  observer.send("MODE #strip +SE ~2:60");
  ASSERT_TRUE(observer.waitFor("MODE #strip +SE")) << observer.transcript();

  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = runProcess(ROOMCAST_BINARY, {},
                                     {{"PATH", "/usr/bin:/bin"},
                                      {"PLUGIN_IRC_SERVER", server.address()},
                                      {"PLUGIN_IRC_CHANNEL", "#strip"},
                                      {"PLUGIN_IRC_NICKNAME", "cibot"},
                                      {"PLUGIN_IRC_MSG", "dup\ndup\ndup\n\x02x\x02 y\nlast"}},
                                     std::chrono::seconds(150));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  const std::vector<std::string> seen = textsIn(observer, "#strip");
  std::string shown;
  for (const auto& text : seen) shown += (shown.empty() ? "" : " | ") + text;
  const std::string log = r.standardOutput + r.standardError;
  const size_t dups = static_cast<size_t>(std::count(seen.begin(), seen.end(), "dup"));
  const size_t xy = static_cast<size_t>(std::count(seen.begin(), seen.end(), "x y"));
  std::printf("[repeat] stripped echo: status %d after %.1f s, the channel saw %s: %s\n", r.exitStatus, seconds,
              shown.c_str(), onlyLine(r).c_str());
  EXPECT_FALSE(r.timedOut);
  // Line 4 arrived, stripped: only line 3 may be said not to have.
  EXPECT_THAT(log, Not(HasSubstr("line 4 of 5")));
  EXPECT_EQ(xy, 1u) << log;
  if (r.exitStatus == 0) {
    EXPECT_EQ(dups, 3u) << "status 0, but\n" << observer.transcript() << log;
  } else {
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(onlyLine(r), MatchesRegex("posted 4 of 5 lines to #strip, then: IRC server did not relay line 3 of "
                                          "the message to #strip .* but relayed lines 4-5 after it: .*")) << log;
  }
}

// Two channels, one of them +E: the filter's notices are about that one's
// lines alone. The other gets every line once; the filtered one fails,
// saying how many of its lines arrived or that some may have.
TEST(InspircdRepeatFilter, OneChannelsRefusalsStayItsOwn) {
  const std::string inspircd = findInspircd();
  if (inspircd.empty()) {
    if (underCi()) FAIL() << "inspircd is not installed (make deps installs it)";
    GTEST_SKIP() << "inspircd is not installed";
  }
  Inspircd server(inspircd, {.repeat = true});
  ASSERT_TRUE(server.ready()) << server.problem();
  IrcObserver filtered(server.port(), "watcha");
  IrcObserver clean(server.port(), "watchb");
  ASSERT_TRUE(filtered.welcomed() && clean.welcomed()) << filtered.transcript() << clean.transcript();
  ASSERT_TRUE(filtered.join("#za1")) << filtered.transcript();
  ASSERT_TRUE(clean.join("#zb1")) << clean.transcript();
  filtered.send("MODE #za1 +E ~2:60");
  ASSERT_TRUE(filtered.waitFor("MODE #za1 +E")) << filtered.transcript();

  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = runProcess(ROOMCAST_BINARY, {},
                                     {{"PATH", "/usr/bin:/bin"},
                                      {"PLUGIN_IRC_SERVER", server.address()},
                                      {"PLUGIN_IRC_CHANNEL", "#za1,#zb1"},
                                      {"PLUGIN_IRC_NICKNAME", "cibot"},
                                      {"PLUGIN_IRC_MSG", "r\nr\nr\nr\nr\nr\nr\nr"}},
                                     std::chrono::seconds(150));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(filtered.sync() && clean.sync());
  const size_t inA = textsIn(filtered, "#za1").size(), inB = textsIn(clean, "#zb1").size();
  const std::string line = onlyLine(r);
  std::printf("[repeat] two channels: status %d after %.1f s, #za1 saw %zu of 8, #zb1 %zu of 8: %s\n", r.exitStatus,
              seconds, inA, inB, line.c_str());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 1);
  if (inB != 8) {
    EXPECT_THAT(r.standardOutput, MatchesRegex("(.|\n)*to #zb1 [^\n]*may show twice(.|\n)*"));
  }
  EXPECT_GE(inB, 8u);
  EXPECT_THAT(line, MatchesRegex("posted to #zb1; #za1: (posted [0-9] of 8 lines( \\(lines? [-0-9, ]+ may have "
                                 "arrived too\\))?|lines? [-0-9, ]+ of 8 may have arrived), then: IRC server "
                                 "refused the message to #za1: \\*\\*\\* This line is too similar to one of "
                                 "your last lines\\."));
  std::smatch claimed;
  if (std::regex_search(line, claimed, std::regex("posted ([0-9]) of"))) {
    EXPECT_LE(std::stoul(claimed[1].str()), inA) << filtered.transcript();
  }
}

// A refusal in the middle of a message, with echo-message: +c refuses line
// 2 alone (colours) with a 404 and relays lines 1 and 3. The 404 is line
// 2's, the first line not shown back: the step fails with the server's
// words, counts lines 1 and 3 as posted, and nothing goes again.
TEST(InspircdEchoes, ARefusedLineAmongRelayedOnesIsChargedToItself) {
  const std::string inspircd = findInspircd();
  if (inspircd.empty()) {
    if (underCi()) FAIL() << "inspircd is not installed (make deps installs it)";
    GTEST_SKIP() << "inspircd is not installed";
  }
  Inspircd server(inspircd, {.echoMessage = true});
  ASSERT_TRUE(server.ready()) << server.problem();
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#mid")) << observer.transcript();
  observer.send("MODE #mid +c");
  ASSERT_TRUE(observer.waitFor("MODE #mid :+c")) << observer.transcript();

  const ProcessResult r = runProcess(ROOMCAST_BINARY, {},
                                     {{"PATH", "/usr/bin:/bin"},
                                      {"PLUGIN_IRC_SERVER", server.address()},
                                      {"PLUGIN_IRC_CHANNEL", "#mid"},
                                      {"PLUGIN_IRC_NICKNAME", "cibot"},
                                      {"PLUGIN_IRC_MSG", "plain one\n\x02" "bold\x02 two\nplain three"}},
                                     std::chrono::seconds(150));
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  const std::vector<std::string> seen = textsIn(observer, "#mid");
  std::printf("[echoes] a refused line among relayed ones: status %d, the channel saw %zu of 3: %s\n", r.exitStatus,
              seen.size(), onlyLine(r).c_str());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(seen, (std::vector<std::string>{"plain one", "plain three"})) << observer.transcript();
  EXPECT_EQ(r.exitStatus, 1) << r.standardOutput;
  EXPECT_THAT(onlyLine(r), MatchesRegex("posted 2 of 3 lines to #mid, then: IRC server refused the message to #mid: "
                                        ".*formatting.*"));
  EXPECT_THAT(r.standardOutput, Not(HasSubstr("sent again")));
}

}  // namespace
}  // namespace roomcast::test
