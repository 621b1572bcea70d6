// Long messages against ircd-hybrid's flood rules, the rules of the server
// family most large networks run. `make hybrid-test` runs it: the server
// comes from a root file system of its own under podman. An observer in each
// channel decides: status 0 only when every line arrived, once and in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>

#include "tests/e2e/channels.h"
#include "tests/e2e/hybrid.h"
#include "tests/e2e/posting.h"
#include "tests/fakes/fault_relay.h"

namespace roomcast::test {
namespace {

class HybridDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = hybridMissing();
    if (missing_.empty()) server_ = new Hybrid();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) {
      if (underCi()) FAIL() << missing_;
      GTEST_SKIP() << missing_;
    }
    ASSERT_TRUE(server_->ready()) << server_->problem();
  }

  static inline Hybrid* server_ = nullptr;
  static inline std::string missing_;
};

// One line of a build log's size, far past what one message carries.
std::string longLine(size_t size) {
  std::string text = "Build 42 failed:";
  for (int i = 0; text.size() < size; ++i) text += " tests/e2e/step" + std::to_string(i) + ".cpp:" + std::to_string(i * 13);
  text.resize(size);
  if (text.back() == ' ') text.back() = 'x';
  return text;
}

TEST_F(HybridDelivery, LongMessagesArriveWhole) {
  const int port = server_->port();
  const std::string longest = longLine(5000);
  std::vector<Posting> postings = {
      {"60 lines", port, "#sixty", {numberedLines("hy", 60)}},
      {"20 lines", port, "#twenty", {numberedLines("tw", 20)}},
      {"30 notices", port, "#notices", {numberedLines("notice", 30)}},
      // Three jobs of one pipeline at once with one nickname, into one
      // channel: their nicknames collide, and hybrid counts a channel's
      // messages a second, whoever sends them.
      {"3 jobs x 10 lines",
       port,
       "#jobs",
       {numberedLines("job1", 10), numberedLines("job2", 10), numberedLines("job3", 10)}},
      {"one 5000-byte line", port, "#long", {{longest}}},
  };
  // One server for all: a nickname each, but the three jobs'.
  postings[0].nickname = "sixty";
  postings[1].nickname = "twenty";
  postings[2].nickname = "notices";
  postings[3].nickname = "jobs";
  postings[4].nickname = "longline";
  // Hybrid drops notices past its channel flood count without a word.
  postings[2].settings = {{"PLUGIN_IRC_NOTICE", "true"}};
  postings[2].command = "NOTICE";
  postings[4].oneLongLine = true;
  const auto outcomes = postAll(postings, "hybrid");
  for (size_t i = 0; i < postings.size(); ++i)
    expectDelivered(postings[i], outcomes[i], true, postings[i].jobs.size() > 1);
}

// Without a JOIN: hybrid's flood rules hold for a sender outside the
// channel too, so 30 lines into a channel open to outsiders (-n) arrive
// whole and the channel sees nothing else of the bot; and hybrid drops a
// NOTICE from outside a +n channel without a word, so notices there
// arrive only when the bot joins first.
TEST_F(HybridDelivery, SkipJoin) {
  const int port = server_->port();
  std::vector<Posting> postings = {
      {"skip-join, 30 lines, -n", port, "#outside", {numberedLines("outside", 30)}},
      {"skip-join, 10 notices, +n", port, "#members", {numberedLines("member", 10)}},
      {"skip-join, 6 lines, +n", port, "#closed", {numberedLines("closed", 6)}},
      {"skip-join, 12 lines, +n after line 6", port, "#half", {numberedLines("half", 12)}},
  };
  postings[0].nickname = "outsider";
  postings[0].modes = "-n";
  postings[1].nickname = "noticer";
  postings[1].modes = "+n";
  postings[1].command = "NOTICE";
  postings[2].nickname = "closed";
  postings[2].modes = "+n";
  postings[3].nickname = "halfway";
  postings[3].modes = "-n";
  postings[3].laterModes = "+n";
  postings[3].changeAfter = "half line 06 of 12:";
  for (auto& posting : postings) posting.settings["PLUGIN_IRC_SKIP_JOIN"] = "true";
  postings[1].settings["PLUGIN_IRC_NOTICE"] = "true";
  const auto outcomes = postAll(postings, "hybrid");
  for (size_t i = 0; i < postings.size(); ++i) expectDelivered(postings[i], outcomes[i]);
  EXPECT_THAT(outcomes[0].botTraffic, ::testing::IsEmpty()) << outcomes[0].transcript;
  EXPECT_THAT(outcomes[2].jobs.at(0).run.standardOutput,
              ::testing::HasSubstr("#closed refused a line from outside it: Cannot send to channel: external "
                                  "messages are not permitted; joined it\n"));
}

// Several channels on one connection: hybrid counts a client's lines, and
// channel messages past its count a second, whatever channel they are for.
// Three channels, one +k with its key, 10 lines; then 20 lines to four;
// then the same with the link cut once, 2500 bytes in (some 11 s), by a
// relay: a plain cut is no flood, so the redial goes on at the normal pace.
// Every observer sees every line, in order (after the cut, the lines in
// flight may show twice).
TEST_F(HybridDelivery, SeveralChannels) {
  struct Case {
    const char* name;
    std::vector<WatchedChannel> channels;
    int lines;
    size_t cutAt;  // bytes to the server before the relay closes the first connection; 0: no relay
  };
  const Case cases[] = {
      {"3 channels, one keyed, 10 lines", {{"#ha", "", false}, {"#hb", "sesame", false}, {"#hc", "", false}}, 10, 0},
      {"4 channels, 20 lines", {{"#h1", "", false}, {"#h2", "", false}, {"#h3", "", false}, {"#h4", "", false}}, 20,
       0},
      {"4 channels, 20 lines, the link cut once",
       {{"#f1", "", false}, {"#f2", "", false}, {"#f3", "", false}, {"#f4", "", false}},
       20,
       2500},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = numberedLines("hybrid", c.lines);
    std::optional<FaultRelay> relay;
    std::map<std::string, std::string> settings;
    if (c.cutAt > 0) {
      relay.emplace(static_cast<uint16_t>(server_->port()),
                    Fault{Fault::Action::close, Fault::Direction::toServer, c.cutAt, false});
      settings["PLUGIN_IRC_SERVER"] = relay->address();
    }
    const ChannelsOutcome outcome =
        postToChannels(server_->port(), c.channels, lines, "hmulti" + std::to_string(++n), settings);
    if (relay) {
      EXPECT_EQ(relay->connectionCount(), 2);
    }
    ASSERT_TRUE(outcome.problem.empty()) << outcome.problem;
    EXPECT_EQ(outcome.run.exitStatus, 0) << outcome.run.standardError << outcome.run.standardOutput;
    std::printf("[hybrid] %s: status %d after %.1f s\n", c.name, outcome.run.exitStatus, outcome.seconds);
    for (size_t i = 0; i < c.channels.size(); ++i) {
      std::printf("    %s: %s\n", c.channels[i].name.c_str(), outcome.arrivals[i].summary().c_str());
      EXPECT_TRUE(outcome.arrivals[i].complete()) << c.channels[i].name << ": " << outcome.arrivals[i].summary();
    }
  }
}

}  // namespace
}  // namespace roomcast::test
