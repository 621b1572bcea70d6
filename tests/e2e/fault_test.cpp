// Broken links at exact bytes, over both roads, the SASL login over TLS and
// the SOCKS5 exchange: a fault relay between roomcast and a fake server
// closes, resets or stalls the link at every boundary of a clean exchange,
// and every run must end in time, with status 0 or 1, with 0 only when the
// fake holds the whole message, and with no secret in what it printed.
//
// The binary runs where its own limits end a broken run at once (the SOCKS5
// exchange, whose failure ends the first connect). Both roads run
// in-process with their limits shrunk: Matrix retries a broken request
// after 1, 2 and 4 s and bounds the whole delivery by 120 s, and IRC pauses
// 60 s before it dials again after a loss before the welcome, and waits for
// its read limit on a stalled link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <set>

#include "irc/notifier.h"
#include "matrix/client.h"
#include "proxy/socks5.h"
#include "support/ascii.h"
#include "support/uri_chars.h"
#include "tests/e2e/leak_forms.h"
#include "tests/e2e/process.h"
#include "tests/fakes/fake_homeserver.h"
#include "tests/fakes/fake_irc_server.h"
#include "tests/fakes/fake_socks5.h"
#include "tests/fakes/fault_relay.h"
#include "tests/irc/log_capture.h"

