// IRC delivery against a scripted server: the exchange byte for byte, the
// lines of a message and their cut, the confirmation before QUIT, and every
// way it must end in an error instead of a hang or a false success.
#include "irc/notifier.h"

#include "irc/casemap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/fake_homeserver.h"
#include "tests/fakes/fake_irc_server.h"
#include "tests/irc/log_capture.h"
#include "tests/irc/pieces_cover.h"

namespace roomcast {
namespace {

using namespace std::chrono_literals;
using test::FakeIrcServer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A server that welcomes after USER, lists names after JOIN (showing the
// JOIN as from echo first, when one is given), answers PING and closes after
// QUIT; extra(line) may answer instead.
void scriptServer(FakeIrcServer& server, std::function<std::string(int, const std::string&)> extra = {},
                  std::string echo = "") {
  server.setLineReply([&server, extra, echo](int conn, const std::string& line) {
    std::string out = extra ? extra(conn, line) : "";
    if (!out.empty()) return out;
    if (line.rfind("USER ", 0) == 0) return std::string(":irc.test 001 bot :Welcome\r\n");
    if (line.rfind("JOIN ", 0) == 0) {
      const std::string channel = line.substr(5, line.find(' ', 5) - 5);
      return (echo.empty() ? "" : ":" + echo + " JOIN :" + channel + "\r\n") + ":irc.test 353 bot = " + channel +
             " :bot\r\n:irc.test 366 bot " + channel + " :End of /NAMES list.\r\n";
    }
    if (line.rfind("PING :", 0) == 0) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
    if (line == "QUIT") server.close(conn);
    return std::string();
  });
}

// What connection conn received, with the confirmation PING's token, which
// changes from run to run, written as <token>.
std::string wire(const FakeIrcServer& server, int conn) {
  static const std::regex token("PING :roomcast-[0-9]+\r\n");
  return std::regex_replace(server.received(conn), token, "PING :<token>\r\n");
}

// The texts of the PRIVMSG lines connection conn received.
std::vector<std::string> posted(const FakeIrcServer& server, int conn) {
  static const std::regex privmsg("PRIVMSG [^ ]+ :([^\r]*)\r\n");
  std::vector<std::string> out;
  const std::string all = server.received(conn);
  for (std::sregex_iterator m(all.begin(), all.end(), privmsg), end; m != end; ++m) out.push_back((*m)[1]);
  return out;
}

// Whether the texts, in their order, read text from its start to its end:
// each one where the last stopped, or one space further (a cut at a space
// drops it).
bool readsInOrder(const std::vector<std::string>& texts, const std::string& text) {
  size_t at = 0;
  for (const std::string& t : texts) {
    if (at < text.size() && text[at] == ' ' && text.compare(at, t.size(), t) != 0) ++at;
    if (t.empty() || text.compare(at, t.size(), t) != 0) return false;
    at += t.size();
  }
  return at == text.size();
}

constexpr const char* kRegistration = "CAP LS 302\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n";

struct Delivery {
  test::CapturedLog log;
  IrcDeliveryOptions options;
  Delivery() {
    options.log = &log.log();
    options.timings.monitorTick = options.timings.pingInterval = 1h;
    options.timings.reconnectPause = 10ms;
    options.limits.delivery = 10s;
    options.limits.closeAfterQuit = 10s;
    // The pace of a real delivery, in milliseconds.
    options.pacing.interval = 20ms;
    options.pacing.firstPause = 20ms;
  }
  Status deliver(const std::string& server, const std::string& channel, const std::string& msg,
                 const std::string& nick = "bot", const std::string& pass = "") {
    // Its own deadline, so that a hang fails the test instead of holding it.
    auto done = std::async(std::launch::async, [&] { return notifyIRC(server, channel, nick, pass, msg, options); });
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "delivery hung";
      std::abort();
    }
    return done.get();
  }
  // Runs hook on the writer before each line, with the connection.
  void beforeWrite(std::function<void(IrcConnection&, std::string_view)> hook) {
    options.prepare = [hook](IrcConnection& c) {
      c.beforeWrite = [hook, &c](std::string_view line) { hook(c, line); };
    };
  }
};

TEST(IrcNotifier, ExchangeOnTheWire) {
  struct Case {
    const char* name;
    std::string channel;
    std::string msg;
    bool notice;
    std::string key;
    std::string joinAndPost;
  };
  const Case cases[] = {
      {"normal", "#ci", "build 42 passed", false, "", "JOIN #ci\r\nPRIVMSG #ci :build 42 passed\r\n"},
      {"a line each, breaks and NUL removed", "#ci", std::string("a\r\nb\0c \n\n", 9), false,
       "", "JOIN #ci\r\nPRIVMSG #ci :a\r\nPRIVMSG #ci :bc \r\n"},
      {"three lines", "#ci", "Build 42 failed\ntest: unit\r\nsee https://ci.example.org/42", false, "",
       "JOIN #ci\r\nPRIVMSG #ci :Build 42 failed\r\nPRIVMSG #ci :test: unit\r\n"
       "PRIVMSG #ci :see https://ci.example.org/42\r\n"},
      {"notice", "#ci", "one\ntwo", true, "", "JOIN #ci\r\nNOTICE #ci :one\r\nNOTICE #ci :two\r\n"},
      {"channel key", "#ci", "hello", false, std::string("ses\r\name", 8), "JOIN #ci sesame\r\nPRIVMSG #ci :hello\r\n"},
      {"channel key with a space", "#ci", "hello", false, "open sesame", "JOIN #ci :open sesame\r\nPRIVMSG #ci :hello\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    scriptServer(server);
    Delivery run;
    run.options.notice = c.notice;
    run.options.channelKey = c.key;
    auto status = run.deliver(server.address(), c.channel, c.msg);
    EXPECT_TRUE(status) << status.error().text;
    EXPECT_EQ(wire(server, 0), kRegistration + c.joinAndPost + "PING :<token>\r\nQUIT\r\n");
    EXPECT_EQ(server.connectionCount(), 1);
    if (!c.key.empty()) {
      EXPECT_THAT(run.log.text(), Not(HasSubstr("ses")));
    }
  }
}

// The pieces of a long line are as long as the relayed line allows: 512
// bytes less ":" prefix " PRIVMSG #ci :" and CR LF, with our prefix as the
// JOIN echo shows it, or a margin for the longest prefix without an echo.
TEST(IrcNotifier, LongLinesAreCutToFitTheRelayedLine) {
  const std::string cloak = "bot!~bot@user/bot/x-" + std::string(70, 'h');
  struct Case {
    const char* name;
    std::string echo;
    std::string msg;
    size_t pieceBytes;
  };
  const Case cases[] = {
      {"JOIN echo with a long host", cloak, std::string(1500, 'x'), 512 - 1 - cloak.size() - 14 - 2},
      {"no echo: nick, 10 bytes of user, 63 of host", "", std::string(1500, 'x'), 512 - 1 - 78 - 14 - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    scriptServer(server, {}, c.echo);
    Delivery run;
    auto status = run.deliver(server.address(), "#ci", c.msg);
    ASSERT_TRUE(status) << status.error().text;
    const auto texts = posted(server, 0);
    ASSERT_EQ(texts.size(), (c.msg.size() + c.pieceBytes - 1) / c.pieceBytes);
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i + 1 < texts.size()) {
        EXPECT_EQ(texts[i].size(), c.pieceBytes) << i;
      }
      joined += texts[i];
    }
    EXPECT_EQ(joined, c.msg);
  }
}

// After the last line, a PING of its own; only the matching PONG counts,
// and QUIT waits for it.
TEST(IrcNotifier, QuitWaitsForTheMatchingPong) {
  FakeIrcServer server;
  scriptServer(server, [](int, const std::string& line) {
    return line.rfind("PING :", 0) == 0 ? std::string(":irc.test PONG irc.test :1797923837454447922\r\n") : "";
  });
  Delivery run;
  auto done = std::async(std::launch::async, [&] { return run.deliver(server.address(), "#ci", "hello"); });
  ASSERT_TRUE(server.waitForReceived(0, "PING :roomcast-"));
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(server.received(0), Not(HasSubstr("QUIT")));
  const std::string all = server.received(0);
  const size_t at = all.find("PING :") + 6;
  server.send(0, ":irc.test PONG irc.test :" + all.substr(at, all.find('\r', at) - at) + "\r\n");
  auto status = done.get();
  EXPECT_TRUE(status) << status.error().text;
  EXPECT_EQ(wire(server, 0), std::string(kRegistration) + "JOIN #ci\r\nPRIVMSG #ci :hello\r\nPING :<token>\r\nQUIT\r\n");
}

// What the server says between the last line and the PONG decides.
TEST(IrcNotifier, ConfirmationBeforeQuit) {
  struct Case {
    const char* name;
    std::string onPing;  // sent instead of the PONG
    std::string error;
  };
  const Case cases[] = {
      // Never answered: a server may repeat a refusal, so it may not be
      // this line's.
      {"404 before the PONG", ":irc.test 404 bot #ci :Cannot send to channel\r\n",
       "line 1 of 1 may have arrived in #ci, then: IRC server refused the message to #ci: Cannot send to channel"},
      {"412 without a channel", ":irc.test 412 bot :No text to send\r\n",
       "IRC server refused the message to #ci: No text to send"},
      // Written and never answered: it may have arrived.
      {"no answer", " ",
       "line 1 of 1 may have arrived in #ci, then: timed out after 0.5 s waiting for the server to confirm the "
       "message to #ci"},
      // The PONG still reaches the reader after the refusal: it confirms
      // nothing, and the refused line is not counted as posted.
      {"404, then the PONG", ":irc.test 404 bot #ci :Cannot send to channel\r\n:irc.test PONG irc.test :",
       "IRC server refused the message to #ci: Cannot send to channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    scriptServer(server, [&c](int, const std::string& line) {
      if (line.rfind("PING :", 0) != 0) return std::string();
      return c.onPing.back() == ':' ? c.onPing + line.substr(6) + "\r\n" : c.onPing;
    });
    Delivery run;
    run.options.limits.delivery = 500ms;
    auto status = run.deliver(server.address(), "#ci", "hello");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_THAT(server.received(0), Not(HasSubstr("QUIT")));
  }
}

// Lines of windows the server answered before a refusal did arrive; those
// of the refused window are not counted, whatever follows the refusal, and
// without echoes the ones it did not refuse may have arrived.
TEST(IrcNotifier, RefusalCountsOnlyTheWindowsConfirmedBeforeIt) {
  FakeIrcServer server;
  bool refused = false;
  scriptServer(server, [&refused](int, const std::string& line) {
    if (line == "PRIVMSG #ci :7") refused = true;
    if (!refused || line.rfind("PING :", 0) != 0) return std::string();
    return ":irc.test 404 bot #ci :Cannot send to channel\r\n:irc.test PONG irc.test :" + line.substr(6) + "\r\n";
  });
  Delivery run;
  auto status = run.deliver(server.address(), "#ci", "1\n2\n3\n4\n5\n6\n7");
  ASSERT_FALSE(status);
  // The burst of five, then 6 and 7 in one window.
  EXPECT_EQ(status.error().text, "posted 5 of 7 lines to #ci (lines 6-7 may have arrived too), then: IRC server "
                                 "refused the message to #ci: Cannot send to channel");
  EXPECT_EQ(status.error().code, "");
}

// Servers refuse a line with numerics of their own and with IRCv3's FAIL;
// without echoes nothing says which line of the window it answers, so the
// others may have arrived, and the hint for a channel that does not let the
// bot speak is only given where no line went through.
TEST(IrcNotifier, ARefusalInAnyWordsFailsTheChannel) {
  struct Case {
    const char* name;
    std::string refusal;  // the server's answer to the lines it refuses
    const char* refused;  // which: "*" every one
    std::string error;    // "" for success
    std::string code;
  };
  const std::string words = "Cannot send to channel (no colours)";
  const std::string refusedAll = "IRC server refused the message to #ci: Cannot send to channel";
  const std::string inWindow = "lines 1-3 of 3 may have arrived in #ci, then: IRC server refused the message to #ci: ";
  const Case cases[] = {
      {"Bahamut's 408", ":irc.test 408 bot #ci :" + words, "2", inWindow + words, ""},
      {"482", ":irc.test 482 bot #ci :" + words, "2", inWindow + words, ""},
      {"531, to the last line", ":irc.test 531 bot #ci :" + words, "3", inWindow + words, ""},
      {"FAIL naming the channel", "FAIL PRIVMSG CANNOT_SEND #ci :" + words, "2", inWindow + words, ""},
      {"FAIL naming none", "FAIL PRIVMSG CANNOT_SEND :" + words, "2", inWindow + words, ""},
      {"404 to a middle line", ":irc.test 404 bot #ci :Cannot send to channel", "2",
       inWindow + "Cannot send to channel", ""},
      {"404 to every line: nothing arrived", ":irc.test 404 bot #ci :Cannot send to channel", "*", refusedAll,
       "404"},
      {"an error numeric about another channel", ":irc.test 482 bot #other :" + words, "2", "", ""},
      {"a numeric that is no error", ":irc.test 324 bot #ci +nt", "2", "", ""},
      {"a FAIL for another command", "FAIL JOIN CANNOT_JOIN #ci :" + words, "2", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    scriptServer(server, [&c](int, const std::string& line) {
      if (line.rfind("PRIVMSG #ci :", 0) != 0) return std::string();
      return std::string(c.refused) == "*" || line.substr(13) == c.refused ? c.refusal + "\r\n" : std::string();
    });
    Delivery run;
    run.options.limits.delivery = 3s;
    auto status = run.deliver(server.address(), "#ci", "1\n2\n3");
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text;
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_THAT(server.received(0), Not(HasSubstr("QUIT")));
  }
}

// A server that finds every nickname in use is asked a few times, with
// names no longer than it takes, and the step fails with the nickname's
// error rather than the time-out.
TEST(IrcNotifier, EveryNicknameInUse) {
  for (const char* nicklen : {"", "NICKLEN=12"}) {
    SCOPED_TRACE(nicklen);
    FakeIrcServer server;
    server.setLineReply([nicklen](int, const std::string& line) -> std::string {
      if (line == "CAP LS 302" && *nicklen) return ":irc.test 005 * " + std::string(nicklen) + " :are supported\r\n";
      if (line.rfind("NICK ", 0) == 0) return ":irc.test 433 * " + line.substr(5) + " :Nickname is already in use\r\n";
      return "";
    });
    Delivery run;
    run.options.limits.delivery = 5s;
    auto status = run.deliver(server.address(), "#ci", "hello");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "IRC server refused every nickname tried after bot was in use");
    EXPECT_EQ(status.error().code, "433");
    const std::string all = server.received(0);
    size_t nicks = 0;
    for (size_t at = all.find("NICK "); at != std::string::npos; at = all.find("NICK ", at + 1)) {
      ++nicks;
      EXPECT_LE(all.find("\r\n", at) - at - 5, *nicklen ? 12u : 30u) << all.substr(at, all.find("\r\n", at) - at);
    }
    EXPECT_EQ(nicks, 1u + IrcConnection::kNicknameTries);
  }
}

// A nickname the server changes after the welcome (services' enforcement
// after a collision) is ours from then on: its throttle notices and its
// echoes count.
TEST(IrcNotifier, FollowsANicknameTheServerChanges) {
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo-message" : "no echo-message");
    FakeIrcServer server;
    bool throttled = false;
    server.setLineReply([&server, echo, &throttled](int conn, const std::string& line) -> std::string {
      if (line == "CAP LS 302") return echo ? ":irc.test CAP * LS :echo-message\r\n" : "";
      if (line == "CAP REQ :echo-message") return ":irc.test CAP bot ACK :echo-message\r\n";
      if (line == "NICK bot") return ":irc.test 433 * bot :Nickname is already in use\r\n";
      if (line == (echo ? "CAP END" : "NICK bot_"))
        return ":irc.test 001 bot_ :Welcome\r\n:bot_!u@h NICK :Guest1\r\n";
      if (line == "JOIN #ci") return ":irc.test 366 Guest1 #ci :End of /NAMES list.\r\n";
      if (line.rfind("PRIVMSG #ci :", 0) == 0) {
        if (echo) return ":Guest1!u@h " + line + "\r\n";
        if (!throttled) {
          throttled = true;
          return ":irc.test NOTICE Guest1 :*** Message to #ci throttled due to flooding\r\n";
        }
      }
      if (line.rfind("PING :", 0) == 0) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
      if (line == "QUIT") server.close(conn);
      return "";
    });
    Delivery run;
    run.options.limits.delivery = 2s;
    auto status = run.deliver(server.address(), "#ci", "hello");
    EXPECT_TRUE(status) << status.error().text;
    // Without echoes the throttled line goes again; with them it counts once.
    EXPECT_EQ(posted(server, 0), std::vector<std::string>(echo ? 1 : 2, "hello")) << server.received(0);
  }
}

