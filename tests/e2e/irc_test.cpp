// The built roomcast binary against a real IRC server: an observer waits in
// the channel and sees what the pipeline step posted, and how it was refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "tests/e2e/ngircd.h"
#include "tests/e2e/observer.h"
#include "tests/e2e/process.h"
#include "tests/fakes/fake_homeserver.h"

namespace roomcast::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;


// Far below roomcast's own 120 s delivery limit: a hang fails the test.
ProcessResult roomcast(std::map<std::string, std::string> env) {
  // emplace does nothing when the key is already there, so a test that sets its own PATH keeps it.
  env.emplace("PATH", "/usr/bin:/bin");
  // The argument list stays empty: the step takes its settings from environment variables alone,
  // as a pipeline would pass them.
  return runProcess(ROOMCAST_BINARY, {}, env, std::chrono::seconds(30));
}


// The settings the tests here share. Each call builds a new map, so a test may change its copy; it
// has to assign with [] to replace a value, since insert and emplace would keep the one set here.
std::map<std::string, std::string> ircSettings(const Ngircd& server, const std::string& channel = "#ci") {
  return {{"PLUGIN_IRC_SERVER", server.address()},
          {"PLUGIN_IRC_CHANNEL", channel},
          {"PLUGIN_IRC_NICKNAME", "cibot"},
          {"PLUGIN_IRC_MSG", "build 42 passed"}};
}

// Every line the observer read fits in the 512 bytes a server relays.
void expectLinesFit(const IrcObserver& observer) {
  // The 2 stands for the CR LF that ends a line on the wire: 510 bytes of text make 512 and pass,
  // 511 make 513 and fail.
  for (const auto& line : observer.lines()) EXPECT_LE(line.size() + 2, 512u) << line;
}

// Looks up the server program only. Each test starts its own Ngircd, because the options differ
// and because a channel, its key or a taken nickname must not carry over to the next test.
class IrcDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ngircd_ = findNgircd();
    if (ngircd_.empty()) {
      // Under CI a missing server is a failure, so the tests can't drop out unnoticed; elsewhere
      // they are skipped. Both macros return from SetUp, and GoogleTest then doesn't run the test
      // body.
      if (underCi()) FAIL() << "ngircd is not installed (make deps installs it)";
      GTEST_SKIP() << "ngircd is not installed";
    }
  }

  std::string ngircd_;
};

TEST_F(IrcDelivery, PostsOnceToTheChannelAndEnds) {
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  // The observer has to be in the channel before roomcast runs: IRC relays a message only to those
  // present and doesn't repeat it to later arrivals.
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#ci")) << observer.transcript();

  const ProcessResult r = roomcast(ircSettings(server));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  // The first address is the configured one, the second the far end of the connection. Without a
  // proxy they are the same.
  EXPECT_THAT(r.standardOutput, HasSubstr("Connected to " + server.address() + " (" + server.address() + ")\n"));
  // The post reaches the observer over a connection of its own, so the end of the roomcast process
  // doesn't mean it has been read. The messages are looked at only after sync() has succeeded.
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  // ElementsAre fixes the number as well as the text, so a message posted twice fails here.
  EXPECT_THAT(messagesIn(observer, "#ci"), ElementsAre("cibot: build 42 passed")) << observer.transcript();
}

TEST_F(IrcDelivery, ServerPassword) {
  Ngircd server(ngircd_, {.password = "sesame"});
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  // The server password holds for every client, so the observer needs it too.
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
    // A text of its own, so that a message that gets through in spite of the refusal can be told
    // from the first run's.
    env["PLUGIN_IRC_MSG"] = "must not arrive";
    const ProcessResult r = roomcast(env);
    EXPECT_FALSE(r.timedOut) << r.standardOutput;
    EXPECT_EQ(r.exitStatus, 1);
    // ngircd's own text follows ("Access denied: Bad password?").
    const std::string line = onlyLine(r);
    EXPECT_THAT(line, StartsWith("IRC server refused the registration: "));
    // The prefix checked above doesn't contain this word, so it must come from the server's reason
    // being passed on.
    EXPECT_THAT(line, HasSubstr("password"));
  }
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  // Covers both runs: the first posted once, the second nothing.
  EXPECT_THAT(messagesIn(observer, "#ci"), ElementsAre("cibot: build 42 passed")) << observer.transcript();
}

