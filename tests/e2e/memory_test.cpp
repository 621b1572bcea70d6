// A hostile peer cannot grow roomcast's memory without bound: an IRC server
// that sends one endless line, and a SOCKS5 proxy that sends a bound name of
// 255 bytes and then floods. The binary runs as a child, and its own peak
// resident memory (getrusage of a small launcher's only child) must stay
// within a few MB of a normal run on the same road.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "tests/e2e/process.h"
#include "tests/fakes/fake_irc_server.h"
#include "tests/fakes/fake_socks5.h"

namespace roomcast::test {
namespace {

// Far beyond any buffer roomcast keeps for one line (64 KiB).
constexpr size_t kFloodBytes = 64u << 20;
// What the bound allows above a normal run: room for allocator noise, not
// for a copy of the flood.
constexpr long kAllowanceKiB = 4 * 1024;

struct MeasuredRun {
  ProcessResult result;
  long peakKiB = -1;
};

// The binary under the launcher, whose last line on standard error is the
// peak; the rest of standard error is the binary's own.
MeasuredRun measured(std::map<std::string, std::string> env) {
  env.emplace("PATH", "/usr/bin:/bin");
  MeasuredRun run;
  run.result = runProcess(ROOMCAST_PEAK_MEMORY, {ROOMCAST_BINARY}, env, std::chrono::seconds(60));
  std::string& err = run.result.standardError;
  const size_t last = err.rfind("peak resident ");
  if (last != std::string::npos) {
    run.peakKiB = std::stol(err.substr(last + 14));
    err.erase(last);
  }
  return run;
}

std::map<std::string, std::string> ircSettings(const std::string& server) {
  return {{"PLUGIN_IRC_SERVER", server},
          {"PLUGIN_IRC_CHANNEL", "#ci"},
          {"PLUGIN_IRC_NICKNAME", "bot"},
          {"PLUGIN_IRC_MSG", "build 42 passed"}};
}

// One delivery, the welcome sent once registration arrived and, when a
// flood runs, only once the flood is through.
void scriptServer(FakeIrcServer& server, bool flooding) {
  server.setLineReply([&server, flooding](int connection, const std::string& line) -> std::string {
    if (line.starts_with("USER ") && !flooding) return ":irc.test 001 bot :Welcome\r\n";
    if (line == "JOIN #ci") return ":irc.test 366 bot #ci :End of /NAMES list.\r\n";
    if (line.starts_with("PING :")) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
    if (line == "QUIT") server.close(connection);
    return "";
  });
}

// Sends one line of kFloodBytes without a line feed until its end, from a
// small buffer (the test itself stays small), then the welcome.
std::thread flood(FakeIrcServer& server) {
  return std::thread([&server] {
    if (!server.waitForReceived(0, "USER ")) return;
    const std::string chunk(64 * 1024, 'x');
    for (size_t sent = 0; sent < kFloodBytes; sent += chunk.size()) server.send(0, chunk);
    server.send(0, "\r\n:irc.test 001 bot :Welcome\r\n");
  });
}

long peakOfIrcRun(bool flooding, const std::string& proxy = "") {
  FakeIrcServer server;
  scriptServer(server, flooding);
  std::thread feeder = flooding ? flood(server) : std::thread();
  auto env = ircSettings(server.address());
  if (!proxy.empty()) env["ALL_PROXY"] = proxy;
  const MeasuredRun run = measured(env);
  if (feeder.joinable()) feeder.join();
  EXPECT_EQ(run.result.exitStatus, 0) << run.result.standardError;
  EXPECT_GT(run.peakKiB, 0) << run.result.standardError;
  return run.peakKiB;
}

TEST(Memory, EndlessIrcLine) {
  const long normal = peakOfIrcRun(false);
  const long flooded = peakOfIrcRun(true);
  std::printf("IRC: normal run %ld KiB, with a 64 MiB line %ld KiB\n", normal, flooded);
  EXPECT_LE(flooded, normal + kAllowanceKiB);
}

// The proxy answers CONNECT with ATYP 03 and a bound name of 255 bytes, then
// the tunnel floods: the relayed server's endless line.
TEST(Memory, SocksBoundNameThenFlood) {
  const std::string answer = std::string("\x05\x00\x00\x03\xff", 5) + std::string(255, 'b') + "\x1a\x29";
  const std::vector<FakeSocks5::Step> script = {{FakeSocks5::Expect::greeting, std::string("\x05\x00", 2)},
                                                {FakeSocks5::Expect::request, answer, FakeSocks5::Then::relay}};
  FakeSocks5 quiet(script);
  const long normal = peakOfIrcRun(false, "socks5://" + quiet.address());
  FakeSocks5 hostile(script);
  const long flooded = peakOfIrcRun(true, "socks5://" + hostile.address());
  std::printf("SOCKS5: normal run %ld KiB, 255-byte bound name then a 64 MiB flood %ld KiB\n", normal, flooded);
  EXPECT_LE(flooded, normal + kAllowanceKiB);
}

}  // namespace
}  // namespace roomcast::test
