// Postings run side by side and judged by their observers.
#include "tests/e2e/posting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace roomcast::test {

std::vector<std::string> numberedLines(const std::string& label, int count) {
  std::vector<std::string> lines;
  // Numbers are padded to the width of count, so that with 12 lines the first reads "01 of 12" and
  // all numbers are equally long.
  const int width = static_cast<int>(std::to_string(count).size());
  for (int i = 1; i <= count; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%0*d of %d", width, i, count);
    // 150 bytes, as a compiler's command line in a build log: a burst of
    // them is what overflows a server's receive queue (InspIRCd's 8 KiB hold
    // 54 of them, hybrid's 2560 bytes 17).
    std::string line = label + " line " + number + ": [" + std::to_string(i * 100 / count) +
                       "%] Building CXX object tests/CMakeFiles/e2e_test.dir/e2e/step_" + std::to_string(i) +
                       ".cpp.o /usr/bin/c++ -O2 -g -Wall -Wextra -std=c++20";
    while (line.size() < 150) line += " -Iinclude";
    // Cuts at exactly 150 bytes, whatever the label's length. The label and number stand in front,
    // so with a short label the lines stay distinct after the cut.
    line.resize(150);
    // The cut can fall on the blank before -Iinclude; a visible last byte keeps the comparison
    // from hanging on how a trailing blank is carried.
    if (line.back() == ' ') line.back() = 'x';
    lines.push_back(line);
  }
  return lines;
}

namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// Whether the modes the server reported hold each letter a change set and
// none it cleared. A list mode (a ban: "-n+b nick!*@*") shows in no mode
// reply, so only the plain letters are looked at.
bool modesHold(const std::string& reported, const std::string& change) {
  // For "-n+b nick!*@*" only "-n+b" is read: n must be missing from the reported modes, and b is
  // passed over. Letters before any sign count as set.
  char sign = '+';
  for (const char c : change.substr(0, change.find(' '))) {
    if (c == 'b') continue;
    if (c == '+' || c == '-') {
      sign = c;
      continue;
    }
    if ((reported.find(c) != std::string::npos) != (sign == '+')) return false;
  }
  return true;
}

}  // namespace

