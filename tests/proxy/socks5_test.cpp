// The SOCKS5 exchange on the wire against the scripted proxy: the bytes sent,
// every refusal and its text, the time limit, and a CONNECT that relays.
#include "proxy/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fakes/fake_irc_server.h"
#include "tests/fakes/fake_socks5.h"

namespace roomcast {
namespace {

using namespace std::chrono_literals;
using test::FakeSocks5;
using Expect = FakeSocks5::Expect;
using Then = FakeSocks5::Then;

// "05 01 00" as bytes.
std::string hex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Length byte and bytes, as user names, passwords and names travel.
std::string counted(const std::string& text) { return static_cast<char>(text.size()) + text; }

const std::string kOkReply = hex("05 00 00 01 7f 00 00 01 04 d2");
const std::string kRequestIrcLan = hex("05 01 00 03") + counted("irc.lan") + hex("1a 29");

ProxyCredentials credentials(std::string user, std::string password) {
  return ProxyCredentials{std::move(user), std::move(password)};
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = std::to_string(ntohs(address.sin_port));
  }
  ~RefusingPort() { ::close(fd_); }
  const std::string& port() const { return port_; }

 private:
  int fd_;
  std::string port_;
};

TEST(SocksEndpoint, TextFromAddress) {
  struct Case {
    const char* name;
    std::string address;
    std::optional<std::string> text;  // nothing: the address gives no endpoint
  };
  const Case cases[] = {
      {"IPv4", "10.1.2.3:6697", "10.1.2.3:6697"},
      {"IPv4-mapped prints dotted", "[::ffff:10.1.2.3]:6697", "10.1.2.3:6697"},
      {"IPv6 compressed, lower case", "[2001:DB8:0:0:0:0:0:1]:6697", "[2001:db8::1]:6697"},
      {"name as given", "IRC.lan:65535", "IRC.lan:65535"},
      {"lowest port", "irc.lan:1", "irc.lan:1"},
      {"port 0", "irc.lan:0", std::nullopt},
      {"port above range", "irc.lan:65536", std::nullopt},
      {"port not a number", "irc.lan:ircd", std::nullopt},
      {"no port", "irc.lan", std::nullopt},
      {"empty port", "irc.lan:", std::nullopt},
  };
  for (const Case& c : cases) {
    auto endpoint = endpointFromAddress(c.address);
    ASSERT_EQ(endpoint.has_value(), c.text.has_value()) << c.name;
    if (endpoint) {
      EXPECT_EQ(endpoint->text(), *c.text) << c.name;
    }
  }
}

// What the client sends, message by message, and where it stops.
TEST(Socks5Exchange, BytesOnTheWire) {
  const std::string user255(255, 'u');
  const std::string password255(255, 'p');
  const std::string name255 = std::string(251, 'n') + ".lan";
  const std::string name256 = std::string(252, 'n') + ".lan";
  struct Case {
    const char* name;
    std::optional<ProxyCredentials> credentials;
    std::string destination;
    std::string methodReply;  // the proxy's answer to the greeting
    std::string sent;         // everything the proxy should receive
    std::string error;        // the inner text; empty for success
  };
  const std::string authOk = hex("01 00");
  const std::string greetingNone = hex("05 01 00");
  const std::string greetingUser = hex("05 02 00 02");
  const Case cases[] = {
      {"IPv4 destination", std::nullopt, "10.1.2.3:6697", hex("05 00"),
       greetingNone + hex("05 01 00 01 0a 01 02 03 1a 29"), ""},
      {"IPv4-mapped destination goes as IPv4", std::nullopt, "[::ffff:10.1.2.3]:6697", hex("05 00"),
       greetingNone + hex("05 01 00 01 0a 01 02 03 1a 29"), ""},
      {"IPv6 destination", std::nullopt, "[2001:db8::1]:6697", hex("05 00"),
       greetingNone + hex("05 01 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 1a 29"), ""},
      {"name sent unresolved, case kept", std::nullopt, "IRC.Lan:6697", hex("05 00"),
       greetingNone + hex("05 01 00 03") + counted("IRC.Lan") + hex("1a 29"), ""},
      {"name of 255 bytes", std::nullopt, name255 + ":6697", hex("05 00"),
       greetingNone + hex("05 01 00 03") + counted(name255) + hex("1a 29"), ""},
      {"without credentials a choice of 02 is named, and nothing more is sent", std::nullopt, "irc.lan:6697",
       hex("05 02"), greetingNone, "SOCKS5 proxy requires a login (method 2) that ALL_PROXY does not give"},
      {"credentials, proxy needs none", credentials("ci", ""), "irc.lan:6697", hex("05 00"),
       greetingUser + kRequestIrcLan, ""},
      {"user and password", credentials("ci", "s3cret"), "irc.lan:6697", hex("05 02"),
       greetingUser + hex("01") + counted("ci") + counted("s3cret") + kRequestIrcLan, ""},
      {"user and password of 255 bytes", credentials(user255, password255), "irc.lan:6697", hex("05 02"),
       greetingUser + hex("01") + counted(user255) + counted(password255) + kRequestIrcLan, ""},
      {"empty password is not sent", credentials("ci", ""), "irc.lan:6697", hex("05 02"), greetingUser,
       "invalid username/password"},
      {"empty user is not sent", credentials("", "s3cret"), "irc.lan:6697", hex("05 02"), greetingUser,
       "invalid username/password"},
      {"user of 256 bytes is not sent", credentials(user255 + "u", "s3cret"), "irc.lan:6697", hex("05 02"),
       greetingUser, "invalid username/password"},
      {"password of 256 bytes is not sent", credentials("ci", password255 + "p"), "irc.lan:6697", hex("05 02"),
       greetingUser, "invalid username/password"},
      {"name of 256 bytes fails after authentication", credentials("ci", "s3cret"), name256 + ":6697",
       hex("05 02"), greetingUser + hex("01") + counted("ci") + counted("s3cret"), "FQDN too long"},
  };
  for (const Case& c : cases) {
    FakeSocks5 proxy({{Expect::greeting, c.methodReply},
                      {c.methodReply == hex("05 02") && c.credentials ? Expect::userPassword : Expect::request,
                       c.methodReply == hex("05 02") && c.credentials ? authOk : kOkReply},
                      {Expect::request, kOkReply}});
    Socks5Dialer dialer(proxy.address(), DirectDialer(10s), c.credentials);
    auto stream = dialer.dial("tcp", c.destination);
    if (c.error.empty()) {
      ASSERT_TRUE(stream.has_value()) << c.name << ": " << stream.error().text;
      stream->reset();
    } else {
      ASSERT_FALSE(stream.has_value()) << c.name;
      const std::string prefix = "socks connect tcp " + proxy.address() + "->";
      EXPECT_EQ(stream.error().text.substr(0, prefix.size()), prefix) << c.name;
      EXPECT_TRUE(stream.error().text.ends_with(": " + c.error)) << c.name << ": " << stream.error().text;
      if (c.credentials && !c.credentials->password.empty()) {
        EXPECT_EQ(stream.error().text.find(c.credentials->password), std::string::npos) << c.name;
      }
    }
    ASSERT_TRUE(proxy.waitForClientClose(0)) << c.name;
    EXPECT_EQ(proxy.received(0), c.sent) << c.name;
  }
}

// A destination whose port is out of range never reaches the proxy's ears,
// and the text has no endpoints since the destination gives none.
TEST(Socks5Exchange, PortOutOfRangeSendsNothing) {
  struct Case {
    const char* destination;
    const char* error;
  };
  const Case cases[] = {
      {"irc.lan:0", "socks connect tcp: port number out of range 0"},
      {"irc.lan:65536", "socks connect tcp: port number out of range 65536"},
      {"[::1]:-1", "socks connect tcp: port number out of range -1"},
  };
  for (const Case& c : cases) {
    FakeSocks5 proxy({{Expect::greeting, hex("05 00")}});
    Socks5Dialer dialer(proxy.address(), DirectDialer(10s), std::nullopt);
    auto stream = dialer.dial("tcp", c.destination);
    ASSERT_FALSE(stream.has_value()) << c.destination;
    EXPECT_EQ(stream.error().text, c.error) << c.destination;
    // The proxy connection was opened, and closed again without a byte.
    ASSERT_TRUE(proxy.waitForClientClose(0)) << c.destination;
    EXPECT_EQ(proxy.received(0), "") << c.destination;
  }
}

// Each refusal of the proxy, in the order the checks are made, and the
// ends of stream within and between replies.
TEST(Socks5Exchange, ProxyAnswersThatFail) {
  struct Case {
    const char* name;
    std::optional<ProxyCredentials> credentials;
    std::vector<FakeSocks5::Step> script;
    std::string error;  // the inner text
  };
  auto refusal = [](const char* code) {
    return std::vector<FakeSocks5::Step>{{Expect::greeting, hex("05 00")},
                                         {Expect::request, hex(std::string("05 ") + code + " 00 01 00 00 00 00 00 00")}};
  };
  const auto user = credentials("ci", "s3cret");
  const Case cases[] = {
      {"method reply version", std::nullopt, {{Expect::greeting, hex("04 00")}}, "unexpected protocol version 4"},
      {"no acceptable method", std::nullopt, {{Expect::greeting, hex("05 ff")}}, "no acceptable authentication methods"},
      {"no acceptable method with credentials", user, {{Expect::greeting, hex("05 ff")}},
       "no acceptable authentication methods"},
      {"method not offered", user, {{Expect::greeting, hex("05 01")}}, "unsupported authentication method 1"},
      {"method not offered, no credentials", std::nullopt, {{Expect::greeting, hex("05 01")}},
       "unsupported authentication method 1"},
      {"private method, no credentials", std::nullopt, {{Expect::greeting, hex("05 80")}},
       "unsupported authentication method 128"},
      {"auth reply version", user, {{Expect::greeting, hex("05 02")}, {Expect::userPassword, hex("05 00")}},
       "invalid username/password version"},
      {"auth refused", user, {{Expect::greeting, hex("05 02")}, {Expect::userPassword, hex("01 01")}},
       "username/password authentication failed"},
      {"reply version", std::nullopt, {{Expect::greeting, hex("05 00")}, {Expect::request, hex("04 00 00 01")}},
       "unexpected protocol version 4"},
      {"version checked before the code", std::nullopt,
       {{Expect::greeting, hex("05 00")}, {Expect::request, hex("04 05 01 02")}}, "unexpected protocol version 4"},
      {"REP 01", std::nullopt, refusal("01"), "unknown error general SOCKS server failure"},
      {"REP 02", std::nullopt, refusal("02"), "unknown error connection not allowed by ruleset"},
      {"REP 03", std::nullopt, refusal("03"), "unknown error network unreachable"},
      {"REP 04", std::nullopt, refusal("04"), "unknown error host unreachable"},
      {"REP 05", std::nullopt, refusal("05"), "unknown error connection refused"},
      {"REP 06", std::nullopt, refusal("06"), "unknown error TTL expired"},
      {"REP 07", std::nullopt, refusal("07"), "unknown error command not supported"},
      {"REP 08", std::nullopt, refusal("08"), "unknown error address type not supported"},
      {"REP 09", std::nullopt, refusal("09"), "unknown error unknown code: 9"},
      {"REP ff", std::nullopt, refusal("ff"), "unknown error unknown code: 255"},
      {"code checked before the reserved byte", std::nullopt,
       {{Expect::greeting, hex("05 00")}, {Expect::request, hex("05 05 01 02")}}, "unknown error connection refused"},
      {"reserved byte", std::nullopt, {{Expect::greeting, hex("05 00")}, {Expect::request, hex("05 00 01 01")}},
       "non-zero reserved field"},
      {"address type", std::nullopt, {{Expect::greeting, hex("05 00")}, {Expect::request, hex("05 00 00 02")}},
       "unknown address type 2"},
      {"closed before the method reply", std::nullopt, {{Expect::greeting, "", Then::close}}, "EOF"},
      {"closed within the method reply", std::nullopt, {{Expect::greeting, hex("05"), Then::close}},
       "unexpected EOF"},
      {"closed before the auth reply", user, {{Expect::greeting, hex("05 02")}, {Expect::userPassword, "", Then::close}},
       "EOF"},
      {"closed within the auth reply", user,
       {{Expect::greeting, hex("05 02")}, {Expect::userPassword, hex("01"), Then::close}}, "unexpected EOF"},
      {"closed before the reply", std::nullopt, {{Expect::greeting, hex("05 00")}, {Expect::request, "", Then::close}},
       "EOF"},
      {"closed within the reply header", std::nullopt,
       {{Expect::greeting, hex("05 00")}, {Expect::request, hex("05 00"), Then::close}}, "unexpected EOF"},
      {"closed after the reply header", std::nullopt,
       {{Expect::greeting, hex("05 00")}, {Expect::request, hex("05 00 00 01"), Then::close}}, "unexpected EOF"},
      {"closed before the name length", std::nullopt,
       {{Expect::greeting, hex("05 00")}, {Expect::request, hex("05 00 00 03"), Then::close}}, "unexpected EOF"},
      {"closed within the bound port", std::nullopt,
       {{Expect::greeting, hex("05 00")}, {Expect::request, hex("05 00 00 01 7f 00 00 01 04"), Then::close}},
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    FakeSocks5 proxy(c.script);
    Socks5Dialer dialer(proxy.address(), DirectDialer(10s), c.credentials);
    auto stream = dialer.dial("tcp", "irc.lan:6697");
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(stream.error().text, "socks connect tcp " + proxy.address() + "->irc.lan:6697: " + c.error) << c.name;
    // A login refused, or one wanted and not given, is what a hint names.
    const bool login = c.error == "username/password authentication failed" ||
                       (!c.credentials && c.error == "no acceptable authentication methods");
    EXPECT_EQ(stream.error().code, login ? "proxy-login" : "") << c.name;
    EXPECT_TRUE(proxy.waitForClientClose(0)) << c.name << ": the proxy connection stays open";
  }
}

// A proxy that accepts and then says nothing (or stops half-way) must not
// hold the delivery: the connect timeout ends the whole exchange.
TEST(Socks5Exchange, SilentProxyTimesOut) {
  struct Case {
    const char* name;
    std::vector<FakeSocks5::Step> script;
  };
  const Case cases[] = {
      {"no method reply", {{Expect::greeting, "", Then::silence}}},
      {"half a method reply", {{Expect::greeting, hex("05"), Then::silence}}},
      {"no reply to the request", {{Expect::greeting, hex("05 00")}, {Expect::request, "", Then::silence}}},
      {"no bound address", {{Expect::greeting, hex("05 00")}, {Expect::request, hex("05 00 00 04"), Then::silence}}},
  };
  for (const Case& c : cases) {
    FakeSocks5 proxy(c.script);
    Socks5Dialer dialer(proxy.address(), DirectDialer(300ms), std::nullopt);
    auto stream = dialer.dial("tcp", "irc.lan:6697");
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(stream.error().text,
              "socks connect tcp " + proxy.address() + "->irc.lan:6697: socks handshake: i/o timeout")
        << c.name;
    EXPECT_TRUE(proxy.waitForClientClose(0)) << c.name;
  }
}

// The connect timeout is the whole dial's: a proxy slow to accept leaves
// the exchange only what is left of it, so that a redial late in a bounded
// delivery ends by that bound. The proxy accepts after 1.5 s (the kernel's
// SYN retry gets in 2 or 3 s after the start) and then says nothing.
TEST(Socks5Dial, OneBoundForTheConnectAndTheExchange) {
  FakeSocks5 proxy({{Expect::greeting, "", Then::silence}}, 1500ms);
  Socks5Dialer dialer(proxy.address(), DirectDialer(4s), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto stream = dialer.dial("tcp", "irc.lan:6697");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text,
            "socks connect tcp " + proxy.address() + "->irc.lan:6697: socks handshake: i/o timeout");
  ASSERT_EQ(proxy.connectionCount(), 1) << "the connect did not get through";
  // A fresh timeout for the exchange would end it 2 s or more past the bound.
  EXPECT_LT(took, 5500ms);
}

// The bound address in each form, read to its last byte and no further:
// what the proxy sends right behind the reply is the caller's to read.
TEST(Socks5Exchange, BoundAddressReadExactly) {
  struct Case {
    const char* name;
    std::string reply;
    std::string bound;
  };
  const Case cases[] = {
      {"IPv4", hex("05 00 00 01 c0 00 02 07 04 d2"), "192.0.2.7:1234"},
      {"IPv6", hex("05 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 50"), "[2001:db8::1]:80"},
      {"name", hex("05 00 00 03") + counted("Bound.Example") + hex("1f 90"), "Bound.Example:8080"},
      {"empty name", hex("05 00 00 03 00 00 00"), ":0"},
  };
  const std::string farEnd = ":irc.test NOTICE * :hello\r\n";
  for (const Case& c : cases) {
    // In one write with the reply, so that a greedy read would swallow it.
    FakeSocks5 proxy({{Expect::greeting, hex("05 00")}, {Expect::request, c.reply + farEnd, Then::silence}});
    Socks5Dialer dialer(proxy.address(), DirectDialer(10s), std::nullopt);
    auto stream = TcpStream::connect("127.0.0.1", std::to_string(proxy.port()), 10s);
    ASSERT_TRUE(stream.has_value()) << c.name << ": " << stream.error().text;
    const SteadyTime deadline = std::chrono::steady_clock::now() + 10s;
    auto bound = dialer.socksHandshake(**stream, "irc.lan:6697", deadline);
    ASSERT_TRUE(bound.has_value()) << c.name << ": " << bound.error().text;
    EXPECT_EQ(bound->text(), c.bound) << c.name;
    std::string rest(farEnd.size(), '\0');
    size_t got = 0;
    while (got < rest.size()) {
      auto count = (*stream)->read(rest.data() + got, rest.size() - got, deadline);
      ASSERT_TRUE(count.has_value() && *count > 0) << c.name;
      got += *count;
    }
    EXPECT_EQ(rest, farEnd) << c.name;
  }
}

// A real CONNECT: the proxy relays to an IRC server, whose first line is
// the first thing the caller reads, and whatever the caller writes reaches
// the server unchanged.
TEST(Socks5Exchange, ConnectRelaysBothWays) {
  test::FakeIrcServer irc;
  const std::string welcome = ":irc.test NOTICE * :*** Looking up your hostname\r\n";
  irc.setGreeting(welcome);
  FakeSocks5 proxy({{Expect::greeting, hex("05 02")},
                    {Expect::userPassword, hex("01 00")},
                    {Expect::request, kOkReply, Then::relay}});
  Socks5Dialer dialer(proxy.address(), DirectDialer(10s), credentials("ci", "s3cret"));
  auto stream = dialer.dial("tcp", irc.address());
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  EXPECT_EQ((*stream)->remoteAddress(), proxy.address());

  const SteadyTime deadline = std::chrono::steady_clock::now() + 10s;
  std::string first(welcome.size(), '\0');
  size_t got = 0;
  while (got < first.size()) {
    auto count = (*stream)->read(first.data() + got, first.size() - got, deadline);
    ASSERT_TRUE(count.has_value() && *count > 0);
    got += *count;
  }
  EXPECT_EQ(first, welcome);

  const std::string registration = "NICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n";
  ASSERT_TRUE((*stream)->write(registration, deadline).has_value());
  ASSERT_TRUE(irc.waitForReceived(0, registration));
  EXPECT_EQ(irc.received(0), registration);

  const std::string request = hex("05 01 00 01 7f 00 00 01") + static_cast<char>(irc.port() >> 8) +
                              static_cast<char>(irc.port() & 0xff);
  EXPECT_EQ(proxy.received(0),
            hex("05 02 00 02 01") + counted("ci") + counted("s3cret") + request + registration);
}

// The error's endpoints come from the two address texts alone, and the
// connector's own error is the inner text.
TEST(Socks5Dial, ProxyUnreachable) {
  RefusingPort refusing;
  struct Case {
    std::string proxy;
    std::string destination;
    std::string prefix;  // everything before the connector's error
  };
  const Case cases[] = {
      {"127.0.0.1:" + refusing.port(), "irc.lan:6697",
       "socks connect tcp 127.0.0.1:" + refusing.port() + "->irc.lan:6697: dial tcp 127.0.0.1:" + refusing.port()},
      {"127.0.0.1:" + refusing.port(), "[::ffff:10.1.2.3]:6697",
       "socks connect tcp 127.0.0.1:" + refusing.port() + "->10.1.2.3:6697: dial tcp"},
      {"[0:0:0:0:0:0:0:1]:" + refusing.port(), "[2001:db8::1]:6697",
       "socks connect tcp [::1]:" + refusing.port() + "->[2001:db8::1]:6697: dial tcp"},
      {"127.0.0.1:0", "irc.lan:6697", "socks connect tcp: dial tcp"},
      {"127.0.0.1:99999", "irc.lan:6697", "socks connect tcp: dial tcp 127.0.0.1:99999: invalid port"},
  };
  for (const Case& c : cases) {
    Socks5Dialer dialer(c.proxy, DirectDialer(10s), credentials("ci", "s3cret"));
    auto stream = dialer.dial("tcp", c.destination);
    ASSERT_FALSE(stream.has_value()) << c.proxy;
    EXPECT_EQ(stream.error().text.substr(0, c.prefix.size()), c.prefix) << c.proxy << ": " << stream.error().text;
    EXPECT_EQ(stream.error().text.find("s3cret"), std::string::npos) << c.proxy;
  }
}

}  // namespace
}  // namespace roomcast
