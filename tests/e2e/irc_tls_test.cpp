// The built roomcast binary over TLS against real servers: ngircd with a
// certificate from a CA made at test time (direct, and inside a SOCKS5
// tunnel through microsocks), and InspIRCd linked to Atheme services for the
// SASL login that large networks ask for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/inspircd.h"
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

// Runs the binary with no arguments, so its settings travel in the environment alone. The map is
// taken by value, so adding PATH leaves the caller's copy as it was, and emplace keeps a PATH the
// caller has already set. A run that needs more than 30 s has to call runProcess itself.
ProcessResult roomcast(std::map<std::string, std::string> env) {
  env.emplace("PATH", "/usr/bin:/bin");
  return runProcess(ROOMCAST_BINARY, {}, env, std::chrono::seconds(30));
}


// googletest builds a new fixture object for each test, so no test sees another's CA, server or
// channel. Members are destroyed in reverse order: the observer goes first, then the server, then
// the guard that holds the CA's folder. Keep that order when adding a member.
class IrcTlsNgircd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = findNgircd();
    if (program.empty()) {
      // FAIL returns from SetUp, so under CI a missing server is an error and the skip below is
      // never reached; elsewhere the test is only skipped. After either one googletest does not
      // run the test body.
      if (underCi()) FAIL() << "ngircd is not installed (make deps installs it)";
      GTEST_SKIP() << "ngircd is not installed";
    }
    ca_ = makeTestCa({"127.0.0.1"});
    caGuard_.dir = ca_.dir;
    // The options hold a pointer into ca_, so ca_ must be filled first. Ngircd follows it only in
    // its constructor, where it copies the certificate and key into its own folder.
    server_ = std::make_unique<Ngircd>(program, NgircdOptions{.password = "", .tls = &ca_.server});
    ASSERT_TRUE(server_->ready()) << "ngircd did not start";
    // The observer uses the plain port, so what it sees does not hang on the TLS under test. It
    // must have joined before roomcast runs, because IRC does not replay earlier messages to
    // someone who joins a channel later.
    observer_ = std::make_unique<IrcObserver>(server_->port(), "watcher");
    ASSERT_TRUE(observer_->welcomed()) << observer_->transcript();
    ASSERT_TRUE(observer_->join("#ci")) << observer_->transcript();
  }

  std::map<std::string, std::string> settings(bool trustCa = true) const {
    std::map<std::string, std::string> env{{"PLUGIN_IRC_SERVER", server_->tlsAddress()},
                                           {"PLUGIN_IRC_CHANNEL", "#ci"},
                                           {"PLUGIN_IRC_NICKNAME", "cibot"},
                                           {"PLUGIN_IRC_MSG", "build 42 passed"},
                                           {"PLUGIN_IRC_TLS", "true"}};
    // This is the only difference between a trusting and a distrusting run. The CA is made for the
    // test, so without the variable nothing leads roomcast to it.
    if (trustCa) env["SSL_CERT_FILE"] = ca_.caFile;
    return env;
  }

  TestCa ca_;
  TreeGuard caGuard_;
  std::unique_ptr<Ngircd> server_;
  std::unique_ptr<IrcObserver> observer_;
};

TEST_F(IrcTlsNgircd, PostsOverTls) {
  const ProcessResult r = roomcast(settings());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.standardError;
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  EXPECT_THAT(r.standardOutput, HasSubstr("Connected to " + server_->tlsAddress() + " (" + server_->tlsAddress() + ")\n"));
  ASSERT_TRUE(observer_->sync()) << observer_->transcript();
  // ElementsAre with one entry demands exactly one message, so a line posted twice fails as surely
  // as a lost one.
  EXPECT_THAT(messagesIn(*observer_, "#ci"), ElementsAre("cibot: build 42 passed")) << observer_->transcript();
}