std::string changeModes(IrcObserver& observer, const std::string& channel, const std::string& modes) {
  const std::string reply = " 324 " + observer.nick() + " " + channel + " ";
  // Earlier answers to the same question stay in the observer's lines, so they are counted first
  // and replies[before] is the first new one.
  const size_t before = observer.linesContaining(reply).size();
  observer.send("MODE " + channel + " " + modes);
  // The server handles the observer's lines in order: its answer to the
  // question shows the change made.
  observer.send("MODE " + channel);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto replies = observer.linesContaining(reply);
    if (replies.size() > before) {
      const std::string& line = replies[before];
      // From a line ending in " 324 watch0 #c +lk 5 key" this returns "+lk": the mode parameters
      // after the first blank are dropped.
      const std::string rest = line.substr(line.find(reply) + reply.size());
      return rest.substr(0, rest.find(' '));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // No answer came within ten seconds.
  return "";
}

// Observers join and set their modes before any job starts, so that they see everything from the
// first line. Then all jobs of all postings run at once, and only after they end is each channel
// judged. A posting whose observer could not be set up is skipped but keeps its place, with
// problem saying why.
std::vector<PostingOutcome> postAll(const std::vector<Posting>& postings, const std::string& tag) {
  // Sized once and never grown: the threads below write to their own elements through references,
  // which a reallocation would break.
  std::vector<PostingOutcome> outcomes(postings.size());
  std::vector<std::unique_ptr<IrcObserver>> observers;
  for (size_t p = 0; p < postings.size(); ++p) {
    const Posting& posting = postings[p];
    const std::string nick = posting.observerNick.empty() ? "watch" + std::to_string(p) : posting.observerNick;
    observers.push_back(std::make_unique<IrcObserver>(posting.port, nick));
    IrcObserver& observer = *observers.back();
    if (!observer.welcomed() || !observer.join(posting.channel))
      outcomes[p].problem = "the observer did not join " + posting.channel + ":\n" + observer.transcript();
    else if (!posting.modes.empty() && !modesHold(changeModes(observer, posting.channel, posting.modes), posting.modes))
      outcomes[p].problem = "the observer could not set " + posting.modes + " on " + posting.channel + ":\n" +
                            observer.transcript();
    // Done even for a posting with a problem, so that the outcome has one entry for each job; it
    // must also precede the threads that fill the entries.
    outcomes[p].jobs.resize(posting.jobs.size());
  }
  // Each mode change waits on its own activity for the line it follows, or
  // for the jobs to end.
  std::atomic<bool> jobsDone = false;
  // Each changer writes only its own string, which is read after the changers are joined. An empty
  // string means that no later change was tried.
  std::vector<std::string> changes(postings.size());
  std::vector<std::jthread> changers;
  for (size_t p = 0; p < postings.size(); ++p) {
    if (!outcomes[p].problem.empty() || postings[p].laterModes.empty()) continue;
    changers.emplace_back([&, p] {
      IrcObserver& observer = *observers[p];
      // Waits in slices of 200 ms so that the end of the jobs is noticed even if the awaited line
      // never comes.
      while (!jobsDone && !observer.waitFor(postings[p].changeAfter, std::chrono::milliseconds(200))) {
      }
      // With the jobs over, a change could no longer affect them, so none is made, even when the
      // line arrived during the last slice.
      if (jobsDone) {
        changes[p] = "the jobs ended before the observer saw \"" + postings[p].changeAfter + "\"";
        return;
      }
      if (!modesHold(changeModes(observer, postings[p].channel, postings[p].laterModes), postings[p].laterModes))
        changes[p] = "the observer could not set " + postings[p].laterModes;
      else
        changes[p] = "set " + postings[p].laterModes + " after \"" + postings[p].changeAfter + "\"";
      std::printf("[%s] %s: %s\n", tag.c_str(), postings[p].name.c_str(), changes[p].c_str());
      std::fflush(stdout);
    });
  }
  // One start for all jobs: the seconds reported for a job count from here, not from the moment
  // its own thread got going.
  const auto start = std::chrono::steady_clock::now();
  std::mutex printing;
  std::vector<std::jthread> runs;
  for (size_t p = 0; p < postings.size(); ++p) {
    if (!outcomes[p].problem.empty()) continue;
    for (size_t j = 0; j < postings[p].jobs.size(); ++j)
      runs.emplace_back([&, p, j] {
        const Posting& posting = postings[p];
        std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                                   {"PLUGIN_IRC_SERVER", "127.0.0.1:" + std::to_string(posting.port)},
                                                   {"PLUGIN_IRC_CHANNEL", posting.channel},
                                                   {"PLUGIN_IRC_NICKNAME", posting.nickname},
                                                   {"PLUGIN_IRC_MSG", joined(posting.jobs[j])}};
        // Applied last, so a posting's settings can replace any of the defaults above, the server
        // address included.
        for (const auto& [name, value] : posting.settings) env[name] = value;
        JobOutcome& job = outcomes[p].jobs[j];
        // Past roomcast's own 120 s bound: a hang shows as a time-out here.
        job.run = runProcess(ROOMCAST_BINARY, {}, env, std::chrono::seconds(150));
        job.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Held until the thread ends, so that a job's status line and its "sent again" lines stay
        // together. The seconds are taken before it, so waiting for the lock does not count.
        std::lock_guard lock(printing);
        std::printf("[%s] %s%s: status %d after %.1f s\n", tag.c_str(), posting.name.c_str(),
                    posting.jobs.size() > 1 ? (", job " + std::to_string(j + 1)).c_str() : "", job.run.exitStatus,
                    job.seconds);
        // What went again, and why: where the time of a slow run went.
        std::istringstream log(job.run.standardOutput);
        for (std::string line; std::getline(log, line);)
          if (line.find("sent again") != std::string::npos) std::printf("    %s\n", line.c_str());
        std::fflush(stdout);
      });
  }
  // The order matters. Raising jobsDone before the runs are joined would call off changes that are
  // still due, and joining the changers before raising it could wait forever for a line that no
  // longer comes.
  runs.clear();  // joins them
  jobsDone = true;
  changers.clear();
  // The prefix "set " marks a change that worked; any other text becomes the posting's problem,
  // unless it already has one.
  for (size_t p = 0; p < postings.size(); ++p)
    if (!changes[p].empty() && changes[p].rfind("set ", 0) != 0 && outcomes[p].problem.empty())
      outcomes[p].problem = changes[p] + ":\n" + observers[p]->transcript();
  for (size_t p = 0; p < postings.size(); ++p) {
    if (!outcomes[p].problem.empty()) continue;
    IrcObserver& observer = *observers[p];
    // Whatever the server relayed before the runs ended is read by now.
    if (!observer.sync()) outcomes[p].problem = "the observer lost its link:\n" + observer.transcript();
    // Filled in even when the sync failed, so that the outcome still holds what the observer read
    // before its link went.
    PostingOutcome& outcome = outcomes[p];
    outcome.senders = messagesIn(observer, postings[p].channel, postings[p].command);
    outcome.texts = textsIn(observer, postings[p].channel, postings[p].command);
    outcome.transcript = observer.transcript();
    // Matches the nickname with any number of underscores after it. For the nickname bot,
    // ":bot_!u@h JOIN #c" counts as bot traffic, while its PRIVMSG or NOTICE to the channel does
    // not.
    const std::regex own("^:" + postings[p].nickname + "_*!");
    const std::regex message("^[^ ]+ (PRIVMSG|NOTICE) " + postings[p].channel + " .*");
    for (const auto& line : observer.lines())
      if (std::regex_search(line, own) && !std::regex_match(line, message)) outcome.botTraffic.push_back(line);
    const std::string label = "[" + tag + "] " + postings[p].name;
    if (postings[p].oneLongLine) {
      // Such a posting is judged by the first line of its first job alone, which therefore must
      // exist. The byte counts are only printed; givesBack decides whether the pieces make up the
      // line.
      const std::string& line = postings[p].jobs.front().front();
      size_t carried = 0;
      for (const auto& piece : outcome.texts) carried += piece.size();
      outcome.jobs.front().whole = givesBack(outcome.texts, line);
      std::printf("%s: %zu pieces, %zu of %zu bytes, %s\n", label.c_str(), outcome.texts.size(), carried,
                  line.size(), outcome.jobs.front().whole ? "whole" : "not whole");
      continue;
    }
    for (size_t j = 0; j < postings[p].jobs.size(); ++j) {
      const auto& sent = postings[p].jobs[j];
      // The other jobs' lines are not strangers to this one: each job's
      // lines start with a label of its own.
      const std::string own = sent.front().substr(0, sent.front().find(" line "));
      // A single job is compared with every text in the channel, so foreign ones reach arrivalOf.
      // With several jobs the label decides, so no label may be the beginning of another: "job1"
      // would also take the lines of "job10".
      std::vector<std::string> seen;
      for (const auto& text : outcome.texts)
        if (postings[p].jobs.size() == 1 || text.rfind(own, 0) == 0) seen.push_back(text);
      outcome.jobs[j].arrival = arrivalOf(sent, seen);
      std::printf("%s%s: %s\n", label.c_str(),
                  postings[p].jobs.size() > 1 ? (", job " + std::to_string(j + 1)).c_str() : "",
                  outcome.jobs[j].arrival.summary().c_str());
    }
    std::fflush(stdout);
  }
  return outcomes;
}