// ngIRCd refusing a second client from one address (MaxConnectionsIP): its
// ERROR comes at once and the close with it, so that the write of our next
// line fails. The error is the server's words, on the first connection,
// with no wait for a redial, and no hint about the password set.
TEST_F(IrcDelivery, TooManyConnectionsIsTheServersWordsAtOnce) {
  Ngircd server(ngircd_, {.password = "sesame", .maxConnectionsIP = 2});
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  // ngIRCd counts connections that are going away too: clients until one is
  // refused, so that the next one is as well.
  std::vector<std::unique_ptr<IrcObserver>> holders;
  while (holders.size() < 4 && (holders.empty() || holders.back()->welcomed()))
    holders.push_back(std::make_unique<IrcObserver>(server.port(), "holder" + std::to_string(holders.size()), "sesame"));
  ASSERT_FALSE(holders.back()->welcomed()) << holders.back()->transcript();
  auto env = ircSettings(server);
  env["PLUGIN_IRC_PASSWORD"] = "sesame";
  env.emplace("PATH", "/usr/bin:/bin");
  // Past the 60 s a redial would wait: a wait shows as the time-out.
  const ProcessResult r = runProcess(ROOMCAST_BINARY, {}, env, std::chrono::seconds(150));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(datedLines(r), std::vector<std::string>{"IRC server refused the registration: Connection refused, too "
                                                    "many connections from your IP address"})
      << r.standardError;
  EXPECT_THAT(r.standardOutput, Not(HasSubstr("disconnected")));
}

