// Several channels in one step, into real servers: ngIRCd, and InspIRCd 3
// with and without echo-message. An observer in each channel decides:
// status 0 only when each saw every line, once and in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "tests/e2e/channels.h"
#include "tests/e2e/posting.h"
#include "tests/e2e/three_servers.h"

namespace roomcast::test {
namespace {

using ::testing::HasSubstr;

class SeveralChannels : public ThreeIrcServers {
 protected:
  struct Server {
    const char* name;
    int port;
  };
  static std::vector<Server> servers() {
    return {{"ngIRCd", ngircd_->port()}, {"InspIRCd", plain_->port()}, {"InspIRCd with echo-message", echoing_->port()}};
  }
};

void expectEveryLine(const ChannelsOutcome& outcome, const std::vector<WatchedChannel>& channels) {
  for (size_t i = 0; i < channels.size(); ++i) {
    SCOPED_TRACE(channels[i].name);
    EXPECT_TRUE(outcome.arrivals[i].complete()) << outcome.arrivals[i].summary() << "\n" << outcome.transcripts[i];
    EXPECT_EQ(outcome.arrivals[i].twice, 0u);
  }
}

// Three channels, one of them +k with its key, ten lines: one JOIN and one
// QUIT in each, every line once and in order. On ngIRCd also the same
// lines as three steps of one channel each, for the comparison.
TEST_F(SeveralChannels, EveryChannelSeesEveryLineOnce) {
  const std::vector<std::string> lines = numberedLines("multi", 10);
  std::vector<std::future<void>> runs;
  int n = 0;
  for (const Server& server : servers()) {
    const std::string tag = std::to_string(++n);
    runs.push_back(std::async(std::launch::async, [=] {
      SCOPED_TRACE(server.name);
      const std::vector<WatchedChannel> channels = {
          {"#m" + tag + "a", "", false}, {"#m" + tag + "b", "sesame", false}, {"#m" + tag + "c", "", false}};
      const ChannelsOutcome one = postToChannels(server.port, channels, lines, "multi" + tag);
      ASSERT_TRUE(one.problem.empty()) << one.problem;
      EXPECT_EQ(one.run.exitStatus, 0) << one.run.standardError << one.run.standardOutput;
      EXPECT_THAT(one.run.standardError, HasSubstr("Message sent successfully"));
      expectEveryLine(one, channels);
      EXPECT_EQ(one.joins, (std::vector<size_t>{1, 1, 1}));
      EXPECT_EQ(one.quits, (std::vector<size_t>{1, 1, 1}));
      std::printf("[channels] %s, one step to 3 channels: status %d after %.1f s, the observers saw %zu JOIN and "
                  "%zu QUIT lines\n",
                  server.name, one.run.exitStatus, one.seconds, one.joins[0] + one.joins[1] + one.joins[2],
                  one.quits[0] + one.quits[1] + one.quits[2]);
      if (tag != "1") return;
      const std::vector<WatchedChannel> apart = {
          {"#s" + tag + "a", "", false}, {"#s" + tag + "b", "sesame", false}, {"#s" + tag + "c", "", false}};
      const ChannelsOutcome three = postOneByOne(server.port, apart, lines, "single" + tag);
      ASSERT_TRUE(three.problem.empty()) << three.problem;
      expectEveryLine(three, apart);
      std::printf("[channels] %s, three steps of one channel: %.1f s, the observers saw %zu JOIN and %zu QUIT lines\n",
                  server.name, three.seconds, three.joins[0] + three.joins[1] + three.joins[2],
                  three.quits[0] + three.quits[1] + three.quits[2]);
    }));
  }
  for (auto& run : runs) run.get();
}

// A channel that refuses the JOIN (+i) among good ones: the good ones get
// every line, the step fails, and its error says which has the message.
TEST_F(SeveralChannels, AChannelThatRefusesTheJoinAmongGoodOnes) {
  const std::vector<std::string> lines = numberedLines("refused", 4);
  int n = 0;
  for (const Server& server : servers()) {
    SCOPED_TRACE(server.name);
    const std::string tag = std::to_string(++n);
    const std::vector<WatchedChannel> channels = {
        {"#r" + tag + "a", "", false}, {"#r" + tag + "closed", "", true}, {"#r" + tag + "c", "", false}};
    const ChannelsOutcome outcome = postToChannels(server.port, channels, lines, "refused" + tag);
    ASSERT_TRUE(outcome.problem.empty()) << outcome.problem;
    EXPECT_EQ(outcome.run.exitStatus, 1);
    EXPECT_THAT(outcome.run.standardError,
                HasSubstr("posted to #r" + tag + "a and #r" + tag + "c; #r" + tag +
                          "closed failed: IRC server refused to join #r" + tag + "closed: "));
    for (size_t i : {0u, 2u}) EXPECT_TRUE(outcome.arrivals[i].complete()) << outcome.arrivals[i].summary();
    EXPECT_EQ(outcome.arrivals[1].arrived, 0u);
  }
}

}  // namespace
}  // namespace roomcast::test
