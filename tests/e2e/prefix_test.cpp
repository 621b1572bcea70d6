// Our prefix changing in mid-message on a real server: InspIRCd relays each
// line with the prefix it has then, and cuts what no longer fits in 512
// bytes. An operator renames the bot (SANICK) or gives it a long host
// (CHGHOST) while a long message goes out; the channel must get all of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "tests/e2e/inspircd.h"
#include "tests/e2e/observer.h"
#include "tests/e2e/process.h"
#include "tests/irc/pieces_cover.h"

namespace roomcast::test {
namespace {

using ::testing::HasSubstr;

// Twelve lines of about 1 KB, of distinct words: three pieces each.
std::vector<std::string> longLines() {
  std::vector<std::string> lines;
  for (int i = 1; i <= 12; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "long line %02d:", i);
    std::string line = head;
    for (int w = 0; line.size() < 990; ++w) line += " l" + std::to_string(i) + "w" + std::to_string(w);
    lines.push_back(line);
  }
  return lines;
}

struct Rename {
  const char* name;
  bool echo;
  std::string command;  // what the operator sends once the bot has posted for a while; %s: the bot's nick
};

TEST(InspircdPrefixChange, EveryByteArrivesAfterARenameOrANewHost) {
  const std::string inspircd = findInspircd();
  if (inspircd.empty()) {
    if (underCi()) FAIL() << "inspircd is not installed (make deps installs it)";
    GTEST_SKIP() << "inspircd is not installed";
  }
  Inspircd plain(inspircd, {.modules = {"sanick", "chghost"}});
  Inspircd echoing(inspircd, {.echoMessage = true, .modules = {"sanick", "chghost", "ircv3_chghost"}});
  ASSERT_TRUE(plain.ready()) << plain.problem();
  ASSERT_TRUE(echoing.ready()) << echoing.problem();
  const std::string longHost = "a-cloak-of-sixty-bytes-for-the-bot.users.roomcast.example.org";
  const Rename renames[] = {
      {"SANICK, no echo-message", false, "SANICK %s rcnLongerNickname_12345671"},
      {"SANICK, echo-message", true, "SANICK %s rcnLongerNickname_12345672"},
      {"CHGHOST, no echo-message", false, "CHGHOST %s " + longHost},
      {"CHGHOST, echo-message", true, "CHGHOST %s " + longHost},
  };
  const std::vector<std::string> lines = longLines();
  std::string message;
  size_t bytes = 0;
  for (const auto& line : lines) message += line + "\n", bytes += line.size();
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : " ") + line;

  std::vector<std::future<void>> runs;
  int n = 0;
  for (const Rename& rename : renames) {
    const std::string tag = std::to_string(++n);
    runs.push_back(std::async(std::launch::async, [&, rename, tag] {
      SCOPED_TRACE(rename.name);
      const Inspircd& server = rename.echo ? echoing : plain;
      const std::string channel = "#pfx" + tag, nick = "rcn" + tag;
      IrcObserver observer(server.port(), "oper" + tag);
      ASSERT_TRUE(observer.welcomed()) << observer.transcript();
      observer.send("OPER tester tester");
      ASSERT_TRUE(observer.waitFor(" 381 ")) << observer.transcript();
      ASSERT_TRUE(observer.join(channel)) << observer.transcript();
      const auto start = std::chrono::steady_clock::now();
      auto run = std::async(std::launch::async, [&] {
        return runProcess(ROOMCAST_BINARY, {},
                          {{"PATH", "/usr/bin:/bin"},
                           {"PLUGIN_IRC_SERVER", server.address()},
                           {"PLUGIN_IRC_CHANNEL", channel},
                           {"PLUGIN_IRC_NICKNAME", nick},
                           {"PLUGIN_IRC_MSG", message}},
                          std::chrono::seconds(150));
      });
      // 3.5 s into the posting: a few windows are through, most are not.
      if (observer.waitFor("PRIVMSG " + channel + " :long line 01", std::chrono::seconds(20))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        char command[160];
        std::snprintf(command, sizeof command, rename.command.c_str(), nick.c_str());
        observer.send(command);
      }
      const ProcessResult r = run.get();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ASSERT_TRUE(observer.sync()) << observer.transcript();
      const std::vector<std::string> seen = textsIn(observer, channel);
      size_t got = 0, repeats = 0;
      for (const auto& text : seen) got += text.size();
      const bool whole = coveredWithRepeats(seen, joined, repeats);
      std::printf("[prefix] %s: status %d after %.1f s, the channel got %zu messages of %zu bytes for %zu bytes, %zu "
                  "of them repeats, %s: %s\n",
                  rename.name, r.exitStatus, seconds, seen.size(), got, bytes, repeats,
                  whole ? "every line whole" : "text missing", onlyLine(r).c_str());
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitStatus, 0) << r.standardError << r.standardOutput;
      if (r.exitStatus == 0) {
        EXPECT_TRUE(whole) << "status 0, but\n" << observer.transcript() << r.standardOutput;
      }
      // Repeats, where there are any, were announced.
      if (repeats > 0) {
        EXPECT_THAT(r.standardOutput + r.standardError, HasSubstr("may show twice"));
      }
    }));
  }
  for (auto& run : runs) run.get();
}

}  // namespace
}  // namespace roomcast::test
