// The built roomcast binary dialling IRC through real SOCKS5 proxies
// (microsocks, danted), and past them for the destinations of the bypass list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/ngircd.h"
#include "tests/e2e/observer.h"
#include "tests/e2e/process.h"
#include "tests/fakes/fake_irc_server.h"
#include "tests/fakes/fake_socks5.h"

namespace roomcast::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

ProcessResult roomcast(std::map<std::string, std::string> env) {
  env.emplace("PATH", "/usr/bin:/bin");
  return runProcess(ROOMCAST_BINARY, {}, env, std::chrono::seconds(30));
}

std::map<std::string, std::string> ircSettings(const std::string& server) {
  return {{"PLUGIN_IRC_SERVER", server},
          {"PLUGIN_IRC_CHANNEL", "#ci"},
          {"PLUGIN_IRC_NICKNAME", "bot"},
          {"PLUGIN_IRC_MSG", "build 42 passed"}};
}

// The fake IRC server, answering just enough for one delivery: the welcome,
// the end of the names list, the answer to the PING that confirms the
// message, and the close after QUIT.
class MinimalIrc {
 public:
  MinimalIrc() {
    server.setLineReply([this](int connection, const std::string& line) -> std::string {
      if (line.starts_with("USER ")) return ":irc.test 001 bot :Welcome\r\n";
      if (line == "JOIN #ci") return ":irc.test 366 bot #ci :End of /NAMES list.\r\n";
      if (line.starts_with("PING :")) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
      if (line.starts_with("QUIT")) server.close(connection);
      return "";
    });
  }
  FakeIrcServer server;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary folder, removed when it goes.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "roomcast-socks-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class SocksMicrosocks : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = findProgram("microsocks");
    if (program_.empty()) {
      if (underCi()) FAIL() << "microsocks is not installed (make deps installs it)";
      GTEST_SKIP() << "microsocks is not installed";
    }
    port_ = freePort();
    proxy_ = std::make_unique<ServerProcess>(
        program_, std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port_), "-u", "ci", "-P", "s3cret"});
    ASSERT_TRUE(waitForPort(port_, std::chrono::seconds(10))) << "microsocks did not start";
  }

  std::string proxyAddress() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string program_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> proxy_;
};

TEST_F(SocksMicrosocks, PostsThroughTheProxyWithUserAndPassword) {
  MinimalIrc irc;
  auto env = ircSettings(irc.server.address());
  env["ALL_PROXY"] = "socks5://ci:s3cret@" + proxyAddress();
  const ProcessResult r = roomcast(env);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.standardError;
  EXPECT_THAT(r.standardError, HasSubstr("Message sent successfully"));
  // The stream is the proxy connection, so its far end is the proxy.
  EXPECT_THAT(r.standardOutput, HasSubstr("Connected to " + irc.server.address() + " (" + proxyAddress() + ")\n"));
  ASSERT_EQ(irc.server.connectionCount(), 1);
  EXPECT_THAT(irc.server.received(0), HasSubstr("NICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n"));
  EXPECT_THAT(irc.server.received(0), HasSubstr("PRIVMSG #ci :build 42 passed\r\n"));
}

TEST_F(SocksMicrosocks, WrongPasswordFailsTheDelivery) {
  MinimalIrc irc;
  auto env = ircSettings(irc.server.address());
  env["all_proxy"] = "socks5://ci:wr0ng@" + proxyAddress();
  const ProcessResult r = roomcast(env);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_THAT(r.standardError, HasSubstr("socks connect tcp " + proxyAddress() + "->" + irc.server.address() + ": "));
  EXPECT_THAT(r.standardError, HasSubstr("username/password authentication failed"));
  EXPECT_THAT(r.standardError + r.standardOutput, Not(HasSubstr("wr0ng")));
  EXPECT_EQ(irc.server.connectionCount(), 0);
}

// danted without authentication in front of a real IRC server; an observer
// in the channel sees the message arrive.
TEST(SocksDante, PostsThroughTheProxyToARealIrcServer) {
  const std::string danted = findProgram("danted");
  if (danted.empty()) {
    if (underCi()) FAIL() << "danted is not installed (make deps installs it)";
    GTEST_SKIP() << "danted is not installed";
  }
  const std::string ngircd = findNgircd();
  if (ngircd.empty()) {
    if (underCi()) FAIL() << "ngircd is not installed (make deps installs it)";
    GTEST_SKIP() << "ngircd is not installed";
  }
  Ngircd server(ngircd);
  ASSERT_TRUE(server.ready()) << "ngircd did not start";
  IrcObserver observer(server.port(), "watcher");
  ASSERT_TRUE(observer.welcomed()) << observer.transcript();
  ASSERT_TRUE(observer.join("#ci")) << observer.transcript();

  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const int port = freePort();
  const std::string log = folder.path() + "/danted.log";
  {
    std::ofstream config(folder.path() + "/danted.conf");
    config << "logoutput: " << log << "\n"
           << "internal: 127.0.0.1 port = " << port << "\n"
           << "external: 127.0.0.1\n"
           << "socksmethod: none\n"
           << "clientmethod: none\n";
    // danted drops its privileges only when it has some to drop.
    if (::geteuid() == 0) config << "user.privileged: root\nuser.unprivileged: nobody\n";
    config << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect disconnect error }\n"
           << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 log: connect disconnect error }\n";
  }
  ServerProcess proxy(danted, {"-f", folder.path() + "/danted.conf", "-p", folder.path() + "/danted.pid", "-N", "1"});
  ASSERT_TRUE(waitForPort(port, std::chrono::seconds(10))) << readFile(log);

  auto env = ircSettings(server.address());
  env["ALL_PROXY"] = "socks5h://127.0.0.1:" + std::to_string(port);
  const ProcessResult r = roomcast(env);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.standardError << readFile(log);
  EXPECT_THAT(r.standardError, HasSubstr("Message sent successfully"));
  EXPECT_THAT(r.standardOutput,
              HasSubstr("Connected to " + server.address() + " (127.0.0.1:" + std::to_string(port) + ")\n"));
  ASSERT_TRUE(observer.sync()) << observer.transcript();
  EXPECT_THAT(observer.linesContaining("PRIVMSG #ci"), ElementsAre(::testing::EndsWith("PRIVMSG #ci :build 42 passed")))
      << observer.transcript();
  // danted writes its addresses as host.port.
  EXPECT_THAT(readFile(log), HasSubstr("127.0.0.1." + std::to_string(server.port())));
}

