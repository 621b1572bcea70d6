// One roomcast run posting to several channels of one real server, each
// watched by an observer that joined it first (and so is its operator):
// what each observer read is what reached its channel.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/observer.h"
#include "tests/e2e/process.h"

namespace roomcast::test {

struct WatchedChannel {
  std::string name;
  std::string key;          // set by the observer (+k) and given to roomcast in its place in the list
  bool inviteOnly = false;  // +i: the bot's JOIN is refused
};

struct ChannelsOutcome {
  std::string problem;  // an observer could not join or set a mode: nothing was run
  ProcessResult run;
  double seconds = 0;
  std::vector<Arrival> arrivals;       // in the order of the channels
  std::vector<size_t> joins, quits;    // the bot's JOIN and QUIT lines each observer saw
  std::vector<std::string> transcripts;
};

// Runs roomcast once with PLUGIN_IRC_CHANNEL listing the channels (and
// PLUGIN_IRC_CHANNEL_KEY their keys, in order), lines as the message.
ChannelsOutcome postToChannels(int port, const std::vector<WatchedChannel>& channels,
                               const std::vector<std::string>& lines, const std::string& nick,
                               const std::map<std::string, std::string>& settings = {});

// Three runs, one channel each, one after another, into channels that
// observers watch as above: what a pipeline without lists does.
ChannelsOutcome postOneByOne(int port, const std::vector<WatchedChannel>& channels,
                             const std::vector<std::string>& lines, const std::string& nick);

}  // namespace roomcast::test