// A link cut off for flooding (an ERROR, then the close) or lost in any
// other way before the PONG: the redial sends every line not confirmed,
// from the first one, with half the burst.
TEST(IrcNotifier, LinesNotConfirmedGoAgainAfterALostLink) {
  FakeIrcServer server;
  int privmsgs = 0;
  scriptServer(server, [&server, &privmsgs](int conn, const std::string& line) {
    if (conn == 0 && line.rfind("PRIVMSG ", 0) == 0 && ++privmsgs == 3) {
      server.send(conn, "ERROR :Closing Link: 127.0.0.1 (Excess Flood)\r\n");
      server.close(conn);
    }
    return std::string();
  });
  Delivery run;
  auto status = run.deliver(server.address(), "#ci", "1\n2\n3\n4\n5\n6\n7");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(server.connectionCount(), 2);
  EXPECT_EQ(wire(server, 1), std::string(kRegistration) +
                                 "JOIN #ci\r\nPRIVMSG #ci :1\r\nPRIVMSG #ci :2\r\nPING :<token>\r\n"
                                 "PRIVMSG #ci :3\r\nPRIVMSG #ci :4\r\nPING :<token>\r\n"
                                 "PRIVMSG #ci :5\r\nPRIVMSG #ci :6\r\nPING :<token>\r\n"
                                 "PRIVMSG #ci :7\r\nPING :<token>\r\nQUIT\r\n");
  EXPECT_THAT(run.log.text(), HasSubstr("lines 1-5 of 7 sent again after the link was lost; some may show twice\n"));
  // The server's words are the cause, not the close that followed them.
  EXPECT_THAT(run.log.text(),
              HasSubstr("Error, disconnected: server closed the link: Closing Link: 127.0.0.1 (Excess Flood)\n"));
}

// The server's ERROR comes behind everything it sent: a channel whose
// lines went out behind another's unanswered PING, or with echo-message
// lines not shown back by then, were never handled. They go on the redial
// as lines never sent, not announced as lines that may show twice.
TEST(IrcNotifier, LinesTheServerNeverHandledBeforeItsErrorAreNotAnnouncedTwice) {
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo-message" : "no echo-message");
    FakeIrcServer server;
    std::atomic<bool> cut{false};
    scriptServer(server, [&, echo](int conn, const std::string& line) {
      if (echo && line == "CAP LS 302") return std::string(":irc.test CAP * LS :echo-message\r\n");
      if (line == "CAP REQ :echo-message") return std::string(":irc.test CAP bot ACK :echo-message\r\n");
      if (echo && line.rfind("USER ", 0) == 0) return std::string(":irc.test NOTICE * :*** Checking Ident\r\n");
      if (line == "CAP END") return std::string(":irc.test 001 bot :Welcome\r\n");
      if (line == "JOIN #a,#b")
        return std::string(":irc.test 366 bot #a :End\r\n:irc.test 366 bot #b :End\r\n");
      if (conn == 0 && line == "PRIVMSG #a :2" && !cut.exchange(true)) {
        server.send(conn, "ERROR :Closing Link: bot[127.0.0.1] (Excess Flood)\r\n");
        server.close(conn);
        return std::string();
      }
      if (echo && line.rfind("PRIVMSG ", 0) == 0) return ":bot!~bot@host " + line + "\r\n";
      return std::string();
    });
    Delivery run;
    auto status = run.deliver(server.address(), "#a,#b", "1\n2\n3");
    ASSERT_TRUE(status) << status.error().text;
    ASSERT_EQ(server.connectionCount(), 2);
    const std::string log = run.log.text();
    EXPECT_THAT(log, HasSubstr("Error, disconnected: server closed the link: Closing Link: bot[127.0.0.1] (Excess "
                               "Flood)\n"));
    EXPECT_THAT(log, Not(HasSubstr("to #b sent again"))) << log;
    if (echo) {
      // Line 1 was shown back; 2 and 3 were not, so they did not arrive.
      EXPECT_THAT(log, Not(HasSubstr("sent again"))) << log;
    } else {
      EXPECT_THAT(log, MatchesRegex("(.|\n)*lines 1-[23] of 3 to #a sent again after the link was lost; some may "
                                    "show twice\n(.|\n)*"));
    }
  }
}

// The hybrid family drops lines past a channel's flood count and says so
// in a NOTICE. Without echoes the dropped lines cannot be told apart, so
// the whole window goes again, one line per PING, after a pause.
TEST(IrcNotifier, ThrottledWindowGoesAgainLineByLine) {
  FakeIrcServer server;
  bool throttled = false;
  scriptServer(server, [&throttled](int, const std::string& line) {
    if (line == "PRIVMSG #ci :3" && !throttled) {
      throttled = true;
      return std::string(":irc.test NOTICE bot :*** Message to #ci throttled due to flooding\r\n");
    }
    return std::string();
  });
  Delivery run;
  auto status = run.deliver(server.address(), "#ci", "1\n2\n3\n4\n5\n6");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(wire(server, 0), std::string(kRegistration) +
                                 "JOIN #ci\r\nPRIVMSG #ci :1\r\nPRIVMSG #ci :2\r\nPRIVMSG #ci :3\r\nPRIVMSG #ci :4\r\n"
                                 "PRIVMSG #ci :5\r\nPING :<token>\r\n"
                                 "PRIVMSG #ci :1\r\nPING :<token>\r\nPRIVMSG #ci :2\r\nPING :<token>\r\n"
                                 "PRIVMSG #ci :3\r\nPING :<token>\r\nPRIVMSG #ci :4\r\nPING :<token>\r\n"
                                 "PRIVMSG #ci :5\r\nPING :<token>\r\nPRIVMSG #ci :6\r\nPING :<token>\r\nQUIT\r\n");
  EXPECT_THAT(run.log.text(),
              HasSubstr("lines 1-5 of 6 sent again after the server throttled them; some may show twice\n"));
}

// A server NOTICE to us while lines are in flight, in words roomcast does
// not know (InspIRCd's repeat filter drops a line with nothing else): the
// window goes again line by line, and a line refused again ends the
// delivery with the server's words. Notices before the lines count for
// nothing.
TEST(IrcNotifier, ServerNoticesWhileLinesAreInFlight) {
  const std::string similar = ":irc.test NOTICE bot :*** This line is too similar to one of your last lines.\r\n";
  struct Case {
    const char* name;
    int refusals;  // of line 2
    std::vector<std::string> posted;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"only before the lines", 0, {"1", "2", "3"}, ""},
      {"once", 1, {"1", "2", "3", "1", "2", "3"}, ""},
      {"the same line again", 2, {"1", "2", "3", "1", "2"},
       "posted 1 of 3 lines to #ci (lines 2-3 may have arrived too), then: IRC server refused the message to #ci: "
       "*** This line is too similar to one of your last lines."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    int refused = 0;
    scriptServer(server, [&](int, const std::string& line) -> std::string {
      if (line.rfind("USER ", 0) == 0)
        return ":irc.test NOTICE bot :*** Looking up your hostname...\r\n:irc.test 001 bot :Welcome\r\n"
               ":irc.test NOTICE bot :*** You are connected to irc.test using TLS\r\n";
      if (line == "PRIVMSG #ci :2" && refused < c.refusals) return ++refused, similar;
      return "";
    });
    Delivery run;
    auto status = run.deliver(server.address(), "#ci", "1\n2\n3");
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text;
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.error);
      EXPECT_THAT(server.received(0), Not(HasSubstr("QUIT")));
    }
    EXPECT_EQ(posted(server, 0), c.posted);
  }
}