// A proxy that picks the login method though none was offered, and then
// waits for a login that never comes: the step says what the proxy asked
// for, not a bare EOF.
TEST(SocksLogin, AMissingLoginIsNamed) {
  FakeSocks5 proxy({{FakeSocks5::Expect::greeting, std::string("\x05\x02", 2), FakeSocks5::Then::close}});
  MinimalIrc irc;
  auto env = ircSettings(irc.server.address());
  env["ALL_PROXY"] = "socks5://" + proxy.address();
  const ProcessResult r = roomcast(env);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(onlyLine(r), "socks connect tcp " + proxy.address() + "->" + irc.server.address() +
                             ": SOCKS5 proxy requires a login (method 2) that ALL_PROXY does not give");
  ASSERT_TRUE(proxy.waitForClientClose(0));
  EXPECT_EQ(proxy.received(0), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(irc.server.connectionCount(), 0);
}

// A proxy URL that is no SOCKS5 URL leaves the connection direct, as ever,
// but says so once, with its password hidden; an empty one says nothing.
TEST(SocksNotAProxy, ConnectsDirectlyAndSaysSo) {
  struct Case {
    std::map<std::string, std::string> proxy;
    std::string line;  // empty: no line at all
  };
  const Case cases[] = {
      {{{"ALL_PROXY", "socks4://ci:s3cret@127.0.0.1:1080"}},
       "ALL_PROXY \"socks4://ci:***@127.0.0.1:1080\" is not a socks5:// proxy: connecting directly\n"},
      {{{"all_proxy", "socks5:/127.0.0.1:1080"}},
       "all_proxy \"socks5:/127.0.0.1:1080\" is not a socks5:// proxy: connecting directly\n"},
      {{{"ALL_PROXY", ""}}, ""},
  };
  for (const Case& c : cases) {
    MinimalIrc irc;
    auto env = ircSettings(irc.server.address());
    env.insert(c.proxy.begin(), c.proxy.end());
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 0) << c.line << r.standardError;
    EXPECT_EQ(onlyLine(r), "Message sent successfully") << c.line;
    const std::string connected = "Connected to " + irc.server.address() + " (" + irc.server.address() + ")\n";
    EXPECT_THAT(r.standardOutput, HasSubstr(connected)) << c.line;
    if (c.line.empty()) {
      EXPECT_THAT(r.standardOutput, Not(HasSubstr("proxy"))) << r.standardOutput;
    } else {
      // Before the connection, and once.
      const size_t at = r.standardOutput.find(c.line);
      EXPECT_NE(at, std::string::npos) << r.standardOutput;
      EXPECT_LT(at, r.standardOutput.find(connected)) << r.standardOutput;
      EXPECT_EQ(r.standardOutput.find(c.line, at + 1), std::string::npos) << r.standardOutput;
    }
    EXPECT_THAT(r.standardOutput + r.standardError, Not(HasSubstr("s3cret")));
  }
}

// A destination on the bypass list is dialled directly: the Connected-to
// line names the IRC server itself, and the proxy sees no connection.
TEST(SocksBypass, NoProxyDestinationGoesDirect) {
  FakeSocks5 proxy({{FakeSocks5::Expect::greeting, std::string("\x05\x00", 2)},
                    {FakeSocks5::Expect::request, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\xd2", 10),
                     FakeSocks5::Then::relay}});
  struct Case {
    const char* name;
    std::map<std::string, std::string> bypass;
  };
  const Case cases[] = {
      {"address", {{"NO_PROXY", "irc.lan, 127.0.0.1"}}},
      {"network, lower-case name", {{"NO_PROXY", ""}, {"no_proxy", "127.0.0.0/8"}}},
  };
  for (const Case& c : cases) {
    MinimalIrc irc;
    auto env = ircSettings(irc.server.address());
    env["ALL_PROXY"] = "socks5://ci:s3cret@" + proxy.address();
    env.insert(c.bypass.begin(), c.bypass.end());
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 0) << c.name << ": " << r.standardError;
    EXPECT_THAT(r.standardOutput, HasSubstr("Connected to " + irc.server.address() + " (" + irc.server.address() + ")\n"))
        << c.name;
    EXPECT_THAT(irc.server.received(0), HasSubstr("PRIVMSG #ci :build 42 passed\r\n")) << c.name;
  }
  EXPECT_EQ(proxy.connectionCount(), 0);

  // The same proxy does carry a destination that is not on the list.
  MinimalIrc irc;
  auto env = ircSettings(irc.server.address());
  env["ALL_PROXY"] = "socks5://" + proxy.address();
  env["NO_PROXY"] = "irc.lan";
  const ProcessResult r = roomcast(env);
  EXPECT_EQ(r.exitStatus, 0) << r.standardError;
  EXPECT_THAT(r.standardOutput, HasSubstr("Connected to " + irc.server.address() + " (" + proxy.address() + ")\n"));
  EXPECT_EQ(proxy.connectionCount(), 1);
}

}  // namespace
}  // namespace roomcast::test