namespace roomcast::test {
namespace {

using namespace std::chrono_literals;
using Action = Fault::Action;
using Direction = Fault::Direction;

// Every secret a run holds, each distinct, each with characters that a URL
// must escape, so that its encoded forms differ from it. A new secret
// setting is one more line.
struct Secret {
  const char* variable;
  std::string value;
  // The variable's text for the value: the value itself, or a proxy URL
  // that carries it, percent-encoded, as its password. Null for a secret
  // that only the in-process runs hold: the binary's runs here speak no TLS,
  // and a SASL password in their environment would stop them.
  std::string (*setting)(const std::string& encoded, const std::string& raw);
};

std::string asItself(const std::string&, const std::string& raw) { return raw; }



// The SOCKS5 proxy of a test: its port is known only once the relay runs.
uint16_t socksRelayPort = 1;

const std::vector<Secret>& secrets() {
  static const std::vector<Secret> all = {
      {"PLUGIN_MATRIX_ACCESS_TOKEN", "syt_T0ken/Secret+1=", asItself},
      {"PLUGIN_IRC_PASSWORD", "irc-Pa55:word#2", asItself},
      {"PLUGIN_IRC_CHANNEL_KEY", "k3y+of&the/chan", asItself},
      {"PLUGIN_IRC_SASL_PASSWORD", "s@sl Pa55/6", nullptr},
      {"ALL_PROXY", "s0cks P@ss%3",
       [](const std::string& encoded, const std::string&) {
         return "socks5://ci:" + encoded + "@127.0.0.1:" + std::to_string(socksRelayPort);
       }},
      // Loopback homeservers are always reached directly, so these two only
      // sit in the environment, where nothing may copy them from.
      {"HTTPS_PROXY", "https/Pr0xy&4",
       [](const std::string& encoded, const std::string&) { return "http://ci:" + encoded + "@127.0.0.1:1"; }},
      {"HTTP_PROXY", "http?Pr0xy!5",
       [](const std::string& encoded, const std::string&) { return "http://ci:" + encoded + "@127.0.0.1:1"; }},
  };
  return all;
}

void expectNoSecret(const std::string& output, const std::string& row) {
  for (const Secret& s : secrets()) {
    for (const std::string& form : {s.value, percentEncoded(s.value), percentEncoded(s.value, true),
                                    base64(s.value), base64("ci:" + s.value),
                                    base64(std::string("ci\0ci\0", 6) + s.value)})
      EXPECT_EQ(output.find(form), std::string::npos) << row << ": " << s.variable << " shows as " << form;
  }
}

std::map<std::string, std::string> secretEnvironment() {
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  for (const Secret& s : secrets())
    if (s.setting) env[s.variable] = s.setting(percentEncoded(s.value), s.value);
  return env;
}

const std::string& secretOf(const char* variable) {
  for (const Secret& s : secrets())
    if (std::string(s.variable) == variable) return s.value;
  std::abort();
}

// Where a fault strikes: each message's first byte, its last byte missing,
// and its end, in each direction of one clean exchange.
std::vector<size_t> boundaries(const std::vector<size_t>& ends) {
  std::vector<size_t> out{0};
  for (size_t end : ends) {
    if (end > 0) out.push_back(end - 1);
    out.push_back(end);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The end of each HTTP message's head and of the message itself (head, then
// Content-Length bytes).
std::vector<size_t> httpEnds(const std::string& bytes) {
  std::vector<size_t> ends;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t head = bytes.find("\r\n\r\n", at);
    if (head == std::string::npos) break;
    ends.push_back(head + 4);
    size_t length = 0;
    const std::string lower = asciiLower(std::string_view(bytes).substr(at, head - at));
    if (const size_t field = lower.find("content-length:"); field != std::string::npos)
      length = std::stoul(lower.substr(field + 15));
    at = head + 4 + length;
    ends.push_back(at);
  }
  return ends;
}

// The end of each TLS record: its five-byte header, then the length that
// the header's last two bytes give.
std::vector<size_t> recordEnds(const std::string& bytes) {
  std::vector<size_t> ends;
  for (size_t at = 0; at + 5 <= bytes.size();) {
    at += 5 + (static_cast<uint8_t>(bytes[at + 3]) << 8 | static_cast<uint8_t>(bytes[at + 4]));
    ends.push_back(std::min(at, bytes.size()));
  }
  return ends;
}

std::vector<size_t> lineEnds(const std::string& bytes) {
  std::vector<size_t> ends;
  for (size_t lf = bytes.find('\n'); lf != std::string::npos; lf = bytes.find('\n', lf + 1)) ends.push_back(lf + 1);
  return ends;
}

struct Row {
  Fault fault;
  std::string name() const {
    static const char* actions[] = {"none", "close", "reset", "stall"};
    return std::string(actions[static_cast<int>(fault.action)]) + " after " + std::to_string(fault.offset) +
           (fault.direction == Direction::toServer ? " bytes to the server" : " bytes to the client") +
           (fault.everyConnection ? ", every connection" : ", first connection");
  }
};

std::vector<Row> rows(const std::vector<size_t>& toServer, const std::vector<size_t>& toClient,
                      std::initializer_list<Action> actions, std::initializer_list<bool> scopes) {
  std::vector<Row> out;
  for (Action action : actions)
    for (bool every : scopes)
      for (Direction direction : {Direction::toServer, Direction::toClient})
        for (size_t offset : direction == Direction::toServer ? toServer : toClient)
          out.push_back({Fault{action, direction, offset, every}});
  return out;
}

// The four properties for one run of the binary.
void expectSound(const ProcessResult& run, bool delivered, const std::string& row) {
  EXPECT_FALSE(run.timedOut) << row << ": hung";
  EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 1) << row << ": status " << run.exitStatus;
  if (run.exitStatus == 0) {
    EXPECT_TRUE(delivered) << row << ": success without the message";
  }
  expectNoSecret(run.standardOutput + run.standardError, row);
}

constexpr const char* kMessage = "build 42 passed";

FakeResponse accepting(const RecordedRequest& request) {
  FakeResponse r;
  r.body = request.method == "POST" ? R"({"room_id":"!abc:server"})" : R"({"event_id":"$e"})";
  return r;
}

bool homeserverHasMessage(const FakeHomeserver& homeserver) {
  for (const RecordedRequest& r : homeserver.requests())
    if (r.method == "PUT" && r.body == std::string(R"({"body":")") + kMessage + R"(","msgtype":"m.text"})" "\n")
      return true;
  return false;
}

struct InProcessRun {
  std::optional<Status> status;
  std::string output;  // the log lines and the error text
  std::chrono::milliseconds took{};
};

// Runs deliver on a thread of its own, so that a run still going far beyond
// every shrunk limit counts as hung; the test cannot go on without it.
InProcessRun timed(const std::string& what, const std::function<Status(std::string& output)>& deliver) {
  InProcessRun run;
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] { return deliver(output); });
  if (done.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << what << " hung";
    std::abort();
  }
  run.status = done.get();
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  run.output = output + (*run.status ? "" : run.status->error().text);
  return run;
}

// Every row on its own fakes, eight at a time: each run mostly waits for
// its limits. Each worker takes the next row as soon as its own ends, so a
// row that waits for a whole limit holds up no other.
void forEachRow(const std::vector<Row>& table, const std::function<void(const Row&)>& check) {
  std::atomic<size_t> next{0};
  std::vector<std::future<void>> workers;
  for (int i = 0; i < 8; ++i)
    workers.push_back(std::async(std::launch::async, [&] {
      for (size_t row = next++; row < table.size(); row = next++) check(table[row]);
    }));
  for (auto& w : workers) w.get();
}

// The join and the send as the run makes them, with the retries and the
// overall bound shrunk.
constexpr auto kMatrixLimit = 1s;

InProcessRun deliverMatrix(uint16_t port) {
  return timed("Matrix delivery", [port](std::string& output) -> Status {
    const HttpProxyEnvironment direct{};
    HttpClient http(HttpTimings{}, &direct);
    auto client = newMatrixClient("http://127.0.0.1:" + std::to_string(port), http);
    if (!client) return tl::unexpected(client.error());
    client->userId = "@ci:server";
    client->accessToken = secretOf("PLUGIN_MATRIX_ACCESS_TOKEN");
    client->deliveryLimit = kMatrixLimit;
    client->retryPolicy = RetryPolicy{4, 10ms, 10ms};
    client->retryNotice = [&output](const std::string& notice) { output += notice + "\n"; };
    auto joined = client->postJoin("!abc:server");
    if (!joined) return tl::unexpected(joined.error());
    MessageContent content;
    content.body = kMessage;
    auto sent = client->putRoomMessage(joined->roomId.value_or("!abc:server"), content);
    if (!sent) return tl::unexpected(sent.error());
    return {};
  });
}

// Matrix: join and send, cut at the ends of both requests and both answers
// on the first connection (the request is repeated) and on every one (the
// repeats run out, or the bound ends them), by close, reset and stall.
TEST(Faults, Matrix) {
  FakeHomeserver homeserver(accepting);
  std::vector<Row> table;
  {
    FaultRelay clean(homeserver.port(), {});
    const InProcessRun run = deliverMatrix(clean.port());
    ASSERT_TRUE(*run.status) << run.output;
    table = rows(boundaries(httpEnds(clean.passed(0, Direction::toServer))),
                 boundaries(httpEnds(clean.passed(0, Direction::toClient))),
                 {Action::close, Action::reset, Action::stall}, {false, true});
  }
  forEachRow(table, [](const Row& row) {
    FakeHomeserver fresh(accepting);
    FaultRelay relay(fresh.port(), row.fault);
    const InProcessRun run = deliverMatrix(relay.port());
    const std::string name = "Matrix, " + row.name();
    EXPECT_LT(run.took, kMatrixLimit + 2s) << name;
    if (*run.status) {
      EXPECT_TRUE(homeserverHasMessage(fresh)) << name << ": success without the message";
    } else if (homeserverHasMessage(fresh)) {
      // Posted, then failed: the user must know to look before running again.
      EXPECT_THAT(run.output, ::testing::HasSubstr("(the homeserver may have posted the message)")) << name;
    }
    // Every attempt of the send is one transaction on one path.
    std::set<std::string> sends;
    for (const RecordedRequest& r : fresh.requests())
      if (r.method == "PUT") sends.insert(r.target);
    EXPECT_LE(sends.size(), 1u) << name;
    expectNoSecret(run.output, name);
  });
  std::printf("Matrix: %zu faults\n", table.size());
}

// The fake IRC server's side of one delivery, the PONG that confirms the
// message included.
void scriptIrc(FakeIrcServer& server) {
  server.setLineReply([&server](int connection, const std::string& line) -> std::string {
    if (line.starts_with("USER ")) return ":irc.test 001 bot :Welcome\r\n";
    if (line.starts_with("JOIN #ci")) return ":irc.test 353 bot = #ci :bot\r\n:irc.test 366 bot #ci :End of /NAMES list.\r\n";
    if (line.starts_with("PING :")) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
    if (line == "QUIT") server.close(connection);
    return "";
  });
}

bool ircHasMessage(const FakeIrcServer& server) {
  for (int i = 0; i < server.connectionCount(); ++i)
    if (server.received(i).find(std::string("PRIVMSG #ci :") + kMessage + "\r\n") != std::string::npos) return true;
  return false;
}

// Limits shrunk so that every way a broken link can end is reached within
// a second: the reconnect pause, the read limit, the delivery limit.
IrcDeliveryOptions shrunk(LineLog& log) {
  IrcDeliveryOptions options;
  options.log = &log;
  options.timings.ioTimeout = 150ms;
  options.timings.pingInterval = 150ms;
  options.timings.keepAliveAfter = 1h;
  options.timings.monitorTick = 1h;
  options.timings.reconnectPause = 10ms;
  options.limits.delivery = 600ms;
  options.limits.closeAfterQuit = 200ms;
  return options;
}

InProcessRun deliverIrc(const std::string& address, const IrcLoginSettings& login = {}) {
  return timed("IRC delivery to " + address, [&](std::string& output) {
    CapturedLog log;
    IrcDeliveryOptions options = shrunk(log.log());
    options.login = login;
    options.channelKey = secretOf("PLUGIN_IRC_CHANNEL_KEY");
    const Status status = notifyIRC(address, "#ci", "bot", secretOf("PLUGIN_IRC_PASSWORD"), kMessage, options);
    output = log.text();
    return status;
  });
}

// The bound of one IRC run: the delivery limit, the wait for the close
// after QUIT, and one read limit for a link that stalls while it ends.
std::chrono::milliseconds ircBound() {
  const IrcDeliveryOptions limits = shrunk(connectionLog());
  return limits.limits.delivery + limits.limits.closeAfterQuit + limits.timings.ioTimeout +
         limits.timings.pingInterval + 2s;
}

// IRC: registration, join, message, its confirming PING and quit, cut at
// every line's end on the first connection (the delivery redials) and on
// every connection (it must give up in time), by close, reset and stall.
TEST(Faults, Irc) {
  std::vector<Row> table;
  {
    FakeIrcServer server;
    scriptIrc(server);
    FaultRelay clean(server.port(), {});
    const InProcessRun run = deliverIrc(clean.address());
    ASSERT_TRUE(*run.status) << run.output;
    table = rows(boundaries(lineEnds(clean.passed(0, Direction::toServer))),
                 boundaries(lineEnds(clean.passed(0, Direction::toClient))),
                 {Action::close, Action::reset, Action::stall}, {false, true});
  }
  const auto bound = ircBound();
  forEachRow(table, [&](const Row& row) {
    FakeIrcServer server;
    scriptIrc(server);
    FaultRelay relay(server.port(), row.fault);
    const InProcessRun run = deliverIrc(relay.address());
    const std::string name = "IRC, " + row.name();
    EXPECT_LT(run.took, bound) << name;
    if (*run.status) {
      EXPECT_TRUE(ircHasMessage(server)) << name << ": success without the message";
    }
    expectNoSecret(run.output, name);
  });
  std::printf("IRC: %zu faults\n", table.size());
}

// A server that cuts the link for flooding ("Excess Flood", then the
// close) after line k of a message on the first connection, for every k:
// the redial goes on from the first line not confirmed, so the channel has
// every line, and the last connection's lines run in order to the end.
TEST(Faults, IrcCutOffForFloodingMidMessage) {
  std::vector<std::string> lines;
  std::string message;
  for (int i = 1; i <= 12; ++i) {
    lines.push_back("line " + std::to_string(i) + " of 12");
    message += lines.back() + "\n";
  }
  for (size_t k = 1; k <= lines.size(); ++k) {
    const std::string name = "Excess Flood after line " + std::to_string(k);
    FakeIrcServer server;
    size_t seen = 0;
    server.setLineReply([&server, &seen, k](int connection, const std::string& line) -> std::string {
      if (line.starts_with("USER ")) return ":irc.test 001 bot :Welcome\r\n";
      if (line.starts_with("JOIN #ci")) return ":irc.test 366 bot #ci :End of /NAMES list.\r\n";
      if (connection == 0 && line.starts_with("PRIVMSG ") && ++seen == k) {
        server.send(connection, "ERROR :Closing Link: 127.0.0.1 (Excess Flood)\r\n");
        server.close(connection);
        return "";
      }
      if (line.starts_with("PING :")) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
      if (line == "QUIT") server.close(connection);
      return "";
    });
    CapturedLog log;
    IrcDeliveryOptions options = shrunk(log.log());
    options.limits.delivery = 5s;
    options.pacing.interval = 5ms;
    const Status status = notifyIRC(server.address(), "#ci", "bot", "", message, options);
    ASSERT_TRUE(status) << name << ": " << status.error().text;
    std::string all;
    for (int i = 0; i < server.connectionCount(); ++i) all += server.received(i);
    for (const auto& line : lines) EXPECT_NE(all.find("PRIVMSG #ci :" + line + "\r\n"), std::string::npos) << name << ": " << line;
    const std::string last = server.received(server.connectionCount() - 1);
    size_t at = last.find("PRIVMSG #ci :");
    ASSERT_NE(at, std::string::npos) << name;
    const size_t first = std::stoul(last.substr(at + 18)) - 1;
    for (size_t i = first; i < lines.size(); ++i) {
      at = last.find("PRIVMSG #ci :" + lines[i] + "\r\n", at);
      EXPECT_NE(at, std::string::npos) << name << ": " << lines[i] << " missing or out of order on the redial";
    }
  }
}

// The fake IRC server's side of a SASL login: the registration is held
// until CAP END.
void scriptSasl(FakeIrcServer& server) {
  server.setLineReply([&server](int connection, const std::string& line) -> std::string {
    if (line == "CAP LS 302") return ":irc.test CAP * LS :multi-prefix sasl=PLAIN,EXTERNAL\r\n";
    if (line == "CAP REQ :sasl") return ":irc.test CAP * ACK :sasl\r\n";
    if (line == "AUTHENTICATE PLAIN") return "AUTHENTICATE +\r\n";
    if (line.starts_with("AUTHENTICATE "))
      return ":irc.test 900 bot bot!bot@host ci :You are now logged in as ci\r\n"
             ":irc.test 903 bot :SASL authentication successful\r\n";
    if (line == "CAP END") return ":irc.test 001 bot :Welcome\r\n";
    if (line.starts_with("JOIN #ci")) return ":irc.test 366 bot #ci :End of /NAMES list.\r\n";
    if (line.starts_with("PING :")) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
    if (line == "QUIT") server.close(connection);
    return "";
  });
}

// Trusts a CA made for the test while it lasts. It is set before the first
// thread of the test starts and unset after the last one ends.
struct TrustedCa {
  TestCa ca = makeTestCa({"127.0.0.1"});
  TrustedCa() { setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1); }
  ~TrustedCa() {
    unsetenv("SSL_CERT_FILE");
    removeTree(ca.dir);
  }
};

