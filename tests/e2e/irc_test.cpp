// The built roomcast binary against a real IRC server: an observer waits in
// the channel and sees what the pipeline step posted, and how it was refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/ngircd.h"
#include "tests/e2e/process.h"
#include "tests/fakes/fake_homeserver.h"

namespace roomcast::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;


// Far below roomcast's own 120 s delivery limit: a hang fails the test.
ProcessResult roomcast(std::map<std::string, std::string> env) {
  env.emplace("PATH", "/usr/bin:/bin");
  return runProcess(ROOMCAST_BINARY, {}, env, std::chrono::seconds(30));
}


std::map<std::string, std::string> ircSettings(const Ngircd& server, const std::string& channel = "#ci") {
  return {{"PLUGIN_IRC_SERVER", server.address()},
          {"PLUGIN_IRC_CHANNEL", channel},
          {"PLUGIN_IRC_NICKNAME", "cibot"},
          {"PLUGIN_IRC_MSG", "build 42 passed"}};
}

// "nick: text" for every PRIVMSG to channel that the observer has read.
std::vector<std::string> messagesIn(const IrcObserver& observer, const std::string& channel) {
  static const std::regex privmsg("^:([^! ]+)[^ ]* PRIVMSG ([^ ]+) :(.*)$");
  std::vector<std::string> out;
  std::smatch m;
  for (const auto& line : observer.lines())
    if (std::regex_match(line, m, privmsg) && m[2] == channel) out.push_back(m[1].str() + ": " + m[3].str());
  return out;
}

class IrcDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ngircd_ = findNgircd();
    if (ngircd_.empty()) {
      if (underCi()) FAIL() << "ngircd is not installed (make deps installs it)";
      GTEST_SKIP() << "ngircd is not installed";
    }
  }

  std::string ngircd_;
};

TEST_F(IrcDelivery, PostsOnceToTheChannelAndEnds) {
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#ci")) << observer.transcript();

  const ProcessResult r = roomcast(ircSettings(server));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  EXPECT_THAT(r.standardOutput, HasSubstr("Connected to " + server.address() + " (" + server.address() + ")\n"));
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  EXPECT_THAT(messagesIn(observer, "#ci"), ElementsAre("cibot: build 42 passed")) << observer.transcript();
}

TEST_F(IrcDelivery, ServerPassword) {
  Ngircd server(ngircd_, {.password = "sesame"});
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "watcher", "sesame");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#ci")) << observer.transcript();
  {
    SCOPED_TRACE("right password");
    auto env = ircSettings(server);
    env["PLUGIN_IRC_PASSWORD"] = "sesame";
    const ProcessResult r = roomcast(env);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(onlyLine(r), "Message sent successfully");
  }
  {
    SCOPED_TRACE("wrong password");
    auto env = ircSettings(server);
    env["PLUGIN_IRC_PASSWORD"] = "open sesame";
    env["PLUGIN_IRC_MSG"] = "must not arrive";
    const ProcessResult r = roomcast(env);
    EXPECT_FALSE(r.timedOut) << r.standardOutput;
    EXPECT_EQ(r.exitStatus, 1);
    // ngircd's own text follows ("Access denied: Bad password?").
    const std::string line = onlyLine(r);
    EXPECT_THAT(line, StartsWith("IRC server refused the registration: "));
    EXPECT_THAT(line, HasSubstr("password"));
  }
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  EXPECT_THAT(messagesIn(observer, "#ci"), ElementsAre("cibot: build 42 passed")) << observer.transcript();
}

TEST_F(IrcDelivery, TakenNicknamePostsAsTheCollisionNickname) {
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "cibot");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#ci")) << observer.transcript();

  const ProcessResult r = roomcast(ircSettings(server));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  EXPECT_THAT(messagesIn(observer, "#ci"), ElementsAre("cibot_: build 42 passed")) << observer.transcript();
}

TEST_F(IrcDelivery, KeyedChannelIsRefusedAtOnce) {
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  // The observer made the channel, so it is its operator and may set the key.
  ASSERT_TRUE(observer.join("#keyed")) << observer.transcript();
  ASSERT_TRUE(observer.setKey("#keyed", "sesame")) << observer.transcript();

  const ProcessResult r = roomcast(ircSettings(server, "#keyed"));
  EXPECT_FALSE(r.timedOut) << r.standardOutput;
  EXPECT_EQ(r.exitStatus, 1);
  // ngircd's own text follows ("Cannot join channel (+k) -- Wrong channel key").
  const std::string line = onlyLine(r);
  EXPECT_THAT(line, StartsWith("IRC server refused to join #keyed: "));
  EXPECT_THAT(line, HasSubstr("(+k)"));
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  EXPECT_THAT(messagesIn(observer, "#keyed"), IsEmpty()) << observer.transcript();
}

TEST_F(IrcDelivery, MatrixThenIrcInOneRun) {
  FakeHomeserver hs([](const RecordedRequest& req) {
    FakeResponse r;
    r.body = req.method == "POST" ? R"({"room_id":"!abc:server"})" : R"({"event_id":"$e"})";
    return r;
  });
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#ci")) << observer.transcript();

  auto env = ircSettings(server);
  env.insert({{"PLUGIN_MATRIX_URL", hs.baseUrl()},
              {"PLUGIN_MATRIX_ROOM_ID", "!abc:server"},
              {"PLUGIN_MATRIX_USER", "@ci:server"},
              {"PLUGIN_MATRIX_ACCESS_TOKEN", "syt_token"},
              {"PLUGIN_MATRIX_MSG", "build 42 passed"}});
  const ProcessResult r = roomcast(env);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%21abc:server");
  EXPECT_EQ(reqs[1].body, R"({"body":"build 42 passed","msgtype":"m.text"})" "\n");
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  EXPECT_THAT(messagesIn(observer, "#ci"), ElementsAre("cibot: build 42 passed")) << observer.transcript();
}

}  // namespace
}  // namespace roomcast::test
