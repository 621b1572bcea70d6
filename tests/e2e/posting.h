// Long messages posted by the built roomcast binary into channels of real
// servers, several at once, each judged by an observer that joined its
// channel first. A paced delivery takes about a minute, so the postings of a
// test run side by side, each on its own channel.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/observer.h"
#include "tests/e2e/process.h"

namespace roomcast::test {

// count distinct lines of 150 bytes, numbered from 1: "<label> line 07 of
// 60: ...".
std::vector<std::string> numberedLines(const std::string& label, int count);

// What one test posts into one channel: one roomcast run per job, all at
// once, each with its own lines as its message.
struct Posting {
  Posting(std::string name, int port, std::string channel, std::vector<std::vector<std::string>> jobs)
      : name(std::move(name)), port(port), channel(std::move(channel)), jobs(std::move(jobs)) {}

  std::string name;     // for progress lines and failures
  int port = 0;         // the server, on 127.0.0.1
  std::string channel;  // a channel of this posting alone
  std::vector<std::vector<std::string>> jobs;  // each job's message, line by line
  std::string nickname = "cibot";
  std::map<std::string, std::string> settings;  // more PLUGIN_* settings
  std::string command = "PRIVMSG";              // what the observer counts
  std::string observerNick;                     // "" for one of its own
  // One job of one line too long for a message: it arrives in pieces of
  // roomcast's choosing, judged by whether they give the line back.
  bool oneLongLine = false;
  // A mode change the observer, the channel's operator, makes once it has
  // joined and before any job runs ("-n", "+n"); "" for the server's own.
  std::string modes;
  // A mode change the observer makes while the jobs run, once it has seen a
  // message containing changeAfter: a channel closed in mid-message.
  std::string laterModes;
  std::string changeAfter;
};

struct JobOutcome {
  ProcessResult run;
  Arrival arrival;  // of the job's lines among what the observer saw
  bool whole = false;  // oneLongLine: the pieces gave the line back
  double seconds = 0;
};

struct PostingOutcome {
  std::string problem;                  // the observer could not join: nothing was run
  std::vector<JobOutcome> jobs;
  std::vector<std::string> senders;     // "nick: text" for every message the observer saw
  std::vector<std::string> texts;       // the texts alone
  std::string transcript;               // the observer's whole session
  // Lines of the posting's own nickname that were no message to the
  // channel: its JOIN, PART, QUIT, as the channel's members see them.
  std::vector<std::string> botTraffic;
};

// Sets the modes (a change such as "-n") on channel, where the observer is
// an operator, and returns the channel's modes as the server then reports
// them ("+t"), or "" when it does not answer.
std::string changeModes(IrcObserver& observer, const std::string& channel, const std::string& modes);

// Joins an observer to each posting's channel, then runs every job of every
// posting at once, each bounded well past roomcast's own 120 s limit; prints
// one progress line per job as it ends ("[tag] name: status 0 after 63.2 s,
// saw 60 of 60 lines, 0 twice, in order").
std::vector<PostingOutcome> postAll(const std::vector<Posting>& postings, const std::string& tag);

// The rule every case holds: status 0 only when the observer saw every line
// of the job, once each and in order (allowTwice: a line may show again, as
// after a server's throttle), or the long line whole; and a failure never
// claims more posted lines than arrived. With expectSuccess, status 0 is
// also required.
void expectDelivered(const Posting& posting, const PostingOutcome& outcome, bool expectSuccess = true,
                     bool allowTwice = false);

}  // namespace roomcast::test
