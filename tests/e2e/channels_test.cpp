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
#include "tests/fakes/fault_relay.h"

namespace roomcast::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

// Two bounds of a list, side by side (each takes about a minute and a
// half).
//
// One lost link among four channels of 20 lines each (80 lines, which the
// check before dialling accepts): a relay closes the first connection once,
// 2500 bytes in, some 11 s into the lines. A plain cut is no flood: the
// redial goes on at the normal pace, and every channel gets every line
// within the bound (the lines in flight may show twice, and the log says
// so).
//
// Every command counts toward the fit before dialling, each channel's PING
// too, which InspIRCd's commandrate charges: one line for 100 channels is
// refused before dialling with the figures; for 50, which fit, every
// channel has it within the bound.
TEST_F(SeveralChannels, ALostLinkAndManyChannelsStayWithinTheBound) {
  auto cut = std::async(std::launch::async, [] {
    SCOPED_TRACE("a lost link");
    const std::vector<std::string> lines = numberedLines("cut", 20);
    const std::vector<WatchedChannel> channels = {
        {"#f1", "", false}, {"#f2", "", false}, {"#f3", "", false}, {"#f4", "", false}};
    FaultRelay relay(static_cast<uint16_t>(ngircd_->port()),
                     {Fault::Action::close, Fault::Direction::toServer, 2500, false});
    const ChannelsOutcome outcome =
        postToChannels(ngircd_->port(), channels, lines, "cutbot", {{"PLUGIN_IRC_SERVER", relay.address()}});
    ASSERT_TRUE(outcome.problem.empty()) << outcome.problem;
    std::printf("[channels] ngIRCd, 4 channels x 20 lines, the link cut once: status %d after %.1f s\n",
                outcome.run.exitStatus, outcome.seconds);
    EXPECT_EQ(outcome.run.exitStatus, 0) << outcome.run.standardError << outcome.run.standardOutput;
    EXPECT_EQ(relay.connectionCount(), 2);
    for (size_t i = 0; i < channels.size(); ++i) {
      std::printf("    %s: %s\n", channels[i].name.c_str(), outcome.arrivals[i].summary().c_str());
      EXPECT_TRUE(outcome.arrivals[i].complete()) << channels[i].name << ": " << outcome.arrivals[i].summary();
    }
  });
  const std::vector<std::string> lines = numberedLines("fit", 1);
  {
    SCOPED_TRACE("100 channels");
    std::string names = "#m1";
    for (int i = 2; i <= 100; ++i) names += ",#m" + std::to_string(i);
    const ProcessResult r = runProcess(ROOMCAST_BINARY, {},
                                       {{"PATH", "/usr/bin:/bin"},
                                        {"PLUGIN_IRC_SERVER", plain_->address()},
                                        {"PLUGIN_IRC_CHANNEL", names},
                                        {"PLUGIN_IRC_NICKNAME", "fitbot"},
                                        {"PLUGIN_IRC_MSG", lines.front()}},
                                       std::chrono::seconds(150));
    std::printf("[channels] InspIRCd, one line for 100 channels: status %d: %s\n", r.exitStatus,
                onlyLine(r).c_str());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(onlyLine(r),
              "message has 1 lines (for 100 channels: 100 lines, 201 commands with the JOIN and the PINGs that "
              "confirm them); at one command a second at most 105 fit the 120 s limit");
    EXPECT_THAT(r.standardOutput, Not(HasSubstr("Connected to")));
  }
  {
    SCOPED_TRACE("50 channels");
    std::vector<WatchedChannel> channels;
    for (int i = 1; i <= 50; ++i) channels.push_back({"#m" + std::to_string(i), "", false});
    const ChannelsOutcome outcome = postToChannels(plain_->port(), channels, lines, "fitbot");
    ASSERT_TRUE(outcome.problem.empty()) << outcome.problem;
    std::printf("[channels] InspIRCd, one line for 50 channels: status %d after %.1f s\n", outcome.run.exitStatus,
                outcome.seconds);
    EXPECT_EQ(outcome.run.exitStatus, 0) << outcome.run.standardError << outcome.run.standardOutput;
    for (size_t i = 0; i < channels.size(); ++i)
      EXPECT_TRUE(outcome.arrivals[i].complete()) << channels[i].name << ": " << outcome.arrivals[i].summary();
  }
  cut.get();
}

}  // namespace
}  // namespace roomcast::test