// With echo-message each line counts when the server shows it back. A
// line it dropped at the end of a window goes again; one dropped ahead of
// lines it showed back ends the channel, since sent again it would come
// after them, and the error says which lines arrived.
TEST(IrcNotifier, WithEchoMessageOnlyATrailingMissingLineGoesAgain) {
  struct Case {
    const char* name;
    std::string drop;
    std::string after;  // on the wire after the first window's PING
    std::string log;    // on the log, or the error
  };
  const Case cases[] = {
      {"the last line", "three", "NOTICE #ci :three\r\nPING :<token>\r\nQUIT\r\n",
       "line 3 of 3 not shown back by the server: it goes again after a pause unless the server shows it then; "
       "some may show twice\n"},
      {"a line ahead of one shown back", "two", "",
       "posted 2 of 3 lines to #ci, then: IRC server did not relay line 2 of the message to #ci (*** You are being "
       "slowed down) but relayed line 3 after it: sent again, the message would show out of order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    bool dropped = false;
    scriptServer(server, [&](int, const std::string& line) {
      if (line == "CAP LS 302") return std::string(":irc.test CAP * LS :multi-prefix echo-message\r\n");
      if (line == "CAP REQ :echo-message") return std::string(":irc.test CAP bot ACK :echo-message\r\n");
      // The registration is held until CAP END.
      if (line.rfind("USER ", 0) == 0) return std::string(":irc.test NOTICE * :*** Checking Ident\r\n");
      if (line == "CAP END") return std::string(":irc.test 001 bot :Welcome\r\n");
      if (line.rfind("NOTICE #ci :", 0) == 0) {
        if (line == "NOTICE #ci :" + c.drop && !dropped) {
          dropped = true;
          return std::string(":irc.test NOTICE bot :*** You are being slowed down\r\n");
        }
        return "@msgid=x :bot!~bot@host " + line + "\r\n";
      }
      return std::string();
    });
    Delivery run;
    run.options.notice = true;
    auto status = run.deliver(server.address(), "#ci", "one\ntwo\nthree");
    EXPECT_EQ(wire(server, 0), "CAP LS 302\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n"
                               "CAP REQ :echo-message\r\nCAP END\r\nJOIN #ci\r\n"
                               "NOTICE #ci :one\r\nNOTICE #ci :two\r\nNOTICE #ci :three\r\nPING :<token>\r\n" +
                                   c.after);
    if (!c.after.empty()) {
      ASSERT_TRUE(status) << status.error().text;
      EXPECT_THAT(run.log.text(), HasSubstr(c.log));
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.log);
      EXPECT_EQ(status.error().code, "");  // no hint: nothing the user set caused it
    }
  }
}

// A channel as an echo-message server relays to it: each line with our
// prefix as the server has it then, cut where the relayed line passes 510
// bytes, maybe rewritten (colours stripped, a word censored) or dropped with
// a notice; the echo is what the members saw.
struct Relay {
  std::string prefix = "bot!~bot@h";
  bool echo = true;
  std::string caps;  // offered in CAP LS, each acknowledged
  std::function<std::string(const std::string&)> rewrite = [](const std::string& text) { return text; };
  std::function<std::string(int, const std::string&)> after;  // more lines after the n-th PRIVMSG's relay
  std::vector<std::string> seen;
  int privmsgs = 0;
  std::mutex mutex;

  std::string answer(FakeIrcServer& server, int conn, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (line == "CAP LS 302") return caps.empty() ? "" : ":irc.test CAP * LS :" + caps + "\r\n";
    if (line.rfind("CAP REQ :", 0) == 0) return ":irc.test CAP bot ACK :" + line.substr(9) + "\r\n";
    const std::string welcome = ":irc.test 001 bot :Welcome\r\n";
    if (line.rfind("USER ", 0) == 0) return caps.empty() ? welcome : "";
    if (line == "CAP END") return welcome;
    if (line.rfind("JOIN ", 0) == 0) return ":" + prefix + " JOIN :#ci\r\n:irc.test 366 bot #ci :End\r\n";
    if (line.rfind("PING :", 0) == 0) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
    if (line == "QUIT") server.close(conn);
    if (line.rfind("PRIVMSG #ci :", 0) != 0) return "";
    std::string text = rewrite(line.substr(13));
    std::string out;
    if (text.rfind("NOTICE ", 0) == 0) {
      out = ":irc.test NOTICE bot :" + text.substr(7) + "\r\n";
    } else {
      const std::string head = ":" + prefix + " PRIVMSG #ci :";
      if (head.size() + text.size() > 510) text.resize(510 - head.size());
      seen.push_back(text);
      if (echo) out = head + text + "\r\n";
    }
    if (after) out += after(++privmsgs, prefix);
    return out;
  }
};

// With echo-message a refusal (404) belongs to the line it answers: the
// first one not yet shown back. Shown back after all, or with every line
// already shown back, it answers none of ours and the delivery goes on.
TEST(IrcNotifier, WithEchoMessageARefusalBelongsToTheLineItAnswers) {
  struct Case {
    const char* name;
    std::string refusedAfter;  // the 404 comes after the echo of this line ("": instead of it)
    std::string refused;       // the line that draws it
    std::string error;         // "" for success
  };
  const Case cases[] = {
      {"after every line was shown back", "three", "three", ""},
      {"between two echoes, the line after it shown back", "two", "two", ""},
      {"instead of the echo of line 2, line 3 shown back", "", "two",
       "posted 2 of 3 lines to #ci, then: IRC server refused the message to #ci: Cannot send to channel"},
      {"instead of every echo (+m)", "", "*", "IRC server refused the message to #ci: Cannot send to channel"},
      // The link ends before its PONG: the refusal stands, and line 3, on
      // its way, may have arrived with its echo lost.
      {"instead of the echo of line 2, then the close", "", "two",
       "posted 1 of 3 lines to #ci (line 3 may have arrived too), then: IRC server refused the message to #ci: "
       "Cannot send to channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    scriptServer(server, [&c, &server](int conn, const std::string& line) {
      if (line == "CAP LS 302") return std::string(":irc.test CAP * LS :echo-message\r\n");
      if (line == "CAP REQ :echo-message") return std::string(":irc.test CAP bot ACK :echo-message\r\n");
      if (line.rfind("USER ", 0) == 0) return std::string(":irc.test NOTICE * :*** Checking Ident\r\n");
      if (line == "CAP END") return std::string(":irc.test 001 bot :Welcome\r\n");
      if (line.rfind("PRIVMSG #ci :", 0) != 0) return std::string();
      const std::string text = line.substr(13);
      const std::string echo = ":bot!~bot@host " + line + "\r\n";
      // Said three times: the log says it at most once, and the window
      // counts one refusal.
      std::string refusal;
      for (int i = 0; i < 3; ++i) refusal += ":irc.test 404 bot #ci :Cannot send to channel\r\n";
      if (std::string(c.name).find("close") != std::string::npos) {
        if (text == "three") server.close(conn);
        return text == "one" ? echo : text == "two" ? refusal : std::string();
      }
      if (c.refused != "*" && text != c.refused) return echo;
      return c.refusedAfter.empty() ? refusal : echo + refusal;
    });
    Delivery run;
    run.options.limits.delivery = 3s;
    auto status = run.deliver(server.address(), "#ci", "one\ntwo\nthree");
    const std::string log = run.log.text();
    size_t said = 0;
    for (size_t at = log.find("answers no line"); at != std::string::npos; at = log.find("answers no line", at + 1))
      ++said;
    EXPECT_LE(said, 1u) << log;
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text;
      EXPECT_EQ(posted(server, 0), (std::vector<std::string>{"one", "two", "three"}));
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.error);
      // The hint that the channel does not let the bot speak only where
      // no line went through.
      EXPECT_EQ(status.error().code, c.error.rfind("posted", 0) == 0 ? "" : "404");
    }
  }
}

// Echoes the server rewrote: each is its own line's, and one that matches
// no line confirms nothing.
TEST(IrcNotifier, EchoesOfRewrittenLines) {
  struct Case {
    const char* name;
    std::string msg;
    std::function<std::string(const std::string&)> rewrite;
    std::vector<std::string> seen;
    std::string logged;  // a line of the log
    std::string error;   // "" for success
  };
  int dups = 0;
  const Case cases[] = {
      {"colours stripped and a line dropped in one window",
       "dup\ndup\ndup\n\x02x\x02 y\nlast",
       [&dups](const std::string& text) -> std::string {
         if (text == "dup" && ++dups == 3) return "NOTICE *** This line is too similar to one of your last lines.";
         std::string out;
         for (char ch : text)
           if (ch != '\x02') out += ch;
         return out;
       },
       {"dup", "dup", "x y", "last"}, "",
       "posted 4 of 5 lines to #ci, then: IRC server did not relay line 3 of the message to #ci (*** This line is "
       "too similar to one of your last lines.) but relayed lines 4-5 after it: sent again, the message would show "
       "out of order"},
      {"a word censored in the last line: it goes again once, announced, and the channel fails",
       "one\ntwo\nthree darn",
       [](const std::string& text) { return text == "three darn" ? std::string("three ****") : text; },
       {"one", "two", "three ****", "three ****"},
       "line 3 of 3 sent again: the server did not show them back as sent; some may show twice\n",
       "posted 2 of 3 lines to #ci (line 3 may have arrived too), then: IRC server refused the message to #ci: a "
       "line came back changed: three ****"},
      {"a word censored ahead of a line shown back: nothing goes again", "one\ntwo darn\nthree",
       [](const std::string& text) { return text == "two darn" ? std::string("two ****") : text; },
       {"one", "two ****", "three"}, "",
       "posted 2 of 3 lines to #ci (line 2 may have arrived too), then: IRC server did not show line 2 of the "
       "message to #ci back as sent but relayed line 3 after it: sent again, the message would show out of order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    Relay relay;
    relay.caps = "echo-message";
    relay.rewrite = c.rewrite;
    server.setLineReply([&](int conn, const std::string& line) { return relay.answer(server, conn, line); });
    Delivery run;
    run.options.limits.delivery = 3s;
    auto status = run.deliver(server.address(), "#ci", c.msg);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text;
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.error);
    }
    EXPECT_EQ(relay.seen, c.seen);
    EXPECT_THAT(run.log.text(), HasSubstr(c.logged));
    EXPECT_THAT(run.log.text(), Not(HasSubstr("line 4 of 5")));
  }
}

// Our prefix grows in mid-message (an operator's SANICK, a CHGHOST with
// the chghost capability, a cloak's 396): the server relays each line with
// the prefix it has when it reads it, and cuts what no longer fits. The
// pieces not yet written are cut for the new prefix; those on their way go
// again (without echoes) or their cut echo sends the rest; every byte of
// the message reaches the channel.
TEST(IrcNotifier, PrefixThatGrowsInMidMessage) {
  const std::string host(60, 'h');
  struct Case {
    const char* name;
    bool echo;
    std::string caps;
    std::function<std::string(const std::string&)> change;  // from the prefix before
  };
  const auto nick = [](const std::string& prefix) {
    return ":" + prefix + " NICK :botWithAMuchLongerNick12\r\n";
  };
  const auto chghost = [host](const std::string& prefix) { return ":" + prefix + " CHGHOST ~bot " + host + "\r\n"; };
  const auto cloak = [host](const std::string&) { return ":irc.test 396 bot " + host + " :is now your displayed host\r\n"; };
  const Case cases[] = {
      {"NICK, no echo-message", false, "", nick},
      {"NICK, echo-message", true, "echo-message", nick},
      {"CHGHOST, no echo-message", false, "chghost", chghost},
      {"CHGHOST, echo-message", true, "echo-message chghost", chghost},
      {"396, no echo-message", false, "", cloak},
      {"396, echo-message", true, "echo-message", cloak},
  };
  std::string msg, joined;
  for (int i = 0; i < 4; ++i) {
    std::string line = "line" + std::to_string(i);
    while (line.size() < 1000) line += " l" + std::to_string(i) + "w" + std::to_string(line.size());
    msg += line + "\n";
    joined += (joined.empty() ? "" : " ") + line;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    Relay relay;
    relay.echo = c.echo;
    relay.caps = c.caps;
    relay.after = [&relay, &c, host](int n, const std::string& prefix) -> std::string {
      if (n != 1) return "";
      const std::string line = c.change(prefix);
      if (line.find(" NICK :") != std::string::npos) relay.prefix = "botWithAMuchLongerNick12!~bot@h";
      else relay.prefix = "bot!~bot@" + host;
      return line;
    };
    server.setLineReply([&](int conn, const std::string& line) { return relay.answer(server, conn, line); });
    Delivery run;
    auto status = run.deliver(server.address(), "#ci", msg);
    // With echoes, pieces written before the change was read and relayed
    // cut, ahead of others shown back, would have their rest show after
    // those: the delivery stops there.
    if (c.echo && !status) {
      EXPECT_THAT(status.error().text, HasSubstr("at its length limit but relayed"));
      EXPECT_THAT(status.error().text, HasSubstr(": the rest, sent now, would show out of order"));
      continue;
    }
    ASSERT_TRUE(status) << status.error().text;
    if (c.echo) {
      EXPECT_TRUE(readsInOrder(relay.seen, joined)) << ::testing::PrintToString(relay.seen);
    }
    // Every byte, where a piece may repeat what an earlier one brought
    // (sent again).
    size_t repeats = 0;
    const bool whole = test::coveredWithRepeats(relay.seen, joined, repeats);
    EXPECT_TRUE(whole) << run.log.text() << "seen:\n" << ::testing::PrintToString(relay.seen);
    if (repeats > 0) {
      EXPECT_THAT(run.log.text(), HasSubstr("may show twice"));
    }
    if (c.echo) {
      EXPECT_EQ(repeats, 0u) << "with echoes nothing goes twice";
    }
  }
}