TEST_F(IrcTlsNgircd, PostsOverTlsInsideASocks5Tunnel) {
  const std::string microsocks = findProgram("microsocks");
  if (microsocks.empty()) {
    if (underCi()) FAIL() << "microsocks is not installed (make deps installs it)";
    GTEST_SKIP() << "microsocks is not installed";
  }
  const int port = freePort();
  ServerProcess proxy(microsocks, {"-i", "127.0.0.1", "-p", std::to_string(port)});
  // Without this wait roomcast could dial before the proxy listens, and the test would then
  // measure start-up time instead of the tunnel.
  ASSERT_TRUE(waitForPort(port, std::chrono::seconds(10))) << "microsocks did not start";
  auto env = settings();
  env["ALL_PROXY"] = "socks5://127.0.0.1:" + std::to_string(port);
  const ProcessResult r = roomcast(env);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.standardError;
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  // The far end of the stream is the proxy; the certificate was the server's.
  EXPECT_THAT(r.standardOutput, HasSubstr("Connected to " + server_->tlsAddress() + " (127.0.0.1:" +
                                          std::to_string(port) + ")\n"));
  ASSERT_TRUE(observer_->sync()) << observer_->transcript();
  EXPECT_THAT(messagesIn(*observer_, "#ci"), ElementsAre("cibot: build 42 passed")) << observer_->transcript();
}

TEST_F(IrcTlsNgircd, UntrustedCaFailsAtOnce) {
  const ProcessResult r = roomcast(settings(false));
  // A failed certificate check has to end the run, not start a round of redials: the process must
  // exit by itself within the helper's 30 s.
  EXPECT_FALSE(r.timedOut) << r.standardOutput;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(onlyLine(r),
            "tls: certificate verify failed for " + server_->tlsAddress() + ": unable to get local issuer certificate");
  EXPECT_THAT(r.standardOutput, Not(HasSubstr("Error")));
  // Syncing first gives the empty list its meaning; read too early, it could just mean that a
  // message had not reached the observer yet.
  ASSERT_TRUE(observer_->sync()) << observer_->transcript();
  EXPECT_THAT(messagesIn(*observer_, "#ci"), IsEmpty()) << observer_->transcript();
}

// An address with an empty host names no server: dialled, it would reach
// this machine, and TLS would have no name to check. It is refused before
// anything is dialled, though a trusted server listens on that port here.
TEST_F(IrcTlsNgircd, AnEmptyHostIsRefusedNotDialled) {
  // The second form has a blank between the brackets, so a check for a zero-length host alone
  // would let it through. With TLS port 40001 the two settings are "[]:40001" and "[ ]:40001".
  for (const std::string host : {"[]", "[ ]"}) {
    auto env = settings();
    env["PLUGIN_IRC_SERVER"] = host + ":" + std::to_string(server_->tlsPort());
    const ProcessResult r = roomcast(env);
    EXPECT_FALSE(r.timedOut) << host;
    EXPECT_EQ(r.exitStatus, 1) << host;
    EXPECT_EQ(onlyLine(r), "hostname is missing") << host;
    EXPECT_THAT(r.standardOutput, Not(HasSubstr("Connected"))) << host;
  }
  // One look after both runs is enough, since a message from either would still be in the
  // observer's record.
  ASSERT_TRUE(observer_->sync()) << observer_->transcript();
  EXPECT_THAT(messagesIn(*observer_, "#ci"), IsEmpty()) << observer_->transcript();
}

class IrcSaslInspircd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string inspircd = findInspircd();
    const std::string atheme = findAtheme();
    // The login needs both programs: InspIRCd takes the connection, and Atheme holds the account
    // that the password is checked against.
    if (inspircd.empty() || atheme.empty()) {
      if (underCi()) FAIL() << "inspircd or atheme-services is not installed (make deps installs them)";
      GTEST_SKIP() << "inspircd or atheme-services is not installed";
    }
    ca_ = makeTestCa({"127.0.0.1"});
    caGuard_.dir = ca_.dir;
    server_ = std::make_unique<InspircdWithServices>(
        inspircd, atheme, ServicesOptions{.tls = &ca_.server, .accounts = {{"ciaccount", "s3cret-pass"}}});
    ASSERT_TRUE(server_->ready()) << server_->problem();
    observer_ = std::make_unique<IrcObserver>(server_->port(), "watcher");
    ASSERT_TRUE(observer_->welcomed()) << observer_->transcript();
    ASSERT_TRUE(observer_->join("#ci")) << observer_->transcript();
  }

  // The account name is fixed and matches the one registered in SetUp, so the password alone
  // decides whether the login succeeds.
  std::map<std::string, std::string> settings(const std::string& password) const {
    return {{"PLUGIN_IRC_SERVER", server_->tlsAddress()},
            {"PLUGIN_IRC_CHANNEL", "#ci"},
            {"PLUGIN_IRC_NICKNAME", "cibot"},
            {"PLUGIN_IRC_MSG", "build 42 passed"},
            {"PLUGIN_IRC_TLS", "true"},
            {"PLUGIN_IRC_SASL_USER", "ciaccount"},
            {"PLUGIN_IRC_SASL_PASSWORD", password},
            {"SSL_CERT_FILE", ca_.caFile}};
  }

  TestCa ca_;
  TreeGuard caGuard_;
  std::unique_ptr<InspircdWithServices> server_;
  std::unique_ptr<IrcObserver> observer_;
};

