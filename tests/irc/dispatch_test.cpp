// Handler registry and dispatch: which handlers run for a line, that all of
// them run at once, and that a handler may register another.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "irc/connection.h"
#include "tests/irc/log_capture.h"

namespace roomcast {
namespace {

ServerEvent lineEvent(const std::string& line) {
  auto event = parseServerLine(line);
  EXPECT_TRUE(event) << line;
  return event ? *event : ServerEvent{};
}

TEST(Dispatch, HandlersOfOneLineRunAtTheSameTime) {
  test::CapturedLog log;
  auto irc = IrcConnection::create("bot", "bot", log.log());
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<bool> sawTheOther;
  // Each handler waits for the other; run one after the other they would
  // wait in vain until their own deadline.
  auto meet = [&](const ServerEvent&) {
    std::unique_lock<std::mutex> lock(m);
    ++arrived;
    cv.notify_all();
    sawTheOther.push_back(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; }));
  };
  irc->addHandler("PRIVMSG", meet);
  irc->addHandler("*", meet);
  ServerEvent event = lineEvent(":a!b@c PRIVMSG #ci :hello\r\n");
  irc->dispatchEvent(event);
  ASSERT_EQ(sawTheOther.size(), 2u);
  EXPECT_TRUE(sawTheOther[0]);
  EXPECT_TRUE(sawTheOther[1]);
}

TEST(Dispatch, SelectsHandlersByCode) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> ran;  // registration names, in the order below
    std::string log;
  };
  const Case cases[] = {
      {"code and star", ":srv 001 bot :Welcome\r\n", {"001", "*"}, ""},
      {"lower-case registration", "ping :x\r\n", {"ping", "*"}, ""},
      {"CTCP is not PRIVMSG", ":bob!b@h PRIVMSG bot :\x01VERSION\x01\r\n", {"CTCP_VERSION", "*"}, ""},
      {"plain PRIVMSG", ":bob!b@h PRIVMSG bot :hi\r\n", {"PRIVMSG", "*"}, ""},
      {"unclosed CTCP runs nothing", ":bob!b@h PRIVMSG bot :\x01VERSION\r\n", {},
       "Invalid CTCP Message: \"\\x01VERSION\"\n"},
      {"only star", ":srv NOTICE * :hi\r\n", {"*"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedLog log;
    auto irc = IrcConnection::create("bot", "bot", log.log());
    std::mutex m;
    std::vector<std::string> ran;
    for (std::string code : {"001", "ping", "CTCP_VERSION", "PRIVMSG", "*"}) {
      irc->addHandler(code, [&, code](const ServerEvent&) {
        std::lock_guard<std::mutex> lock(m);
        ran.push_back(code);
      });
    }
    ServerEvent event = lineEvent(c.line);
    irc->dispatchEvent(event);
    std::vector<std::string> expected = c.ran;
    std::sort(ran.begin(), ran.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(log.text(), c.log);
  }
}

TEST(Dispatch, HandlerMayRegisterAnotherForTheNextLine) {
  test::CapturedLog log;
  auto irc = IrcConnection::create("bot", "bot", log.log());
  int later = 0;
  std::vector<int> ids;
  ids.push_back(irc->addHandler("PING", [&](const ServerEvent&) {
    if (ids.size() == 2) ids.push_back(irc->addHandler("PING", [&](const ServerEvent&) { ++later; }));
  }));
  ids.push_back(irc->addHandler("001", [](const ServerEvent&) {}));
  ServerEvent ping = lineEvent("PING :1\r\n");
  irc->dispatchEvent(ping);
  EXPECT_EQ(later, 0);  // registered during the line, takes part from the next one
  ServerEvent again = lineEvent("PING :2\r\n");
  irc->dispatchEvent(again);
  EXPECT_EQ(later, 1);
  ASSERT_EQ(ids.size(), 3u);  // one counter across codes
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
}

}  // namespace
}  // namespace roomcast