// A cloak set without a word: the server relays our lines with a longer
// prefix than its echo of our JOIN showed, and cuts them at its 512 bytes.
// It answers a window only once it has read its PING, so that every piece
// of the window is written before any echo. A cut piece whose window has a
// later piece shown back would have its rest show after that one: the
// delivery stops, saying so. One that is the last shown back of its window
// has its rest go next, in order; and the prefix the cut echo shows is ours
// from then on, so that what is not written yet is cut to fit it.
TEST(IrcNotifier, ServerCutsARelayWithALongerPrefix) {
  const std::string joinPrefix = "bot!~bot@h";
  const std::string relayPrefix = "bot!~bot@cloak-" + std::string(40, 'x') + ".example";
  // One piece at the limit the JOIN's prefix leaves.
  const auto full = [&](char tag) {
    std::string line;
    for (int i = 0; line.size() < 600; ++i) line += std::string(line.empty() ? "" : " ") + tag + std::to_string(100 + i);
    line.resize(510 - (1 + joinPrefix.size() + std::string(" PRIVMSG #ci :").size()));
    return line;
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    size_t burst;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"cut ahead of a line shown back", {full('a'), "short"}, 5,
       "posted 2 of 3 lines to #ci, then: IRC server cut line 1 of the message to #ci at its length limit but "
       "relayed line 3 after it: the rest, sent now, would show out of order"},
      {"cut as the last of its window", {"short", full('a'), full('b')}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    std::mutex mutex;
    std::vector<std::string> seen;
    std::string pending;
    server.setLineReply([&](int conn, const std::string& line) -> std::string {
      std::lock_guard<std::mutex> lock(mutex);
      if (line == "CAP LS 302") return ":irc.test CAP * LS :echo-message\r\n";
      if (line.rfind("CAP REQ :", 0) == 0) return ":irc.test CAP bot ACK :" + line.substr(9) + "\r\n";
      if (line == "CAP END") return ":irc.test 001 bot :Welcome\r\n";
      if (line.rfind("JOIN ", 0) == 0) return ":" + joinPrefix + " JOIN :#ci\r\n:irc.test 366 bot #ci :End\r\n";
      if (line.rfind("PING :", 0) == 0)
        return std::exchange(pending, "") + ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
      if (line == "QUIT") server.close(conn);
      if (line.rfind("PRIVMSG #ci :", 0) != 0) return "";
      std::string relayed = ":" + relayPrefix + " PRIVMSG #ci :" + line.substr(13);
      if (relayed.size() > 510) relayed.resize(510);
      seen.push_back(relayed.substr(relayed.find(" :") + 2));
      pending += relayed + "\r\n";
      return "";
    });
    Delivery run;
    run.options.pacing.burst = c.burst;
    std::string msg, joined;
    for (const auto& line : c.lines) {
      msg += line + "\n";
      joined += (joined.empty() ? "" : " ") + line;
    }
    auto status = run.deliver(server.address(), "#ci", msg);
    const std::string logged = run.log.text();
    std::lock_guard<std::mutex> lock(mutex);
    if (!c.error.empty()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.error);
      EXPECT_EQ(seen.size(), 2u) << "nothing after the stop";
      continue;
    }
    ASSERT_TRUE(status) << status.error().text << "\n" << logged;
    EXPECT_TRUE(readsInOrder(seen, joined)) << ::testing::PrintToString(seen);
    // Cut once: the pieces written after the cut echo fit its prefix.
    EXPECT_THAT(logged, HasSubstr("line 2 of 5 cut by the server on the way"));
    EXPECT_EQ(logged.find("cut by the server"), logged.rfind("cut by the server")) << logged;
  }
}

TEST(IrcNotifier, LostWhileLinesGoOutSendsThemAgain) {
  // Written is not confirmed: a link lost before the PONG sends everything
  // again on the redial. A new connection is a new flood budget: the
  // redial slows down (half the burst) only where the server said the link
  // flooded it, in its ERROR or in a throttle notice before the loss.
  struct Case {
    const char* name;
    std::string onOne;  // the server's answer to the first line, before it closes at the second
    std::string redial;
  };
  const std::string normal = "JOIN #ci\r\nPRIVMSG #ci :one\r\nPRIVMSG #ci :two\r\nPRIVMSG #ci :three\r\n"
                             "PING :<token>\r\nQUIT\r\n";
  const std::string slower = "JOIN #ci\r\nPRIVMSG #ci :one\r\nPRIVMSG #ci :two\r\nPING :<token>\r\n"
                             "PRIVMSG #ci :three\r\nPING :<token>\r\nQUIT\r\n";
  const Case cases[] = {
      {"a plain cut", "", normal},
      {"a server NOTICE of another kind", ":irc.test NOTICE bot :*** You are connected using TLS\r\n", normal},
      {"an ERROR naming excess flood", "ERROR :Closing Link: 127.0.0.1 (Excess Flood)\r\n", slower},
      {"an ERROR naming the receive queue", "ERROR :Closing link: (bot@127.0.0.1) [RecvQ exceeded]\r\n", slower},
      {"a throttle notice, then a cut", ":irc.test NOTICE bot :*** Message to #ci throttled due to flooding\r\n",
       slower},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    scriptServer(server, [&server, &c](int conn, const std::string& line) {
      if (conn == 0 && line == "PRIVMSG #ci :one") return c.onOne;
      if (conn == 0 && line == "PRIVMSG #ci :two") server.close(conn);
      return std::string();
    });
    Delivery run;
    auto status = run.deliver(server.address(), "#ci", "one\ntwo\nthree");
    ASSERT_TRUE(status) << status.error().text;
    ASSERT_EQ(server.connectionCount(), 2);
    EXPECT_EQ(wire(server, 1), std::string(kRegistration) + c.redial);
    EXPECT_THAT(run.log.text(), HasSubstr("Error, disconnected: "));
  }
}

// What goes again is cut for the new connection, whose prefix may be longer
// (a nickname taken by the old link's ghost, another host).
TEST(IrcNotifier, ResumedLineIsCutForTheNewConnection) {
  const std::string shortPrefix = "bot!~bot@a.example";
  const std::string longPrefix = "bot!~bot@" + std::string(60, 'h') + ".example";
  FakeIrcServer server;
  scriptServer(server, [&](int conn, const std::string& line) {
    if (line.rfind("JOIN ", 0) != 0) return std::string();
    return ":" + (conn == 0 ? shortPrefix : longPrefix) + " JOIN :#ci\r\n:irc.test 366 bot #ci :End\r\n";
  });
  Delivery run;
  std::atomic<int> written{0};
  run.beforeWrite([&written](IrcConnection& c, std::string_view line) {
    if (line.rfind("PRIVMSG ", 0) == 0 && ++written == 2) c.endConnection();
  });
  const std::string msg(1500, 'x');
  auto status = run.deliver(server.address(), "#ci", msg);
  ASSERT_TRUE(status) << status.error().text;
  const auto before = posted(server, 0);
  const auto after = posted(server, 1);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].size(), 512 - 1 - shortPrefix.size() - 14 - 2);
  ASSERT_GE(after.size(), 2u);
  std::string joined;
  for (const auto& piece : after) {
    EXPECT_LE(piece.size(), 512 - 1 - longPrefix.size() - 14 - 2);
    joined += piece;
  }
  EXPECT_EQ(after[0].size(), 512 - 1 - longPrefix.size() - 14 - 2);
  EXPECT_EQ(joined, msg);
}

TEST(IrcNotifier, LostAfterJoinJoinsAgainAndPostsOnce) {
  FakeIrcServer server;
  scriptServer(server, [&server](int conn, const std::string& line) {
    if (conn == 0 && line.rfind("JOIN ", 0) == 0) server.close(0);
    return std::string();
  });
  Delivery run;
  auto status = run.deliver(server.address(), "#ci", "hello");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_THAT(server.received(0), Not(HasSubstr("PRIVMSG")));
  EXPECT_THAT(wire(server, 1), HasSubstr("JOIN #ci\r\nPRIVMSG #ci :hello\r\nPING :<token>\r\nQUIT\r\n"));
  EXPECT_THAT(run.log.text(), HasSubstr("Error, disconnected: EOF\n"));
}

// A channel as the server sees it, for skip-join: whether it refuses
// non-members (+n, from the given line on), whether it refuses members too
// (+m), whether the server shows our lines back; what reached the channel
// is what its members would see.
struct ScriptedChannel {
  int externalFrom = 0;  // 0: -n; k: +n from the k-th line of ours it handles
  bool moderated = false;
  std::string refusedText;  // refused from members too, as +c refuses colours
  bool echo = false;
  std::mutex mutex;
  bool member = false;
  int handled = 0;
  std::vector<std::string> seen;  // the texts the channel's members saw

  std::string answer(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (echo && line == "CAP LS 302") return ":irc.test CAP * LS :echo-message\r\n";
    if (echo && line == "CAP REQ :echo-message") return ":irc.test CAP bot ACK :echo-message\r\n";
    if (echo && line.rfind("USER ", 0) == 0) return ":irc.test NOTICE * :*** Checking Ident\r\n";
    if (echo && line == "CAP END") return ":irc.test 001 bot :Welcome\r\n";
    if (line.rfind("JOIN #ci", 0) == 0) member = true;
    const size_t text = line.find(" #ci :");
    if (text == std::string::npos || (line.rfind("PRIVMSG ", 0) != 0 && line.rfind("NOTICE ", 0) != 0)) return "";
    ++handled;
    const bool external = externalFrom != 0 && handled >= externalFrom;
    if ((external && !member) || moderated || line.substr(text + 6) == refusedText)
      return ":irc.test 404 bot #ci :Cannot send to channel\r\n";
    seen.push_back(line.substr(text + 6));
    return echo ? ":bot!~bot@host " + line + "\r\n" : "";
  }
};