// SASL over TLS: the relay sees only TLS records, so the faults strike at
// every record's end in both directions, through the handshake, the SASL
// exchange and the lines after it (each its own record), on the first
// connection (the delivery redials) and on every one (it must give up in
// time), by close, reset and stall.
TEST(Faults, Sasl) {
  const TrustedCa trusted;
  const IrcLoginSettings login{"true", "ci", secretOf("PLUGIN_IRC_SASL_PASSWORD")};
  std::vector<Row> table;
  {
    FakeIrcServer server(false, &trusted.ca.server);
    scriptSasl(server);
    FaultRelay clean(server.port(), {});
    const InProcessRun run = deliverIrc(clean.address(), login);
    ASSERT_TRUE(*run.status) << run.output;
    // The payload's form is one the secret check looks for.
    const std::string payload = base64(std::string("ci\0ci\0", 6) + login.saslPassword);
    ASSERT_THAT(server.received(0), ::testing::HasSubstr("AUTHENTICATE " + payload + "\r\n"));
    table = rows(boundaries(recordEnds(clean.passed(0, Direction::toServer))),
                 boundaries(recordEnds(clean.passed(0, Direction::toClient))),
                 {Action::close, Action::reset, Action::stall}, {false, true});
  }
  const auto bound = ircBound();
  forEachRow(table, [&](const Row& row) {
    FakeIrcServer server(false, &trusted.ca.server);
    scriptSasl(server);
    FaultRelay relay(server.port(), row.fault);
    const InProcessRun run = deliverIrc(relay.address(), login);
    const std::string name = "SASL, " + row.name();
    EXPECT_LT(run.took, bound) << name;
    if (*run.status) {
      EXPECT_TRUE(ircHasMessage(server)) << name << ": success without the message";
    }
    expectNoSecret(run.output, name);
  });
  std::printf("SASL: %zu faults\n", table.size());
}

