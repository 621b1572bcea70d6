// Long messages against the flood rules of real servers that Debian installs
// beside each other: ngIRCd, and InspIRCd 3 with and without echo-message.
// An observer in each channel decides: status 0 only when every line arrived,
// once and in order. The messages refused before any connection are here too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "tests/e2e/inspircd.h"
#include "tests/e2e/ngircd.h"
#include "tests/e2e/posting.h"

namespace roomcast::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(LongMessages, ArriveWholeOnNgircdAndInspircd) {
  const std::string ngircd = findNgircd();
  const std::string inspircd = findInspircd();
  if (ngircd.empty() || inspircd.empty()) {
    if (underCi()) FAIL() << "ngircd or inspircd is not installed (make deps installs them)";
    GTEST_SKIP() << "ngircd or inspircd is not installed";
  }
  Ngircd ng(ngircd);
  ASSERT_TRUE(ng.ready()) << "ngircd did not start";
  Inspircd plain(inspircd);
  ASSERT_TRUE(plain.ready()) << plain.problem();
  Inspircd echoing(inspircd, {.echoMessage = true});
  ASSERT_TRUE(echoing.ready()) << echoing.problem();

  std::vector<Posting> postings = {
      {"ngIRCd, 60 lines", ng.port(), "#sixty", {numberedLines("ng", 60)}},
      {"ngIRCd, a 9-byte nickname in use", ng.port(), "#nick", {{"build 42 passed"}}},
      {"InspIRCd without CAP, 60 lines", plain.port(), "#sixty", {numberedLines("insp", 60)}},
      {"InspIRCd with echo-message, 60 lines", echoing.port(), "#sixty", {numberedLines("echo", 60)}},
  };
  // Two jobs of one pipeline with one nickname: the second finds it taken,
  // and ngIRCd takes no nickname longer than nine bytes.
  postings[1].nickname = "ninechars";
  postings[1].observerNick = "ninechars";
  const auto outcomes = postAll(postings, "long");
  for (size_t i = 0; i < postings.size(); ++i) expectDelivered(postings[i], outcomes[i]);
  EXPECT_THAT(outcomes[1].senders, ElementsAre("ninechar_: build 42 passed")) << outcomes[1].transcript;
  // A minute at the pace shows its progress on the connection log, each
  // line further on than the last; one line shows none.
  for (const size_t i : {size_t{0}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(postings[i].name);
    const std::string& log = outcomes[i].jobs.at(0).run.standardOutput;
    const std::regex progress("posted ([0-9]+) of 60 lines to #sixty\n");
    std::vector<unsigned long> counts;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), progress); it != std::sregex_iterator(); ++it)
      counts.push_back(std::stoul((*it)[1].str()));
    EXPECT_FALSE(counts.empty()) << log;
    for (size_t c = 1; c < counts.size(); ++c) EXPECT_GT(counts[c], counts[c - 1]) << log;
    for (const unsigned long count : counts) EXPECT_LE(count, 60u) << log;
  }
  EXPECT_THAT(outcomes[1].jobs.at(0).run.standardOutput, Not(HasSubstr(" lines to "))) << outcomes[1].transcript;
}

// A socket that listens and never accepts: a connection attempt shows as one
// waiting in its queue.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  bool dialled() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Refused before dialling: nothing can reach the channel, and the server
// sees no connection.
TEST(LongMessages, RefusedBeforeDialling) {
  std::string longest;
  for (const auto& line : numberedLines("big", 400)) longest += line + "\n";
  struct Case {
    const char* name;
    std::string message;
    std::string line;  // a regular expression for the one line on standard error
  };
  const Case cases[] = {
      {"empty", "", "irc_msg is empty: nothing to post to #ci"},
      {"only line breaks", "\n\r\n\n", "irc_msg is empty: nothing to post to #ci"},
      // At one line a second after a burst of five, about 115 lines fit.
      {"400 lines", longest, "message has 400 lines[^0-9].*"},
  };
  // Side by side: a roomcast that dials waits for its own time limit.
  std::vector<Listener> listeners(std::size(cases));
  std::vector<std::future<ProcessResult>> runs;
  for (size_t i = 0; i < std::size(cases); ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      return runProcess(ROOMCAST_BINARY, {},
                        {{"PATH", "/usr/bin:/bin"},
                         {"PLUGIN_IRC_SERVER", "127.0.0.1:" + std::to_string(listeners[i].port())},
                         {"PLUGIN_IRC_CHANNEL", "#ci"},
                         {"PLUGIN_IRC_NICKNAME", "cibot"},
                         {"PLUGIN_IRC_MSG", cases[i].message}},
                        std::chrono::seconds(150));
    }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ProcessResult r = runs[i].get();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1) << r.standardError;
    EXPECT_THAT(onlyLine(r), MatchesRegex(cases[i].line));
    EXPECT_FALSE(listeners[i].dialled()) << r.standardOutput;
  }
}

}  // namespace
}  // namespace roomcast::test