TEST_F(IrcSaslInspircd, RightPasswordLogsInAndPosts) {
  const ProcessResult r = roomcast(settings("s3cret-pass"));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.standardError << r.standardOutput;
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  // The search is for the start of the password, so a copy cut short after "s3cret" is found too.
  // Both streams are joined because a leak into either one counts.
  EXPECT_THAT(r.standardOutput + r.standardError, Not(HasSubstr("s3cret")));
  ASSERT_TRUE(observer_->sync()) << observer_->transcript();
  EXPECT_THAT(messagesIn(*observer_, "#ci"), ElementsAre("cibot: build 42 passed")) << observer_->transcript();
}

TEST_F(IrcSaslInspircd, WrongPasswordIsRefusedAtOnce) {
  const ProcessResult r = roomcast(settings("not-the-pass"));
  // A refused password will not improve with another try, so the run must end without using up the
  // time limit.
  EXPECT_FALSE(r.timedOut) << r.standardOutput;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(onlyLine(r), "IRC server refused the SASL login: SASL authentication failed");
  EXPECT_THAT(r.standardOutput + r.standardError, Not(HasSubstr("not-the-pass")));
  ASSERT_TRUE(observer_->sync()) << observer_->transcript();
  EXPECT_THAT(messagesIn(*observer_, "#ci"), IsEmpty()) << observer_->transcript();
}

// A plain client at the TLS port, as with a TLS port other than 6697 and
// irc_tls unset: each link ends before the server's first line, and the run
// ends once the pause before the next redial would pass the 120 s, with the
// hint that asks whether the port speaks TLS.
TEST_F(IrcSaslInspircd, APlainClientAtTheTlsPortIsToldWhy) {
  auto env = settings("s3cret-pass");
  // The address still names the TLS port and the CA stays set; only the TLS switch and the login
  // go. Without the SASL settings, the missing TLS is the one thing left to explain the failure.
  for (const char* name : {"PLUGIN_IRC_TLS", "PLUGIN_IRC_SASL_USER", "PLUGIN_IRC_SASL_PASSWORD"}) env.erase(name);
  env.emplace("PATH", "/usr/bin:/bin");
  // The 30 s of the roomcast helper would cut this run off long before its own 120 s are over. The
  // limit of 150 s leaves 30 s to spare, and PATH is added above because the helper is bypassed.
  const ProcessResult r = runProcess(ROOMCAST_BINARY, {}, env, std::chrono::seconds(150));
  EXPECT_FALSE(r.timedOut) << r.standardOutput;
  EXPECT_EQ(r.exitStatus, 1);
  const auto lines = datedLines(r);
  // This has to be an ASSERT, because the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u) << r.standardError;
  // Only the start is compared; the reason given for the last link is left open.
  EXPECT_THAT(lines[0], StartsWith("gave up waiting for the server's welcome: every link ended before it (2 links, "
                                   "the last: "));
  EXPECT_EQ(lines[1], "hint: the server closed the link before its first line, as a TLS port does to a plain client: "
                      "if that port speaks TLS, set irc_tls=true");
  ASSERT_TRUE(observer_->sync()) << observer_->transcript();
  EXPECT_THAT(messagesIn(*observer_, "#ci"), IsEmpty()) << observer_->transcript();
}

}  // namespace
}  // namespace roomcast::test
