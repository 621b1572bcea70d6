// The IRC connection against a scripted server on loopback: registration on
// the wire, address checks, keep-alive, reconnection and the end after QUIT.
#include "irc/connection.h"

#include <future>
#include <thread>
#include <mutex>
#include <regex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/dialer.h"
#include "tests/fakes/fake_irc_server.h"
#include "tests/fakes/fake_socks5.h"
#include "tests/irc/log_capture.h"

namespace roomcast {
namespace {

using namespace std::chrono_literals;
using test::FakeIrcServer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kWelcome = ":irc.test 001 bot :Welcome to the test network\r\n";

// Timings for tests: nothing fires unless a test asks for it.
IrcTimings quiet() {
  IrcTimings t;
  t.ioTimeout = 5s;
  t.keepAliveAfter = 1h;
  t.pingInterval = 1h;
  t.monitorTick = 1h;
  t.reconnectPause = 10ms;
  return t;
}

struct Client {
  test::CapturedLog log;
  std::unique_ptr<IrcConnection> irc;
  std::mutex pausesLock;
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> onPause;
  std::function<void(std::chrono::milliseconds)> ownPause;  // the connection's, which really waits

  std::future<void> running;

  explicit Client(IrcTimings timings = quiet(), std::string nick = "bot") {
    irc = IrcConnection::create(nick, nick, log.log());
    irc->timings = timings;
    ownPause = irc->pause;
    irc->pause = [this](std::chrono::milliseconds d) {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(pausesLock);
        pauses.push_back(d);
        hook = onPause;
      }
      if (hook) hook();
    };
  }
  size_t pauseCount() {
    std::lock_guard<std::mutex> lock(pausesLock);
    return pauses.size();
  }
  // A test that stopped early must not leave runUntilQuit waiting.
  ~Client() {
    if (running.valid() && running.wait_for(0s) != std::future_status::ready) {
      irc->requestQuit();
      irc->endConnection();
    }
  }
  // runUntilQuit on a thread of its own, so that a hang fails the test by
  // its own deadline.
  void run() {
    running = std::async(std::launch::async, [this] { irc->runUntilQuit(); });
  }
  bool finishes() { return running.wait_for(10s) == std::future_status::ready; }
};

TEST(IrcConnection, RegistersExactlyOnTheWire) {
  struct Case {
    const char* name;
    std::string nick;
    std::string password;
    std::string bytes;
  };
  const Case cases[] = {
      {"no password", "bot", "", "CAP LS 302\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n"},
      {"password first", "bot", "s3cret", "CAP LS 302\r\nPASS s3cret\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n"},
      {"line breaks removed", std::string("b\r\no\0t", 6), "pa\nss",
       "CAP LS 302\r\nPASS pass\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer server;
    Client client(quiet(), c.nick);
    client.irc->serverPassword = c.password;
    ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
    ASSERT_TRUE(server.waitForReceived(0, "USER"));
    ASSERT_TRUE(server.waitForReceived(0, "\r\n", 1s));
    // Give a wrong extra byte a moment to show up before comparing.
    server.waitForReceived(0, "never sent", 100ms);
    EXPECT_EQ(server.received(0), c.bytes);
    EXPECT_EQ(client.log.text(), "Connected to " + server.address() + " (" + server.address() + ")\n");
  }
}

TEST(IrcConnection, ChecksTheAddressBeforeDialling) {
  // Listening, so that an empty host that got through would connect.
  FakeIrcServer local;
  const std::string port = std::to_string(local.port());
  struct Case {
    std::string address;
    std::string error;  // a regular expression
  };
  const Case cases[] = {
      {"", "empty 'server'"},
      {":6667", "hostname is missing"},
      {"[]:" + port, "hostname is missing"},
      {"[ ]:" + port, "hostname is missing"},
      {" :" + port, "hostname is missing"},
      {"irc.test:", "port missing"},
      {"irc.test", "wrong address string"},
      {"a:b:6667", "wrong address string"},
      {"[::1]", "wrong address string"},
      {"irc.test:abc", "extracting port failed"},
      {"irc.test:+", "extracting port failed"},
      {"irc.test:65536", "port number outside valid range"},
      {"irc.test:-1", "port number outside valid range"},
      {"127.0.0.1:0", "dial tcp 127\\.0\\.0\\.1:0: .*"},  // port 0 passes the checks
      {"127.0.0.1:+65535", "dial tcp 127\\.0\\.0\\.1:\\+65535: .*"},
  };
  for (const auto& c : cases) {
    Client client;
    auto status = client.irc->connectAndRegister(c.address);
    ASSERT_FALSE(status) << c.address;
    EXPECT_THAT(status.error().text, MatchesRegex(c.error)) << c.address;
    EXPECT_EQ(client.log.text(), "") << c.address;
  }
  EXPECT_EQ(local.connectionCount(), 0);
}

TEST(IrcConnection, ConnectsToBracketedIpv6AndReportsRefusal) {
  {
    FakeIrcServer server(/*ipv6=*/true);
    Client client;
    ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
    EXPECT_TRUE(server.waitForReceived(0, "NICK bot\r\n"));
    EXPECT_EQ(client.log.text(), "Connected to " + server.address() + " (" + server.address() + ")\n");
  }
  std::string gone;
  {
    FakeIrcServer server;
    gone = server.address();
  }
  Client client;
  auto status = client.irc->connectAndRegister(gone);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "dial tcp " + gone + ": connect: connection refused");
}

TEST(IrcConnection, PingsASilentServerAtTheFirstTick) {
  FakeIrcServer server;
  IrcTimings t = quiet();
  t.monitorTick = 50ms;
  Client client(t);
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  ASSERT_TRUE(server.waitForReceived(0, "PING "));
  EXPECT_THAT(server.received(0), MatchesRegex("CAP LS 302\r\nNICK bot\r\nUSER bot 0\\.0\\.0\\.0 0\\.0\\.0\\.0 :bot\r\nPING [1-9][0-9]+\r\n.*"));
}

TEST(IrcConnection, IntervalPingsAndTakesTheNicknameBack) {
  FakeIrcServer server;
  IrcTimings t = quiet();
  t.pingInterval = 100ms;
  Client client(t);
  client.irc->updateCurrentNickname([](const std::string& n) { return n + "_"; });
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  ASSERT_TRUE(server.waitForReceived(0, "PING "));
  ASSERT_TRUE(server.waitForReceived(0, "\r\nNICK bot\r\nPING"));  // the recapture after the first PING
  EXPECT_THAT(server.received(0), MatchesRegex("CAP LS 302\r\nNICK bot\r\nUSER [^\r]*\r\nPING [0-9]+\r\nNICK bot\r\n.*"));
  EXPECT_EQ(client.irc->currentNickname(), "bot");
}

TEST(IrcConnection, RedialsAtOnceAfterAWelcomedConnectionIsLost) {
  FakeIrcServer server;
  server.setGreeting(kWelcome);
  Client client;
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  client.run();
  ASSERT_TRUE(server.waitForReceived(0, "USER"));
  server.close(0);
  ASSERT_TRUE(server.waitForConnection(1));
  ASSERT_TRUE(server.waitForReceived(1, "USER bot"));
  client.irc->requestQuit();
  ASSERT_TRUE(server.waitForReceived(1, "QUIT\r\n"));
  server.close(1);
  ASSERT_TRUE(client.finishes());
  EXPECT_EQ(client.pauseCount(), 0u);
  const std::string a = server.address();
  EXPECT_EQ(client.log.text(), "Connected to " + a + " (" + a + ")\nError, disconnected: EOF\nConnected to " + a +
                                   " (" + a + ")\n");
}

// A quit requested on a new connection before runUntilQuit has looked at
// the quit flag: the queued lines still go out, and the end is the server's.
// The PRIVMSG's callback holds the writer until the client is seen to close
// (it must not) or a while has passed, so a loop that overtakes the writer
// fails here every time rather than now and then.
TEST(IrcConnection, QuitOnANewConnectionLetsTheWriterFinish) {
  FakeIrcServer server;
  server.setGreeting(kWelcome);
  Client client;
  client.irc->afterRedial = [&] {
    ASSERT_TRUE(server.waitForReceived(1, "USER"));
    client.irc->queueLine("PRIVMSG #ci :hello\r\n", [&] { server.waitForClientClose(1, 300ms); });
    client.irc->requestQuit();
  };
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  client.run();
  ASSERT_TRUE(server.waitForReceived(0, "USER"));
  server.close(0);
  ASSERT_TRUE(server.waitForReceived(1, "PRIVMSG #ci :hello\r\nQUIT\r\n"));
  server.close(1);
  ASSERT_TRUE(client.finishes());
}

TEST(IrcConnection, PausesBeforeRedialWhenClosedBeforeTheWelcome) {
  FakeIrcServer server;
  Client client;
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  client.run();
  ASSERT_TRUE(server.waitForReceived(0, "USER"));
  server.close(0);
  ASSERT_TRUE(server.waitForConnection(1));
  ASSERT_TRUE(server.waitForReceived(1, "USER"));
  client.irc->requestQuit();
  ASSERT_TRUE(server.waitForReceived(1, "QUIT\r\n"));
  server.close(1);
  ASSERT_TRUE(client.finishes());
  ASSERT_EQ(client.pauseCount(), 1u);
  EXPECT_EQ(client.pauses[0], quiet().reconnectPause);
}

// A redial late in a bounded delivery, through a proxy that carried the
// first connection and then stalls: its exchange gets what is left of the
// bound, not a fresh ioTimeout.
TEST(IrcConnection, ALateRedialThroughAStallingProxyEndsByTheBound) {
  using test::FakeSocks5;
  FakeIrcServer server;
  FakeSocks5 proxy({{FakeSocks5::Expect::greeting, std::string("\x05\x00", 2)},
                    {FakeSocks5::Expect::request, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\xd2", 10),
                     FakeSocks5::Then::relay}});
  proxy.scriptFrom(1, {{FakeSocks5::Expect::greeting, "", FakeSocks5::Then::silence}});
  ProxyEnvironment proxies([&](const std::string& name) -> std::optional<std::string> {
    if (name == "ALL_PROXY") return "socks5://" + proxy.address();
    return std::nullopt;
  });
  IrcTimings t = quiet();
  t.ioTimeout = 30s;
  Client client(t);
  client.irc->proxyEnvironment = &proxies;
  // The second pause follows the failed redial; a watchdog would end the
  // delivery there.
  client.onPause = [&] {
    if (client.pauseCount() == 2) client.irc->endWithThisConnection();
  };
  const auto bound = std::chrono::steady_clock::now() + 1500ms;
  client.irc->giveUpAt = bound;
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  client.run();
  ASSERT_TRUE(server.waitForReceived(0, "USER"));
  server.close(0);  // before the welcome: a pause (shrunk here), then the redial
  ASSERT_TRUE(client.finishes());
  EXPECT_LT(std::chrono::steady_clock::now(), bound + 3s) << "the exchange was given a fresh ioTimeout";
  EXPECT_EQ(proxy.connectionCount(), 2);
  EXPECT_THAT(client.log.text(), HasSubstr("Error while reconnecting: socks connect tcp " + proxy.address() + "->" +
                                           server.address() + ": socks handshake: i/o timeout\n"));
}

TEST(IrcConnection, FailedRedialsAreLoggedAndPaused) {
  FakeIrcServer server;
  server.setGreeting(kWelcome);
  Client client;
  client.onPause = [&] {
    if (client.pauseCount() == 2) server.listenAgain();
  };
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  client.run();
  ASSERT_TRUE(server.waitForReceived(0, "USER"));
  server.refuse();
  server.close(0);
  ASSERT_TRUE(server.waitForConnection(1));
  ASSERT_TRUE(server.waitForReceived(1, "USER"));
  client.irc->requestQuit();
  ASSERT_TRUE(server.waitForReceived(1, "QUIT\r\n"));
  server.close(1);
  ASSERT_TRUE(client.finishes());
  const std::string a = server.address();
  const std::string refused = "dial tcp " + a + ": connect: connection refused";
  EXPECT_EQ(client.log.text(), "Connected to " + a + " (" + a + ")\n" + "Error, disconnected: EOF\n" +
                                   "Error while reconnecting: " + refused + "\n" + "Error, disconnected: " + refused +
                                   "\n" + "Error while reconnecting: " + refused + "\n" +
                                   "Error, disconnected: " + refused + "\n" + "Connected to " + a + " (" + a + ")\n");
  EXPECT_EQ(client.pauseCount(), 2u);
}

// A server that closes every link right after its welcome: the first loss
// is redialled at once, each further one waits twice as long as the one
// before, up to the pause after a failed dial.
TEST(IrcConnection, BacksOffWhenEveryLinkDiesAfterItsWelcome) {
  FakeIrcServer server;
  server.setGreeting(kWelcome);
  server.setCloseOnAccept(true);
  IrcTimings t = quiet();
  t.firstRedialWait = 10ms;
  t.reconnectPause = 50ms;
  Client client(t);
  client.onPause = [&] {
    if (client.pauseCount() == 6) client.irc->endWithThisConnection();
  };
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  client.run();
  ASSERT_TRUE(client.finishes());
  EXPECT_EQ(client.pauses, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 50ms, 50ms, 50ms}));
  EXPECT_EQ(server.connectionCount(), 7);  // the last pause ended with the quit, before a dial
}