// With skip-join the lines go without a JOIN, the first one alone; a
// channel that takes lines only from its members gets one, and then every
// line of the window a refusal came in, from its first: without echoes
// nothing tells which of them the server took, and those may show twice.
TEST(IrcNotifier, SkipJoin) {
  const std::string joined = "#ci refused a line from outside it: Cannot send to channel; joined it\n";
  struct Case {
    const char* name;
    int externalFrom;
    bool moderated;
    bool echo;
    bool notice;
    // All we sent, refused ones included; after an error, how it starts;
    // none where the pace decides how many a window holds when the refusal comes.
    std::vector<std::string> posted;
    std::string wire;                 // after the registration, when the order is fixed
    std::string error;                // "" for success
    bool joins;
    std::vector<std::string> seen = {"1", "2", "3", "4", "5"};  // on success
    const char* refusedText = "";
  };
  const std::string reg = kRegistration;
  const Case cases[] = {
      {"-n: welcome, the first line alone, the others, QUIT", 0, false, false, false, {"1", "2", "3", "4", "5"},
       "PRIVMSG #ci :1\r\nPING :<token>\r\nPRIVMSG #ci :2\r\nPRIVMSG #ci :3\r\nPING :<token>\r\n"
       "PRIVMSG #ci :4\r\nPRIVMSG #ci :5\r\nPING :<token>\r\nQUIT\r\n",
       "", false},
      {"+n from the start", 1, false, false, false, {"1", "1", "2", "3", "4", "5"}, "", "", true},
      {"+n from line 2", 2, false, false, false, {}, "", "", true},
      {"+n from line 3, mid-window: line 2 again, announced", 3, false, false, false, {"1", "2", "3", "2", "3", "4", "5"},
       "", "", true, {"1", "2", "2", "3", "4", "5"}},
      {"a middle line refused from outside and inside: the line before it again, then the refusal", 0, false, false,
       false, {"1", "2", "3", "2", "3"}, "", "posted 1 of 5 lines to #ci (lines 2-3 may have arrived too), then: IRC "
       "server refused the message to #ci: Cannot send to channel", true, {}, "3"},
      {"+m: a 404 after the JOIN", 0, true, false, false, {"1", "1"}, "",
       "IRC server refused the message to #ci: Cannot send to channel", true},
      {"echo-message, -n", 0, false, true, false, {"1", "2", "3", "4", "5"}, "", "", false},
      {"echo-message, +n from line 2", 2, false, true, false, {}, "", "", true},
      {"notices with echo-message need no JOIN", 0, false, true, true, {"1", "2", "3", "4", "5"}, "", "", false},
      {"notices without echo-message join first", 0, false, false, true, {"1", "2", "3", "4", "5"},
       "JOIN #ci\r\nNOTICE #ci :1\r\nNOTICE #ci :2\r\nPING :<token>\r\nNOTICE #ci :3\r\nNOTICE #ci :4\r\n"
       "PING :<token>\r\nNOTICE #ci :5\r\nPING :<token>\r\nQUIT\r\n",
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    ScriptedChannel channel;
    channel.externalFrom = c.externalFrom;
    channel.moderated = c.moderated;
    channel.refusedText = c.refusedText;
    channel.echo = c.echo;
    scriptServer(server, [&channel](int, const std::string& line) { return channel.answer(line); });
    Delivery run;
    run.options.skipJoin = true;
    run.options.notice = c.notice;
    run.options.pacing.burst = 2;
    auto status = run.deliver(server.address(), "#ci", "1\n2\n3\n4\n5");
    const std::string command = c.notice ? "NOTICE" : "PRIVMSG";
    std::vector<std::string> sent;
    const std::regex line(command + " #ci :([^\r]*)\r\n");
    const std::string all = server.received(0);
    for (std::sregex_iterator m(all.begin(), all.end(), line), end; m != end; ++m) sent.push_back((*m)[1]);
    if (c.posted.empty()) {
    } else if (c.error.empty()) {
      EXPECT_EQ(sent, c.posted);
    } else {
      // The pacer may have written the next line before the refusal came.
      EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + std::min(sent.size(), c.posted.size())),
                c.posted);
    }
    EXPECT_EQ(all.find("JOIN #ci") != std::string::npos, c.joins);
    EXPECT_EQ(server.connectionCount(), 1);
    if (!c.wire.empty()) {
      EXPECT_EQ(wire(server, 0).substr(0, reg.size()), reg);
      EXPECT_THAT(wire(server, 0), testing::EndsWith(c.wire));
    }
    if (c.error.empty()) {
      ASSERT_TRUE(status) << status.error().text;
      EXPECT_EQ(channel.seen, c.seen);
      EXPECT_EQ(run.log.text().find(joined) != std::string::npos, c.joins && !c.notice);
      if (channel.seen.size() == 5)
        EXPECT_THAT(run.log.text(), Not(HasSubstr("sent again")));
      else
        EXPECT_THAT(run.log.text(), HasSubstr("some may show twice"));
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.error);
      EXPECT_THAT(all, Not(HasSubstr("QUIT")));
    }
    if (c.notice && !c.echo) {
      EXPECT_THAT(run.log.text(), HasSubstr("joining #ci first"));
    }
  }
}

