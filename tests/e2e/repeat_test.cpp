// InspIRCd's repeat filter: channel mode +E in its "~" form drops a line too
// similar to the sender's last ones, and the only trace is a server NOTICE
// to the sender. No numeric, no missing PONG: a delivery that went by those
// alone would call the dropped lines posted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "tests/e2e/inspircd.h"
#include "tests/e2e/observer.h"
#include "tests/e2e/process.h"

namespace roomcast::test {
namespace {

using ::testing::MatchesRegex;

// Five identical lines into a "~3:10" channel, with and without
// echo-message: status 0 only when the channel saw all five; otherwise the
// step fails with the server's words and claims no more lines than the
// channel saw. (Without echoes the lines cannot be told apart, so the
// window goes again line by line, and a line refused again ends it; with
// them the missing echoes go again until the filter lets them through.)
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
    EXPECT_THAT(line, MatchesRegex("(posted [0-9] of 5 lines to #rep, then: )?IRC server refused the message to "
                                   "#rep: \\*\\*\\* This line is too similar to one of your last lines\\."));
    std::smatch claimed;
    if (std::regex_search(line, claimed, std::regex("posted ([0-9]) of"))) {
      EXPECT_LE(std::stoul(claimed[1].str()), seen) << observer.transcript();
    }
  }
}

}  // namespace
}  // namespace roomcast::test