// The proxy's side: user and password, then CONNECT relayed to the IRC server.
std::vector<FakeSocks5::Step> socksScript() {
  return {{FakeSocks5::Expect::greeting, std::string("\x05\x02", 2)},
          {FakeSocks5::Expect::userPassword, std::string("\x01\x00", 2)},
          {FakeSocks5::Expect::request, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\xd2", 10),
           FakeSocks5::Then::relay}};
}

ProcessResult runIrcThroughProxy(const FakeIrcServer& server) {
  auto env = secretEnvironment();
  env["PLUGIN_IRC_SERVER"] = server.address();
  env["PLUGIN_IRC_CHANNEL"] = "#ci";
  env["PLUGIN_IRC_NICKNAME"] = "bot";
  env["PLUGIN_IRC_MSG"] = kMessage;
  return runProcess(ROOMCAST_BINARY, {}, env, 20s);
}

// The SOCKS5 exchange with user and password, cut before every byte of it
// in both directions. The binary ends at once when the first connect
// fails; a stall is bounded by the connect limit, shrunk here by dialling
// in-process.
TEST(Faults, Socks5) {
  FakeIrcServer server;
  scriptIrc(server);
  FakeSocks5 proxy(socksScript());
  size_t toServer = 0;
  size_t toClient = 0;
  {
    FaultRelay clean(proxy.port(), {});
    socksRelayPort = clean.port();
    const ProcessResult run = runIrcThroughProxy(server);
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    // The exchange is what passed before the first IRC line.
    toServer = clean.passed(0, Direction::toServer).find("CAP LS 302");
    toClient = 2 + 2 + 10;
    ASSERT_NE(toServer, std::string::npos);
  }
  std::vector<size_t> up(toServer);
  std::iota(up.begin(), up.end(), 0);
  std::vector<size_t> down(toClient);
  std::iota(down.begin(), down.end(), 0);

  const std::vector<Row> table = rows(up, down, {Action::close, Action::reset}, {false});
  for (const Row& row : table) {
    FakeIrcServer target;
    scriptIrc(target);
    FakeSocks5 fresh(socksScript());
    FaultRelay relay(fresh.port(), row.fault);
    socksRelayPort = relay.port();
    const ProcessResult run = runIrcThroughProxy(target);
    expectSound(run, ircHasMessage(target), "SOCKS5, " + row.name());
  }

  const std::vector<Row> stalls = rows(up, down, {Action::stall}, {false});
  const ProxyCredentials credentials{"ci", secretOf("ALL_PROXY")};
  for (const Row& row : stalls) {
    FakeSocks5 fresh(socksScript());
    FaultRelay relay(fresh.port(), row.fault);
    Socks5Dialer dialer(relay.address(), DirectDialer(150ms), credentials);
    const auto start = std::chrono::steady_clock::now();
    auto stream = dialer.dial("tcp", server.address());
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string name = "SOCKS5, " + row.name();
    EXPECT_LT(took, 2s) << name;
    ASSERT_FALSE(stream) << name;
    EXPECT_THAT(stream.error().text, ::testing::HasSubstr("i/o timeout")) << name;
    expectNoSecret(stream.error().text, name);
  }
  std::printf("SOCKS5: %zu faults\n", table.size() + stalls.size());
}

}  // namespace
}  // namespace roomcast::test