// A link lost between the JOIN a refusal made due and its names list: the
// next connection joins first and posts what was not confirmed, once.
TEST(IrcNotifier, SkipJoinLostBeforeTheNamesListJoinsFirstOnTheRedial) {
  FakeIrcServer server;
  ScriptedChannel channel;
  channel.externalFrom = 2;
  scriptServer(server, [&](int conn, const std::string& line) -> std::string {
    if (conn == 0 && line.rfind("JOIN ", 0) == 0) {
      server.close(0);
      return "";
    }
    return channel.answer(line);
  });
  Delivery run;
  run.options.skipJoin = true;
  run.options.channelKey = "sesame";
  auto status = run.deliver(server.address(), "#ci", "1\n2\n3");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(posted(server, 0), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_THAT(wire(server, 1), HasSubstr("USER bot 0.0.0.0 0.0.0.0 :bot\r\nJOIN #ci sesame\r\nPRIVMSG #ci :2\r\n"));
  EXPECT_EQ(posted(server, 1), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(channel.seen, (std::vector<std::string>{"1", "2", "3"}));
}

// A server with several channels, each with its own rules, folding names
// under its case mapping; what each channel's members saw decides.
struct ScriptedNetwork {
  struct Room {
    std::string joinRefusal;  // sent for its JOIN instead of the names list; "-": nothing at all
    bool external = true;     // takes lines from outside (-n)
    bool moderated = false;
    std::string throttled;    // the first line with this text is dropped, with hybrid's notice
    std::string dropped;      // the first line with this text is dropped without a word
    // Lines with this text are dropped with InspIRCd's repeat notice, which
    // names no channel: always, or (similarOnce) the first time.
    std::string similar;
    bool similarOnce = false;
    bool member = false;
    std::vector<std::string> seen;
  };
  std::map<std::string, Room> rooms;  // by folded name
  bool echo = false;
  std::string caseMapping;  // announced in a 005 when set
  CaseMapping folding = CaseMapping::rfc1459;
  std::vector<std::string> joins;
  std::mutex mutex;

  Room* room(const std::string& name) {
    auto it = rooms.find(foldCase(name, folding));
    return it == rooms.end() ? nullptr : &it->second;
  }
  std::string answer(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string welcome = ":irc.test 001 bot :Welcome\r\n" +
                                (caseMapping.empty() ? "" : ":irc.test 005 bot CASEMAPPING=" + caseMapping +
                                                                " :are supported by this server\r\n");
    if (echo && line == "CAP LS 302") return ":irc.test CAP * LS :echo-message\r\n";
    if (echo && line == "CAP REQ :echo-message") return ":irc.test CAP bot ACK :echo-message\r\n";
    if (line.rfind("USER ", 0) == 0) return echo ? "" : welcome;
    if (line == "CAP END") return welcome;
    if (line.rfind("PING :", 0) == 0) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
    if (line.rfind("JOIN ", 0) == 0) return join(line);
    const size_t space = line.find(' ');
    const size_t text = line.find(" :");
    if (space == std::string::npos || text == std::string::npos) return "";
    const std::string target = line.substr(space + 1, text - space - 1);
    Room* r = room(target);
    if (!r) return ":irc.test 401 bot " + target + " :No such nick/channel\r\n";
    const std::string said = line.substr(text + 2);
    if ((!r->external && !r->member) || r->moderated) return ":irc.test 404 bot " + target + " :Cannot send to channel\r\n";
    if (!r->throttled.empty() && said == r->throttled) {
      r->throttled.clear();
      return ":irc.test NOTICE bot :*** Message to " + target + " throttled due to flooding\r\n";
    }
    if (!r->dropped.empty() && said == r->dropped) {
      r->dropped.clear();
      return "";
    }
    if (!r->similar.empty() && said == r->similar) {
      if (r->similarOnce) r->similar.clear();
      return ":irc.test NOTICE bot :*** This line is too similar to one of your last lines.\r\n";
    }
    r->seen.push_back(said);
    return echo ? ":bot!~bot@host " + line + "\r\n" : "";
  }
  std::string join(const std::string& line) {
    joins.push_back(line);
    std::string names = line.substr(5, line.find(' ', 5) - 5), out;
    for (size_t start = 0; start <= names.size();) {
      const size_t comma = std::min(names.find(',', start), names.size());
      const std::string name = names.substr(start, comma - start);
      start = comma + 1;
      Room* r = room(name);
      if (!r || r->member || r->joinRefusal == "-") continue;
      if (!r->joinRefusal.empty()) {
        out += ":irc.test " + r->joinRefusal.substr(0, 3) + " bot " + name + " :" + r->joinRefusal.substr(4) + "\r\n";
        continue;
      }
      r->member = true;
      out += ":bot!~bot@host JOIN :" + name + "\r\n:irc.test 366 bot " + name + " :End of /NAMES list.\r\n";
    }
    return out;
  }
};

// Several channels on one connection: one JOIN with the keys in order, one
// line per line per channel, each channel confirmed and ended on its own,
// and a result that names each.
TEST(IrcNotifier, SeveralChannels) {
  using Room = ScriptedNetwork::Room;
  const std::vector<std::string> all{"1", "2", "3"};
  struct Case {
    const char* name;
    std::string channels;
    std::string keys;
    std::map<std::string, Room> rooms;  // by folded name
    std::vector<std::string> joins;
    std::string error;  // "" for success
    std::map<std::string, std::vector<std::string>> seen;  // by folded name; the rest saw every line once
    bool echo;
    bool skipJoin;
    std::string caseMapping;
  };
  const auto refusesJoin = [](std::string words) { Room r; r.joinRefusal = std::move(words); return r; };
  const auto throttles = [](std::string text) { Room r; r.throttled = std::move(text); return r; };
  const auto drops = [](std::string text) { Room r; r.dropped = std::move(text); return r; };
  const auto similar = [](std::string text, bool once) {
    Room r;
    r.similar = std::move(text);
    r.similarOnce = once;
    return r;
  };
  Room moderated, membersOnly;
  moderated.moderated = true;
  membersOnly.external = false;
  const std::map<std::string, std::vector<std::string>> everyLine;
  // Twenty channels of 30 bytes: more than one JOIN line holds.
  std::string many, firstJoin = "JOIN ", secondJoin = "JOIN ";
  std::map<std::string, Room> manyRooms;
  for (int i = 10; i < 30; ++i) {
    const std::string name = "#a-channel-of-30-bytes-each-" + std::to_string(i);
    many += (many.empty() ? "" : ",") + name;
    std::string& join = i < 26 ? firstJoin : secondJoin;  // 16 names make a line of 502 bytes
    join += (join.size() > 5 ? "," : "") + name;
    manyRooms[name] = {};
  }
  const Case cases[] = {
      {"more channels than one JOIN line holds", many, "", manyRooms, {firstJoin, secondJoin}, "", everyLine, false,
       false, ""},
      {"three channels, the keys in order", "#a, #b,#c", "k1, , k3", {{"#a", {}}, {"#b", {}}, {"#c", {}}},
       {"JOIN #a,#c,#b k1,k3"}, "", everyLine, false, false, ""},
      {"the same channel twice", "#a,#A,#b", "", {{"#a", {}}, {"#b", {}}}, {"JOIN #a,#b"}, "", everyLine, false,
       false, ""},
      {"a channel that refuses the JOIN", "#a,#b,#c", "",
       {{"#a", {}}, {"#b", refusesJoin("475 Cannot join channel (+k)")}, {"#c", {}}}, {"JOIN #a,#b,#c"},
       "posted to #a and #c; #b failed: IRC server refused to join #b: Cannot join channel (+k)", {{"#b", {}}},
       false, false, ""},
      {"a channel that refuses the lines", "#a,#b", "", {{"#a", {}}, {"#b", moderated}}, {"JOIN #a,#b"},
       "posted to #a; #b failed: IRC server refused the message to #b: Cannot send to channel", {{"#b", {}}}, false,
       false, ""},
      {"a throttle concerns its channel", "#a,#b", "", {{"#a", {}}, {"#b", throttles("2")}}, {"JOIN #a,#b"}, "",
       {{"#b", {"1", "1", "2", "3"}}}, false, false, ""},
      {"words that name no channel concern the window in flight, not every channel's", "#a,#b", "",
       {{"#a", similar("3", true)}, {"#b", {}}}, {"JOIN #a,#b"}, "", {{"#a", {"1", "2", "1", "2", "3"}}}, false,
       false, ""},
      {"a channel they fail says which of its lines may have arrived; the other gets each line once", "#a,#b", "",
       {{"#a", similar("3", false)}, {"#b", {}}}, {"JOIN #a,#b"},
       "posted to #b; #a: posted 2 of 3 lines (line 3 may have arrived too), then: IRC server refused the message "
       "to #a: *** This line is too similar to one of your last lines.",
       {{"#a", {"1", "2", "1", "2"}}}, false, false, ""},
      {"with echo-message a last line not shown back goes again", "#a,#b", "", {{"#a", {}}, {"#b", drops("3")}},
       {"JOIN #a,#b"}, "", everyLine, true, false, ""},
      {"with echo-message a line missing ahead of one shown back fails that channel alone", "#a,#b", "",
       {{"#a", {}}, {"#b", drops("2")}}, {"JOIN #a,#b"},
       "posted to #a; #b: posted 2 of 3 lines, then: IRC server did not relay line 2 of the message to #b but "
       "relayed line 3 after it: sent again, the message would show out of order",
       {{"#b", {"1", "3"}}}, true, false, ""},
      {"one channel under the server's case mapping", "#a[,#A{", "", {{"#a{", {}}}, {"JOIN #a[,#A{"}, "", everyLine,
       false, false, ""},
      {"two under ascii", "#a[,#a{", "", {{"#a[", {}}, {"#a{", {}}}, {"JOIN #a[,#a{"}, "", everyLine, false, false,
       "ascii"},
      {"skip-join joins only the channel that refuses", "#a,#b", "", {{"#a", {}}, {"#b", membersOnly}}, {"JOIN #b"},
       "", everyLine, false, true, ""},
      {"a names list that never comes", "#a,#b", "", {{"#a", {}}, {"#b", refusesJoin("-")}}, {"JOIN #a,#b"},
       "posted to #a; #b failed: timed out after 1 s waiting for the names list of #b", {{"#b", {}}}, false, false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    ScriptedNetwork network;
    network.rooms = c.rooms;
    network.echo = c.echo;
    network.caseMapping = c.caseMapping;
    if (!c.caseMapping.empty()) network.folding = caseMappingNamed(c.caseMapping);
    server.setLineReply([&](int conn, const std::string& line) {
      if (line == "QUIT") server.close(conn);
      return network.answer(line);
    });
    Delivery run;
    run.options.channelKey = c.keys;
    run.options.skipJoin = c.skipJoin;
    if (!c.error.empty()) run.options.limits.delivery = 1s;
    auto status = run.deliver(server.address(), c.channels, "1\n2\n3");
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text;
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.error);
    }
    EXPECT_EQ(network.joins, c.joins);
    for (const auto& [name, room] : network.rooms) {
      auto want = c.seen.find(name);
      EXPECT_EQ(room.seen, want == c.seen.end() ? all : want->second) << name;
    }
    const std::string wireText = server.received(0);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_FALSE(std::regex_search(wireText, std::regex("(PRIVMSG|NOTICE) [^ ]*,")));  // one target a line
    // QUIT once every channel has its end, unless the time ran out.
    EXPECT_EQ(wireText.find("QUIT") != std::string::npos,
              c.error.empty() || (c.error.rfind("posted to", 0) == 0 && c.error.find("timed out") == std::string::npos));
  }
}

// The channels share the connection's pace: five lines at once, then one
// each interval, whichever channel they are for.
TEST(IrcNotifier, SeveralChannelsShareOnePace) {
  FakeIrcServer server;
  ScriptedNetwork network;
  network.rooms = {{"#a", {}}, {"#b", {}}, {"#c", {}}};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> at;
  server.setLineReply([&](int conn, const std::string& line) {
    if (line.rfind("PRIVMSG ", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      at.push_back(std::chrono::steady_clock::now());
    }
    if (line == "QUIT") server.close(conn);
    return network.answer(line);
  });
  Delivery run;
  run.options.pacing.interval = 50ms;
  ASSERT_TRUE(run.deliver(server.address(), "#a,#b,#c", "1\n2\n3\n4"));
  ASSERT_EQ(at.size(), 12u);
  // 12 lines at a burst of 5: at least seven intervals from the first to the last.
  EXPECT_GE(at.back() - at.front(), 7 * 50ms - 10ms);
  for (const auto& [name, room] : network.rooms)
    EXPECT_EQ(room.seen, (std::vector<std::string>{"1", "2", "3", "4"})) << name;
}

// A long message says on the log how far it has come, counting confirmed
// lines only; a short one, or one through within the period, says nothing.
TEST(IrcNotifier, ProgressOfALongMessage) {
  struct Case {
    const char* name;
    int lines;
    std::chrono::milliseconds every;
    bool progress;
  };
  const Case cases[] = {
      {"long", 30, 100ms, true},
      {"a few lines", 3, 100ms, false},
      {"long, through within the period", 30, 10s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    scriptServer(server);
    Delivery run;
    run.options.limits.progressEvery = c.every;
    std::string msg;
    for (int i = 1; i <= c.lines; ++i) msg += std::to_string(i) + "\n";
    auto status = run.deliver(server.address(), "#ci", msg);
    ASSERT_TRUE(status) << status.error().text;
    const std::string log = run.log.text();
    static const std::regex progress("posted ([0-9]+) of ([0-9]+) lines to #ci\n");
    std::vector<int> counts;
    for (std::sregex_iterator m(log.begin(), log.end(), progress), end; m != end; ++m) {
      EXPECT_EQ(std::stoi((*m)[2]), c.lines);
      counts.push_back(std::stoi((*m)[1]));
    }
    EXPECT_EQ(!counts.empty(), c.progress) << log;
    for (size_t i = 0; i < counts.size(); ++i) {
      EXPECT_GT(counts[i], i == 0 ? 0 : counts[i - 1]);
      EXPECT_LT(counts[i], c.lines);
    }
  }
}

// A link that dies right after every welcome, for the whole delivery limit
// (without the waits, a few thousand connections in the second): redialled
// at once only the first time, then after 25, 50, 100 and from then on 200
// ms, which leaves room for nine connections at most.
TEST(IrcNotifier, LinkLostAfterEveryWelcomeIsNoStorm) {
  FakeIrcServer server;
  scriptServer(server, [&server](int conn, const std::string& line) {
    if (line.rfind("JOIN ", 0) == 0) server.close(conn);
    return std::string();
  });
  Delivery run;
  run.options.limits.delivery = 1s;
  run.options.timings.firstRedialWait = 25ms;
  run.options.timings.reconnectPause = 200ms;
  auto status = run.deliver(server.address(), "#ci", "hello");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "timed out after 1 s waiting for the names list of #ci");
  EXPECT_GE(server.connectionCount(), 4);
  EXPECT_LE(server.connectionCount(), 9);
  for (int conn = 0; conn < server.connectionCount(); ++conn) EXPECT_THAT(posted(server, conn), ::testing::IsEmpty());
}

TEST(IrcNotifier, TimeLimits) {
  struct Case {
    const char* name;
    bool welcome;
    std::string onJoin;  // "": no names list
    bool holdSeventhLine;  // the writer waits at the seventh line until the limit ends the delivery
    std::string error;
  };
  const Case cases[] = {
      {"no welcome", false, "", false, "timed out after 0.3 s waiting for the server's welcome"},
      {"no names list", true, "", false, "timed out after 0.3 s waiting for the names list of #ci"},
      {"the names list of another channel", true, ":irc.test 366 bot #other :End\r\n", false,
       "timed out after 0.3 s waiting for the names list of #ci"},
      // Line 6 is out, unanswered; line 7 never left.
      {"lines still going out", true, "", true,
       "posted 5 of 7 lines to #ci (line 6 may have arrived too), then: timed out after 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    if (c.holdSeventhLine)
      scriptServer(server);
    else if (!c.onJoin.empty())
      scriptServer(server, [&c](int, const std::string& line) {
        return line.rfind("JOIN ", 0) == 0 ? c.onJoin : std::string();
      });
    else if (c.welcome)
      server.setGreeting(":irc.test 001 bot :Welcome\r\n");
    Delivery run;
    run.options.limits.delivery = 300ms;
    if (c.holdSeventhLine)
      run.beforeWrite([](IrcConnection& c, std::string_view line) {
        if (line != "PRIVMSG #ci :7\r\n") return;
        for (int i = 0; i < 10000 && !c.quitRequested(); ++i) std::this_thread::sleep_for(1ms);
      });
    auto status = run.deliver(server.address(), "#ci", "1\n2\n3\n4\n5\n6\n7");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
  }
}

// The run's end, when it came before the delivery's own limit, ends the
// delivery: IRC has only what the Matrix half left of the run's bound.
TEST(IrcNotifier, TheRunsDeadlineHolds) {
  FakeIrcServer server;
  scriptServer(server, [](int, const std::string& line) {
    if (line.rfind("USER ", 0) == 0) std::this_thread::sleep_for(800ms);  // then the welcome
    return std::string();
  });
  Delivery run;
  run.options.deadline = std::chrono::steady_clock::now() + 200ms;
  auto status = run.deliver(server.address(), "#ci", "hello");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(status.error().text, "timed out after 10 s waiting for the server's welcome");
}

// Links that end before any welcome: the error says what they ended with,
// and comes once the pause before a redial would pass the bound, since no
// redial could change the outcome then. Only where every link of a plain
// connection closed before the server's first line does it carry the code
// whose hint asks whether the port speaks TLS.
TEST(IrcNotifier, LinksEndingBeforeTheWelcomeSayHowTheyEnded) {
  struct Case {
    const char* name;
    std::string greeting;  // sent on every link before it ends
    bool secondWaits;      // the second link stays up, silent, until the time limit
    std::string error, code;
  };
  const std::string twice = "gave up waiting for the server's welcome: every link ended before it (2 links, the "
                            "last: EOF), and the pause of 3600 s before the next redial would pass the time limit";
  const Case cases[] = {
      {"closed twice before any line", "", false, twice, "silent-close"},
      {"closed twice after a line", ":irc.test NOTICE * :*** Looking up your hostname\r\n", false, twice, ""},
      {"closed once before any line, then a link left waiting", "", true,
       "timed out after 0.5 s waiting for the server's welcome: an earlier link ended before it (EOF)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    if (!c.greeting.empty()) server.setGreeting(c.greeting);
    server.setLineReply([&server, &c](int conn, const std::string& line) {
      if (line.rfind("USER ", 0) == 0 && (conn == 0 || !c.secondWaits)) server.close(conn);
      return std::string();
    });
    Delivery run;
    if (c.secondWaits) {
      run.options.limits.delivery = 500ms;
    } else {
      // The first pause fits the bound, and shortens it so that the second
      // would not: the time of two links without waiting an hour.
      run.options.limits.delivery = 2h;
      run.options.timings.reconnectPause = 1h;
      run.options.prepare = [](IrcConnection& irc) {
        irc.pause = [&irc](std::chrono::milliseconds) { irc.giveUpAt = std::chrono::steady_clock::now() + 30min; };
      };
    }
    auto status = run.deliver(server.address(), "#ci", "hello");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(server.connectionCount(), 2);
  }
}

TEST(IrcNotifier, ServerThatNeverClosesAfterQuitIsLeft) {
  FakeIrcServer server;
  scriptServer(server, [](int, const std::string& line) { return line == "QUIT" ? std::string(" ") : ""; });
  Delivery run;
  run.options.limits.closeAfterQuit = 200ms;
  auto status = run.deliver(server.address(), "#ci", "hello");
  EXPECT_TRUE(status) << status.error().text;
  EXPECT_TRUE(server.waitForClientClose(0));
}

// The wait for the server's close after QUIT ends with the delivery's own
// bound: a confirmation that comes late leaves only what is left of it.
TEST(IrcNotifier, CloseAfterQuitEndsWithTheDeliveryBound) {
  FakeIrcServer server;
  scriptServer(server, [&server](int conn, const std::string& line) {
    if (line.rfind("PING :", 0) == 0) {
      std::this_thread::sleep_for(300ms);  // the reader's thread: nothing else is read meanwhile
      server.send(conn, ":irc.test PONG irc.test :" + line.substr(6) + "\r\n");
      return std::string(" ");
    }
    return line == "QUIT" ? std::string(" ") : "";
  });
  Delivery run;
  run.options.limits.delivery = 500ms;
  run.options.limits.closeAfterQuit = 1h;  // past the test's own guard: only the bound can end it
  auto status = run.deliver(server.address(), "#ci", "hello");
  EXPECT_TRUE(status) << status.error().text;
  EXPECT_TRUE(server.waitForClientClose(0));
}

// Channel names of a type the server does not have (its 005 CHANTYPES) end
// before any line goes to them; the others are posted. With skip-join the
// lines wait for the registration's, which announce the types.
TEST(IrcNotifier, ChannelOfATypeTheServerLacksGetsNoLine) {
  for (const bool skipJoin : {false, true}) {
    SCOPED_TRACE(skipJoin ? "skip-join" : "join");
    FakeIrcServer server;
    scriptServer(server, [](int, const std::string& line) {
      if (line.rfind("USER ", 0) == 0)
        return std::string(":irc.test 001 bot :Welcome\r\n:irc.test 005 bot CHANTYPES=# CASEMAPPING=ascii :are "
                           "supported by this server\r\n");
      return std::string();
    });
    Delivery run;
    run.options.skipJoin = skipJoin;
    auto status = run.deliver(server.address(), "#a,&b", "hello");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text,
              "posted to #a; &b failed: IRC server has no channel &b: its channel names start with # (CHANTYPES)");
    EXPECT_THAT(server.received(0), HasSubstr("PRIVMSG #a :hello\r\n"));
    EXPECT_THAT(server.received(0), Not(HasSubstr("&b")));
  }
}

// Servers share numerics between causes: the code a refusal carries for its
// hint is the numeric only where the words and the state leave one cause.
// ngIRCd answers a +R channel with 471, and the PRIVMSG into a +M one with
// 477 after a JOIN it took; InspIRCd a colour in a +c channel with 404.
TEST(IrcNotifier, RefusalsCarryTheirNumericOnlyForOneCause) {
  struct Case {
    const char* name;
    bool sasl;  // the server offers SASL
    std::string onJoin, onPost;
    std::string error, code;
  };
  const std::string names = ":irc.test 366 bot #ci :End of /NAMES list.\r\n";
  const Case cases[] = {
      {"471 for +l", false, ":irc.test 471 bot #ci :Cannot join channel (+l)\r\n", "",
       "IRC server refused to join #ci: Cannot join channel (+l)", "471"},
      {"471 for a full channel", false, ":irc.test 471 bot #ci :Cannot join channel (channel is full)\r\n", "",
       "IRC server refused to join #ci: Cannot join channel (channel is full)", "471"},
      {"ngIRCd's 471 for +R, no SASL", false,
       ":irc.test 471 bot #ci :Cannot join channel (+R) -- Registered users only\r\n", "",
       "IRC server refused to join #ci: Cannot join channel (+R) -- Registered users only", ""},
      {"471 for +R where SASL is offered", true,
       ":irc.test 471 bot #ci :Cannot join channel (+R) -- Registered users only\r\n", "",
       "IRC server refused to join #ci: Cannot join channel (+R) -- Registered users only", "477"},
      {"477 on the JOIN, no SASL", false, ":irc.test 477 bot #ci :Cannot join channel (+R)\r\n", "",
       "IRC server refused to join #ci: Cannot join channel (+R)", ""},
      {"477 on the JOIN where SASL is offered", true,
       ":irc.test 477 bot #ci :You need to be identified to join\r\n", "",
       "IRC server refused to join #ci: You need to be identified to join", "477"},
      {"477 to the line after the names list", false, names,
       ":irc.test 477 bot #ci :Cannot send to channel (+M) -- You must be registered\r\n",
       "IRC server refused the message to #ci: Cannot send to channel (+M) -- You must be registered", ""},
      {"404 in plain words", false, names, ":irc.test 404 bot #ci :Cannot send to channel\r\n",
       "IRC server refused the message to #ci: Cannot send to channel", "404"},
      {"404 naming +m", false, names,
       ":irc.test 404 bot #ci :You cannot send messages to this channel whilst the +m (moderated) mode is set.\r\n",
       "IRC server refused the message to #ci: You cannot send messages to this channel whilst the +m (moderated) "
       "mode is set.",
       "404"},
      {"404 for colours (+c)", false, names,
       ":irc.test 404 bot #ci :You cannot send messages containing formatting characters to this channel whilst "
       "the +c (blockcolor) mode is set.\r\n",
       "IRC server refused the message to #ci: You cannot send messages containing formatting characters to this "
       "channel whilst the +c (blockcolor) mode is set.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    scriptServer(server, [&c](int, const std::string& line) {
      if (line == "CAP LS 302" && c.sasl) return std::string(":irc.test CAP * LS :sasl=PLAIN\r\n");
      if (line.rfind("JOIN ", 0) == 0) return c.onJoin;
      if (line.rfind("PRIVMSG ", 0) == 0) return c.onPost;
      return std::string();
    });
    Delivery run;
    auto status = run.deliver(server.address(), "#ci", "hello");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(status.error().code, c.code);
  }
}

TEST(IrcNotifier, RefusalsEndTheDeliveryWithTheServersWords) {
  struct Case {
    const char* name;
    std::string channel;
    std::string onUser;  // sent instead of the welcome, or "" for the welcome
    std::string onJoin;  // sent instead of the names list, or ""
    std::string onPost;  // sent after the PRIVMSG
    std::string error;   // "" for success
  };
  const Case cases[] = {
      {"password", "#ci", ":irc.test 464 * :Password incorrect\r\n", "", "",
       "IRC server refused the registration: Password incorrect"},
      {"banned", "#ci", ":irc.test 465 * :You are banned from this server\r\n", "", "",
       "IRC server refused the registration: You are banned from this server"},
      {"closed with ERROR before the welcome", "#ci", "ERROR :Access denied: Bad password?\r\n", "", "",
       "IRC server refused the registration: Access denied: Bad password?"},
      {"nickname", "#ci", ":irc.test 432 * bot :Erroneous nickname\r\n", "", "",
       "IRC server refused the nickname bot: Erroneous nickname"},
      {"keyed channel", "#ci", "", ":irc.test 475 bot #ci :Cannot join channel (+k)\r\n", "",
       "IRC server refused to join #ci: Cannot join channel (+k)"},
      {"forwarded to another channel", "#ci", "",
       ":irc.test 470 bot #ci ##overflow :Forwarding to another channel\r\n", "",
       "IRC server refused to join #ci: Forwarding to another channel"},
      {"channel case", "#CI", "", ":irc.test 474 bot #ci :Cannot join channel (+b)\r\n", "",
       "IRC server refused to join #CI: Cannot join channel (+b)"},
      {"message refused", "#ci", "", "", ":irc.test 404 bot #ci :Cannot send to channel\r\n",
       "IRC server refused the message to #ci: Cannot send to channel"},
      {"another channel is no refusal", "#ci", "",
       ":irc.test 403 bot #other :No such channel\r\n:irc.test 366 bot #ci :End\r\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    scriptServer(server, [&c](int, const std::string& line) {
      if (line.rfind("USER ", 0) == 0) return c.onUser;
      if (line.rfind("JOIN ", 0) == 0) return c.onJoin;
      if (line.rfind("PRIVMSG ", 0) == 0) return c.onPost;
      return std::string();
    });
    Delivery run;
    auto status = run.deliver(server.address(), c.channel, "hello");
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text;
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.error);
    }
  }
}