// Checks that roomcast's exit status tells the truth about what the observer saw. Without
// expectSuccess a job may fail, but it must do so with status 1 and claim no more lines than
// arrived; status 0 always requires full delivery.
void expectDelivered(const Posting& posting, const PostingOutcome& outcome, bool expectSuccess, bool allowTwice) {
  SCOPED_TRACE(posting.name);
  // A fatal failure returns from this function, so nothing below judges an outcome that was not
  // fully observed.
  ASSERT_TRUE(outcome.problem.empty()) << outcome.problem;
  static const std::regex claimed("(?:posted|sent) ([0-9]+) of ([0-9]+) lines");
  for (size_t j = 0; j < outcome.jobs.size(); ++j) {
    SCOPED_TRACE("job " + std::to_string(j + 1));
    const JobOutcome& job = outcome.jobs[j];
    const Arrival& a = job.arrival;
    // Built before the checks because each of them prints it: the verdict, both logs of the run
    // and the start of each channel message.
    std::string what = (posting.oneLongLine ? std::string(job.whole ? "whole" : "not whole") : a.summary()) +
                       "\nroomcast said:\n" + job.run.standardError + "\nits connection log:\n" +
                       job.run.standardOutput + "\nthe channel showed:\n";
    for (const auto& message : outcome.senders) what += message.substr(0, 60) + "\n";
    EXPECT_FALSE(job.run.timedOut) << what;
    if (expectSuccess) {
      EXPECT_EQ(job.run.exitStatus, 0) << what;
    }
    if (job.run.exitStatus == 0 && posting.oneLongLine) {
      EXPECT_TRUE(job.whole) << "status 0, but " << what;
    } else if (job.run.exitStatus == 0) {
      EXPECT_TRUE(a.complete()) << "status 0, but " << what;
      // Repeated lines are tolerated only on request; missing ones have already failed the check
      // above.
      if (!allowTwice) {
        EXPECT_EQ(a.twice, 0u) << what;
      }
    } else {
      EXPECT_EQ(job.run.exitStatus, 1) << what;
      std::smatch m;
      // From "posted 12 of 40 lines" the 12 is taken: 15 arrived lines pass, 11 fail. Claiming too
      // few is accepted, as a line may arrive without roomcast knowing, and without such a
      // sentence nothing more is checked.
      if (std::regex_search(job.run.standardError, m, claimed)) {
        EXPECT_LE(std::stoul(m[1].str()), a.arrived) << "claims more lines than arrived: " << what;
      }
    }
  }
}

}  // namespace roomcast::test