// Only a link that stayed up past its welcome ends the row; the server
// closes connections 0, 1 and 3 as soon as they have registered.
TEST(IrcConnection, ASteadyLinkEndsTheRowOfWaits) {
  FakeIrcServer server;
  server.setGreeting(kWelcome);
  IrcTimings t = quiet();
  t.firstRedialWait = 10ms;
  t.steadyAfterWelcome = 200ms;
  Client client(t);
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  client.run();
  for (int conn = 0; conn < 4; ++conn) {
    ASSERT_TRUE(server.waitForReceived(conn, "USER"));
    if (conn == 2) std::this_thread::sleep_for(500ms);
    server.close(conn);
  }
  ASSERT_TRUE(server.waitForReceived(4, "USER"));
  client.irc->requestQuit();
  ASSERT_TRUE(server.waitForReceived(4, "QUIT\r\n"));
  server.close(4);
  ASSERT_TRUE(client.finishes());
  EXPECT_EQ(client.pauses, (std::vector<std::chrono::milliseconds>{10ms, 10ms}));
}

// The waits go through the connection's own pause: a quit ends one at once.
TEST(IrcConnection, AQuitEndsTheWaitOfAStorm) {
  FakeIrcServer server;
  server.setGreeting(kWelcome);
  server.setCloseOnAccept(true);
  IrcTimings t = quiet();
  t.firstRedialWait = t.reconnectPause = 1h;
  Client client(t);
  client.irc->pause = client.ownPause;
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  client.run();
  // The second loss is logged right before its wait.
  auto losses = [&] {
    const std::string text = client.log.text();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("Error, disconnected", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 1000 && losses() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(losses(), 2u);
  client.irc->requestQuit();
  ASSERT_TRUE(client.finishes());
  EXPECT_EQ(server.connectionCount(), 2);
}

TEST(IrcConnection, SilenceBeyondTheReadLimitEndsTheConnection) {
  FakeIrcServer server;
  server.setGreeting(kWelcome);
  IrcTimings t = quiet();
  t.ioTimeout = 100ms;  // read limit: ioTimeout plus pingInterval
  t.pingInterval = 150ms;
  Client client(t);
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  client.run();
  ASSERT_TRUE(server.waitForConnection(1));
  ASSERT_TRUE(server.waitForReceived(1, "USER"));
  client.irc->requestQuit();
  ASSERT_TRUE(server.waitForReceived(1, "QUIT\r\n"));
  server.close(1);
  ASSERT_TRUE(client.finishes());
  EXPECT_THAT(client.log.text(), HasSubstr("Error, disconnected: read tcp "));
  EXPECT_THAT(client.log.text(), HasSubstr(": i/o timeout\n"));
}

TEST(IrcConnection, QuitEndsWhenTheServerCloses) {
  FakeIrcServer server;
  server.setGreeting(kWelcome);
  server.setLineReply([](int, const std::string& line) { return line == "QUIT" ? std::string("ERROR :Bye\r\n") : ""; });
  Client client;
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  client.run();
  client.irc->requestQuit();
  ASSERT_TRUE(server.waitForReceived(0, "QUIT\r\n"));
  server.close(0);
  ASSERT_TRUE(client.finishes());
  EXPECT_EQ(server.connectionCount(), 1);
  EXPECT_EQ(client.log.text(), "Connected to " + server.address() + " (" + server.address() + ")\n");
  // The connection has ended: a line for it is dropped, never waited on.
  for (int i = 0; i < 20; ++i) client.irc->queueLine("PRIVMSG #ci :late\r\n");
}

TEST(IrcConnection, DropsOverlongLinesAndStaysUp) {
  FakeIrcServer server;
  IrcTimings t = quiet();
  t.maxLineBytes = 1024;
  Client client(t);
  std::mutex m;
  std::vector<std::string> seen;
  client.irc->addHandler("*", [&](const ServerEvent& e) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(e.raw);
  });
  ASSERT_TRUE(client.irc->connectAndRegister(server.address()));
  ASSERT_TRUE(server.waitForReceived(0, "USER"));
  server.send(0, ":srv NOTICE bot :" + std::string(5000, 'x') + "\r\n:srv NOTICE bot :after\r\n");
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{":srv NOTICE bot :after"}));
}

}  // namespace
}  // namespace roomcast
