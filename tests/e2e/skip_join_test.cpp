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
    // In the server's own words, whatever they are.
    EXPECT_THAT(run.standardOutput,
                ::testing::ContainsRegex(postings[i].channel + " refused a line from outside it: [^\n]+; joined it\n"));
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

// Refusals that joining cannot cure: a moderated channel (+m, and -n+m,
// which takes lines from outside but not from us) refuses the line again
// after the JOIN, a ban refuses the JOIN itself, and InspIRCd's +c refuses
// colours from anyone. The step fails with status 1 and the server's words,
// and the channel saw nothing. The log says what the server said, never a
// mode it did not name, and a hint comes only for a cause that is certain:
// none for +c, which no voice lifts.
TEST_F(SkipJoin, RefusalThatJoiningCannotCureFails) {
  std::vector<Posting> postings = onEachServer("#moderated", "modbot", numberedLines("moderated", 2), "+m");
  for (auto posting : onEachServer("#banned", "banbot", numberedLines("banned", 2), "-n+b banbot!*@*")) {
    posting.name += ", banned";
    postings.push_back(posting);
  }
  for (auto posting : onEachServer("#open-m", "openmod", numberedLines("open but moderated", 2), "-n+m")) {
    posting.name += ", -n+m";
    postings.push_back(posting);
  }
  const size_t colours = postings.size();
  // ngIRCd has no +c.
  for (const bool skip : {true, false})
    for (auto posting : onEachServer(skip ? "#nocolour" : "#nocolourjoin", skip ? "colbot" : "coljoin",
                                     {"\x02" "bold\x02 colour line 1", "\x03" "04red\x03 colour line 2"}, "-n+c")) {
      if (posting.name == "ngIRCd") continue;
      posting.name += skip ? ", +c" : ", +c, joined";
      if (!skip) posting.settings.clear();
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
    EXPECT_THAT(run.standardOutput, Not(HasSubstr("(+n)")));
    if (i >= colours) {
      EXPECT_THAT(run.standardError, Not(HasSubstr("hint:")));
    }
  }
}

// A name without a channel prefix would be a private message to whoever
// holds that nickname: refused before dialling, and the person of that name
// gets nothing. A name of a type the server lacks (& on InspIRCd, whose
// CHANTYPES is #) ends after the welcome, before any line goes to it.
TEST_F(SkipJoin, ANameThatIsNoChannelGetsNothing) {
  struct Server {
    const char* name;
    int port;
  };
  for (const Server server : {Server{"ngIRCd", ngircd_->port()}, Server{"InspIRCd", plain_->port()},
                              Server{"InspIRCd with echo-message", echoing_->port()}}) {
    SCOPED_TRACE(server.name);
    IrcObserver victim(server.port, "victim");
    ASSERT_TRUE(victim.welcomed()) << victim.transcript();
    const auto run = [&](const std::string& channel) {
      return runProcess(ROOMCAST_BINARY, {},
                        {{"PATH", "/usr/bin:/bin"},
                         {"PLUGIN_IRC_SERVER", "127.0.0.1:" + std::to_string(server.port)},
                         {"PLUGIN_IRC_CHANNEL", channel},
                         {"PLUGIN_IRC_NICKNAME", "pmbot"},
                         {"PLUGIN_IRC_SKIP_JOIN", "true"},
                         {"PLUGIN_IRC_MSG", "for the channel only"}},
                        std::chrono::seconds(150));
    };
    const ProcessResult r = run("victim");
    std::printf("[skip-join] %s, channel \"victim\": status %d: %s\n", server.name, r.exitStatus, onlyLine(r).c_str());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(onlyLine(r), HasSubstr("invalid irc_channel setting \"victim\": a channel name starts with #"));
    EXPECT_THAT(r.standardOutput, Not(HasSubstr("Connected to")));
    if (std::string(server.name).rfind("InspIRCd", 0) == 0) {
      const ProcessResult local = run("&victim");
      std::printf("[skip-join] %s, channel \"&victim\": status %d: %s\n", server.name, local.exitStatus,
                  onlyLine(local).c_str());
      EXPECT_EQ(local.exitStatus, 1);
      EXPECT_EQ(onlyLine(local), "IRC server has no channel &victim: its channel names start with # (CHANTYPES)");
    }
    ASSERT_TRUE(victim.sync());
    EXPECT_THAT(victim.linesContaining("for the channel only"), IsEmpty()) << victim.transcript();
  }
}

}  // namespace
}  // namespace roomcast::test