// Where a numeric stands for several causes, the words decide, and the
// state says which step refused: ngIRCd's 471 for +R (registered users
// only) is no full channel, and its 477 for +M answers the line after a
// JOIN it took. Neither gets a hint: ngIRCd offers no SASL login.
TEST_F(IrcDelivery, RefusalsForRegisteredUsersOnly) {
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  struct Case {
    const char* channel;
    const char* mode;
    std::string error;  // how it starts
  };
  const Case cases[] = {
      {"#regjoin", "+R", "IRC server refused to join #regjoin: "},
      {"#regtalk", "+M", "IRC server refused the message to #regtalk: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(observer.join(c.channel)) << observer.transcript();
    observer.send(std::string("MODE ") + c.channel + " " + c.mode);
    ASSERT_TRUE(observer.waitFor(std::string(" MODE ") + c.channel + " " + c.mode)) << observer.transcript();
    const ProcessResult r = roomcast(ircSettings(server, c.channel));
    EXPECT_EQ(r.exitStatus, 1);
    std::printf("[irc] ngIRCd %s: %s\n", c.mode, r.standardError.c_str());
    const std::vector<std::string> lines = datedLines(r);
    ASSERT_EQ(lines.size(), 1u) << r.standardError;
    EXPECT_THAT(lines.front(), StartsWith(c.error));
  }
}

TEST_F(IrcDelivery, TakenNicknamePostsAsTheCollisionNickname) {
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  // The observer holds the nickname that ircSettings asks for and stays connected, so roomcast
  // finds it taken.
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

TEST_F(IrcDelivery, KeyedChannel) {
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  // The observer made the channel, so it is its operator and may set the key.
  ASSERT_TRUE(observer.join("#keyed")) << observer.transcript();
  // The key must be set before the first run. The observer then stays in the channel, which keeps
  // the channel and its key in being between the runs.
  ASSERT_TRUE(observer.setKey("#keyed", "sesame")) << observer.transcript();

  // An empty key setting first, then a wrong key.
  for (const std::string key : {"", "open sesame"}) {
    SCOPED_TRACE("key " + key);
    auto env = ircSettings(server, "#keyed");
    env["PLUGIN_IRC_CHANNEL_KEY"] = key;
    const ProcessResult r = roomcast(env);
    EXPECT_FALSE(r.timedOut) << r.standardOutput;
    EXPECT_EQ(r.exitStatus, 1);
    // ngircd's own text follows ("Cannot join channel (+k) -- Wrong channel key").
    const std::string line = onlyLine(r);
    EXPECT_THAT(line, StartsWith("IRC server refused to join #keyed: "));
    EXPECT_THAT(line, HasSubstr("(+k)"));
    // The wrong key contains the right one, so this single search finds either of them in the
    // output.
    EXPECT_THAT(r.standardOutput + r.standardError, Not(HasSubstr("sesame")));
  }
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  EXPECT_THAT(messagesIn(observer, "#keyed"), IsEmpty()) << observer.transcript();

  auto env = ircSettings(server, "#keyed");
  // Same server and channel with the right key: the post goes through, so the refusals above were
  // due to the key.
  env["PLUGIN_IRC_CHANNEL_KEY"] = "sesame";
  const ProcessResult r = roomcast(env);
  EXPECT_FALSE(r.timedOut) << r.standardOutput;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  EXPECT_THAT(r.standardOutput, Not(HasSubstr("sesame")));
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  EXPECT_THAT(messagesIn(observer, "#keyed"), ElementsAre("cibot: build 42 passed")) << observer.transcript();
}

// One line longer than a relayed line may be: the server would close the
// link over it ("Request too long"); it arrives whole, in two lines.
TEST_F(IrcDelivery, LongLineArrivesWhole) {
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#ci")) << observer.transcript();

  std::string text = "Build 42 failed:";
  // The numbered words make a lost or swapped part visible. The start has 16 bytes, step0 to step9
  // add 60, and the 7-byte words up to step85 bring it to 608, which is then cut to 603.
  for (int i = 0; text.size() < 603; ++i) text += " step" + std::to_string(i);
  text.resize(603);
  // The text must not end in a space, which could get lost at the end of a line. At 603 the cut
  // leaves " s", so this takes effect only if the length or the words change.
  if (text.back() == ' ') text.back() = 'x';
  auto env = ircSettings(server);
  env["PLUGIN_IRC_MSG"] = text;
  const ProcessResult r = roomcast(env);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  std::vector<std::string> pieces;
  // Takes off the sender's 7 bytes, leaving the text. substr throws if an entry is shorter than
  // that.
  for (const auto& m : messagesIn(observer, "#ci")) pieces.push_back(m.substr(std::string("cibot: ").size()));
  // 603 bytes can't fit in one line of 512, and more than two pieces would mean needless
  // splitting.
  EXPECT_EQ(pieces.size(), 2u) << observer.transcript();
  EXPECT_TRUE(givesBack(pieces, text)) << observer.transcript();
  expectLinesFit(observer);
}

// Several lines, one of them 2000 bytes of mixed UTF-8 (2-, 3- and 4-byte
// characters, a long run without spaces, formatting codes): each line of
// the message arrives in order, the long one in pieces that fit.
TEST_F(IrcDelivery, MultiLineMessageArrivesLineByLine) {
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#ci")) << observer.transcript();

  // The literal is split after \x02 because a hex escape takes in every hex digit that follows:
  // the b of "build" would become part of it.
  const char* words[] = {"naïve", "Grüße", "\x02" "build\x02", "日本語のテキスト", "😀", "déjà-vu", "ok"};
  std::string mixed;
  for (size_t i = 0; mixed.size() < 1200; ++i) mixed += std::string(words[i % std::size(words)]) + " ";
  while (mixed.size() < 1700) mixed += "語";
  while (mixed.size() < 1999) mixed += "é";
  // Brings the text to exactly 2000 bytes: the words end at 1203, the 3-byte characters at 1701,
  // the 2-byte ones at 1999, and the x fills the last byte.
  if (mixed.size() < 2000) mixed += "x";
  const std::string first = "Build 42 failed";
  const std::string last = "see https://ci.example.org/42";
  auto env = ircSettings(server);
  // Mixes both line endings and ends with a newline, which must not produce another message: the
  // last piece has to equal last.
  env["PLUGIN_IRC_MSG"] = first + "\n" + mixed + "\r\n" + last + "\n";
  const ProcessResult r = roomcast(env);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  std::vector<std::string> pieces;
  for (const auto& m : messagesIn(observer, "#ci")) pieces.push_back(m.substr(std::string("cibot: ").size()));
  // One piece each for the first and last line, and at least five for the long one: four would
  // need 500 bytes of text each, leaving 12 for the sender, the command and the line end. It is an
  // assertion because the range below needs both ends.
  ASSERT_GE(pieces.size(), 7u) << observer.transcript();
  EXPECT_EQ(pieces.front(), first);
  EXPECT_EQ(pieces.back(), last);
  EXPECT_TRUE(givesBack({pieces.begin() + 1, pieces.end() - 1}, mixed)) << observer.transcript();
  expectLinesFit(observer);
}

TEST_F(IrcDelivery, Notice) {
  Ngircd server(ngircd_);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#ci")) << observer.transcript();

  auto env = ircSettings(server);
  env["PLUGIN_IRC_NOTICE"] = "true";
  const ProcessResult r = roomcast(env);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  EXPECT_THAT(messagesIn(observer, "#ci", "NOTICE"), ElementsAre("cibot: build 42 passed")) << observer.transcript();
  // The text must not arrive a second time as an ordinary message.
  EXPECT_THAT(messagesIn(observer, "#ci"), IsEmpty());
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
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%21abc:server");
  EXPECT_EQ(reqs[1].body, R"({"body":"build 42 passed","msgtype":"m.text"})" "\n");
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  EXPECT_THAT(messagesIn(observer, "#ci"), ElementsAre("cibot: build 42 passed")) << observer.transcript();
}

}  // namespace
}  // namespace roomcast::test