// Whether a connection was welcomed is its own: a server that throttles the
// redial with an ERROR before its welcome refuses it, as on a first dial,
// instead of being taken for a lost link and waited for.
TEST(IrcNotifier, ErrorBeforeTheWelcomeOfARedialIsARefusal) {
  FakeIrcServer server;
  scriptServer(server, [&server](int conn, const std::string& line) {
    if (conn == 0 && line.rfind("JOIN ", 0) == 0) server.close(0);
    if (conn == 1 && line.rfind("USER ", 0) == 0)
      return std::string("ERROR :Closing Link: 127.0.0.1 (Reconnecting too fast, throttled.)\r\n");
    return std::string();
  });
  Delivery run;
  run.options.timings.reconnectPause = 1h;  // a pause would hang the test
  auto status = run.deliver(server.address(), "#ci", "hello");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "IRC server refused the registration: Closing Link: 127.0.0.1 (Reconnecting too fast, throttled.)");
  EXPECT_EQ(server.connectionCount(), 2);
}

// A listening socket on a free loopback port, with a receive window of
// receiveBuffer bytes when set; -1 when it cannot be had.
int loopbackListener(sockaddr_in& addr, int receiveBuffer = 0) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// A server that refuses a client at once (ngIRCd's MaxConnectionsIP) says
// why in an ERROR and closes with our opening lines unread, so that our
// next write fails. The ERROR is still read: the delivery ends with the
// server's words on the first connection, not with "broken pipe" and a
// redial.
TEST(IrcNotifier, RefusalAtTheDialIsReadBeforeTheFailedWrite) {
  sockaddr_in addr{};
  const int listener = loopbackListener(addr);
  ASSERT_GE(listener, 0);
  std::atomic<int> accepted{0};
  std::thread server([listener, &accepted] {
    for (;;) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted;
      const std::string refusal = "ERROR :Connection refused, too many connections from your IP address\r\n";
      (void)!write(fd, refusal.data(), refusal.size());
      close(fd);  // our lines arrive unread, or after it: the link is reset
    }
  });
  Delivery run;
  // The server's close comes between our first line and the next, and the
  // reader reads the first connection's bytes only after the writer failed.
  run.options.prepare = [](IrcConnection& c) {
    c.beforeWrite = [&c](std::string_view line) {
      if (c.connectionId() == 1 && line.rfind("PASS ", 0) != 0) std::this_thread::sleep_for(50ms);
    };
    c.beforeRead = [&c] {
      if (c.connectionId() == 1) std::this_thread::sleep_for(200ms);
    };
  };
  auto status = run.deliver("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "#ci", "hello", "bot", "secret");
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  close(listener);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "IRC server refused the registration: Connection refused, too many connections from your IP address");
  EXPECT_EQ(accepted, 1) << run.log.text();
}

// A server that welcomes and lists names at once and then reads nothing:
// the first window waits for an answer that never comes, and the delivery
// limit ends it.
TEST(IrcNotifier, ServerThatStopsReadingEndsInTheTimeLimit) {
  sockaddr_in addr{};
  const int listener = loopbackListener(addr);
  ASSERT_GE(listener, 0);
  std::promise<void> clientDone;
  std::thread server([listener, done = clientDone.get_future()] {
    const int fd = accept(listener, nullptr, nullptr);
    const std::string lines = ":irc.test 001 bot :Welcome\r\n:irc.test 366 bot #ci :End\r\n";
    (void)!write(fd, lines.data(), lines.size());
    done.wait();  // reading nothing meanwhile
    close(fd);
  });
  Delivery run;
  run.options.timings.ioTimeout = 300ms;
  run.options.limits.delivery = 1s;
  std::string lines;
  for (int i = 0; i < 36; ++i) lines += std::string(400, 'x') + "\n";
  auto status = run.deliver("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "#ci", lines);
  clientDone.set_value();
  ::shutdown(listener, SHUT_RDWR);  // wakes the accept if the delivery never dialled
  server.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "lines 1-5 of 36 may have arrived in #ci, then: timed out after 1 s waiting for the server to confirm the "
            "message to #ci");
  close(listener);
}

