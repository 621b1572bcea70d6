// Posting without joining (PLUGIN_IRC_SKIP_JOIN) into real servers' channels:
// ngIRCd, and InspIRCd 3 with and without echo-message. In each channel an
// observer that made it, and so is its operator, sets its modes and counts
// what the channel's members see: the bot's lines, and any JOIN, PART or
// QUIT of the bot. The servers start once for the suite, and the cases of a
// test run side by side, one channel each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "tests/e2e/posting.h"
#include "tests/e2e/three_servers.h"

namespace roomcast::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

class SkipJoin : public ThreeIrcServers {
 protected:
  // One posting per server into channel, with skip-join on and a nickname
  // of each test's own, so that the servers' channels and nicknames of one
  // test never meet another's.
  static std::vector<Posting> onEachServer(const std::string& channel, const std::string& nick,
                                           const std::vector<std::string>& lines, const std::string& modes) {
    std::vector<Posting> postings = {
        {"ngIRCd", ngircd_->port(), channel, {lines}},
        {"InspIRCd without CAP", plain_->port(), channel, {lines}},
        {"InspIRCd with echo-message", echoing_->port(), channel, {lines}},
    };
    for (auto& posting : postings) {
      posting.nickname = nick;
      posting.modes = modes;
      posting.settings = {{"PLUGIN_IRC_SKIP_JOIN", "true"}};
    }
    return postings;
  }

};

// A channel open to outsiders (-n): its members see the lines and nothing
// else of the bot. The same post without skip-join, on ngIRCd, shows what
// the setting saves them.
TEST_F(SkipJoin, OpenChannelSeesTheLinesAndNothingElse) {
  std::vector<Posting> postings = onEachServer("#open", "openbot", numberedLines("open", 3), "-n");
  const size_t skipping = postings.size();
  // Unset and false: the join and the quit as before, which also shows
  // that the count sees them.
  for (const char* setting : {"", "false"}) {
    const std::string label = *setting ? setting : "unset";
    postings.push_back({"ngIRCd, skip-join " + label, ngircd_->port(), "#joined" + label, {numberedLines("joined", 3)}});
    postings.back().nickname = "join" + label;
    postings.back().modes = "-n";
    if (*setting) postings.back().settings = {{"PLUGIN_IRC_SKIP_JOIN", setting}};
  }
  const auto outcomes = postAll(postings, "skip-join");
  for (size_t i = 0; i < postings.size(); ++i) {
    SCOPED_TRACE(postings[i].name);
    expectDelivered(postings[i], outcomes[i]);
    std::printf("[skip-join] %s: the channel saw %zu lines of the bot beyond the message\n",
                postings[i].name.c_str(), outcomes[i].botTraffic.size());
    ASSERT_FALSE(outcomes[i].jobs.empty());
    if (i < skipping) {
      EXPECT_THAT(outcomes[i].botTraffic, IsEmpty()) << outcomes[i].transcript;
      EXPECT_THAT(outcomes[i].jobs[0].run.standardOutput, Not(HasSubstr("joined it")));
      // A few lines take a second or two: no progress lines.
      EXPECT_THAT(outcomes[i].jobs[0].run.standardOutput, Not(HasSubstr(" lines to ")));
    } else {
      EXPECT_EQ(outcomes[i].botTraffic.size(), 2u) << joined(outcomes[i].botTraffic);
    }
  }
}

// A channel for members only (+n) refuses the first line: the bot joins,
// says so, and every line arrives once.
TEST_F(SkipJoin, MembersOnlyChannelIsJoinedAndSaid) {
  std::vector<Posting> postings = onEachServer("#members", "membot", numberedLines("members", 4), "+n");
  // With a key as well: the JOIN carries it, and no output shows it.
  for (auto posting : onEachServer("#keyed", "keybot", numberedLines("keyed", 4), "+nk sesame")) {
    posting.name += ", keyed";
    posting.settings["PLUGIN_IRC_CHANNEL_KEY"] = "sesame";
    postings.push_back(posting);
  }
  const auto outcomes = postAll(postings, "skip-join");
  for (size_t i = 0; i < postings.size(); ++i) {
    SCOPED_TRACE(postings[i].name);
    expectDelivered(postings[i], outcomes[i]);
    ASSERT_FALSE(outcomes[i].jobs.empty());
    const ProcessResult& run = outcomes[i].jobs[0].run;
    EXPECT_THAT(run.standardOutput,
                HasSubstr(postings[i].channel + " takes messages only from its members (+n): joined it\n"));
    EXPECT_THAT(run.standardOutput + run.standardError, Not(HasSubstr("sesame")));
  }
}

// The operator closes the channel (+n) once it has seen line 6 of 12: the
// lines still in flight are refused, and the bot joins and posts them again
// from the first refused one. Every line once, in order.
TEST_F(SkipJoin, ChannelClosedHalfwayLosesNothing) {
  std::vector<Posting> postings = onEachServer("#half", "halfbot", numberedLines("half", 12), "-n");
  for (auto& posting : postings) {
    posting.laterModes = "+n";
    posting.changeAfter = "half line 06 of 12:";
  }
  const auto outcomes = postAll(postings, "skip-join");
  for (size_t i = 0; i < postings.size(); ++i) expectDelivered(postings[i], outcomes[i]);
}

// ngIRCd drops a NOTICE from outside a +n channel without a word, and no
// confirmation without echo-message sees it: every notice must arrive
// anyway, on each server.
TEST_F(SkipJoin, NoticesIntoMembersOnlyChannelArrive) {
  std::vector<Posting> postings = onEachServer("#notices", "notebot", numberedLines("notice", 4), "+n");
  // Where echo-message confirms each notice, one open to outsiders (-n)
  // takes them without a JOIN.
  postings.push_back(onEachServer("#opennotes", "openote", numberedLines("open notice", 4), "-n").back());
  postings.back().name += ", -n";
  for (auto& posting : postings) {
    posting.settings["PLUGIN_IRC_NOTICE"] = "true";
    posting.command = "NOTICE";
  }
  const auto outcomes = postAll(postings, "skip-join");
  for (size_t i = 0; i < postings.size(); ++i) expectDelivered(postings[i], outcomes[i]);
  EXPECT_THAT(outcomes.back().botTraffic, IsEmpty()) << outcomes.back().transcript;
}

// Refusals that joining cannot cure: a moderated channel (+m) refuses the
// line again after the JOIN, and a ban refuses the JOIN itself. The step
// fails with status 1 and the server's words, and the channel saw nothing.
TEST_F(SkipJoin, RefusalThatJoiningCannotCureFails) {
  std::vector<Posting> postings = onEachServer("#moderated", "modbot", numberedLines("moderated", 2), "+m");
  for (auto posting : onEachServer("#banned", "banbot", numberedLines("banned", 2), "-n+b banbot!*@*")) {
    posting.name += ", banned";
    postings.push_back(posting);
  }
  const auto outcomes = postAll(postings, "skip-join");
  for (size_t i = 0; i < postings.size(); ++i) {
    SCOPED_TRACE(postings[i].name);
    expectDelivered(postings[i], outcomes[i], false);
    ASSERT_FALSE(outcomes[i].jobs.empty());
    const ProcessResult& run = outcomes[i].jobs[0].run;
    EXPECT_EQ(run.exitStatus, 1) << run.standardOutput << run.standardError;
    EXPECT_THAT(onlyLine(run), HasSubstr(postings[i].channel));
    EXPECT_THAT(outcomes[i].texts, IsEmpty()) << outcomes[i].transcript;
  }
}

}  // namespace
}  // namespace roomcast::test