// After the message is confirmed, a server that stops reading, with our
// answer to its PING filling the socket, keeps QUIT from ever being
// written: the delivery still ends closeAfterQuit after the quit request,
// not at the writer's own deadline.
TEST(IrcNotifier, ServerThatStopsReadingAfterTheConfirmationIsLeft) {
  // A small window that the server never reads: the answer stays ours.
  sockaddr_in addr{};
  const int listener = loopbackListener(addr, 4096);
  ASSERT_GE(listener, 0);
  std::promise<void> clientDone;
  std::thread server([listener, done = clientDone.get_future()] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const std::string hello = ":irc.test 001 bot :Welcome\r\n:irc.test 366 bot #ci :End\r\n";
    (void)!write(fd, hello.data(), hello.size());
    std::string got;
    char chunk[4096];
    size_t at = std::string::npos, end = std::string::npos;
    while ((at = got.find("PING :roomcast-")) == std::string::npos || (end = got.find('\r', at)) == std::string::npos) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    if (end != std::string::npos) {
      // Far more than the kernel lets a socket hold (4 MiB here at most).
      const std::string flood = "PING :" + std::string(12 << 20, 'x') + "\r\n";
      const std::string pong = ":irc.test PONG irc.test :" + got.substr(at + 6, end - at - 6) + "\r\n";
      for (const std::string* bytes : {&flood, &pong})
        for (size_t sent = 0; sent < bytes->size();) {
          const ssize_t n = send(fd, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
    }
    done.wait();  // reading nothing meanwhile
    close(fd);
  });
  Delivery run;
  run.options.timings.ioTimeout = 20s;
  run.options.timings.maxLineBytes = 16 << 20;
  run.options.limits.delivery = 2s;
  run.options.limits.closeAfterQuit = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto status = run.deliver("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "#ci", "hello");
  const auto took = std::chrono::steady_clock::now() - start;
  clientDone.set_value();
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  close(listener);
  EXPECT_TRUE(status) << status.error().text;
  // No hang: far below the writer's 20 s.
  EXPECT_LT(took, 10s);
}

TEST(IrcNotifier, FailsBeforeAnyConnection) {
  Delivery run;
  EXPECT_EQ(run.deliver("127.0.0.1:6667", "#ci", "m", "").error().text, "empty 'nick'");
  EXPECT_EQ(run.deliver("irc.example", "#ci", "m").error().text, "wrong address string");
  std::string gone;
  {
    FakeIrcServer server;
    gone = server.address();
  }
  EXPECT_EQ(run.deliver(gone, "#ci", "m").error().text, "dial tcp " + gone + ": connect: connection refused");
}

// What cannot be posted is refused before dialling: nothing, more commands
// than the pace lets through within the limit (every line of every channel,
// the JOIN, and the PING that confirms each window), a name that is no
// channel's, and a key with no channel.
TEST(IrcNotifier, RefusesBeforeDiallingWhatCannotBePosted) {
  struct Case {
    const char* name;
    std::string channel;
    std::string msg;
    std::string error;
    std::string keys = "";
  };
  std::string many;
  for (int i = 0; i < 400; ++i) many += "line " + std::to_string(i) + "\n";
  std::string hundred = "#m1";
  for (int i = 2; i <= 100; ++i) hundred += ",#m" + std::to_string(i);
  const std::string confirmed = " commands with the JOIN and the PINGs that confirm them); at one command a second";
  const Case cases[] = {
      {"empty", "#ci", "", "irc_msg is empty: nothing to post to #ci"},
      {"only line breaks", "#ci", "\r\n\n\r", "irc_msg is empty: nothing to post to #ci"},
      {"400 lines", "#ci", many, "message has 400 lines (481" + confirmed + " at most 105 fit the 120 s limit"},
      {"20000 bytes in one line", "#ci", std::string(20000, 'x'),
       "message has 48 lines (59" + confirmed + " at most 38 fit the 40 s limit"},
      {"30 lines for 4 channels", "#a,#b,#c,#d", many.substr(0, many.find("line 30\n")),
       "message has 30 lines (for 4 channels: 120 lines, 145" + confirmed + " at most 105 fit the 120 s limit"},
      // Each channel's PING is a command too: 201 of them, not 100.
      {"one line for 100 channels", hundred, "hello",
       "message has 1 lines (for 100 channels: 100 lines, 201" + confirmed + " at most 105 fit the 120 s limit"},
      {"an empty item", "#a,,#b", "hello", "invalid irc_channel setting: item 2 of 3 is empty"},
      {"a space in a name", "#ci, #a b", "hello", "invalid irc_channel setting \"#a b\": a channel name holds no space"},
      {"a nickname for a channel", "victim", "hello",
       "invalid irc_channel setting \"victim\": a channel name starts with #, &, + or ! (without one the server "
       "takes it for a nickname)"},
      {"a line break in a name", std::string("#c\ri", 4), "hello",
       "invalid irc_channel setting \"#c\\ri\": a channel name holds no line break or NUL (CR, LF, NUL)"},
      // Counted, never shown.
      {"more keys than channels", "#ka,#kb", "hello", "invalid irc_channel_key setting: 3 keys for 2 channels",
       "alpha1,be,extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    Delivery run;
    run.options.pacing = PacingRules{};
    run.options.limits.delivery = c.msg.size() == 20000 ? 40s : 120s;
    run.options.channelKey = c.keys;
    EXPECT_EQ(run.deliver(server.address(), c.channel, c.msg).error().text, c.error);
    EXPECT_EQ(server.connectionCount(), 0);
  }
}

// Delivery over TLS with a SASL login, against the scripted server speaking
// TLS with a CA made for the suite.
class IrcNotifierTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new test::TestCa(test::makeTestCa({"127.0.0.1"}));
    setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    test::removeTree(ca_->dir);
    delete ca_;
  }

  // The whole SASL exchange as a server holds it; change(line) may answer
  // a line in its own way first ("" leaves it to the script).
  static void scriptSasl(FakeIrcServer& server, std::function<std::string(const std::string&)> change = {}) {
    server.setLineReply([&server, change](int conn, const std::string& line) {
      if (change) {
        std::string own = change(line);
        if (!own.empty()) return own == "-" ? std::string() : own;
      }
      if (line == "CAP LS 302") return std::string(":irc.test CAP * LS :multi-prefix sasl=PLAIN,EXTERNAL\r\n");
      if (line == "CAP REQ :sasl") return std::string(":irc.test CAP * ACK :sasl\r\n");
      if (line == "AUTHENTICATE PLAIN") return std::string("AUTHENTICATE +\r\n");
      if (line.rfind("AUTHENTICATE ", 0) == 0)
        return std::string(":irc.test 900 bot bot!bot@host ci :You are now logged in as ci\r\n"
                           ":irc.test 903 bot :SASL authentication successful\r\n");
      // The registration is held until CAP END.
      if (line == "CAP END") return std::string(":irc.test 001 bot :Welcome\r\n");
      if (line.rfind("JOIN ", 0) == 0) return ":irc.test 366 bot " + line.substr(5) + " :End of /NAMES list.\r\n";
      if (line.rfind("PING :", 0) == 0) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
      if (line == "QUIT") server.close(conn);
      return std::string();
    });
  }

  static void setLogin(Delivery& run, std::string tls, std::string saslUser, std::string saslPassword) {
    run.options.login = {std::move(tls), std::move(saslUser), std::move(saslPassword)};
  }

  static test::TestCa* ca_;
};

test::TestCa* IrcNotifierTls::ca_ = nullptr;

TEST_F(IrcNotifierTls, SaslLoginThenTheDeliveryOnTheWire) {
  FakeIrcServer server(false, &ca_->server);
  scriptSasl(server);
  Delivery run;
  setLogin(run, "true", "ci", "s3cret");
  auto status = run.deliver(server.address(), "#ci", "build 42 passed", "bot", "sesame");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_THAT(server.received(0),
              MatchesRegex("CAP LS 302\r\nPASS sesame\r\nNICK bot\r\nUSER bot 0\\.0\\.0\\.0 0\\.0\\.0\\.0 :bot\r\n"
                           "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\nAUTHENTICATE Y2kAY2kAczNjcmV0\r\nCAP END\r\n"
                           "JOIN #ci\r\nPRIVMSG #ci :build 42 passed\r\nPING :roomcast-[0-9]+\r\nQUIT\r\n"));
  EXPECT_EQ(run.log.text(), "Connected to " + server.address() + " (" + server.address() + ")\n");
}

TEST_F(IrcNotifierTls, SaslAccountDefaultsToTheNicknameAndNoLoginMeansNoSasl) {
  {
    SCOPED_TRACE("account from the nickname");
    FakeIrcServer server(false, &ca_->server);
    scriptSasl(server);
    Delivery run;
    setLogin(run, "true", "", "pw");
    ASSERT_TRUE(run.deliver(server.address(), "#ci", "m"));
    EXPECT_THAT(server.received(0), HasSubstr("AUTHENTICATE " + base64(std::string("bot\0bot\0pw", 10)) + "\r\n"));
  }
  {
    SCOPED_TRACE("TLS without a login");
    FakeIrcServer server(false, &ca_->server);
    scriptServer(server);
    Delivery run;
    setLogin(run, "true", "ci", "");
    ASSERT_TRUE(run.deliver(server.address(), "#ci", "m"));
    EXPECT_THAT(server.received(0), MatchesRegex("CAP LS 302\r\nNICK bot\r\nUSER bot 0\\.0\\.0\\.0 0\\.0\\.0\\.0 :bot\r\nJOIN #ci\r\n"
                                                 "PRIVMSG #ci :m\r\nPING :roomcast-[0-9]+\r\nQUIT\r\n"));
  }
}

TEST_F(IrcNotifierTls, SaslRefusalsEndAtOnceWithoutPosting) {
  struct Case {
    const char* name;
    std::string line;    // the client line answered differently
    std::string answer;  // "-" for silence
    std::string error;
  };
  const Case cases[] = {
      {"wrong password", "AUTHENTICATE Y2kAY2kAd3Jvbmc=", ":irc.test 904 bot :SASL authentication failed\r\n",
       "IRC server refused the SASL login: SASL authentication failed"},
      {"sasl not offered", "CAP LS 302", ":irc.test CAP * LS * :multi-prefix\r\n:irc.test CAP * LS :server-time\r\n",
       "IRC server does not offer SASL"},
      {"NAK", "CAP REQ :sasl", ":irc.test CAP * NAK :sasl\r\n",
       "IRC server refused the sasl capability it offered: CAP NAK :sasl"},
      {"a welcome in answer to the credentials", "AUTHENTICATE Y2kAY2kAd3Jvbmc=",
       ":irc.test 001 bot :Welcome\r\n:irc.test 005 bot CHANTYPES=# :are supported\r\n:irc.test 376 bot :End\r\n",
       "IRC server ended the registration without answering the SASL login (no 903 or 904)"},
      {"no CAP, and a welcome behind it", "CAP LS 302",
       ":irc.test 421 bot CAP :Unknown command\r\n:irc.test 001 bot :Welcome\r\n", "IRC server does not offer SASL"},
      {"SASL-only network closes", "CAP LS 302", "ERROR :Closing Link: SASL access only\r\n",
       "IRC server refused the registration: Closing Link: SASL access only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server(false, &ca_->server);
    scriptSasl(server, [&c](const std::string& line) { return line == c.line ? c.answer : std::string(); });
    Delivery run;
    setLogin(run, "true", "ci", "wrong");
    run.options.timings.reconnectPause = 1h;  // a redial would hang the test
    auto status = run.deliver(server.address(), "#ci", "must not arrive");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_THAT(server.received(0), Not(HasSubstr("JOIN"))) << server.received(0);
    EXPECT_THAT(run.log.text(), Not(HasSubstr("wrong")));
  }
}

TEST_F(IrcNotifierTls, SaslWithoutAnswerEndsAtTheDeliveryLimit) {
  FakeIrcServer server(false, &ca_->server);
  scriptSasl(server, [](const std::string& line) { return line.rfind("AUTHENTICATE Y", 0) == 0 ? "-" : ""; });
  Delivery run;
    setLogin(run, "", "ci", "s3cret");
  run.options.login.tls = "true";
  run.options.limits.delivery = 300ms;
  auto status = run.deliver(server.address(), "#ci", "m");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "timed out after 0.3 s waiting for the SASL login");
}

TEST_F(IrcNotifierTls, SettingsRefusedBeforeDialling) {
  struct Case {
    const char* name;
    IrcLoginSettings login;
    std::string error;
  };
  const Case cases[] = {
      {"tls neither true nor false", {"yes", "", ""}, "invalid irc_tls setting \"yes\": want true or false"},
      {"tls in capitals", {"TRUE", "", ""}, "invalid irc_tls setting \"TRUE\": want true or false"},
      {"SASL with tls off", {"false", "", "pw"}, "SASL needs TLS: set irc_tls or use port 6697"},
      {"SASL on a port other than 6697", {"", "ci", "pw"}, "SASL needs TLS: set irc_tls or use port 6697"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server(false, &ca_->server);
    Delivery run;
    run.options.login = c.login;
    auto status = run.deliver(server.address(), "#ci", "m");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(server.connectionCount(), 0);
  }
}

TEST_F(IrcNotifierTls, CertificateThatFailsEndsAtOnceAlsoOnARedial) {
  {
    SCOPED_TRACE("first dial");
    FakeIrcServer server(false, &ca_->untrusted);
    Delivery run;
    setLogin(run, "true", "", "");
    auto status = run.deliver(server.address(), "#ci", "m");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "tls: certificate verify failed for " + server.address() + ": self-signed certificate");
    EXPECT_EQ(server.connectionCount(), 1);
  }
  {
    SCOPED_TRACE("redial after a lost link");
    FakeIrcServer server(false, &ca_->server);
    scriptServer(server, [&server](int conn, const std::string& line) {
      if (conn == 0 && line.rfind("JOIN ", 0) == 0) {
        server.setCertificate(ca_->untrusted);
        server.close(0);
      }
      return std::string();
    });
    Delivery run;
    setLogin(run, "true", "", "");
    run.options.timings.reconnectPause = 1h;
    auto status = run.deliver(server.address(), "#ci", "m");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "tls: certificate verify failed for " + server.address() + ": self-signed certificate");
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_THAT(run.log.text(), Not(HasSubstr("Error while reconnecting")));
  }
}

// With an hour for each i/o step, only the delivery limit (counted from the
// start) can end a handshake the server never answers.
TEST_F(IrcNotifierTls, DeliveryLimitBoundsTheHandshake) {
  FakeIrcServer server;  // plain and silent
  Delivery run;
    setLogin(run, "true", "", "");
  run.options.timings.ioTimeout = 1h;
  run.options.limits.delivery = 300ms;
  auto status = run.deliver(server.address(), "#ci", "m");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text, ::testing::StartsWith("tls: handshake failed for " + server.address() + ": "));
  EXPECT_THAT(status.error().text, ::testing::EndsWith("i/o timeout"));
}

}  // namespace
}  // namespace roomcast
